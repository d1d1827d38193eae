// The intrusive circular list: insertion at the tail, walks both ways, and
// removal that leaves the removed link's own fields alone.
#include <gtest/gtest.h>

#include <vector>

#include "support/list.h"

namespace {

// Follows Forward links from the head's successor until it reaches the head again. The cap of 16
// ends a walk whose links never lead back.
std::vector<LIST_LINK *> WalkForward(LIST_LINK *Head) {
  std::vector<LIST_LINK *> Seen;
  for (LIST_LINK *Link = Head->Forward; Link != Head && Seen.size() < 16; Link = Link->Forward) {
    Seen.push_back(Link);
  }
  return Seen;
}

// Walks Backward the same way, so comparing both walks checks both link directions.
std::vector<LIST_LINK *> WalkBackward(LIST_LINK *Head) {
  std::vector<LIST_LINK *> Seen;
  for (LIST_LINK *Link = Head->Backward; Link != Head && Seen.size() < 16; Link = Link->Backward) {
    Seen.push_back(Link);
  }
  return Seen;
}

TEST(ListTest, AnEmptyListPointsAtItself) {
  // Starting from null fields shows that ListInitialize itself makes the head point to itself.
  LIST_LINK Head{nullptr, nullptr};
  ListInitialize(&Head);
  EXPECT_EQ(Head.Forward, &Head);
  EXPECT_EQ(Head.Backward, &Head);
  EXPECT_TRUE(WalkForward(&Head).empty());
}

TEST(ListTest, FirstInsertLinksHeadAndEntryBothWays) {
  // Entry starts null, so both of its links must be written by ListInsertTail.
  LIST_LINK Head, Entry{nullptr, nullptr};
  ListInitialize(&Head);
  ListInsertTail(&Head, &Entry);
  EXPECT_EQ(Head.Forward, &Entry);
  EXPECT_EQ(Head.Backward, &Entry);
  EXPECT_EQ(Entry.Forward, &Head);
  EXPECT_EQ(Entry.Backward, &Head);
}

TEST(ListTest, TailInsertsKeepOrderInBothDirections) {
  LIST_LINK Head, A, B, C;
  ListInitialize(&Head);
  ListInsertTail(&Head, &A);
  ListInsertTail(&Head, &B);
  EXPECT_EQ(WalkForward(&Head), (std::vector<LIST_LINK *>{&A, &B}));
  EXPECT_EQ(WalkBackward(&Head), (std::vector<LIST_LINK *>{&B, &A}));
  ListInsertTail(&Head, &C);
  EXPECT_EQ(WalkForward(&Head), (std::vector<LIST_LINK *>{&A, &B, &C}));
  EXPECT_EQ(WalkBackward(&Head), (std::vector<LIST_LINK *>{&C, &B, &A}));
}

// Removes the first, the middle and the last entry in turn. Each time it checks the remaining
// order both ways and that the removed link still names its old neighbours.
TEST(ListTest, RemovalUnlinksButLeavesTheEntryNamingItsFormerNeighbours) {
  struct Case {
    int Removed;
    std::vector<int> Left;
  };
  for (const Case &C : {Case{0, {1, 2}}, Case{1, {0, 2}}, Case{2, {0, 1}}}) {
    LIST_LINK Head, Links[3];
    ListInitialize(&Head);
    for (LIST_LINK &Link : Links) {
      ListInsertTail(&Head, &Link);
    }
    LIST_LINK *Entry = &Links[C.Removed];
    // The neighbours are captured before removal to compare against afterward.
    LIST_LINK *Before = Entry->Backward;
    LIST_LINK *After = Entry->Forward;
    ListRemove(Entry);
    std::vector<LIST_LINK *> Expected;
    for (int Index : C.Left) {
      Expected.push_back(&Links[Index]);
    }
    EXPECT_EQ(WalkForward(&Head), Expected) << "removed " << C.Removed;
    std::vector<LIST_LINK *> Reversed(Expected.rbegin(), Expected.rend());
    EXPECT_EQ(WalkBackward(&Head), Reversed) << "removed " << C.Removed;
    EXPECT_EQ(Entry->Backward, Before);
    EXPECT_EQ(Entry->Forward, After);
  }
}

TEST(ListTest, RemovingTheOnlyEntryEmptiesTheList) {
  LIST_LINK Head, Entry;
  ListInitialize(&Head);
  ListInsertTail(&Head, &Entry);
  ListRemove(&Entry);
  EXPECT_EQ(Head.Forward, &Head);
  EXPECT_EQ(Head.Backward, &Head);
  // The sole entry, once removed, still names the head, its former neighbour on both sides.
  EXPECT_EQ(Entry.Forward, &Head);
}

}  // namespace

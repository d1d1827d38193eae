// recordpost.efi itself: its entry, records logged and walked back, and
// filter drivers that drain on every signal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "firmware_test/common/peer_protocols.h"
#include "substitute/guid.h"
#include "substitute/substitute_firmware.h"
#include "test_support/hub_drain.h"
#include "tests/image/loaded_driver_fixture.h"

namespace image_test {
namespace {

// Record GUIDs for the tests. Log always names kGuidB as the producer, and kGuidB also serves as a
// record GUID, so a filter on GUID B matches only records logged with kGuidB as their record GUID.
const EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const EFI_GUID kGuidB = {0x66666666, 0x7777, 0x8888, {0x99, 0x99, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}};

// Enters recordpost.efi and keeps the hub protocol it installs. Every test must call Start before
// Log, because Hub_ stays null until Start succeeds.
class RecordPostImageTest : public LoadedDriverTest {
 protected:
  // Enters the image with the platform's high count answering as given.
  void Start(uint32_t HighCount, EFI_STATUS HighCountStatus) {
    Firmware_.AcceptLiveBlocks();  // logged records stay for good
    Firmware_.SetHighMonotonicCount(HighCount);
    // The first call to the high count service answers with HighCountStatus. The record test shows
    // what follows: on success the image puts the high count in the upper 32 bits of every record
    // count (5 gives 5 << 32). On failure the counts start at 0.
    Firmware_.InjectFailure(substitute::Service::GetNextHighMonotonicCount, 1, HighCountStatus);
    ASSERT_EQ(Enter("recordpost.efi"), EFI_SUCCESS);
    // Exactly one hub handle, and it is not the image handle, so the image installed the hub on a
    // handle of its own.
    std::vector<EFI_HANDLE> Hubs = Firmware_.HandlesWith(PEER_DATA_HUB_PROTOCOL::Guid);
    ASSERT_EQ(Hubs.size(), 1u);
    EXPECT_NE(Hubs[0], ImageHandle_);
    Hub_ = static_cast<PEER_DATA_HUB_PROTOCOL *>(Firmware_.FindProtocol(Hubs[0], PEER_DATA_HUB_PROTOCOL::Guid));
    ASSERT_NE(Hub_, nullptr);
  }

  // LogData takes non-const pointers, so the GUIDs are copied into locals and the text's const is
  // cast away. The hub gets Text.size() bytes with no terminator, so an empty string logs a record
  // with no data.
  EFI_STATUS Log(uint64_t Class, const EFI_GUID &Guid, const std::string &Text) {
    EFI_GUID RecordGuid = Guid;
    EFI_GUID Producer = kGuidB;
    return Hub_->LogData(Hub_, &RecordGuid, &Producer, Class, const_cast<char *>(Text.data()),
                         static_cast<uint32_t>(Text.size()));
  }

  // Null until Start succeeds.
  PEER_DATA_HUB_PROTOCOL *Hub_ = nullptr;
};

TEST_F(RecordPostImageTest, EntryInstallsTheHubFromTheImageOnANewHandle) {
  Start(0, EFI_UNSUPPORTED);
  // The protocol structure and its members point into the loaded image, so these are relocated
  // addresses of the image and not host code.
  EXPECT_TRUE(Image_->Contains(Hub_));
  EXPECT_TRUE(Image_->Contains(reinterpret_cast<void *>(Hub_->LogData)));
  EXPECT_TRUE(Image_->Contains(reinterpret_cast<void *>(Hub_->UnregisterFilterDriver)));
  uint64_t Count = 0;
  PEER_DATA_RECORD_HEADER *Record = nullptr;
  // Count 0 asks for the oldest record. An empty hub answers EFI_NOT_FOUND, leaves Record null and
  // Count 0.
  EXPECT_EQ(Hub_->GetNextRecord(Hub_, &Count, nullptr, &Record), EFI_NOT_FOUND);
  EXPECT_EQ(Record, nullptr);
  EXPECT_EQ(Count, 0u);
}

TEST_F(RecordPostImageTest, RecordsComeBackWithTheirHeadersDataAndCounts) {
  Start(5, EFI_SUCCESS);
  EFI_TIME Time{2031, 7, 9, 8, 30, 15, 0, 0, 0, 0, 0};
  // Every record's LogTime must equal this time byte for byte, so the hub stamps each record with
  // the firmware's current time.
  Firmware_.SetTime(Time);
  const uint64_t Seed = uint64_t{5} << 32;
  ASSERT_EQ(Log(PEER_CLASS_DATA, kGuidA, "first"), EFI_SUCCESS);
  ASSERT_EQ(Log(PEER_CLASS_ERROR, kGuidB, ""), EFI_SUCCESS);
  // This record takes count Seed + 2. Its class 0 matches no class bit, so the walk passes over
  // it, and the second step hands back Seed + 3 as the next count.
  ASSERT_EQ(Log(0, kGuidA, "never walked"), EFI_SUCCESS);
  ASSERT_EQ(Log(PEER_CLASS_PROGRESS_CODE, kGuidB, "third"), EFI_SUCCESS);

  struct Expected {
    uint64_t Count, Class;
    const EFI_GUID *Guid;
    std::string Text;
    uint64_t Next;
  };
  // Next is the count the hub writes back for the following call. 0 after the last record means
  // the walk is done.
  const Expected kWalk[] = {{Seed, PEER_CLASS_DATA, &kGuidA, "first", Seed + 1},
                            {Seed + 1, PEER_CLASS_ERROR, &kGuidB, "", Seed + 3},
                            {Seed + 3, PEER_CLASS_PROGRESS_CODE, &kGuidB, "third", 0}};
  uint64_t Count = 0;
  for (const Expected &Want : kWalk) {
    PEER_DATA_RECORD_HEADER *Record = nullptr;
    ASSERT_EQ(Hub_->GetNextRecord(Hub_, &Count, nullptr, &Record), EFI_SUCCESS);
    ASSERT_NE(Record, nullptr);
    EXPECT_EQ(Record->Version, PEER_RECORD_VERSION);
    // The header is 72 bytes and the data follows it directly, so RecordSize is 72 plus the text
    // length and the text starts at offset 72.
    EXPECT_EQ(Record->HeaderSize, 72u);
    EXPECT_EQ(Record->RecordSize, 72u + Want.Text.size());
    EXPECT_TRUE(substitute::SameGuid(Record->DataRecordGuid, *Want.Guid));
    EXPECT_TRUE(substitute::SameGuid(Record->ProducerName, kGuidB));
    EXPECT_EQ(Record->DataRecordClass, Want.Class);
    EXPECT_EQ(std::memcmp(&Record->LogTime, &Time, sizeof(Time)), 0);
    EXPECT_EQ(Record->LogMonotonicCount, Want.Count);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(Record) + 72, Want.Text.size()), Want.Text);
    EXPECT_EQ(Count, Want.Next);
  }
}

// A filter driver's notification: drain from count 0 with its event.
struct Drainer {
  PEER_DATA_HUB_PROTOCOL *Hub = nullptr;
  // Created by Register and handed to the drain as the filter, so the hub keeps this driver's
  // resume point.
  EFI_EVENT Event = nullptr;
  std::vector<uint64_t> Got;
  // Counts every notification, the one at registration included.
  int Signals = 0;
  // Makes the callback return false after its first record, which ends that drain.
  bool StopAfterFirst = false;
  // Where notifications note themselves, in the order they ran.
  std::vector<const Drainer *> *Order = nullptr;
};

// The notify function of each filter event, with its Drainer as Context. It notes the run, then
// walks the records with the filter's event and keeps each count it gets.
void EFIAPI DrainOnSignal(EFI_EVENT, void *Context) {
  auto *Filter = static_cast<Drainer *>(Context);
  ++Filter->Signals;
  if (Filter->Order != nullptr) {
    Filter->Order->push_back(Filter);
  }
  test_support::DrainRecords(Filter->Hub, &Filter->Event, [&](const PEER_DATA_RECORD_HEADER *Record) {
    Filter->Got.push_back(Record->LogMonotonicCount);
    return !Filter->StopAfterFirst;
  });
}

class RecordPostImageFilterTest : public RecordPostImageTest {
 protected:
  // Counts start at 0 here because the high count fails.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start(0, EFI_UNSUPPORTED)); }

  // Creates a TPL_CALLBACK notify event bound to Filter, then registers it for Class and, unless
  // Guid is null, for that GUID as well. The GUID is copied because the hub takes a non-const
  // pointer. Registration signals the event once, so Register already drains what is logged.
  void Register(Drainer &Filter, uint64_t Class, const EFI_GUID *Guid) {
    Filter.Hub = Hub_;
    ASSERT_EQ(Services()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DrainOnSignal, &Filter, &Filter.Event),
              EFI_SUCCESS);
    EFI_GUID Copy = Guid != nullptr ? *Guid : EFI_GUID{};
    ASSERT_EQ(Hub_->RegisterFilterDriver(Hub_, Filter.Event, TPL_CALLBACK, Class, Guid != nullptr ? &Copy : nullptr),
              EFI_SUCCESS);
  }

  // What each filter drained since the last call, and forgets it.
  static std::vector<uint64_t> Take(Drainer &Filter) { return std::exchange(Filter.Got, {}); }
};

// Counts start at 0 here (no high count), so record n carries count n.
TEST_F(RecordPostImageFilterTest, DrainingOnEverySignalDeliversEachRecordOnce) {
  Drainer Data;
  for (const char *Text : {"r0", "r1", "r2"}) ASSERT_EQ(Log(PEER_CLASS_DATA, kGuidA, Text), EFI_SUCCESS);
  ASSERT_EQ(Log(PEER_CLASS_DEBUG, kGuidA, "other class"), EFI_SUCCESS);  // count 3
  // The registration signal drains 0 to 2 but not the debug record at count 3.
  Register(Data, PEER_CLASS_DATA, nullptr);
  EXPECT_EQ(Take(Data), (std::vector<uint64_t>{0, 1, 2}));

  ASSERT_EQ(Log(PEER_CLASS_DATA, kGuidB, "r4"), EFI_SUCCESS);
  EXPECT_EQ(Take(Data), (std::vector<uint64_t>{4}));

  // At TPL_CALLBACK the filter's notification is held back, so both records wait. RestoreTPL runs
  // it once and it drains 5 and 6. That makes 3 signals: registration, r4, and one for r5 and r6.
  EFI_TPL Old = Services()->RaiseTPL(TPL_CALLBACK);
  ASSERT_EQ(Log(PEER_CLASS_DATA, kGuidA, "r5"), EFI_SUCCESS);
  ASSERT_EQ(Log(PEER_CLASS_DATA, kGuidA, "r6"), EFI_SUCCESS);
  EXPECT_TRUE(Data.Got.empty());
  Services()->RestoreTPL(Old);
  EXPECT_EQ(Take(Data), (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(Data.Signals, 3);

  uint64_t Count = 0;
  PEER_DATA_RECORD_HEADER *Record = nullptr;
  // The filter's resume point lies past every record. The hub answers EFI_NOT_FOUND but still
  // points Record at the newest record (6) and sets Count to 0.
  EXPECT_EQ(Hub_->GetNextRecord(Hub_, &Count, &Data.Event, &Record), EFI_NOT_FOUND);
  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(Record->LogMonotonicCount, 6u);
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(Hub_->UnregisterFilterDriver(Hub_, Data.Event), EFI_SUCCESS);
  EXPECT_EQ(Services()->CloseEvent(Data.Event), EFI_SUCCESS);
}

TEST_F(RecordPostImageFilterTest, ADriverThatStopsEarlySkipsTheRecordAtItsResumePoint) {
  Drainer Early;
  Early.StopAfterFirst = true;
  for (const char *Text : {"r0", "r1", "r2", "r3"}) ASSERT_EQ(Log(PEER_CLASS_ERROR, kGuidA, Text), EFI_SUCCESS);
  Register(Early, PEER_CLASS_ERROR, nullptr);
  EXPECT_EQ(Take(Early), (std::vector<uint64_t>{0}));  // resume point now 1
  // Clearing the flag lets the next notification drain to the end.
  Early.StopAfterFirst = false;
  ASSERT_EQ(Log(PEER_CLASS_ERROR, kGuidA, "r4"), EFI_SUCCESS);
  EXPECT_EQ(Take(Early), (std::vector<uint64_t>{2, 3, 4}));  // 1 counts as read
  EXPECT_EQ(Hub_->UnregisterFilterDriver(Hub_, Early.Event), EFI_SUCCESS);
  EXPECT_EQ(Services()->CloseEvent(Early.Event), EFI_SUCCESS);
}

TEST_F(RecordPostImageFilterTest, FiltersAreSignalledInRegistrationOrderByClassAndGuid) {
  Drainer First, OnlyGuidB, Second;
  std::vector<const Drainer *> Order;
  First.Order = OnlyGuidB.Order = Second.Order = &Order;
  Register(First, PEER_CLASS_DATA | PEER_CLASS_ERROR, nullptr);
  // Class 0 with GUID B: this filter is signalled by a GUID match alone.
  Register(OnlyGuidB, 0, &kGuidB);
  Register(Second, PEER_CLASS_DATA, nullptr);
  for (Drainer *Filter : {&First, &OnlyGuidB, &Second}) {
    EXPECT_EQ(Filter->Signals, 1) << "a new filter is signalled once at registration";
    Filter->Got.clear();
  }
  Order.clear();

  ASSERT_EQ(Log(PEER_CLASS_DATA, kGuidA, "a"), EFI_SUCCESS);  // count 0
  // The data record signals only the filters whose class matches, in the order they were
  // registered.
  EXPECT_EQ(Order, (std::vector<const Drainer *>{&First, &Second}));
  EXPECT_EQ(Take(First), (std::vector<uint64_t>{0}));
  EXPECT_TRUE(Take(OnlyGuidB).empty());
  EXPECT_EQ(Take(Second), (std::vector<uint64_t>{0}));

  ASSERT_EQ(Log(PEER_CLASS_DEBUG, kGuidB, "b"), EFI_SUCCESS);  // count 1
  EXPECT_TRUE(Take(First).empty());
  EXPECT_EQ(Take(OnlyGuidB), (std::vector<uint64_t>{0, 1}));  // its walk ignores the GUID
  EXPECT_TRUE(Take(Second).empty());
  // 3 registration signals, 2 for the data record and 1 for the debug record.
  EXPECT_EQ(First.Signals + OnlyGuidB.Signals + Second.Signals, 6);

  for (Drainer *Filter : {&First, &OnlyGuidB, &Second}) {
    EXPECT_EQ(Hub_->UnregisterFilterDriver(Hub_, Filter->Event), EFI_SUCCESS);
    EXPECT_EQ(Services()->CloseEvent(Filter->Event), EFI_SUCCESS);
  }
  // An event that was already unregistered is no longer known to the hub.
  EXPECT_EQ(Hub_->UnregisterFilterDriver(Hub_, First.Event), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace image_test

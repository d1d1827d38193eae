// CompareBytes and GuidsEqual.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include "support/byte_compare.h"

namespace {

// The plain definition: first differing byte, both read as signed.
int64_t ReferenceCompare(const uint8_t *A, const uint8_t *B, uint64_t Length) {
  for (uint64_t Index = 0; Index < Length; ++Index) {
    if (A[Index] != B[Index]) {
      return static_cast<int64_t>(static_cast<int8_t>(A[Index])) - static_cast<int8_t>(B[Index]);
    }
  }
  return 0;
}

TEST(CompareBytesTest, SignedDifferenceOfTheFirstUnequalByte) {
  struct Case {
    std::vector<uint8_t> A, B;
    int64_t Expected;
  };
  for (const Case &C : {Case{{0x80}, {0x01}, -129},
                        Case{{0x01}, {0x80}, 129},
                        Case{{0x7F}, {0xFF}, 128},
                        Case{{5, 0x10, 0}, {5, 0x0F, 0xFF}, 1},
                        Case{{1, 2, 3}, {1, 2, 3}, 0}}) {
    EXPECT_EQ(CompareBytes(C.A.data(), C.B.data(), C.A.size()), C.Expected);
  }
}

TEST(CompareBytesTest, ZeroLengthReadsNeitherBuffer) {
  EXPECT_EQ(CompareBytes(nullptr, nullptr, 0), 0);
  long PageSize = sysconf(_SC_PAGESIZE);
  void *Page = mmap(nullptr, PageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(Page, MAP_FAILED);
  // Aligned pointers and length 0 would take the word step if it ignored the length.
  EXPECT_EQ(CompareBytes(Page, static_cast<uint8_t *>(Page) + 8, 0), 0);
  munmap(Page, PageSize);
}

// Aligned copies take the word step, unaligned copies the byte loop; both
// must give the plain definition's answer for a difference at any place.
TEST(CompareBytesTest, WordStepGivesTheSameResultAsTheByteLoop) {
  alignas(8) uint8_t AlignedA[24 + 8];
  alignas(8) uint8_t AlignedB[24 + 8];
  std::mt19937 Random(7);
  for (uint64_t Length : {8u, 16u, 24u}) {
    for (uint64_t Differ = 0; Differ <= Length; ++Differ) {  // Differ == Length: equal
      for (uint64_t Shift : {0u, 1u, 3u}) {
        uint8_t *A = AlignedA + Shift;
        uint8_t *B = AlignedB + Shift;
        for (uint64_t Index = 0; Index < Length; ++Index) {
          A[Index] = B[Index] = static_cast<uint8_t>(Random());
        }
        if (Differ < Length) {
          B[Differ] = static_cast<uint8_t>(A[Differ] ^ (0x80 | (Random() & 0x7F)));
        }
        EXPECT_EQ(CompareBytes(A, B, Length), ReferenceCompare(A, B, Length))
            << "length " << Length << ", differ at " << Differ << ", shift " << Shift;
      }
    }
  }
}

TEST(CompareBytesTest, SixteenAlignedBytesDifferingInByteElevenMatchUnalignedCopies) {
  alignas(8) uint8_t A[16 + 1];
  alignas(8) uint8_t B[16 + 1];
  for (int Index = 0; Index < 16; ++Index) {
    A[Index] = B[Index] = static_cast<uint8_t>(0x30 + Index);
  }
  A[11] = 0x90;  // -112
  B[11] = 0x20;  // 32
  int64_t Aligned = CompareBytes(A, B, 16);
  EXPECT_EQ(Aligned, -144);
  alignas(8) uint8_t ShiftedA[17];
  alignas(8) uint8_t ShiftedB[17];
  std::memcpy(ShiftedA + 1, A, 16);
  std::memcpy(ShiftedB + 1, B, 16);
  EXPECT_EQ(CompareBytes(ShiftedA + 1, ShiftedB + 1, 16), Aligned);
}

TEST(CompareBytesTest, StopsAtTheLengthEvenWhenLaterBytesDiffer) {
  alignas(8) uint8_t A[16] = {};
  alignas(8) uint8_t B[16] = {};
  B[8] = 1;
  EXPECT_EQ(CompareBytes(A, B, 8), 0);
  EXPECT_EQ(CompareBytes(A, B, 9), -1);
}

// 8-aligned buffers whose length is no multiple of 8 must stay out of the word
// step. One that took it anyway would step past the length, count it below
// zero and report a difference that lies beyond the end: each difference
// here sits in a word at or after the one the length ends in.
TEST(CompareBytesTest, AlignedBuffersIgnoreDifferencesPastALengthThatIsNoMultipleOfEight) {
  for (uint64_t Length : {3u, 7u, 9u, 12u, 15u, 20u}) {
    for (uint64_t Differ = Length; Differ < 32; ++Differ) {
      alignas(8) uint8_t A[40];
      alignas(8) uint8_t B[40];
      for (uint64_t Index = 0; Index < sizeof(A); ++Index) {
        A[Index] = B[Index] = static_cast<uint8_t>(0x41 + Index);
      }
      B[Differ] ^= 0xFF;
      EXPECT_EQ(CompareBytes(A, B, Length), 0) << "length " << Length << ", differ at " << Differ;
    }
  }
}

TEST(GuidsEqualTest, EqualOnlyWhenAllSixteenBytesAre) {
  const EFI_GUID Base = {0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
  EXPECT_EQ(GuidsEqual(&Base, &Base), 1);
  EFI_GUID Copy = Base;
  EXPECT_EQ(GuidsEqual(&Base, &Copy), 1);
  for (size_t Byte = 0; Byte < sizeof(EFI_GUID); ++Byte) {
    EFI_GUID Changed = Base;
    reinterpret_cast<uint8_t *>(&Changed)[Byte] ^= 0x01;
    EXPECT_EQ(GuidsEqual(&Base, &Changed), 0) << "byte " << Byte;
    EXPECT_EQ(GuidsEqual(&Changed, &Base), 0) << "byte " << Byte;
  }
}

}  // namespace

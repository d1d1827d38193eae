// MultiplyU64, DivideU64WithRemainder and ShiftLeftU64.
#include <gtest/gtest.h>

#include "support/arith64.h"

namespace {

// Products wrap modulo 2^64. For example, UINT64_MAX * 3 = 3*2^64 - 3, which leaves 2^64 - 3 =
// UINT64_MAX - 2.
TEST(Arith64Test, MultiplyKeepsTheLow64BitsOfTheProduct) {
  EXPECT_EQ(MultiplyU64(64, 2048), 131072u);
  EXPECT_EQ(MultiplyU64(uint64_t{1} << 40, uint64_t{1} << 30), 0u);  // 2^70 is 0 modulo 2^64
  EXPECT_EQ(MultiplyU64(UINT64_MAX, 3), UINT64_MAX - 2);
  // (2^32 + 1)^2 = 2^64 + 2^33 + 1, and dropping the 2^64 term leaves 0x200000001.
  EXPECT_EQ(MultiplyU64(0x100000001ull, 0x100000001ull), 0x200000001ull);
}

TEST(Arith64Test, DivideStoresTheRemainderOnlyWhenAsked) {
  EXPECT_EQ(DivideU64WithRemainder(10, 4, nullptr), 2u);
  uint64_t Remainder = 99;
  EXPECT_EQ(DivideU64WithRemainder(10, 4, &Remainder), 2u);
  EXPECT_EQ(Remainder, 2u);
  EXPECT_EQ(DivideU64WithRemainder(UINT64_MAX, 2048, &Remainder), UINT64_MAX / 2048);
  // UINT64_MAX ends in eleven one bits, so dividing by 2048 leaves 2047.
  EXPECT_EQ(Remainder, 2047u);
  EXPECT_EQ(DivideU64WithRemainder(3, 512, &Remainder), 0u);
  EXPECT_EQ(Remainder, 3u);
}

TEST(Arith64Test, ShiftUsesTheLowSixBitsOfTheCount) {
  EXPECT_EQ(ShiftLeftU64(5, 32), 5ull << 32);
  EXPECT_EQ(ShiftLeftU64(0xFFFFFFFFull, 32), 0xFFFFFFFF00000000ull);
  EXPECT_EQ(ShiftLeftU64(1, 63), 1ull << 63);
  // A count of 64 acts as 0 and 65 as 1, so only the count's low six bits are used.
  EXPECT_EQ(ShiftLeftU64(3, 64), 3u);
  EXPECT_EQ(ShiftLeftU64(3, 65), 6u);
}

}  // namespace

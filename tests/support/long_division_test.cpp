// The portable 64-bit division that IA32 images use for every 64-bit / and %,
// against the host's own division; and, in a 32-bit build, the _aulldiv and
// _aullrem glue, entered the way the i686 Windows target's code enters it.
#include <gtest/gtest.h>

#include <random>

#include "support/long_division.h"

namespace {

struct DivisionCase {
  const char *What;
  uint64_t Dividend;
  uint64_t Divisor;
  uint64_t Quotient;
  uint64_t Remainder;
};

constexpr uint64_t kTop = uint64_t{1} << 63;

const DivisionCase kEdgeCases[] = {
    {"zero by one", 0, 1, 0, 0},
    {"max by one", UINT64_MAX, 1, UINT64_MAX, 0},
    {"max by itself", UINT64_MAX, UINT64_MAX, 1, 0},
    {"one below the divisor, both near max", UINT64_MAX - 1, UINT64_MAX, 0, UINT64_MAX - 1},
    {"max by max - 1", UINT64_MAX, UINT64_MAX - 1, 1, 1},
    {"top bit set: max by 2^63", UINT64_MAX, kTop, 1, kTop - 1},
    {"top bit set: below it", kTop - 1, kTop, 0, kTop - 1},
    {"top bit set: max by 2^63 + 1", UINT64_MAX, kTop + 1, 1, kTop - 2},
    {"top bit set: 2^63 by 3", kTop, 3, 3074457345618258602u, 2},
    {"dividend below divisor", 5, 7, 0, 5},
    {"zero by max", 0, UINT64_MAX, 0, 0},
    {"2^32 - 1 by 2^32", 0xFFFFFFFF, 0x100000000, 0, 0xFFFFFFFF},
    {"max by 2", UINT64_MAX, 2, kTop - 1, 1},
    {"power of two by a power of two, plus 5", (uint64_t{1} << 40) + 5, uint64_t{1} << 20, uint64_t{1} << 20, 5},
    {"max by 2^32", UINT64_MAX, uint64_t{1} << 32, 0xFFFFFFFF, 0xFFFFFFFF},
    {"max by 2^32 - 1", UINT64_MAX, 0xFFFFFFFF, 0x100000001, 0},
    {"max by 2^32 + 1", UINT64_MAX, 0x100000001, 0xFFFFFFFF, 0},
    {"max by 10", UINT64_MAX, 10, 1844674407370955161u, 5},
    {"byte offset 10 GiB + 700 in 512-byte blocks", (uint64_t{10} << 30) + 700, 512, 20971521, 188},
};

TEST(LongDivisionTest, EdgeCases) {
  for (const DivisionCase &Case : kEdgeCases) {
    SCOPED_TRACE(Case.What);
    uint64_t Remainder = ~Case.Remainder;
    EXPECT_EQ(DivideU64ByShifting(Case.Dividend, Case.Divisor, &Remainder), Case.Quotient);
    EXPECT_EQ(Remainder, Case.Remainder);
    EXPECT_EQ(DivideU64ByShifting(Case.Dividend, Case.Divisor, nullptr), Case.Quotient);
  }
}

// Operands of every length from 1 to 64 bits, so that divisors both far
// below and just below the dividend occur, against the host's / and %.
TEST(LongDivisionTest, AgreesWithNativeDivisionOnRandomPairs) {
  std::mt19937_64 Random(20240611);
  auto Operand = [&Random] {
    uint64_t Value = Random() >> (Random() % 64);
    return Value != 0 ? Value : 1;
  };
  for (int Pair = 0; Pair < 100000; ++Pair) {
    uint64_t Dividend = Operand();
    uint64_t Divisor = Operand();
    uint64_t Remainder = 0;
    uint64_t Quotient = DivideU64ByShifting(Dividend, Divisor, &Remainder);
    if (Quotient != Dividend / Divisor || Remainder != Dividend % Divisor) {
      FAIL() << Dividend << " / " << Divisor << " gave " << Quotient << " remainder " << Remainder;
    }
  }
}

#if defined(__i386__)

// The glue (support/image_division_ia32.cpp), under the names the 32-bit
// host build gives it. The compiler calls it as a stdcall function: the
// operands pushed on the stack, which the callee pops.
extern "C" void _aulldiv();
extern "C" void _aullrem();
using StdcallDivision = uint64_t(__attribute__((stdcall)) *)(uint64_t Dividend, uint64_t Divisor);

struct GlueCall {
  uint64_t Result;
  // Where the stack pointer ended up after the call, from where it started.
  // A callee that pops fewer bytes than it was given leaves it lower.
  intptr_t StackDrift;
};

// The frame pointer lets this function return even when the glue left its
// stack pointer wrong, so the drift is reported rather than crashing.
__attribute__((noinline, optimize("no-omit-frame-pointer"))) GlueCall CallGlue(StdcallDivision Function,
                                                                              uint64_t Dividend, uint64_t Divisor) {
  uintptr_t Before;
  uintptr_t After;
  asm volatile("movl %%esp, %0" : "=r"(Before)::"memory");
  uint64_t Result = Function(Dividend, Divisor);
  asm volatile("movl %%esp, %0" : "=r"(After)::"memory");
  return {Result, static_cast<intptr_t>(After - Before)};
}

TEST(ImageDivisionGlueTest, StdcallCallsGetQuotientAndRemainderWithTheStackBalanced) {
  auto Quotient = reinterpret_cast<StdcallDivision>(&_aulldiv);
  auto Remainder = reinterpret_cast<StdcallDivision>(&_aullrem);
  for (const DivisionCase &Case : kEdgeCases) {
    SCOPED_TRACE(Case.What);
    GlueCall Call = CallGlue(Quotient, Case.Dividend, Case.Divisor);
    EXPECT_EQ(Call.Result, Case.Quotient);
    EXPECT_EQ(Call.StackDrift, 0);
    Call = CallGlue(Remainder, Case.Dividend, Case.Divisor);
    EXPECT_EQ(Call.Result, Case.Remainder);
    EXPECT_EQ(Call.StackDrift, 0);
  }
}

#endif

}  // namespace

// The 32-bit x86 Windows target turns every 64-bit unsigned division into a
// call to __aulldiv or __aullrem, which a C library would supply. Each takes
// the dividend and the divisor on the stack, returns in edx:eax and pops its
// own arguments; both pass them on, in the same order, to the portable long
// division.
#include "support/long_division.h"

extern "C" {

// Fixed symbol names, so that the glue below links the same way in an image
// (whose C names gain a leading underscore) and in the 32-bit host build.
uint64_t UnsignedQuotient(uint64_t Dividend, uint64_t Divisor) asm("efi_unsigned_quotient");
uint64_t UnsignedRemainder(uint64_t Dividend, uint64_t Divisor) asm("efi_unsigned_remainder");

uint64_t UnsignedQuotient(uint64_t Dividend, uint64_t Divisor) { return DivideU64ByShifting(Dividend, Divisor, nullptr); }

uint64_t UnsignedRemainder(uint64_t Dividend, uint64_t Divisor) {
  uint64_t Remainder;
  DivideU64ByShifting(Dividend, Divisor, &Remainder);
  return Remainder;
}

// Each push moves the stack pointer down by 4, so the same operand reaches the
// four argument words from the last to the first.
#define FORWARD_64BIT_DIVISION(Helper) \
  asm("pushl 16(%esp)\n\t"             \
      "pushl 16(%esp)\n\t"             \
      "pushl 16(%esp)\n\t"             \
      "pushl 16(%esp)\n\t"             \
      "calll " Helper "\n\t"           \
      "addl $16, %esp\n\t"             \
      "retl $16")

__attribute__((naked, used)) void _aulldiv() { FORWARD_64BIT_DIVISION("efi_unsigned_quotient"); }
__attribute__((naked, used)) void _aullrem() { FORWARD_64BIT_DIVISION("efi_unsigned_remainder"); }
}

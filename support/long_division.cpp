#include "support/long_division.h"

uint64_t DivideU64ByShifting(uint64_t Dividend, uint64_t Divisor, uint64_t *Remainder) {
  uint64_t Quotient = 0;
  uint64_t Rest = 0;
  // Schoolbook long division in base 2, most significant bit first. Rest
  // stays below Divisor, so shifting it left by one cannot lose a bit unless
  // Divisor has its top bit set; the carry out of the shift is kept apart.
  for (int32_t Bit = 63; Bit >= 0; --Bit) {
    bool Carry = (Rest >> 63) != 0;
    Rest = (Rest << 1) | ((Dividend >> Bit) & 1);
    if (Carry || Rest >= Divisor) {
      Rest -= Divisor;
      Quotient |= uint64_t{1} << Bit;
    }
  }
  if (Remainder != nullptr) {
    *Remainder = Rest;
  }
  return Quotient;
}

/*
 * Implements the header's helpers with plain unsigned C++ operators, so products wrap modulo 2^64.
 */
#include "support/arith64.h"

uint64_t MultiplyU64(uint64_t Multiplicand, uint64_t Multiplier) { return Multiplicand * Multiplier; }

uint64_t DivideU64WithRemainder(uint64_t Dividend, uint64_t Divisor, uint64_t *Remainder) {
  if (Remainder != nullptr) {
    *Remainder = Dividend % Divisor;
  }
  return Dividend / Divisor;
}

// Count & 63 keeps the shift defined in C++; Count 65 shifts by 1.
uint64_t ShiftLeftU64(uint64_t Value, uint32_t Count) { return Value << (Count & 63); }

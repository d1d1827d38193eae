// 64-bit arithmetic helpers.
#pragma once

#include "support/efi/base.h"

// Product modulo 2^64; overflow is not reported.
uint64_t MultiplyU64(uint64_t Multiplicand, uint64_t Multiplier);

// Unsigned quotient; the remainder is stored when Remainder is not null.
// Divisor must not be zero.
uint64_t DivideU64WithRemainder(uint64_t Dividend, uint64_t Divisor, uint64_t *Remainder);

// Value shifted left by the low six bits of Count.
uint64_t ShiftLeftU64(uint64_t Value, uint32_t Count);

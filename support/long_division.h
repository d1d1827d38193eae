// 64-bit unsigned division done with shifts and subtractions only, for 32-bit
// processors that have no 64-bit divide instruction and no C library to call.
#pragma once

#include <stdint.h>

// Divisor must not be zero. Remainder is stored when it is not null.
uint64_t DivideU64ByShifting(uint64_t Dividend, uint64_t Divisor, uint64_t *Remainder);

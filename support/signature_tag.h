// Tags at the head of private records.
#pragma once

#include "support/efi/base.h"

// The four characters of Text as a 32-bit tag that holds them in reading
// order in memory (x86-64 is little-endian), so a memory dump names the record.
constexpr uint32_t SignatureTag(const char (&Text)[5]) {
  return uint32_t{uint8_t(Text[0])} | uint32_t{uint8_t(Text[1])} << 8 | uint32_t{uint8_t(Text[2])} << 16 |
         uint32_t{uint8_t(Text[3])} << 24;
}
static_assert(SignatureTag("ABCD") == 0x44434241);

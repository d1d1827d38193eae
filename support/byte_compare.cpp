#include "support/byte_compare.h"

namespace {
using AliasedWord = uint64_t __attribute__((may_alias));
}

int64_t CompareBytes(const void *A, const void *B, uint64_t Length) {
  auto *Left = static_cast<const uint8_t *>(A);
  auto *Right = static_cast<const uint8_t *>(B);

  // Equal words are skipped eight bytes at a time; the first unequal word is
  // left for the byte loop so the result is the same as without this step.
  if (((reinterpret_cast<uintptr_t>(Left) | reinterpret_cast<uintptr_t>(Right) | Length) & 7) == 0) {
    while (Length != 0 && *reinterpret_cast<const AliasedWord *>(Left) == *reinterpret_cast<const AliasedWord *>(Right)) {
      Left += 8;
      Right += 8;
      Length -= 8;
    }
  }

  while (Length != 0) {
    auto LeftByte = static_cast<int8_t>(*Left);
    auto RightByte = static_cast<int8_t>(*Right);
    if (LeftByte != RightByte) {
      return static_cast<int64_t>(LeftByte) - static_cast<int64_t>(RightByte);
    }
    ++Left;
    ++Right;
    --Length;
  }
  return 0;
}

BOOLEAN GuidsEqual(const EFI_GUID *A, const EFI_GUID *B) {
  auto *Left = reinterpret_cast<const uint8_t *>(A);
  auto *Right = reinterpret_cast<const uint8_t *>(B);
  for (int Index = 0; Index < 16; ++Index) {
    if (Left[Index] != Right[Index]) {
      return 0;
    }
  }
  return 1;
}

// memcpy, memset, memmove and memcmp for images on processors without x86's
// string instructions. The compiler emits calls to them for struct copies and
// zeroing, and no C library is linked into an image. Plain byte loops keep
// every vector register out; no_builtin keeps the compiler from turning a
// loop back into a call to the routine that contains it.
#include <stddef.h>
#include <stdint.h>

extern "C" {

__attribute__((no_builtin)) void *memcpy(void *Destination, const void *Source, size_t Length) {
  auto *To = static_cast<uint8_t *>(Destination);
  auto *From = static_cast<const uint8_t *>(Source);
  for (size_t Index = 0; Index < Length; ++Index) {
    To[Index] = From[Index];
  }
  return Destination;
}

__attribute__((no_builtin)) void *memset(void *Buffer, int Value, size_t Length) {
  auto *To = static_cast<uint8_t *>(Buffer);
  for (size_t Index = 0; Index < Length; ++Index) {
    To[Index] = static_cast<uint8_t>(Value);
  }
  return Buffer;
}

__attribute__((no_builtin)) void *memmove(void *Destination, const void *Source, size_t Length) {
  auto *To = static_cast<uint8_t *>(Destination);
  auto *From = static_cast<const uint8_t *>(Source);
  if (To <= From || To >= From + Length) {
    return memcpy(Destination, Source, Length);
  }
  // Overlapping with the destination above: copy from the end downwards.
  for (size_t Index = Length; Index > 0; --Index) {
    To[Index - 1] = From[Index - 1];
  }
  return Destination;
}

__attribute__((no_builtin)) int memcmp(const void *A, const void *B, size_t Length) {
  auto *Left = static_cast<const uint8_t *>(A);
  auto *Right = static_cast<const uint8_t *>(B);
  for (size_t Index = 0; Index < Length; ++Index) {
    if (Left[Index] != Right[Index]) {
      return Left[Index] < Right[Index] ? -1 : 1;
    }
  }
  return 0;
}
}

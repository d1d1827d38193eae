// The compiler emits calls to these for struct copies and zeroing even in a
// freestanding image, and no C library is linked into it. String
// instructions keep them from being turned back into calls to themselves.
#include <stddef.h>
#include <stdint.h>

extern "C" {

void *memcpy(void *Destination, const void *Source, size_t Length) {
  void *Result = Destination;
  asm volatile("rep movsb" : "+D"(Destination), "+S"(Source), "+c"(Length) : : "memory");
  return Result;
}

void *memset(void *Buffer, int Value, size_t Length) {
  void *Result = Buffer;
  asm volatile("rep stosb" : "+D"(Buffer), "+c"(Length) : "a"(Value) : "memory");
  return Result;
}

void *memmove(void *Destination, const void *Source, size_t Length) {
  auto *To = static_cast<uint8_t *>(Destination);
  auto *From = static_cast<const uint8_t *>(Source);
  if (To <= From || To >= From + Length) {
    return memcpy(Destination, Source, Length);
  }
  // Overlapping with the destination above: copy from the end downwards.
  To += Length - 1;
  From += Length - 1;
  asm volatile("std\n\trep movsb\n\tcld" : "+D"(To), "+S"(From), "+c"(Length) : : "memory");
  return Destination;
}

int memcmp(const void *A, const void *B, size_t Length) {
  auto *Left = static_cast<const volatile uint8_t *>(A);
  auto *Right = static_cast<const volatile uint8_t *>(B);
  for (size_t Index = 0; Index < Length; ++Index) {
    if (Left[Index] != Right[Index]) {
      return Left[Index] < Right[Index] ? -1 : 1;
    }
  }
  return 0;
}
}

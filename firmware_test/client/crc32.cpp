#include "firmware_test/client/crc32.h"

namespace {

uint32_t gTable[256];
bool gTableReady;

// The byte-at-a-time table, built on first use rather than carried in the image.
void BuildTable() {
  for (uint32_t Byte = 0; Byte < 256; ++Byte) {
    uint32_t Value = Byte;
    for (int32_t Bit = 0; Bit < 8; ++Bit) {
      Value = (Value & 1) != 0 ? (Value >> 1) ^ 0xEDB88320u : Value >> 1;
    }
    gTable[Byte] = Value;
  }
  gTableReady = true;
}

}  // namespace

void Crc32::Update(const uint8_t *Data, uint64_t Length) {
  if (!gTableReady) {
    BuildTable();
  }
  uint32_t State = State_;
  for (uint64_t Index = 0; Index < Length; ++Index) {
    State = gTable[(State ^ Data[Index]) & 0xFF] ^ (State >> 8);
  }
  State_ = State;
}

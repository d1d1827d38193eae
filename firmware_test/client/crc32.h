// CRC-32 as zlib computes it (reflected polynomial 0xEDB88320), so that the
// host can check each file that a client driver read with zlib.crc32.
#pragma once

#include <stdint.h>

class Crc32 {
 public:
  void Update(const uint8_t *Data, uint64_t Length);
  uint32_t Value() const { return ~State_; }

 private:
  uint32_t State_ = 0xFFFFFFFFu;
};

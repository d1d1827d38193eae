// Shared pieces of the sectorgate host tests, on top of test_support's
// Disk I/O rig and guarded caller buffers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "substitute/substitute_firmware.h"
#include "test_support/disk_io_rig.h"
#include "test_support/guarded_buffer.h"

namespace sectorgate_test {

// Bytes that stand for distinct content: position-dependent and seeded.
inline void FillPattern(uint8_t *Bytes, uint64_t Count, uint32_t Seed) {
  uint32_t State = Seed * 2654435761u + 1;
  for (uint64_t Index = 0; Index < Count; ++Index) {
    State = State * 1103515245u + 12345u;
    Bytes[Index] = static_cast<uint8_t>(State >> 16);
  }
}

using test_support::DiskIoRig;
using test_support::GuardedBuffer;

// Stands in for the interface of a protocol whose presence is all that counts.
inline uint8_t gPresenceOnly;

// A device path of one hardware node plus a unit number, and its end node.
inline std::vector<uint8_t> PathOfUnit(const std::vector<uint8_t> &Parent, uint8_t Unit) {
  substitute::DevicePathBuilder Builder;
  if (!Parent.empty()) Builder.Prefix(Parent);
  return Builder.Node(0x01, 0x01, {Unit, 0}).End();
}

}  // namespace sectorgate_test

// Shared pieces of the sectorgate host tests, on top of test_support's
// Disk I/O rig and guarded caller buffers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "substitute/substitute_firmware.h"
#include "test_support/disk_io_rig.h"
#include "test_support/fill_pattern.h"
#include "test_support/freed_blocks.h"
#include "test_support/guarded_buffer.h"

namespace sectorgate_test {

using test_support::DiskIoRig;
using test_support::FillPattern;
using test_support::FreedBlocks;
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

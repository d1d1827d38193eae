// The pool routines: one AllocatePool of boot-services data each, at most
// one SetMem or CopyMem, and null with neither when the firmware refuses.
#include <cstring>
#include <functional>

#include "support/pool.h"
#include "support_fixture.h"

namespace support_test {
namespace {

using substitute::CallRecord;
using substitute::Service;

const uint8_t kSource[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};

struct Routine {
  const char *Name;
  std::function<void *(uint64_t)> Call;
  Service Fill;  // Service::Count: none
};

const Routine kRoutines[] = {
    {"AllocateBootPool", [](uint64_t Size) { return AllocateBootPool(Size); }, Service::Count},
    {"AllocateZeroedBootPool", [](uint64_t Size) { return AllocateZeroedBootPool(Size); }, Service::SetMem},
    {"AllocateBootPoolCopy", [](uint64_t Size) { return AllocateBootPoolCopy(Size, kSource); }, Service::CopyMem},
};

class PoolRoutineTest : public LiveFirmwareTest, public ::testing::WithParamInterface<Routine> {};

void PrintTo(const Routine &R, std::ostream *Out) { *Out << R.Name; }

TEST_P(PoolRoutineTest, OneBootServicesDataAllocationAndAtMostOneFill) {
  const Routine &R = GetParam();
  void *Block = R.Call(sizeof(kSource));
  ASSERT_NE(Block, nullptr);
  EXPECT_TRUE(Firmware.IsLiveBlock(Block));
  EXPECT_EQ(Firmware.BlockSize(Block), sizeof(kSource));

  std::vector<CallRecord> Allocations = Firmware.CallsOf(Service::AllocatePool);
  ASSERT_EQ(Allocations.size(), 1u);
  EXPECT_EQ(Allocations[0].AllocatePool().PoolType, EfiBootServicesData);
  EXPECT_EQ(Allocations[0].AllocatePool().Size, sizeof(kSource));
  EXPECT_EQ(Firmware.CallCount(Service::SetMem), R.Fill == Service::SetMem ? 1u : 0u);
  EXPECT_EQ(Firmware.CallCount(Service::CopyMem), R.Fill == Service::CopyMem ? 1u : 0u);
  if (R.Fill != Service::Count) {
    CallRecord Fill = Firmware.CallsOf(R.Fill)[0];
    if (R.Fill == Service::SetMem) {
      EXPECT_EQ(Fill.SetMem().Buffer, Block);
      EXPECT_EQ(Fill.SetMem().Size, sizeof(kSource));
      EXPECT_EQ(Fill.SetMem().Value, 0u);
      EXPECT_EQ(std::memcmp(Block, std::vector<uint8_t>(sizeof(kSource), 0).data(), sizeof(kSource)), 0);
    } else {
      EXPECT_EQ(Fill.CopyMem().Destination, Block);
      EXPECT_EQ(Fill.CopyMem().Source, kSource);
      EXPECT_EQ(Fill.CopyMem().Length, sizeof(kSource));
      EXPECT_EQ(std::memcmp(Block, kSource, sizeof(kSource)), 0);
    }
  }
  Firmware.BootServices()->FreePool(Block);
}

// The firmware leaves the pointer alone on failure, so a routine that did
// not clear it first would hand back garbage here.
TEST_P(PoolRoutineTest, RefusedAllocationGivesNullAndNoFill) {
  const Routine &R = GetParam();
  Firmware.InjectFailure(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(R.Call(sizeof(kSource)), nullptr);
  EXPECT_EQ(Firmware.CallCount(Service::AllocatePool), 1u);
  EXPECT_EQ(Firmware.CallCount(Service::SetMem), 0u);
  EXPECT_EQ(Firmware.CallCount(Service::CopyMem), 0u);
  EXPECT_EQ(Firmware.LiveBlockCount(), 0u);
}

// Sizes are 64-bit. Past 4 GiB the firmware is asked for the whole size or,
// where UINTN cannot hold it (IA32), not at all: never for the size cut to
// its low 32 bits, which would hand back a block smaller than asked for.
TEST_P(PoolRoutineTest, SizePast4GiBIsNeverCutShort) {
  const Routine &R = GetParam();
  for (uint64_t Size : {uint64_t{1} << 32, (uint64_t{1} << 32) + sizeof(kSource)}) {
    SCOPED_TRACE(Size);
    Firmware.ClearCallLog();
    EXPECT_EQ(R.Call(Size), nullptr);
    for (const CallRecord &Call : Firmware.CallsOf(Service::AllocatePool)) {
      EXPECT_EQ(uint64_t{Call.AllocatePool().Size}, Size);
    }
    EXPECT_EQ(Firmware.CallCount(Service::AllocatePool), sizeof(UINTN) == 8 ? 1u : 0u);
    EXPECT_EQ(Firmware.LiveBlockCount(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Routines, PoolRoutineTest, ::testing::ValuesIn(kRoutines),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace support_test

// Pool rules that driver tests lean on: leaks fail, placement holds, fresh
// blocks are not zero, and writes outside a block are caught.
#include <gtest/gtest-spi.h>

#include <cstring>

#include "substitute_fixture.h"

namespace substitute_test {
namespace {

using substitute::SubstituteFirmware;

// Destroying the firmware while a block is still allocated raises a nonfatal gtest failure that
// names the count of unfreed blocks. EXPECT_NONFATAL_FAILURE catches that failure, so this test
// itself passes.
TEST(PoolLeaksTest, ABlockLiveAtDestructionFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        SubstituteFirmware Firmware;
        void *Block = nullptr;
        Firmware.BootServices()->AllocatePool(EfiBootServicesData, 40, &Block);
      },
      "1 pool block(s) never freed");
}

TEST(PoolLeaksTest, AcceptedBlocksDoNotFail) {
  SubstituteFirmware Firmware;
  void *Block = nullptr;
  ASSERT_EQ(Firmware.BootServices()->AllocatePool(EfiBootServicesData, 40, &Block), EFI_SUCCESS);
  // AcceptLiveBlocks lets the firmware be destroyed with the block still allocated, without the
  // leak failure.
  Firmware.AcceptLiveBlocks();
}

// A fresh block is filled with non-zero bytes, so a driver that reads pool memory before writing
// it does not see zeros. BlockSize reports the requested 32.
TEST_F(FirmwareTest, FreshBlocksAreTrackedAndNotZeroed) {
  void *Block = nullptr;
  ASSERT_EQ(Boot->AllocatePool(EfiBootServicesData, 32, &Block), EFI_SUCCESS);
  EXPECT_TRUE(Firmware.IsLiveBlock(Block));
  EXPECT_EQ(Firmware.BlockSize(Block), 32u);
  auto *Bytes = static_cast<uint8_t *>(Block);
  EXPECT_NE(Bytes[0], 0);
  EXPECT_NE(Bytes[31], 0);
  EXPECT_EQ(Boot->FreePool(Block), EFI_SUCCESS);
  EXPECT_FALSE(Firmware.IsLiveBlock(Block));
  EXPECT_EQ(Firmware.LiveBlockCount(), 0u);
}

TEST_F(FirmwareTest, FreeingWhatIsNotALiveBlockFails) {
  void *Block = nullptr;
  ASSERT_EQ(Boot->AllocatePool(EfiBootServicesData, 16, &Block), EFI_SUCCESS);
  EFI_STATUS Status = EFI_SUCCESS;
  // An address one byte inside a live block is not itself a block. FreePool reports a gtest
  // failure and answers EFI_INVALID_PARAMETER, and it does the same for a block already freed.
  EXPECT_NONFATAL_FAILURE(Status = Boot->FreePool(static_cast<uint8_t *>(Block) + 1), "not a live pool block");
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  ASSERT_EQ(Boot->FreePool(Block), EFI_SUCCESS);
  EXPECT_NONFATAL_FAILURE(Status = Boot->FreePool(Block), "not a live pool block");
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
}

// A byte written just before or just after the 20 usable bytes is caught when the block is freed,
// and the message names the side.
TEST_F(FirmwareTest, WritesJustOutsideABlockAreReported) {
  for (int Side : {-1, +1}) {
    void *Block = nullptr;
    ASSERT_EQ(Boot->AllocatePool(EfiBootServicesData, 20, &Block), EFI_SUCCESS);
    auto *Bytes = static_cast<uint8_t *>(Block);
    Bytes[Side < 0 ? -1 : 20] = 0;
    EXPECT_NONFATAL_FAILURE(Boot->FreePool(Block), Side < 0 ? "before its start" : "past its end");
  }
}

// Each refused request leaves *Buffer holding the preset &Firmware and allocates nothing, which
// the live count at the end confirms. A null Buffer pointer is also refused.
TEST_F(FirmwareTest, RequestsThatCannotBeMetFailWithoutTouchingTheBuffer) {
  struct Case {
    EFI_MEMORY_TYPE Type;
    UINTN Size;
    EFI_STATUS Expected;
  };
  // Sizes a UINTN holds at both widths: the largest, and 3 GiB.
  for (const Case &C : {Case{EfiBootServicesData, UINTN(-1), EFI_OUT_OF_RESOURCES},
                        Case{EfiBootServicesData, UINTN{3} << 30, EFI_OUT_OF_RESOURCES},
                        Case{EfiConventionalMemory, 8, EFI_INVALID_PARAMETER},
                        Case{EfiReservedMemoryType, 8, EFI_INVALID_PARAMETER}}) {
    void *Block = &Firmware;
    EXPECT_EQ(Boot->AllocatePool(C.Type, C.Size, &Block), C.Expected) << C.Size;
    EXPECT_EQ(Block, &Firmware);
  }
  EXPECT_EQ(Boot->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Firmware.LiveBlockCount(), 0u);
}

// Each parameter is an alignment and the offset past it at which every block must start.
class PlacementTest : public FirmwareTest, public ::testing::WithParamInterface<std::pair<uint64_t, uint64_t>> {};

TEST_P(PlacementTest, BlocksStartAtTheChosenOffsetPastTheAlignment) {
  auto [Alignment, Offset] = GetParam();
  Firmware.SetAllocationPlacement(Alignment, Offset);
  std::vector<void *> Blocks;
  for (uint64_t Size : {1u, 7u, 512u, 4096u}) {
    void *Block = nullptr;
    ASSERT_EQ(Boot->AllocatePool(EfiBootServicesData, Size, &Block), EFI_SUCCESS);
    // With 4096 and 4095, for example, each block starts one byte below a 4096-byte boundary,
    // whatever its size.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Block) % Alignment, Offset) << "size " << Size;
    std::memset(Block, 0x11, Size);  // the whole block is usable
    Blocks.push_back(Block);
  }
  for (void *Block : Blocks) {
    EXPECT_EQ(Boot->FreePool(Block), EFI_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(Placements, PlacementTest,
                         ::testing::Values(std::pair<uint64_t, uint64_t>{16, 0}, std::pair<uint64_t, uint64_t>{8, 4},
                                           std::pair<uint64_t, uint64_t>{512, 1},
                                           std::pair<uint64_t, uint64_t>{4096, 4095}));

TEST_F(FirmwareTest, CopyMemAndSetMemMoveBytesAndAreLogged) {
  uint8_t Source[6] = {1, 2, 3, 4, 5, 6};
  uint8_t Target[6] = {};
  Boot->CopyMem(Target, Source, sizeof(Source));
  EXPECT_EQ(std::memcmp(Target, Source, sizeof(Source)), 0);
  // A zero-length copy with null pointers is accepted and still logged, so CopyMem counts 2 calls.
  Boot->CopyMem(nullptr, nullptr, 0);
  Boot->SetMem(Target, 4, 0xEE);
  EXPECT_EQ(Target[3], 0xEE);
  EXPECT_EQ(Target[4], 5);
  EXPECT_EQ(Firmware.CallCount(substitute::Service::CopyMem), 2u);
  auto Sets = Firmware.CallsOf(substitute::Service::SetMem);
  ASSERT_EQ(Sets.size(), 1u);
  EXPECT_EQ(Sets[0].SetMem().Buffer, Target);
  EXPECT_EQ(Sets[0].SetMem().Size, 4u);
  EXPECT_EQ(Sets[0].SetMem().Value, 0xEEu);
}

}  // namespace
}  // namespace substitute_test

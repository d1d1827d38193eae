// sectorgate.efi itself: its entry, connecting and disconnecting a
// controller, ReadDisk and WriteDisk against the RAM device, and the optical
// gate on media made by xorriso.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "firmware_test/common/peer_protocols.h"
#include "substitute/substitute_firmware.h"
#include "support/efi/device_path.h"
#include "support/efi/driver_binding.h"
#include "support/efi/presence_protocols.h"
#include "test_support/guarded_buffer.h"
#include "test_support/iso_image.h"
#include "tests/image/loaded_driver_fixture.h"

namespace image_test {
namespace {

using substitute::DevicePathBuilder;
using substitute::RamBlockDevice;

// Enters sectorgate.efi and looks up the driver binding on the image handle. Tests either call
// Supported, Start and Stop directly or go through ConnectController and DisconnectController.
class SectorGateImageTest : public LoadedDriverTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(Enter("sectorgate.efi"), EFI_SUCCESS);
    Binding_ = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(
        Firmware_.FindProtocol(ImageHandle_, EFI_DRIVER_BINDING_PROTOCOL::Guid));
    ASSERT_NE(Binding_, nullptr);
  }

  // Null while the controller carries no Disk I/O.
  PEER_DISK_IO_PROTOCOL *DiskIoOn(EFI_HANDLE Controller) {
    return static_cast<PEER_DISK_IO_PROTOCOL *>(Firmware_.FindProtocol(Controller, PEER_DISK_IO_PROTOCOL::Guid));
  }

  EFI_DRIVER_BINDING_PROTOCOL *Binding_ = nullptr;
};

TEST_F(SectorGateImageTest, EntryInstallsItsBindingFromTheImageOnTheImageHandle) {
  // The binding structure and its three members all point into the loaded image.
  EXPECT_TRUE(Image_->Contains(Binding_));
  EXPECT_TRUE(Image_->Contains(reinterpret_cast<void *>(Binding_->Supported)));
  EXPECT_TRUE(Image_->Contains(reinterpret_cast<void *>(Binding_->Start)));
  EXPECT_TRUE(Image_->Contains(reinterpret_cast<void *>(Binding_->Stop)));
  EXPECT_EQ(Binding_->Version, 0x0Au);
  EXPECT_EQ(Binding_->ImageHandle, ImageHandle_);
  EXPECT_EQ(Binding_->DriverBindingHandle, ImageHandle_);
  // Only the image handle carries a binding, and no Disk I/O exists before a controller is
  // connected.
  EXPECT_EQ(Firmware_.HandlesWith(EFI_DRIVER_BINDING_PROTOCOL::Guid), std::vector<EFI_HANDLE>{ImageHandle_});
  EXPECT_TRUE(Firmware_.HandlesWith(PEER_DISK_IO_PROTOCOL::Guid).empty());
}

TEST_F(SectorGateImageTest, ConnectInstallsDiskIoAndDisconnectRemovesIt) {
  RamBlockDevice Device(512, 64);
  EFI_HANDLE Controller = Firmware_.NewHandle(EFI_BLOCK_IO_PROTOCOL::Guid, Device.BlockIo());
  // This handle has a device path but no Block I/O, so Supported refuses it.
  EFI_HANDLE Bare = Firmware_.NewHandle(EFI_DEVICE_PATH_PROTOCOL::Guid, nullptr);

  EXPECT_EQ(Binding_->Supported(Binding_, Bare, nullptr), EFI_UNSUPPORTED);
  ASSERT_EQ(Services()->ConnectController(Controller, nullptr, nullptr, 1), EFI_SUCCESS);
  PEER_DISK_IO_PROTOCOL *DiskIo = DiskIoOn(Controller);
  ASSERT_NE(DiskIo, nullptr);
  EXPECT_EQ(DiskIo->Revision, PEER_DISK_IO_REVISION);
  EXPECT_TRUE(Image_->Contains(reinterpret_cast<void *>(DiskIo->ReadDisk)));
  EXPECT_TRUE(Image_->Contains(reinterpret_cast<void *>(DiskIo->WriteDisk)));
  // Start opens Block I/O by driver exactly once, with the image handle as agent.
  std::vector<substitute::OpenRecord> Opens = Firmware_.OpenRecords(Controller, EFI_BLOCK_IO_PROTOCOL::Guid);
  ASSERT_EQ(Opens.size(), 1u);
  EXPECT_EQ(Opens[0].Agent, ImageHandle_);
  EXPECT_EQ(Opens[0].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
  // Once started, Supported reports the controller as taken.
  EXPECT_EQ(Binding_->Supported(Binding_, Controller, nullptr), EFI_ALREADY_STARTED);

  // Disconnect removes Disk I/O, drops every by-driver open and frees every allocation. After
  // that, Stop on the stopped controller is refused.
  ASSERT_EQ(Services()->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(DiskIoOn(Controller), nullptr);
  EXPECT_EQ(Firmware_.ByDriverOpenCount(), 0u);
  EXPECT_EQ(Firmware_.LiveBlockCount(), 0u);
  EXPECT_EQ(Binding_->Stop(Binding_, Controller, 0, nullptr), EFI_UNSUPPORTED);

  // The controller can be connected again after a disconnect.
  ASSERT_EQ(Services()->ConnectController(Controller, nullptr, nullptr, 1), EFI_SUCCESS);
  EXPECT_NE(DiskIoOn(Controller), nullptr);
  ASSERT_EQ(Services()->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
}

// One ReadDisk or WriteDisk through the image; the RAM device and a model of
// its bytes must agree afterwards.
struct Transfer {
  bool Write;
  // Byte offset on the disk.
  uint64_t Offset;
  // Byte count. 0 is allowed.
  uint64_t Length;
  // Taken modulo kIoAlign, so the caller's buffer lies 0 to 7 bytes away from an aligned address.
  uint64_t Misalignment;
};

// The device has 2048 blocks of 512 bytes (1048576 bytes) and an IoAlign of 8. Its bytes start
// random, and Model_ must match them after every step.
class SectorGateImageTransferTest : public SectorGateImageTest {
 protected:
  static constexpr uint32_t kBlockSize = 512;
  static constexpr uint64_t kBlocks = 2048;
  static constexpr uint32_t kIoAlign = 8;

  void SetUp() override {
    SectorGateImageTest::SetUp();
    // A fixed seed, so every run starts from the same device contents.
    std::mt19937_64 Fill(7);
    for (uint8_t &Byte : Device_.Bytes()) {
      Byte = static_cast<uint8_t>(Fill());
    }
    Model_ = Device_.Bytes();
    Controller_ = Firmware_.NewHandle(EFI_BLOCK_IO_PROTOCOL::Guid, Device_.BlockIo());
    ASSERT_EQ(Services()->ConnectController(Controller_, nullptr, nullptr, 1), EFI_SUCCESS);
    DiskIo_ = DiskIoOn(Controller_);
    ASSERT_NE(DiskIo_, nullptr);
  }

  void TearDown() override {
    EXPECT_EQ(Services()->DisconnectController(Controller_, nullptr, nullptr), EFI_SUCCESS);
    // The device must count no rule violations over the whole test.
    EXPECT_EQ(Device_.RuleViolations(), 0u);
  }

  // Runs Step and checks the caller's buffer, the device and the guards.
  void Run(const Transfer &Step, uint64_t Seed, uint32_t MediaId = 1, EFI_STATUS Expected = EFI_SUCCESS) {
    // Guard bytes around the caller's buffer show any write outside Step.Length.
    test_support::GuardedBuffer Caller(Step.Length, Step.Misalignment % kIoAlign);
    uint8_t *Buffer = Caller.Data();
    if (Step.Write) {
      std::mt19937_64 Data(Seed);
      for (uint64_t Index = 0; Index < Step.Length; ++Index) {
        Buffer[Index] = static_cast<uint8_t>(Data());
      }
    }
    // Copied before the call, so a successful write updates the model with exactly the bytes the
    // caller passed in.
    std::vector<uint8_t> Written(Buffer, Buffer + Step.Length);

    auto *Member = Step.Write ? DiskIo_->WriteDisk : DiskIo_->ReadDisk;
    ASSERT_EQ(Member(DiskIo_, MediaId, Step.Offset, Step.Length, Buffer), Expected)
        << (Step.Write ? "WriteDisk " : "ReadDisk ") << Step.Offset << "+" << Step.Length;
    // A refused call changes neither the model nor its check. The device must still equal the
    // model afterwards, so a refused call may not touch the disk.
    if (Expected == EFI_SUCCESS && Step.Write) {
      std::copy(Written.begin(), Written.end(), Model_.begin() + static_cast<ptrdiff_t>(Step.Offset));
    } else if (Expected == EFI_SUCCESS) {
      ASSERT_TRUE(std::equal(Buffer, Buffer + Step.Length, Model_.begin() + static_cast<ptrdiff_t>(Step.Offset)))
          << "ReadDisk " << Step.Offset << "+" << Step.Length << " returned other bytes than the device holds";
    }
    ASSERT_TRUE(Device_.Bytes() == Model_) << "the device differs from the model after " << Step.Offset << "+"
                                           << Step.Length;
    ASSERT_TRUE(Caller.GuardsIntact()) << "bytes outside the caller's buffer changed";
  }

  // Declared before Model_, so it is built first, as the SetUp copy needs.
  RamBlockDevice Device_{kBlockSize, kBlocks, kIoAlign};
  std::vector<uint8_t> Model_;
  EFI_HANDLE Controller_ = nullptr;
  PEER_DISK_IO_PROTOCOL *DiskIo_ = nullptr;
};

TEST_F(SectorGateImageTransferTest, UnalignedOffsetsSizesAndBuffersMatchTheRamDevice) {
  constexpr uint64_t kDiskBytes = kBlockSize * kBlocks;
  const Transfer kCases[] = {
      {false, 1000, 10, 0},                       // inside one block
      {true, 1000, 10, 3},                        // read-modify-write of one block
      {true, 509, 6, 1},                          // head and tail, no middle
      {true, 3 * 512 - 3, 3 + 2 * 512, 0},        // head, then a two-block middle
      {true, 100, 130 * 512, 5},                  // misaligned middle in 64-block chunks
      {false, 77, 130 * 512, 6},
      {true, 4096, 1000 * 512, 0},                // aligned middle straight to the device
      {false, 4096, 1000 * 512, 0},
      {true, 512, 100, 2},                        // no head, a tail only
      {false, kDiskBytes - 700, 700, 1},          // ends exactly at the end of the disk
      {true, kDiskBytes - 700, 700, 7},
      {true, 2048, 0, 0},                         // nothing at a block boundary
      {true, 2050, 0, 0},                         // nothing inside a block
  };
  // Each step gets its own data seed.
  uint64_t Seed = 1;
  for (const Transfer &Step : kCases) {
    SCOPED_TRACE(testing::Message() << (Step.Write ? "write " : "read ") << Step.Offset << "+" << Step.Length);
    Run(Step, Seed++);
  }

  std::mt19937_64 Choice(2024);
  for (int Step = 0; Step < 200; ++Step) {
    // About one step in four draws a length below 150 blocks (76800 bytes), the rest a length
    // below 1500 bytes.
    uint64_t Length = Choice() % 4 == 0 ? Choice() % (150 * kBlockSize) : Choice() % 1500;
    // The offset is drawn from 0 to kDiskBytes - Length, so every transfer ends at or before the
    // end of the disk. With Length 700 the highest offset is 1047876.
    Transfer Random{Choice() % 2 == 0, Choice() % (kDiskBytes - Length + 1), Length, Choice() % kIoAlign};
    SCOPED_TRACE(testing::Message() << "random step " << Step);
    Run(Random, Seed++);
  }
}

TEST_F(SectorGateImageTransferTest, RefusesAWrongMediaIdAndAReadPastTheEnd) {
  // The device's media ID is 1, so ID 2 is refused for both a read and a write.
  Run({false, 100, 10, 0}, 1, 2, EFI_MEDIA_CHANGED);
  Run({true, 100, 10, 0}, 2, 2, EFI_MEDIA_CHANGED);
  // This read would end one byte past the end of the disk. Run still checks that the device is
  // unchanged.
  Run({false, kBlockSize * kBlocks - 9, 10, 0}, 3, 1, EFI_INVALID_PARAMETER);
}

// The optical gate on real media made by xorriso: a removable disc behind
// Disk Info, or a USB CD unit, gets Disk I/O only with an El Torito record.

struct GateCase {
  const char *What;
  // Picks the bootable xorriso image or the plain data one.
  bool Bootable;
  // Adds USB I/O instead of Disk Info.
  bool UsbRoute;
  // The status Start must return.
  EFI_STATUS Start;
};

void PrintTo(const GateCase &Case, std::ostream *Out) { *Out << Case.What; }

class SectorGateXorrisoMediaTest : public SectorGateImageTest, public testing::WithParamInterface<GateCase> {};

TEST_P(SectorGateXorrisoMediaTest, StartsOnlyOnMediaWithABootRecord) {
  const GateCase &Case = GetParam();
  using test_support::IsoMedium;
  const test_support::IsoImage &Iso =
      test_support::XorrisoIsoImage(Case.Bootable ? IsoMedium::Bootable : IsoMedium::PlainData);
  ASSERT_TRUE(Iso.Error.empty()) << Iso.Error;
  const std::vector<uint8_t> &Medium = Iso.Bytes;
  // One 2048-byte block for each 2048 bytes of the ISO.
  RamBlockDevice Device(2048, Medium.size() / 2048);
  Device.Bytes() = Medium;
  Device.Media().RemovableMedia = 1;
  // Its address serves as the interface of the presence-only protocols. It is static, so it
  // outlives the handle.
  static uint8_t PresenceOnly;
  std::vector<uint8_t> Path = DevicePathBuilder().Node(0x01, 0x01, {3, 0}).End();
  EFI_HANDLE Controller = Firmware_.NewHandle(EFI_BLOCK_IO_PROTOCOL::Guid, Device.BlockIo());
  Firmware_.AddProtocol(Controller, EFI_DEVICE_PATH_PROTOCOL::Guid, Path.data());
  if (Case.UsbRoute) {
    Device.SetDeviceType(5);
    Firmware_.AddProtocol(Controller, EFI_USB_IO_PROTOCOL::Guid, &PresenceOnly);
  } else {
    Firmware_.AddProtocol(Controller, EFI_DISK_INFO_PROTOCOL::Guid, &PresenceOnly);
  }

  // Supported accepts both routes whether or not there is a boot record. The gate sits in Start,
  // which answers EFI_NOT_FOUND on plain media.
  EXPECT_EQ(Binding_->Supported(Binding_, Controller, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Binding_->Start(Binding_, Controller, nullptr), Case.Start);
  if (Case.Start == EFI_SUCCESS) {
    PEER_DISK_IO_PROTOCOL *DiskIo = DiskIoOn(Controller);
    ASSERT_NE(DiskIo, nullptr);
    // The boot record itself, read through Disk I/O at a byte offset.
    char Identifier[24] = {};
    // Offset 17 * 2048 + 7 = 34823 is byte 7 of block 17. The 23 bytes land in a zeroed 24-byte
    // array, so the result stays terminated.
    ASSERT_EQ(DiskIo->ReadDisk(DiskIo, 1, 17 * 2048 + 7, 23, Identifier), EFI_SUCCESS);
    EXPECT_STREQ(Identifier, "EL TORITO SPECIFICATION");
    EXPECT_EQ(Binding_->Stop(Binding_, Controller, 0, nullptr), EFI_SUCCESS);
  } else {
    // A refused Start leaves no Disk I/O and no by-driver open behind.
    EXPECT_EQ(DiskIoOn(Controller), nullptr);
    EXPECT_EQ(Firmware_.ByDriverOpenCount(), 0u);
  }
  // Nothing allocated by the image outlives either path.
  EXPECT_EQ(Firmware_.LiveBlockCount(), 0u);
}

// Bootable and plain media, each on the Disk Info route and the USB route.
INSTANTIATE_TEST_SUITE_P(Gate, SectorGateXorrisoMediaTest,
                         testing::Values(GateCase{"disk_info_bootable", true, false, EFI_SUCCESS},
                                         GateCase{"disk_info_plain", false, false, EFI_NOT_FOUND},
                                         GateCase{"usb_cd_bootable", true, true, EFI_SUCCESS},
                                         GateCase{"usb_cd_plain", false, true, EFI_NOT_FOUND}),
                         [](const testing::TestParamInfo<GateCase> &Info) { return std::string(Info.param.What); });

}  // namespace
}  // namespace image_test

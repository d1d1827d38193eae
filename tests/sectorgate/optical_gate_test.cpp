// The optical boot-record gate on real ISO 9660 media made by xorriso at
// test time: each route, each of its exits, and the sector test itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sectorgate/optical_gate.h"
#include "sectorgate_fixture.h"
#include "support/efi/device_path.h"
#include "support/efi/presence_protocols.h"
#include "support/service_tables.h"
#include "test_support/iso_image.h"

namespace sectorgate_test {
namespace {

using substitute::Service;

using Medium = test_support::IsoMedium;

const std::vector<uint8_t> &IsoBytes(Medium Which) {
  const test_support::IsoImage &Iso = test_support::XorrisoIsoImage(Which);
  EXPECT_TRUE(Iso.Error.empty()) << Iso.Error;
  return Iso.Bytes;
}

// A controller whose Block I/O holds Image on blocks of BlockSize bytes; the
// tests add whichever protocols a route asks about.
class GateRig {
 public:
  GateRig(Medium Which, uint32_t BlockSize, uint32_t IoAlign = 0)
      : Media(IsoBytes(Which)),
        Device(BlockSize, std::max<uint64_t>(1, Media.size() / BlockSize), IoAlign) {
    if (!Media.empty()) Device.Bytes() = Media;
    Device.Media().MediaId = 9;
    Agent = Firmware.NewImageHandle();
    Controller = Firmware.NewHandle(EFI_BLOCK_IO_PROTOCOL::Guid, Device.BlockIo());
    Parent = Firmware.NewHandle(EFI_DEVICE_PATH_PROTOCOL::Guid, ParentPath.data());
  }

  EFI_STATUS Apply() { return ApplyOpticalGate(Agent, Controller, Device.BlockIo()); }
  void Add(const EFI_GUID &Protocol) { Firmware.AddProtocol(Controller, Protocol, &gPresenceOnly); }
  void AddDevicePath() { Firmware.AddProtocol(Controller, EFI_DEVICE_PATH_PROTOCOL::Guid, Path.data()); }

  // Every transfer must have been a read of the boot record sector.
  void ExpectOnlyBootRecordReads(size_t Count) {
    ASSERT_EQ(Device.Transfers().size(), Count);
    for (const auto &Transfer : Device.Transfers()) {
      EXPECT_FALSE(Transfer.Write);
      EXPECT_EQ(Transfer.MediaId, 9u);
      EXPECT_EQ(Transfer.Lba, 17u);
      EXPECT_EQ(Transfer.Bytes, 2048u);
    }
    EXPECT_EQ(Firmware.LiveBlockCount(), 0u);
  }

  std::vector<uint8_t> Media;
  substitute::SubstituteFirmware Firmware;
  substitute::RamBlockDevice Device;
  std::vector<uint8_t> ParentPath = PathOfUnit({}, 3);
  std::vector<uint8_t> Path = PathOfUnit(ParentPath, 0);
  std::vector<uint8_t> StrangerPath = PathOfUnit({}, 4);
  EFI_HANDLE Agent = nullptr;
  EFI_HANDLE Controller = nullptr;
  EFI_HANDLE Parent = nullptr;
};

TEST(IsoMediaTest, XorrisoMadeBothImages) {
  const auto &Bootable = IsoBytes(Medium::Bootable);
  const auto &Plain = IsoBytes(Medium::PlainData);
  ASSERT_GT(Bootable.size(), 18u * 2048);
  ASSERT_GT(Plain.size(), 18u * 2048);
  // The plain image's descriptor set ends at sector 17.
  EXPECT_EQ(Plain[17 * 2048], 0xFF);
  EXPECT_EQ(0, std::memcmp(&Plain[17 * 2048 + 1], "CD001", 5));
}

enum class Exemption { None, OnController, OnAncestor, OnStranger };

// One controller for the gate: what its handle carries, its media record and
// its disc, and what the gate must answer after how many sector reads. A
// field left out is absent, false or 0; the medium is plain data on
// 2048-byte blocks unless a row says otherwise.
struct RouteCase {
  const char *Name;
  Medium Which = Medium::PlainData;
  uint32_t BlockSize = 2048;
  bool DiskInfo = false;
  bool DevicePath = false;
  Exemption Exempt = Exemption::None;
  uint8_t Removable = 0;
  uint8_t Partition = 0;
  bool UsbIo = false;
  uint8_t DeviceType = 0;
  EFI_STATUS Expected;
  size_t Reads;
};

// What a USB unit's producer writes as its device type for a CD or DVD drive (SCSI type 5).
constexpr uint8_t kOptical = 5;

const RouteCase kRouteCases[] = {
    {.Name = "neither route", .Removable = 1, .DeviceType = kOptical, .Expected = EFI_SUCCESS, .Reads = 0},
    {.Name = "disk info, bootable", .Which = Medium::Bootable, .DiskInfo = true, .DevicePath = true, .Removable = 1,
     .Expected = EFI_SUCCESS, .Reads = 1},
    {.Name = "disk info, plain data", .DiskInfo = true, .DevicePath = true, .Removable = 1,
     .Expected = EFI_NOT_FOUND, .Reads = 1},
    {.Name = "disk info, plain data on 512-byte blocks", .BlockSize = 512, .DiskInfo = true, .DevicePath = true,
     .Removable = 1, .Expected = EFI_INVALID_PARAMETER, .Reads = 0},
    {.Name = "disk info, bootable on 512-byte blocks", .Which = Medium::Bootable, .BlockSize = 512, .DiskInfo = true,
     .DevicePath = true, .Removable = 1, .Expected = EFI_INVALID_PARAMETER, .Reads = 0},
    {.Name = "disk info without a device path", .DiskInfo = true, .Removable = 1, .Expected = EFI_UNSUPPORTED,
     .Reads = 0},
    {.Name = "disk info, exempt on the controller", .DiskInfo = true, .DevicePath = true,
     .Exempt = Exemption::OnController, .Removable = 1, .Expected = EFI_SUCCESS, .Reads = 0},
    {.Name = "disk info, exempt on an ancestor", .DiskInfo = true, .DevicePath = true,
     .Exempt = Exemption::OnAncestor, .Removable = 1, .Expected = EFI_SUCCESS, .Reads = 0},
    {.Name = "disk info, exemption off the path", .DiskInfo = true, .DevicePath = true,
     .Exempt = Exemption::OnStranger, .Removable = 1, .Expected = EFI_NOT_FOUND, .Reads = 1},
    {.Name = "disk info, exempt, usb route still applies", .DiskInfo = true, .DevicePath = true,
     .Exempt = Exemption::OnAncestor, .Removable = 1, .UsbIo = true, .DeviceType = kOptical,
     .Expected = EFI_NOT_FOUND, .Reads = 1},
    {.Name = "disk info, fixed medium", .DiskInfo = true, .DevicePath = true, .Expected = EFI_SUCCESS, .Reads = 0},
    {.Name = "partition on both routes", .DiskInfo = true, .DevicePath = true, .Removable = 1, .Partition = 1,
     .UsbIo = true, .DeviceType = kOptical, .Expected = EFI_SUCCESS, .Reads = 0},
    {.Name = "usb optical, fixed medium, plain data", .UsbIo = true, .DeviceType = kOptical,
     .Expected = EFI_NOT_FOUND, .Reads = 1},
    {.Name = "usb optical, bootable", .Which = Medium::Bootable, .UsbIo = true, .DeviceType = kOptical,
     .Expected = EFI_SUCCESS, .Reads = 1},
    {.Name = "usb optical on 512-byte blocks", .BlockSize = 512, .Removable = 1, .UsbIo = true,
     .DeviceType = kOptical, .Expected = EFI_INVALID_PARAMETER, .Reads = 0},
    {.Name = "usb unit of another type", .Removable = 1, .UsbIo = true, .DeviceType = 0, .Expected = EFI_SUCCESS,
     .Reads = 0},
    {.Name = "optical type byte without usb", .Removable = 1, .DeviceType = kOptical, .Expected = EFI_SUCCESS,
     .Reads = 0},
    {.Name = "both routes, bootable", .Which = Medium::Bootable, .DiskInfo = true, .DevicePath = true,
     .Removable = 1, .UsbIo = true, .DeviceType = kOptical, .Expected = EFI_SUCCESS, .Reads = 2},
    {.Name = "both routes, plain data stops at the first", .DiskInfo = true, .DevicePath = true, .Removable = 1,
     .UsbIo = true, .DeviceType = kOptical, .Expected = EFI_NOT_FOUND, .Reads = 1},
};

TEST(OpticalGateTest, RoutesAndTheirExits) {
  for (const RouteCase &Case : kRouteCases) {
    SCOPED_TRACE(Case.Name);
    GateRig Rig(Case.Which, Case.BlockSize);
    EFI_BLOCK_IO_MEDIA &Media = Rig.Device.Media();
    Media.RemovableMedia = Case.Removable;
    Media.LogicalPartition = Case.Partition;
    Rig.Device.SetDeviceType(Case.DeviceType);
    if (Case.DiskInfo) Rig.Add(EFI_DISK_INFO_PROTOCOL::Guid);
    if (Case.DevicePath) Rig.AddDevicePath();
    if (Case.UsbIo) Rig.Add(EFI_USB_IO_PROTOCOL::Guid);
    switch (Case.Exempt) {
      case Exemption::None:
        break;
      case Exemption::OnController:
        Rig.Add(gBootRecordGateExemptGuid);
        break;
      case Exemption::OnAncestor:
        Rig.Firmware.AddProtocol(Rig.Parent, gBootRecordGateExemptGuid, &gPresenceOnly);
        break;
      case Exemption::OnStranger:
        Rig.Firmware.AddProtocol(Rig.Firmware.NewHandle(gBootRecordGateExemptGuid, &gPresenceOnly),
                                   EFI_DEVICE_PATH_PROTOCOL::Guid, Rig.StrangerPath.data());
        break;
    }

    EXPECT_EQ(Rig.Apply(), Case.Expected);

    Rig.ExpectOnlyBootRecordReads(Case.Reads);
    // Lookups only: nothing opened by driver, every open asks GET_PROTOCOL.
    EXPECT_EQ(Rig.Firmware.ByDriverOpenCount(), 0u);
    for (const auto &Open : Rig.Firmware.CallsOf(Service::OpenProtocol)) {
      EXPECT_EQ(Open.OpenProtocol().Handle, Rig.Controller);
      EXPECT_EQ(Open.OpenProtocol().AgentHandle, Rig.Agent);
      EXPECT_EQ(Open.OpenProtocol().Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    }
  }
}

// The device-path open's failure is the gate's status, whatever it is.
TEST(OpticalGateTest, DevicePathFailurePassesThrough) {
  GateRig Rig(Medium::Bootable, 2048);
  Rig.Add(EFI_DISK_INFO_PROTOCOL::Guid);
  Rig.AddDevicePath();
  Rig.Firmware.InjectFailure(Service::OpenProtocol, 2, EFI_DEVICE_ERROR);

  EXPECT_EQ(Rig.Apply(), EFI_DEVICE_ERROR);
  Rig.ExpectOnlyBootRecordReads(0);
}

// A failing read of sector 17 (no disc in the drive) is the gate's status,
// and the sector buffer is given back.
TEST(OpticalGateTest, FailingReadPassesItsStatusBack) {
  GateRig Rig(Medium::Bootable, 2048);
  Rig.Add(EFI_USB_IO_PROTOCOL::Guid);
  Rig.Device.SetDeviceType(OPTICAL_DEVICE_TYPE);
  Rig.Device.Media().MediaPresent = 0;

  EXPECT_EQ(Rig.Apply(), EFI_NO_MEDIA);

  Rig.ExpectOnlyBootRecordReads(1);
  EXPECT_EQ(Rig.Firmware.CallCount(Service::AllocatePool), 1u);
  EXPECT_EQ(Rig.Firmware.CallCount(Service::FreePool), 1u);
}

// A controller that both routes concern is read once for each, and passes
// only if both reads find the record.
TEST(OpticalGateTest, BothRoutesMustPass) {
  GateRig Rig(Medium::Bootable, 2048);
  Rig.Device.Media().RemovableMedia = 1;
  Rig.Add(EFI_DISK_INFO_PROTOCOL::Guid);
  Rig.AddDevicePath();
  Rig.Add(EFI_USB_IO_PROTOCOL::Guid);
  Rig.Device.SetDeviceType(OPTICAL_DEVICE_TYPE);
  Rig.Firmware.InjectFailure(Service::ReadBlocks, 2, EFI_DEVICE_ERROR);

  EXPECT_EQ(Rig.Apply(), EFI_DEVICE_ERROR);

  Rig.ExpectOnlyBootRecordReads(2);
  EXPECT_EQ(Rig.Firmware.CallCount(Service::AllocatePool), 2u);
}

TEST(OpticalGateTest, NoPoolForTheSector) {
  GateRig Rig(Medium::Bootable, 2048);
  Rig.Firmware.InjectFailure(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(CheckElToritoBootRecord(Rig.Device.BlockIo()), EFI_OUT_OF_RESOURCES);
  Rig.ExpectOnlyBootRecordReads(0);
}

// A drive that refuses buffers missing its IoAlign still has its boot record
// read: the sector lands on the first boundary strictly inside a pool block
// that the pool itself placed just past one, and that block is freed.
TEST(OpticalGateTest, SectorBufferMeetsTheDrivesAlignment) {
  struct AlignCase {
    uint32_t IoAlign;
    uint64_t ExpectedAllocation;
  };
  const AlignCase Cases[] = {{0, 2048}, {1, 2048}, {512, 2048 + 512}, {2048, 2048 + 2048}, {4096, 2048 + 4096}};
  for (Medium Which : {Medium::Bootable, Medium::PlainData}) {
    for (const AlignCase &Case : Cases) {
      SCOPED_TRACE(testing::Message() << "IoAlign " << Case.IoAlign << (Which == Medium::Bootable ? ", bootable" : ", plain"));
      GateRig Rig(Which, 2048, Case.IoAlign);
      // 64 bytes past a 4096 boundary, as a firmware pool may hand it out.
      Rig.Firmware.SetAllocationPlacement(4096, 64);

      EXPECT_EQ(CheckElToritoBootRecord(Rig.Device.BlockIo()),
                Which == Medium::Bootable ? EFI_SUCCESS : EFI_NOT_FOUND);

      Rig.ExpectOnlyBootRecordReads(1);
      EXPECT_EQ(Rig.Device.RuleViolations(), 0u);
      auto Allocations = Rig.Firmware.CallsOf(Service::AllocatePool);
      auto Freed = FreedBlocks(Rig.Firmware);
      ASSERT_EQ(Allocations.size(), 1u);
      ASSERT_EQ(Freed.size(), 1u);
      EXPECT_EQ(Allocations[0].AllocatePool().Size, Case.ExpectedAllocation);
      auto Start = reinterpret_cast<uintptr_t>(Freed[0]);
      uintptr_t Read = reinterpret_cast<uintptr_t>(Rig.Device.Transfers()[0].Buffer);
      if (Case.IoAlign > 1) {
        EXPECT_EQ(Read % Case.IoAlign, 0u);
        EXPECT_GT(Read, Start);
        EXPECT_LE(Read + 2048, Start + Case.ExpectedAllocation);
      } else {
        EXPECT_EQ(Read, Start);
      }
    }
  }
}

// A pool that places its blocks on 16-byte boundaries: for an IoAlign of 2
// to 16 the sector is read a whole IoAlign into the block and ends exactly on
// its last byte, where a one-byte overrun would reach the pool's guards. An
// IoAlign of 3 is pinned as the code handles it: the mask 2 clears nothing
// of a 16-byte boundary, so the sector starts 3 bytes in and ends on the last
// byte too; the device's verdict on that address depends on where the host
// put the block, so that row's status is not asserted.
TEST(OpticalGateTest, SectorEndsOnTheAllocationsLastByte) {
  struct EndCase {
    uint32_t IoAlign;
    uint64_t SectorOffset;
    bool DeviceTakesIt;
  };
  const EndCase Cases[] = {{2, 2, true}, {4, 4, true}, {8, 8, true}, {16, 16, true}, {3, 3, false}};
  for (const EndCase &Case : Cases) {
    SCOPED_TRACE(testing::Message() << "IoAlign " << Case.IoAlign);
    GateRig Rig(Medium::Bootable, 2048, Case.IoAlign);
    Rig.Firmware.SetAllocationPlacement(16, 0);

    EFI_STATUS Status = CheckElToritoBootRecord(Rig.Device.BlockIo());

    if (Case.DeviceTakesIt) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      EXPECT_EQ(Rig.Device.RuleViolations(), 0u);
    }
    Rig.ExpectOnlyBootRecordReads(1);
    auto Allocations = Rig.Firmware.CallsOf(Service::AllocatePool);
    auto Freed = FreedBlocks(Rig.Firmware);
    ASSERT_EQ(Allocations.size(), 1u);
    ASSERT_EQ(Freed.size(), 1u);
    UINTN AllocationBytes = Allocations[0].AllocatePool().Size;
    EXPECT_EQ(AllocationBytes, 2048u + Case.IoAlign);
    const uint8_t *Start = Freed[0];
    ASSERT_EQ(Rig.Device.Transfers().size(), 1u);
    const auto *Read = static_cast<const uint8_t *>(Rig.Device.Transfers()[0].Buffer);
    EXPECT_EQ(Read, Start + Case.SectorOffset);
    EXPECT_EQ(Read + 2048, Start + AllocationBytes);
  }
}

// A failed read from an aligned sector buffer still frees the whole block.
TEST(OpticalGateTest, FailedAlignedReadFreesTheAllocation) {
  GateRig Rig(Medium::Bootable, 2048, 2048);
  Rig.Firmware.SetAllocationPlacement(4096, 64);
  Rig.Firmware.InjectFailure(Service::ReadBlocks, 1, EFI_DEVICE_ERROR);

  EXPECT_EQ(CheckElToritoBootRecord(Rig.Device.BlockIo()), EFI_DEVICE_ERROR);

  Rig.ExpectOnlyBootRecordReads(1);
  EXPECT_EQ(Rig.Firmware.CallCount(Service::FreePool), 1u);
}

// The fields of sector 17 that count, and those that do not.
TEST(OpticalGateTest, BootRecordFields) {
  struct SectorCase {
    const char *Name;
    size_t Offset;
    std::vector<uint8_t> Bytes;
    EFI_STATUS Expected;
  };
  const SectorCase Cases[] = {
      {"as written", 0, {}, EFI_SUCCESS},
      {"version byte and the rest ignored", 6, {0x7E}, EFI_SUCCESS},
      {"identifier padding ignored", 30, {'X', 'Y', 'Z'}, EFI_SUCCESS},
      {"any type but the terminator", 0, {0x02}, EFI_SUCCESS},
      {"set terminator", 0, {0xFF}, EFI_NOT_FOUND},
      {"standard identifier wrong", 5, {'2'}, EFI_NOT_FOUND},
      {"standard identifier's first byte wrong", 1, {'c'}, EFI_NOT_FOUND},
      {"boot system identifier's last letter wrong", 29, {'M'}, EFI_NOT_FOUND},
      {"boot system identifier's first letter wrong", 7, {'F'}, EFI_NOT_FOUND},
  };
  for (const SectorCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    GateRig Rig(Medium::PlainData, 2048);
    uint8_t *Sector = Rig.Device.Bytes().data() + 17 * 2048;
    std::memset(Sector, 0xA7, 2048);
    Sector[0] = 0;
    std::memcpy(Sector + 1, "CD001", 5);
    std::memcpy(Sector + 7, "EL TORITO SPECIFICATION", 23);
    std::copy(Case.Bytes.begin(), Case.Bytes.end(), Sector + Case.Offset);

    EXPECT_EQ(CheckElToritoBootRecord(Rig.Device.BlockIo()), Case.Expected);

    Rig.ExpectOnlyBootRecordReads(1);
    // The read goes into the plain pool block itself.
    auto Freed = FreedBlocks(Rig.Firmware);
    ASSERT_EQ(Freed.size(), 1u);
    EXPECT_EQ(Rig.Device.Transfers()[0].Buffer, Freed[0]);
  }
}

}  // namespace
}  // namespace sectorgate_test

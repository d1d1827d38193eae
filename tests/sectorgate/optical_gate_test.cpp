// The optical boot-record gate on real ISO 9660 media made by xorriso at
// test time: each route, each of its exits, and the sector test itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sectorgate/optical_gate.h"
#include "sectorgate_fixture.h"
#include "support/efi/device_path.h"
#include "support/efi/presence_protocols.h"

namespace sectorgate_test {
namespace {

using substitute::Service;

enum class Medium { Bootable, PlainData };

// A bootable and a plain data image, made once for the whole suite.
class IsoMedia {
 public:
  static const std::vector<uint8_t> &Image(Medium Which) {
    static IsoMedia Made;
    return Which == Medium::Bootable ? Made.Bootable_ : Made.Plain_;
  }

 private:
  IsoMedia() {
    std::string Template = (std::filesystem::temp_directory_path() / "sectorgate-iso-XXXXXX").string();
    const char *Made = mkdtemp(Template.data());
    if (Made == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    std::filesystem::path Dir(Made);
    std::filesystem::create_directory(Dir / "content");
    std::ofstream(Dir / "content" / "boot.img", std::ios::binary) << std::string(2048, '\xEB');
    std::ofstream(Dir / "content" / "readme.txt") << "a data file\n";
    Bootable_ = Make(Dir, "boot.iso", "-b boot.img -no-emul-boot");
    Plain_ = Make(Dir, "plain.iso", "");
    std::filesystem::remove_all(Dir);
  }

  static std::vector<uint8_t> Make(const std::filesystem::path &Dir, const char *Name, const char *Options) {
    std::string Command = "cd '" + Dir.string() + "' && xorriso -as mkisofs -quiet " + Options + " -o " + Name +
                          " content > xorriso.log 2>&1";
    if (std::system(Command.c_str()) != 0) {
      std::ifstream Log(Dir / "xorriso.log");
      ADD_FAILURE() << "could not make " << Name << " with: " << Command << "\n" << Log.rdbuf();
      return {};
    }
    std::ifstream Iso(Dir / Name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(Iso), {});
  }

  std::vector<uint8_t> Bootable_;
  std::vector<uint8_t> Plain_;
};

// A controller whose Block I/O holds Image on blocks of BlockSize bytes; the
// tests add whichever protocols a route asks about.
class GateBench {
 public:
  GateBench(Medium Which, uint32_t BlockSize, uint32_t IoAlign = 0)
      : Media(IsoMedia::Image(Which)),
        Device(BlockSize, std::max<uint64_t>(1, Media.size() / BlockSize), IoAlign) {
    CaptureServiceTables(nullptr, Firmware.SystemTable());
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
  const auto &Bootable = IsoMedia::Image(Medium::Bootable);
  const auto &Plain = IsoMedia::Image(Medium::PlainData);
  ASSERT_GT(Bootable.size(), 18u * 2048);
  ASSERT_GT(Plain.size(), 18u * 2048);
  // The plain image's descriptor set ends at sector 17.
  EXPECT_EQ(Plain[17 * 2048], 0xFF);
  EXPECT_EQ(0, std::memcmp(&Plain[17 * 2048 + 1], "CD001", 5));
}

enum class Exemption { None, OnController, OnAncestor, OnStranger };

struct RouteCase {
  const char *Name;
  Medium Which;
  uint32_t BlockSize;
  bool DiskInfo;
  bool DevicePath;
  Exemption Exempt;
  uint8_t Removable;
  uint8_t Partition;
  bool UsbIo;
  uint8_t DeviceType;
  EFI_STATUS Expected;
  size_t Reads;
};

constexpr auto P = Medium::PlainData;
constexpr auto B = Medium::Bootable;
constexpr auto NoExemption = Exemption::None;

const RouteCase kRouteCases[] = {
    {"neither route", P, 2048, false, false, NoExemption, 1, 0, false, 5, EFI_SUCCESS, 0},
    {"disk info, bootable", B, 2048, true, true, NoExemption, 1, 0, false, 0, EFI_SUCCESS, 1},
    {"disk info, plain data", P, 2048, true, true, NoExemption, 1, 0, false, 0, EFI_NOT_FOUND, 1},
    {"disk info, plain data on 512-byte blocks", P, 512, true, true, NoExemption, 1, 0, false, 0,
     EFI_INVALID_PARAMETER, 0},
    {"disk info, bootable on 512-byte blocks", B, 512, true, true, NoExemption, 1, 0, false, 0,
     EFI_INVALID_PARAMETER, 0},
    {"disk info without a device path", P, 2048, true, false, NoExemption, 1, 0, false, 0, EFI_UNSUPPORTED, 0},
    {"disk info, exempt on the controller", P, 2048, true, true, Exemption::OnController, 1, 0, false, 0,
     EFI_SUCCESS, 0},
    {"disk info, exempt on an ancestor", P, 2048, true, true, Exemption::OnAncestor, 1, 0, false, 0, EFI_SUCCESS, 0},
    {"disk info, exemption off the path", P, 2048, true, true, Exemption::OnStranger, 1, 0, false, 0, EFI_NOT_FOUND,
     1},
    {"disk info, exempt, usb route still applies", P, 2048, true, true, Exemption::OnAncestor, 1, 0, true, 5,
     EFI_NOT_FOUND, 1},
    {"disk info, fixed medium", P, 2048, true, true, NoExemption, 0, 0, false, 0, EFI_SUCCESS, 0},
    {"partition on both routes", P, 2048, true, true, NoExemption, 1, 1, true, 5, EFI_SUCCESS, 0},
    {"usb optical, fixed medium, plain data", P, 2048, false, false, NoExemption, 0, 0, true, 5, EFI_NOT_FOUND, 1},
    {"usb optical, bootable", B, 2048, false, false, NoExemption, 0, 0, true, 5, EFI_SUCCESS, 1},
    {"usb optical on 512-byte blocks", P, 512, false, false, NoExemption, 1, 0, true, 5, EFI_INVALID_PARAMETER, 0},
    {"usb unit of another type", P, 2048, false, false, NoExemption, 1, 0, true, 0, EFI_SUCCESS, 0},
    {"optical type byte without usb", P, 2048, false, false, NoExemption, 1, 0, false, 5, EFI_SUCCESS, 0},
    {"both routes, bootable", B, 2048, true, true, NoExemption, 1, 0, true, 5, EFI_SUCCESS, 2},
    {"both routes, plain data stops at the first", P, 2048, true, true, NoExemption, 1, 0, true, 5, EFI_NOT_FOUND,
     1},
};

TEST(OpticalGateTest, RoutesAndTheirExits) {
  for (const RouteCase &Case : kRouteCases) {
    SCOPED_TRACE(Case.Name);
    GateBench Bench(Case.Which, Case.BlockSize);
    EFI_BLOCK_IO_MEDIA &Media = Bench.Device.Media();
    Media.RemovableMedia = Case.Removable;
    Media.LogicalPartition = Case.Partition;
    Bench.Device.SetDeviceType(Case.DeviceType);
    if (Case.DiskInfo) Bench.Add(EFI_DISK_INFO_PROTOCOL::Guid);
    if (Case.DevicePath) Bench.AddDevicePath();
    if (Case.UsbIo) Bench.Add(EFI_USB_IO_PROTOCOL::Guid);
    switch (Case.Exempt) {
      case Exemption::None:
        break;
      case Exemption::OnController:
        Bench.Add(gBootRecordGateExemptGuid);
        break;
      case Exemption::OnAncestor:
        Bench.Firmware.AddProtocol(Bench.Parent, gBootRecordGateExemptGuid, &gPresenceOnly);
        break;
      case Exemption::OnStranger:
        Bench.Firmware.AddProtocol(Bench.Firmware.NewHandle(gBootRecordGateExemptGuid, &gPresenceOnly),
                                   EFI_DEVICE_PATH_PROTOCOL::Guid, Bench.StrangerPath.data());
        break;
    }

    EXPECT_EQ(Bench.Apply(), Case.Expected);

    Bench.ExpectOnlyBootRecordReads(Case.Reads);
    // Lookups only: nothing opened by driver, every open asks GET_PROTOCOL.
    EXPECT_EQ(Bench.Firmware.ByDriverOpenCount(), 0u);
    for (const auto &Open : Bench.Firmware.CallsOf(Service::OpenProtocol)) {
      EXPECT_EQ(Open.Args[0], reinterpret_cast<uintptr_t>(Bench.Controller));
      EXPECT_EQ(Open.Args[2], reinterpret_cast<uintptr_t>(Bench.Agent));
      EXPECT_EQ(Open.Args[3], uint64_t{EFI_OPEN_PROTOCOL_GET_PROTOCOL});
    }
  }
}

// The device-path open's failure is the gate's status, whatever it is.
TEST(OpticalGateTest, DevicePathFailurePassesThrough) {
  GateBench Bench(Medium::Bootable, 2048);
  Bench.Add(EFI_DISK_INFO_PROTOCOL::Guid);
  Bench.AddDevicePath();
  Bench.Firmware.InjectFailure(Service::OpenProtocol, 2, EFI_DEVICE_ERROR);

  EXPECT_EQ(Bench.Apply(), EFI_DEVICE_ERROR);
  Bench.ExpectOnlyBootRecordReads(0);
}

// A failing read of sector 17 (no disc in the drive) is the gate's status,
// and the sector buffer is given back.
TEST(OpticalGateTest, FailingReadPassesItsStatusBack) {
  GateBench Bench(Medium::Bootable, 2048);
  Bench.Add(EFI_USB_IO_PROTOCOL::Guid);
  Bench.Device.SetDeviceType(OPTICAL_DEVICE_TYPE);
  Bench.Device.Media().MediaPresent = 0;

  EXPECT_EQ(Bench.Apply(), EFI_NO_MEDIA);

  Bench.ExpectOnlyBootRecordReads(1);
  EXPECT_EQ(Bench.Firmware.CallCount(Service::AllocatePool), 1u);
  EXPECT_EQ(Bench.Firmware.CallCount(Service::FreePool), 1u);
}

// A controller that both routes concern is read once for each, and passes
// only if both reads find the record.
TEST(OpticalGateTest, BothRoutesMustPass) {
  GateBench Bench(Medium::Bootable, 2048);
  Bench.Device.Media().RemovableMedia = 1;
  Bench.Add(EFI_DISK_INFO_PROTOCOL::Guid);
  Bench.AddDevicePath();
  Bench.Add(EFI_USB_IO_PROTOCOL::Guid);
  Bench.Device.SetDeviceType(OPTICAL_DEVICE_TYPE);
  Bench.Device.FailTransfer(2, EFI_DEVICE_ERROR);

  EXPECT_EQ(Bench.Apply(), EFI_DEVICE_ERROR);

  Bench.ExpectOnlyBootRecordReads(2);
  EXPECT_EQ(Bench.Firmware.CallCount(Service::AllocatePool), 2u);
}

TEST(OpticalGateTest, NoPoolForTheSector) {
  GateBench Bench(Medium::Bootable, 2048);
  Bench.Firmware.InjectFailure(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(CheckElToritoBootRecord(Bench.Device.BlockIo()), EFI_OUT_OF_RESOURCES);
  Bench.ExpectOnlyBootRecordReads(0);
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
      GateBench Bench(Which, 2048, Case.IoAlign);
      // 64 bytes past a 4096 boundary, as a firmware pool may hand it out.
      Bench.Firmware.SetAllocationPlacement(4096, 64);

      EXPECT_EQ(CheckElToritoBootRecord(Bench.Device.BlockIo()),
                Which == Medium::Bootable ? EFI_SUCCESS : EFI_NOT_FOUND);

      Bench.ExpectOnlyBootRecordReads(1);
      EXPECT_EQ(Bench.Device.RuleViolations(), 0u);
      auto Allocations = Bench.Firmware.CallsOf(Service::AllocatePool);
      auto Frees = Bench.Firmware.CallsOf(Service::FreePool);
      ASSERT_EQ(Allocations.size(), 1u);
      ASSERT_EQ(Frees.size(), 1u);
      EXPECT_EQ(Allocations[0].Args[1], Case.ExpectedAllocation);
      uintptr_t Start = Frees[0].Args[0];
      uintptr_t Read = reinterpret_cast<uintptr_t>(Bench.Device.Transfers()[0].Buffer);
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

// A failed read from an aligned sector buffer still frees the whole block.
TEST(OpticalGateTest, FailedAlignedReadFreesTheAllocation) {
  GateBench Bench(Medium::Bootable, 2048, 2048);
  Bench.Firmware.SetAllocationPlacement(4096, 64);
  Bench.Device.FailTransfer(1, EFI_DEVICE_ERROR);

  EXPECT_EQ(CheckElToritoBootRecord(Bench.Device.BlockIo()), EFI_DEVICE_ERROR);

  Bench.ExpectOnlyBootRecordReads(1);
  EXPECT_EQ(Bench.Firmware.CallCount(Service::FreePool), 1u);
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
    GateBench Bench(Medium::PlainData, 2048);
    uint8_t *Sector = Bench.Device.Bytes().data() + 17 * 2048;
    std::memset(Sector, 0xA7, 2048);
    Sector[0] = 0;
    std::memcpy(Sector + 1, "CD001", 5);
    std::memcpy(Sector + 7, "EL TORITO SPECIFICATION", 23);
    std::copy(Case.Bytes.begin(), Case.Bytes.end(), Sector + Case.Offset);

    EXPECT_EQ(CheckElToritoBootRecord(Bench.Device.BlockIo()), Case.Expected);

    Bench.ExpectOnlyBootRecordReads(1);
    // The read goes into the plain pool block itself.
    auto Frees = Bench.Firmware.CallsOf(Service::FreePool);
    ASSERT_EQ(Frees.size(), 1u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Bench.Device.Transfers()[0].Buffer), Frees[0].Args[0]);
  }
}

}  // namespace
}  // namespace sectorgate_test

// The driver entry point and the binding operations, through the substitute
// firmware's ConnectController and DisconnectController and called
// directly: what each leaves installed, open and allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sectorgate/driver_binding.h"
#include "sectorgate/entry_point.h"
#include "sectorgate/optical_gate.h"
#include "sectorgate_fixture.h"
#include "support/container_of.h"
#include "support/efi/presence_protocols.h"


namespace sectorgate_test {
namespace {

using substitute::Service;

TEST(EntryPointTest, InstallsTheBindingOnTheImageHandle) {
  substitute::SubstituteFirmware Firmware;
  EFI_HANDLE Image = Firmware.NewImageHandle();

  ASSERT_EQ(SectorGateEntryPoint(Image, Firmware.SystemTable()), EFI_SUCCESS);

  EXPECT_EQ(gBootServices, Firmware.BootServices());
  EXPECT_EQ(Firmware.FindProtocol(Image, EFI_DRIVER_BINDING_PROTOCOL::Guid), &gDiskIoBindingRecord);
  EXPECT_EQ(gDiskIoBindingRecord.Version, 0x0Au);
  EXPECT_EQ(gDiskIoBindingRecord.ImageHandle, Image);
  EXPECT_EQ(gDiskIoBindingRecord.DriverBindingHandle, Image);
  EXPECT_EQ(gDiskIoBindingRecord.Supported, &Supported);
  EXPECT_EQ(gDiskIoBindingRecord.Start, &Start);
  EXPECT_EQ(gDiskIoBindingRecord.Stop, &Stop);
  // The binding and nothing else.
  auto Installs = Firmware.CallsOf(Service::InstallProtocolInterface);
  ASSERT_EQ(Installs.size(), 1u);
  EXPECT_EQ(Installs[0].Args[0], reinterpret_cast<uintptr_t>(&gDiskIoBindingRecord.DriverBindingHandle));
  EXPECT_EQ(Installs[0].Args[2], uint64_t{EFI_NATIVE_INTERFACE});
  EXPECT_EQ(Installs[0].Args[3], reinterpret_cast<uintptr_t>(&gDiskIoBindingRecord));
}

TEST(EntryPointTest, ReturnsTheInstallationFailure) {
  substitute::SubstituteFirmware Firmware;
  EFI_HANDLE Image = Firmware.NewImageHandle();
  Firmware.InjectFailure(Service::InstallProtocolInterface, 1, EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(SectorGateEntryPoint(Image, Firmware.SystemTable()), EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(Firmware.FindProtocol(Image, EFI_DRIVER_BINDING_PROTOCOL::Guid), nullptr);
}

// A loaded driver image and one controller that carries a RAM block device.
class BindingTest : public testing::Test {
 protected:
  void SetUp() override {
    Image = Firmware.NewImageHandle();
    ASSERT_EQ(SectorGateEntryPoint(Image, Firmware.SystemTable()), EFI_SUCCESS);
    Controller = Firmware.NewHandle(EFI_BLOCK_IO_PROTOCOL::Guid, Device.BlockIo());
    Firmware.ClearCallLog();
  }

  EFI_STATUS CallSupported(EFI_HANDLE Handle) { return gDiskIoBindingRecord.Supported(&gDiskIoBindingRecord, Handle, nullptr); }
  EFI_STATUS CallStart() { return gDiskIoBindingRecord.Start(&gDiskIoBindingRecord, Controller, nullptr); }
  EFI_STATUS CallStop() { return gDiskIoBindingRecord.Stop(&gDiskIoBindingRecord, Controller, 0, nullptr); }

  EFI_DISK_IO_PROTOCOL *DiskIo() {
    return static_cast<EFI_DISK_IO_PROTOCOL *>(Firmware.FindProtocol(Controller, EFI_DISK_IO_PROTOCOL::Guid));
  }
  // Whether this driver holds the controller's Block I/O by driver.
  bool HoldsBlockIo() {
    auto Opens = Firmware.OpenRecords(Controller, EFI_BLOCK_IO_PROTOCOL::Guid);
    return std::any_of(Opens.begin(), Opens.end(), [&](const substitute::OpenRecord &Open) {
      return Open.Agent == Image && Open.Controller == Controller && Open.Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER;
    });
  }
  // The controller as a failed Start or a successful Stop must leave it.
  void ExpectNotManaged() {
    EXPECT_EQ(DiskIo(), nullptr);
    EXPECT_FALSE(HoldsBlockIo());
    EXPECT_EQ(Firmware.ByDriverOpenCount(), 0u);
    EXPECT_EQ(Firmware.LiveBlockCount(), 0u);
  }
  // The controller as a successful Start leaves it: one record, whose
  // interface is installed and reaches the controller's device.
  void ExpectManaged() {
    EFI_DISK_IO_PROTOCOL *Installed = DiskIo();
    ASSERT_NE(Installed, nullptr);
    EXPECT_TRUE(HoldsBlockIo());
    EXPECT_EQ(Firmware.LiveBlockCount(), 1u);
    auto *Record = CONTAINER_OF(Installed, DISK_IO_DEVICE, DiskIo);
    EXPECT_TRUE(Firmware.IsLiveBlock(Record));
    EXPECT_EQ(Firmware.BlockSize(Record), sizeof(DISK_IO_DEVICE));
    EXPECT_EQ(0, std::memcmp(&Record->Signature, "dskI", 4));
    EXPECT_EQ(Installed->Revision, 0x10000u);
    EXPECT_EQ(Record->BlockIo, Device.BlockIo());
  }
  // Gives the controller what makes the Disk Info route demand a boot record.
  void MakeRemovableOpticalDrive() {
    Firmware.AddProtocol(Controller, EFI_DISK_INFO_PROTOCOL::Guid, &gPresenceOnly);
    Firmware.AddProtocol(Controller, EFI_DEVICE_PATH_PROTOCOL::Guid, Path.data());
    Device.Media().RemovableMedia = 1;
  }

  substitute::SubstituteFirmware Firmware;
  substitute::RamBlockDevice Device{2048, 32};
  std::vector<uint8_t> Path = PathOfUnit({}, 1);
  EFI_HANDLE Image = nullptr;
  EFI_HANDLE Controller = nullptr;
};

TEST_F(BindingTest, ConnectGivesWorkingDiskIoAndDisconnectTakesItAway) {
  ASSERT_EQ(Firmware.ConnectController(Controller, nullptr, nullptr, 1), EFI_SUCCESS);
  ExpectManaged();

  EFI_DISK_IO_PROTOCOL *Installed = DiskIo();
  uint8_t Data[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(Installed->WriteDisk(Installed, Device.Media().MediaId, 3000, sizeof Data, Data), EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(Device.Bytes().data() + 3000, Data, sizeof Data));
  uint8_t Back[5] = {};
  ASSERT_EQ(Installed->ReadDisk(Installed, Device.Media().MediaId, 3000, sizeof Back, Back), EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(Back, Data, sizeof Data));

  ASSERT_EQ(Firmware.DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  ExpectNotManaged();
}

// Start and Stop make exactly these service calls, with these arguments.
TEST_F(BindingTest, StartAndStopCallsInOrder) {
  ASSERT_EQ(CallStart(), EFI_SUCCESS);
  auto *Record = CONTAINER_OF(DiskIo(), DISK_IO_DEVICE, DiskIo);
  ASSERT_EQ(CallStop(), EFI_SUCCESS);

  std::vector<Service> Order;
  for (const auto &Call : Firmware.CallLog()) Order.push_back(Call.Which);
  const std::vector<Service> Expected = {
      Service::OpenProtocol,                // Block I/O by driver
      Service::AllocatePool,                // the record ...
      Service::CopyMem,                     // ... as a copy of the template
      Service::OpenProtocol,                // the gate asks for Disk Info
      Service::OpenProtocol,                // and for USB I/O
      Service::InstallProtocolInterface,    // Disk I/O on the controller
      Service::OpenProtocol,                // Stop finds Disk I/O
      Service::UninstallProtocolInterface,  //
      Service::CloseProtocol,               // Block I/O
      Service::FreePool,                    // the record
  };
  ASSERT_EQ(Order, Expected);
  const auto &Log = Firmware.CallLog();
  auto Word = [](const void *Pointer) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(Pointer)); };
  EXPECT_EQ(Log[0].Args[0], Word(Controller));
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<const void *>(Log[0].Args[1]), &EFI_BLOCK_IO_PROTOCOL::Guid, 16));
  EXPECT_EQ(Log[0].Args[2], Word(Image));
  EXPECT_EQ(Log[0].Args[3], uint64_t{EFI_OPEN_PROTOCOL_BY_DRIVER});
  EXPECT_EQ(Log[1].Args[1], sizeof(DISK_IO_DEVICE));
  EXPECT_EQ(Log[2].Args[1], Word(&gDiskIoDeviceTemplate));
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<const void *>(Log[5].Args[1]), &EFI_DISK_IO_PROTOCOL::Guid, 16));
  EXPECT_EQ(Log[5].Args[2], uint64_t{EFI_NATIVE_INTERFACE});
  EXPECT_EQ(Log[5].Args[3], Word(&Record->DiskIo));
  EXPECT_EQ(Log[6].Args[3], uint64_t{EFI_OPEN_PROTOCOL_GET_PROTOCOL});
  EXPECT_EQ(Log[7].Args[2], Word(&Record->DiskIo));
  EXPECT_EQ(Log[8].Args[0], Word(Controller));
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<const void *>(Log[8].Args[1]), &EFI_BLOCK_IO_PROTOCOL::Guid, 16));
  EXPECT_EQ(Log[8].Args[2], Word(Image));
  EXPECT_EQ(Log[8].Args[3], Word(Controller));
  EXPECT_EQ(Log[9].Args[0], Word(Record));
}

TEST_F(BindingTest, StartStopStartMakesAFreshRecord) {
  ASSERT_EQ(CallStart(), EFI_SUCCESS);
  auto *First = CONTAINER_OF(DiskIo(), DISK_IO_DEVICE, DiskIo);
  ASSERT_EQ(CallStop(), EFI_SUCCESS);
  ExpectNotManaged();
  auto Frees = Firmware.CallsOf(Service::FreePool);
  ASSERT_EQ(Frees.size(), 1u);
  EXPECT_EQ(Frees[0].Args[0], reinterpret_cast<uintptr_t>(First));

  ASSERT_EQ(CallStart(), EFI_SUCCESS);
  ExpectManaged();
  EXPECT_EQ(Firmware.CallCount(Service::AllocatePool), 2u);
  ASSERT_EQ(CallStop(), EFI_SUCCESS);
  ExpectNotManaged();
}

TEST_F(BindingTest, SupportedIsTheByDriverOpenAlone) {
  EFI_HANDLE Bare = Firmware.NewHandle(EFI_DISK_INFO_PROTOCOL::Guid, &gPresenceOnly);
  EXPECT_EQ(CallSupported(Bare), EFI_UNSUPPORTED);
  EXPECT_EQ(Firmware.CallsOf(Service::OpenProtocol).back().Result, EFI_UNSUPPORTED);

  // A partition, and a removable disc without a boot record: only Start refuses.
  Device.Media().LogicalPartition = 1;
  EXPECT_EQ(CallSupported(Controller), EFI_SUCCESS);
  Device.Media().LogicalPartition = 0;
  MakeRemovableOpticalDrive();
  EXPECT_EQ(CallSupported(Controller), EFI_SUCCESS);
  EXPECT_TRUE(Device.Transfers().empty());
  EXPECT_EQ(Firmware.ByDriverOpenCount(), 0u);
  EXPECT_EQ(Firmware.LiveBlockCount(), 0u);

  ASSERT_EQ(CallStart(), EFI_NOT_FOUND);
  Device.Media().RemovableMedia = 0;
  ASSERT_EQ(CallStart(), EFI_SUCCESS);
  EXPECT_EQ(CallSupported(Controller), EFI_ALREADY_STARTED);
  ExpectManaged();
  ASSERT_EQ(CallStop(), EFI_SUCCESS);
}

// Whatever the open answers is Supported's answer, another driver's hold included.
TEST_F(BindingTest, SupportedPassesTheOpenFailureOn) {
  EFI_HANDLE OtherDriver = Firmware.NewImageHandle();
  void *Interface = nullptr;
  ASSERT_EQ(Firmware.BootServices()->OpenProtocol(Controller, &EFI_BLOCK_IO_PROTOCOL::Guid, &Interface, OtherDriver,
                                                  Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);

  EXPECT_EQ(CallSupported(Controller), EFI_ACCESS_DENIED);
  EXPECT_EQ(CallStart(), EFI_ACCESS_DENIED);
  EXPECT_EQ(DiskIo(), nullptr);
  EXPECT_EQ(Firmware.LiveBlockCount(), 0u);
}

// Every way Start can fail leaves the controller as it found it, and a
// record it made is released before Block I/O is closed.
TEST_F(BindingTest, FailedStartLeavesNothingBehind) {
  enum class Fault { NoPool, GateRefuses, NoDevicePath, InstallFails };
  struct StartCase {
    const char *Name;
    Fault What;
    EFI_STATUS Expected;
    bool RecordMade;
  };
  const StartCase Cases[] = {
      {"pool exhausted", Fault::NoPool, EFI_OUT_OF_RESOURCES, false},
      {"gate finds no boot record", Fault::GateRefuses, EFI_NOT_FOUND, true},
      {"gate finds no device path", Fault::NoDevicePath, EFI_UNSUPPORTED, true},
      {"installation fails", Fault::InstallFails, EFI_DEVICE_ERROR, true},
  };
  for (const StartCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Firmware.ClearFailures();
    Firmware.RemoveProtocol(Controller, EFI_DISK_INFO_PROTOCOL::Guid);
    Firmware.RemoveProtocol(Controller, EFI_DEVICE_PATH_PROTOCOL::Guid);
    switch (Case.What) {
      case Fault::NoPool:
        Firmware.InjectFailure(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
        break;
      case Fault::GateRefuses:
        MakeRemovableOpticalDrive();
        break;
      case Fault::NoDevicePath:
        MakeRemovableOpticalDrive();
        Firmware.RemoveProtocol(Controller, EFI_DEVICE_PATH_PROTOCOL::Guid);
        break;
      case Fault::InstallFails:
        Firmware.InjectFailure(Service::InstallProtocolInterface, 1, EFI_DEVICE_ERROR);
        break;
    }
    Firmware.ClearCallLog();

    EXPECT_EQ(CallStart(), Case.Expected);

    ExpectNotManaged();
    std::vector<Service> Tail;
    for (const auto &Call : Firmware.CallLog()) {
      if (Call.Which == Service::FreePool || Call.Which == Service::CloseProtocol) Tail.push_back(Call.Which);
    }
    std::vector<Service> Undo = {Service::CloseProtocol};
    if (Case.RecordMade) Undo.insert(Undo.begin(), Service::FreePool);
    // The gate's sector buffer comes and goes before the undo begins.
    if (Case.What == Fault::GateRefuses) Undo.insert(Undo.begin(), Service::FreePool);
    EXPECT_EQ(Tail, Undo);
  }
}

TEST_F(BindingTest, ConnectOnARefusedDiscLeavesNothingBehind) {
  MakeRemovableOpticalDrive();

  EXPECT_TRUE(EFI_ERROR(Firmware.ConnectController(Controller, nullptr, nullptr, 1)));

  ExpectNotManaged();
  ASSERT_EQ(Device.Transfers().size(), 1u);
  EXPECT_EQ(Device.Transfers()[0].Lba, BOOT_RECORD_LBA);
}

TEST_F(BindingTest, StopWithoutDiskIoIsUnsupported) {
  EXPECT_EQ(CallStop(), EFI_UNSUPPORTED);
  ASSERT_EQ(CallStart(), EFI_SUCCESS);
  ASSERT_EQ(CallStop(), EFI_SUCCESS);
  Firmware.ClearCallLog();

  EXPECT_EQ(CallStop(), EFI_UNSUPPORTED);

  EXPECT_EQ(Firmware.CallCount(Service::UninstallProtocolInterface), 0u);
  EXPECT_EQ(Firmware.CallCount(Service::CloseProtocol), 0u);
  EXPECT_EQ(Firmware.CallCount(Service::FreePool), 0u);
  ExpectNotManaged();
}

// The lookup's own failure is not passed on: Stop answers EFI_UNSUPPORTED.
TEST_F(BindingTest, StopAnswersUnsupportedWhateverTheLookupSaid) {
  ASSERT_EQ(CallStart(), EFI_SUCCESS);
  Firmware.InjectFailure(Service::OpenProtocol, 1, EFI_DEVICE_ERROR);

  EXPECT_EQ(CallStop(), EFI_UNSUPPORTED);

  ExpectManaged();
  ASSERT_EQ(CallStop(), EFI_SUCCESS);
}

TEST_F(BindingTest, StopKeepsEverythingWhenUninstallFails) {
  ASSERT_EQ(CallStart(), EFI_SUCCESS);
  Firmware.InjectFailure(Service::UninstallProtocolInterface, 1, EFI_ACCESS_DENIED);

  EXPECT_EQ(CallStop(), EFI_ACCESS_DENIED);

  ExpectManaged();
  EXPECT_EQ(Firmware.CallCount(Service::CloseProtocol), 0u);
  ASSERT_EQ(CallStop(), EFI_SUCCESS);
  ExpectNotManaged();
}

// Block I/O still held, so the record it points into stays allocated.
TEST_F(BindingTest, StopKeepsTheRecordWhenCloseFails) {
  ASSERT_EQ(CallStart(), EFI_SUCCESS);
  auto *Record = CONTAINER_OF(DiskIo(), DISK_IO_DEVICE, DiskIo);
  Firmware.InjectFailure(Service::CloseProtocol, 1, EFI_DEVICE_ERROR);

  EXPECT_EQ(CallStop(), EFI_DEVICE_ERROR);

  EXPECT_EQ(DiskIo(), nullptr);
  EXPECT_TRUE(HoldsBlockIo());
  EXPECT_TRUE(Firmware.IsLiveBlock(Record));
  EXPECT_EQ(Firmware.CallCount(Service::FreePool), 0u);
  Firmware.AcceptLiveBlocks();
}

}  // namespace
}  // namespace sectorgate_test

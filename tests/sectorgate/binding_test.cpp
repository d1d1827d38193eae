// The driver entry point and the binding operations, through the substitute
// firmware's ConnectController and DisconnectController and called
// directly: what each leaves installed, open and allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sectorgate/driver_binding.h"
#include "sectorgate/entry_point.h"
#include "sectorgate/optical_gate.h"
#include "sectorgate_fixture.h"
#include "support/container_of.h"
#include "support/efi/presence_protocols.h"
#include "support/service_tables.h"
#include "substitute/guid.h"


namespace sectorgate_test {
namespace {

using substitute::Service;
using substitute::SameGuid;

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
  const substitute::call::InstallProtocolInterface &Install = Installs[0].InstallProtocolInterface();
  EXPECT_EQ(Install.Handle, &gDiskIoBindingRecord.DriverBindingHandle);
  EXPECT_TRUE(SameGuid(*Install.Protocol, EFI_DRIVER_BINDING_PROTOCOL::Guid));
  EXPECT_EQ(Install.InterfaceType, EFI_NATIVE_INTERFACE);
  EXPECT_EQ(Install.Interface, &gDiskIoBindingRecord);
}

TEST(EntryPointTest, ReturnsTheInstallationFailure) {
  substitute::SubstituteFirmware Firmware;
  EFI_HANDLE Image = Firmware.NewImageHandle();
  Firmware.InjectFailure(Service::InstallProtocolInterface, 1, EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(SectorGateEntryPoint(Image, Firmware.SystemTable()), EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(Firmware.FindProtocol(Image, EFI_DRIVER_BINDING_PROTOCOL::Guid), nullptr);
}

// A loaded driver image and one controller that carries a RAM block device.
// Public, so that a row of cases can act on it.
class BindingTest : public testing::Test {
 public:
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
  ASSERT_EQ(Firmware.ServicesCalled(), Expected);
  const auto &Log = Firmware.CallLog();
  const substitute::call::OpenProtocol &OpenBlockIo = Log[0].OpenProtocol();
  EXPECT_EQ(OpenBlockIo.Handle, Controller);
  EXPECT_TRUE(SameGuid(*OpenBlockIo.Protocol, EFI_BLOCK_IO_PROTOCOL::Guid));
  EXPECT_EQ(OpenBlockIo.AgentHandle, Image);
  EXPECT_EQ(OpenBlockIo.ControllerHandle, Controller);
  EXPECT_EQ(OpenBlockIo.Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
  EXPECT_EQ(Log[1].AllocatePool().Size, sizeof(DISK_IO_DEVICE));
  EXPECT_EQ(Log[2].CopyMem().Source, &gDiskIoDeviceTemplate);
  const substitute::call::InstallProtocolInterface &Install = Log[5].InstallProtocolInterface();
  EXPECT_TRUE(SameGuid(*Install.Protocol, EFI_DISK_IO_PROTOCOL::Guid));
  EXPECT_EQ(Install.InterfaceType, EFI_NATIVE_INTERFACE);
  EXPECT_EQ(Install.Interface, &Record->DiskIo);
  EXPECT_EQ(Log[6].OpenProtocol().Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EXPECT_EQ(Log[7].UninstallProtocolInterface().Interface, &Record->DiskIo);
  const substitute::call::CloseProtocol &CloseBlockIo = Log[8].CloseProtocol();
  EXPECT_EQ(CloseBlockIo.Handle, Controller);
  EXPECT_TRUE(SameGuid(*CloseBlockIo.Protocol, EFI_BLOCK_IO_PROTOCOL::Guid));
  EXPECT_EQ(CloseBlockIo.AgentHandle, Image);
  EXPECT_EQ(CloseBlockIo.ControllerHandle, Controller);
  EXPECT_EQ(Log[9].FreePool().Buffer, Record);
}

TEST_F(BindingTest, StartStopStartMakesAFreshRecord) {
  ASSERT_EQ(CallStart(), EFI_SUCCESS);
  auto *First = CONTAINER_OF(DiskIo(), DISK_IO_DEVICE, DiskIo);
  ASSERT_EQ(CallStop(), EFI_SUCCESS);
  ExpectNotManaged();
  auto Freed = FreedBlocks(Firmware);
  ASSERT_EQ(Freed.size(), 1u);
  EXPECT_EQ(static_cast<const void *>(Freed[0]), First);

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

  // Supported does not look at the medium: a partition passes, and so does a
  // removable drive whose disc the gate refuses later, at Start.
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
  struct StartCase {
    const char *Name;
    std::function<void()> Arrange;
    EFI_STATUS Expected;
    // The frees and the close of Block I/O, in order.
    std::vector<Service> Undo;
  };
  const StartCase Cases[] = {
      {"pool exhausted", [&] { Firmware.InjectFailure(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, {Service::CloseProtocol}},
      // The gate's sector buffer comes and goes before the undo begins.
      {"gate finds no boot record", [&] { MakeRemovableOpticalDrive(); }, EFI_NOT_FOUND,
       {Service::FreePool, Service::FreePool, Service::CloseProtocol}},
      {"gate finds no device path",
       [&] {
         MakeRemovableOpticalDrive();
         Firmware.RemoveProtocol(Controller, EFI_DEVICE_PATH_PROTOCOL::Guid);
       },
       EFI_UNSUPPORTED, {Service::FreePool, Service::CloseProtocol}},
      {"installation fails", [&] { Firmware.InjectFailure(Service::InstallProtocolInterface, 1, EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR, {Service::FreePool, Service::CloseProtocol}},
  };
  for (const StartCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Firmware.ClearFailures();
    Firmware.RemoveProtocol(Controller, EFI_DISK_INFO_PROTOCOL::Guid);
    Firmware.RemoveProtocol(Controller, EFI_DEVICE_PATH_PROTOCOL::Guid);
    Case.Arrange();
    Firmware.ClearCallLog();

    EXPECT_EQ(CallStart(), Case.Expected);

    ExpectNotManaged();
    EXPECT_EQ(Firmware.ServicesCalled({Service::FreePool, Service::CloseProtocol}), Case.Undo);
  }
}

TEST_F(BindingTest, ConnectOnARefusedDiscLeavesNothingBehind) {
  MakeRemovableOpticalDrive();

  EXPECT_TRUE(EFI_ERROR(Firmware.ConnectController(Controller, nullptr, nullptr, 1)));

  ExpectNotManaged();
  ASSERT_EQ(Device.Transfers().size(), 1u);
  EXPECT_EQ(Device.Transfers()[0].Lba, BOOT_RECORD_LBA);
}

// Every way Stop can fail: it undoes nothing it cannot finish, so what it
// leaves is either still managed or still holds what the record needs; a
// second Stop ends the work wherever Disk I/O is still there to find.
struct StopCase {
  const char *Name;
  // Whether Start ran first, and what is done to the controller or the
  // firmware between it and the Stop under test.
  bool Started;
  std::function<void(BindingTest &)> Arrange;
  EFI_STATUS Expected;
  // What the failed Stop leaves installed, held and allocated.
  bool DiskIoStays;
  bool BlockIoAndRecordStay;
  // The undo steps it took (uninstall, close, free), in order.
  std::vector<Service> UndoSteps;
  EFI_STATUS SecondStop;
};

void PrintTo(const StopCase &Case, std::ostream *Out) { *Out << Case.Name; }

void InjectInto(BindingTest &Test, Service Which, EFI_STATUS Status) { Test.Firmware.InjectFailure(Which, 1, Status); }

const StopCase kStopCases[] = {
    {.Name = "NeverStarted", .Started = false, .Arrange = [](BindingTest &) {}, .Expected = EFI_UNSUPPORTED,
     .DiskIoStays = false, .BlockIoAndRecordStay = false, .UndoSteps = {}, .SecondStop = EFI_UNSUPPORTED},
    {.Name = "AlreadyStopped", .Started = true,
     .Arrange = [](BindingTest &Test) { ASSERT_EQ(Test.CallStop(), EFI_SUCCESS); }, .Expected = EFI_UNSUPPORTED,
     .DiskIoStays = false, .BlockIoAndRecordStay = false, .UndoSteps = {}, .SecondStop = EFI_UNSUPPORTED},
    // The lookup's own failure is not passed on.
    {.Name = "LookupFails", .Started = true,
     .Arrange = [](BindingTest &Test) { InjectInto(Test, Service::OpenProtocol, EFI_DEVICE_ERROR); },
     .Expected = EFI_UNSUPPORTED, .DiskIoStays = true, .BlockIoAndRecordStay = true, .UndoSteps = {},
     .SecondStop = EFI_SUCCESS},
    {.Name = "UninstallFails", .Started = true,
     .Arrange = [](BindingTest &Test) { InjectInto(Test, Service::UninstallProtocolInterface, EFI_ACCESS_DENIED); },
     .Expected = EFI_ACCESS_DENIED, .DiskIoStays = true, .BlockIoAndRecordStay = true,
     .UndoSteps = {Service::UninstallProtocolInterface}, .SecondStop = EFI_SUCCESS},
    // Block I/O still held, so the record it points into stays allocated.
    {.Name = "CloseFails", .Started = true,
     .Arrange = [](BindingTest &Test) { InjectInto(Test, Service::CloseProtocol, EFI_DEVICE_ERROR); },
     .Expected = EFI_DEVICE_ERROR, .DiskIoStays = false, .BlockIoAndRecordStay = true,
     .UndoSteps = {Service::UninstallProtocolInterface, Service::CloseProtocol}, .SecondStop = EFI_UNSUPPORTED},
};

class FailedStopTest : public BindingTest, public testing::WithParamInterface<StopCase> {};

TEST_P(FailedStopTest, KeepsWhatItCouldNotUndo) {
  const StopCase &Case = GetParam();
  DISK_IO_DEVICE *Record = nullptr;
  if (Case.Started) {
    ASSERT_EQ(CallStart(), EFI_SUCCESS);
    Record = CONTAINER_OF(DiskIo(), DISK_IO_DEVICE, DiskIo);
  }
  Case.Arrange(*this);
  Firmware.ClearCallLog();

  EXPECT_EQ(CallStop(), Case.Expected);

  EXPECT_EQ(Firmware.ServicesCalled({Service::UninstallProtocolInterface, Service::CloseProtocol, Service::FreePool}),
            Case.UndoSteps);
  EXPECT_EQ(DiskIo() != nullptr, Case.DiskIoStays);
  EXPECT_EQ(HoldsBlockIo(), Case.BlockIoAndRecordStay);
  if (Case.DiskIoStays) {
    ExpectManaged();
  } else if (Case.BlockIoAndRecordStay) {
    EXPECT_TRUE(Firmware.IsLiveBlock(Record));
  } else {
    ExpectNotManaged();
  }

  EXPECT_EQ(CallStop(), Case.SecondStop);
  if (Case.SecondStop == EFI_SUCCESS) {
    ExpectNotManaged();
  }
  if (HoldsBlockIo()) {
    Firmware.AcceptLiveBlocks();
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStopFault, FailedStopTest, testing::ValuesIn(kStopCases),
                         [](const testing::TestParamInfo<StopCase> &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace sectorgate_test

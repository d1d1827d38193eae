// Every pool allocation of every operation fails in turn. Each time the
// operation must answer the status named for that allocation, give back every
// block it took, and leave no trace: the same lists and counts, the same
// protocols installed and opened, the same bytes on the device.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "recordpost/hub_instance.h"
#include "sectorgate/disk_io_device.h"
#include "sectorgate/driver_binding.h"
#include "sectorgate/entry_point.h"
#include "sectorgate/optical_gate.h"
#include "substitute/substitute_firmware.h"
#include "support/container_of.h"
#include "support/efi/device_path.h"
#include "support/efi/presence_protocols.h"
#include "test_support/disk_io_rig.h"
#include "test_support/hub_rig.h"

namespace {

using substitute::Service;

constexpr uint32_t kMediaId = 3;
constexpr EFI_STATUS kPoolExhausted = EFI_OUT_OF_RESOURCES;
constexpr uint8_t kRecordData[24] = {1, 2, 3, 4, 5};

// Both drivers started on the hub rig's substitute firmware: sectorgate's
// binding on its image handle and a CD controller that both gate routes
// concern (so Start allocates its record and two sector buffers), and a hub
// holding a few records and one filter. Built afresh for every run. The
// rig lets the hub's blocks live on at the end; Describe() counts them.
class BothDriversRig : public test_support::HubRig {
 public:
  BothDriversRig() : Device_(CD_SECTOR_SIZE, 64) {
    PrepareDevice();
    ImageHandle_ = Firmware.NewImageHandle();
    EXPECT_EQ(SectorGateEntryPoint(ImageHandle_, Firmware.SystemTable()), EFI_SUCCESS);
    Controller = Firmware.NewHandle(EFI_BLOCK_IO_PROTOCOL::Guid, Device_.BlockIo());
    Firmware.AddProtocol(Controller, EFI_DISK_INFO_PROTOCOL::Guid, &DiskInfo_);
    Firmware.AddProtocol(Controller, EFI_USB_IO_PROTOCOL::Guid, &UsbIo_);
    DevicePath_ = substitute::DevicePathBuilder().Node(0x01, 0x01, {0x00, 0x1F}).Node(0x03, 0x05, {1, 0}).End();
    Firmware.AddProtocol(Controller, EFI_DEVICE_PATH_PROTOCOL::Guid, DevicePath_.data());

    DiskRecord = test_support::DiskIoRecordFor(Device_);

    EXPECT_EQ(StartHub(), EFI_SUCCESS);
    Filter = NewFilter(EFI_DATA_RECORD_CLASS_DATA);
    for (uint64_t Class : {EFI_DATA_RECORD_CLASS_DATA, EFI_DATA_RECORD_CLASS_ERROR, EFI_DATA_RECORD_CLASS_DATA}) {
      EXPECT_EQ(LogRecord(Class), EFI_SUCCESS);
    }
    EXPECT_EQ(Next(0, &Filter).Status, EFI_SUCCESS);  // gives the filter a resume point
    Firmware.ClearCallLog();
  }

  EFI_STATUS LogRecord(uint64_t Class) { return Log(Class, kRecordGuid, kRecordData, sizeof kRecordData); }

  EFI_STATUS StartController() { return gDiskIoBindingRecord.Start(&gDiskIoBindingRecord, Controller, nullptr); }

  // Everything an operation could leave behind, in one comparable text.
  std::string Describe() {
    std::ostringstream Out;
    Out << "live pool blocks " << Firmware.LiveBlockCount() << "; tpl " << Firmware.CurrentTpl() << "\n";

    Out << "controller: disk io " << (Firmware.FindProtocol(Controller, EFI_DISK_IO_PROTOCOL::Guid) != nullptr)
        << ", opens by driver " << Firmware.ByDriverOpenCount() << ", block io opens";
    for (const auto &Open : Firmware.OpenRecords(Controller, EFI_BLOCK_IO_PROTOCOL::Guid)) {
      Out << " (" << Open.Agent << " " << Open.Controller << " " << Open.Attributes << " x" << Open.OpenCount << ")";
    }
    Out << ", handles with disk io " << Firmware.HandlesWith(EFI_DISK_IO_PROTOCOL::Guid).size() << "\n";

    uint64_t Checksum = 0;
    for (uint8_t Byte : Device_.Bytes()) {
      Checksum = Checksum * 131 + Byte;
    }
    uint64_t Writes = 0;
    for (const auto &Transfer : Device_.Transfers()) {
      Writes += Transfer.Write ? 1 : 0;
    }
    Out << "device: checksum " << Checksum << ", writes " << Writes << "\n";

    Out << "hub: next count " << gHubInstance.NextLogCount << ", lock " << (HubIsUnlocked() ? "free" : "held")
        << ", records";
    for (LIST_LINK *Link = gHubInstance.RecordList.Forward; Link != &gHubInstance.RecordList; Link = Link->Forward) {
      const EFI_DATA_RECORD_HEADER *Record = CONTAINER_OF(Link, HUB_RECORD_ENTRY, Link)->Record;
      Out << " " << Record->LogMonotonicCount << "/" << Record->DataRecordClass;
    }
    Out << ", filters";
    for (LIST_LINK *Link = gHubInstance.FilterList.Forward; Link != &gHubInstance.FilterList; Link = Link->Forward) {
      const HUB_FILTER_ENTRY *Entry = CONTAINER_OF(Link, HUB_FILTER_ENTRY, Link);
      Out << " (" << Entry->FilterEvent << " class " << Entry->FilterClass << " resume " << Entry->ResumeCount << ")";
    }
    Out << ", filter notified " << Firmware.NotifyCount(Filter) << "\n";
    return Out.str();
  }

  EFI_HANDLE Controller = nullptr;
  DISK_IO_DEVICE DiskRecord{};
  EFI_EVENT Filter = nullptr;

 private:
  // A CD with an El Torito boot record at sector 17, in a removable USB drive.
  void PrepareDevice() {
    EFI_BLOCK_IO_MEDIA &Media = Device_.Media();
    Media.MediaId = kMediaId;
    Media.RemovableMedia = 1;
    Device_.SetDeviceType(OPTICAL_DEVICE_TYPE);
    for (size_t Index = 0; Index < Device_.Bytes().size(); ++Index) {
      Device_.Bytes()[Index] = static_cast<uint8_t>(Index * 13 + 1);
    }
    uint8_t *Sector = Device_.Bytes().data() + BOOT_RECORD_LBA * CD_SECTOR_SIZE;
    Sector[0] = 0;
    std::memcpy(Sector + 1, "CD001", 5);
    Sector[6] = 1;
    std::memcpy(Sector + 7, "EL TORITO SPECIFICATION", 23);
  }

  substitute::RamBlockDevice Device_;
  EFI_HANDLE ImageHandle_ = nullptr;
  uint8_t DiskInfo_ = 0;
  uint8_t UsbIo_ = 0;
  std::vector<uint8_t> DevicePath_;
};

// An operation and what its allocations are for.
struct AllocationSite {
  const char *Name;
  // Allocations a run makes when the pool never fails.
  uint64_t Allocations;
  EFI_STATUS CleanStatus;
  // Whether a clean run shows in BothDriversRig::Describe (a read leaves the device as it was).
  bool CleanRunShows;
  // The status whichever of its allocations fails.
  EFI_STATUS FailedStatus;
  std::function<EFI_STATUS(BothDriversRig &)> Run;
};

// A request that has a head, a middle and a tail on 2048-byte blocks.
constexpr uint64_t kOffset = 2048 * 20 + 100;
constexpr UINTN kBytes = 2048 * 3;

const AllocationSite kSites[] = {
    {"ReadDisk_BounceBuffer", 1, EFI_SUCCESS, false, kPoolExhausted,
     [](BothDriversRig &W) {
       std::vector<uint8_t> Buffer(kBytes, 0xEE);
       EFI_STATUS Status = W.DiskRecord.DiskIo.ReadDisk(&W.DiskRecord.DiskIo, kMediaId, kOffset, kBytes, Buffer.data());
       // A refused read must not have written into the caller's buffer.
       if (EFI_ERROR(Status)) {
         EXPECT_EQ(Buffer, std::vector<uint8_t>(kBytes, 0xEE));
       }
       return Status;
     }},
    {"WriteDisk_BounceBuffer", 1, EFI_SUCCESS, true, kPoolExhausted,
     [](BothDriversRig &W) {
       std::vector<uint8_t> Buffer(kBytes, 0x42);
       return W.DiskRecord.DiskIo.WriteDisk(&W.DiskRecord.DiskIo, kMediaId, kOffset, kBytes, Buffer.data());
     }},
    // The record, then the sector buffer of each of the two gate routes.
    {"Start_RecordAndGateSectorBuffers", 3, EFI_SUCCESS, true, kPoolExhausted,
     [](BothDriversRig &W) { return W.StartController(); }},
    {"LogData_RecordBlock", 1, EFI_SUCCESS, true, kPoolExhausted,
     [](BothDriversRig &W) { return W.LogRecord(EFI_DATA_RECORD_CLASS_DATA); }},
    {"RegisterFilterDriver_FilterEntry", 1, EFI_SUCCESS, true, kPoolExhausted,
     [](BothDriversRig &W) {
       EFI_EVENT Event = W.NewEvent();
       EFI_STATUS Status = W.Register(Event, 0);
       // A refused registration does not signal the event.
       if (EFI_ERROR(Status)) {
         EXPECT_EQ(W.Firmware.NotifyCount(Event), 0u);
       }
       return Status;
     }},
    // Registration allocates its entry before it looks for the event, so an
    // exhausted pool refuses even a duplicate.
    {"RegisterFilterDriver_AlreadyRegistered", 1, EFI_ALREADY_STARTED, false, kPoolExhausted,
     [](BothDriversRig &W) { return W.Register(W.Filter, 0); }},
};

void PrintTo(const AllocationSite &Site, std::ostream *Out) { *Out << Site.Name; }

class AllocationFailureTest : public ::testing::TestWithParam<AllocationSite> {};

TEST_P(AllocationFailureTest, EachAllocationFailsInTurnWithoutATrace) {
  const AllocationSite &Site = GetParam();
  {
    BothDriversRig Clean;
    std::string Before = Clean.Describe();
    ASSERT_EQ(Site.Run(Clean), Site.CleanStatus);
    ASSERT_EQ(Clean.Firmware.CallCount(Service::AllocatePool), Site.Allocations);
    // Otherwise "unchanged" below would prove nothing for this operation.
    if (Site.CleanRunShows) {
      EXPECT_NE(Clean.Describe(), Before);
    }
  }
  for (uint64_t Failing = 1; Failing <= Site.Allocations; ++Failing) {
    SCOPED_TRACE("allocation " + std::to_string(Failing) + " of " + std::to_string(Site.Allocations) + " fails");
    BothDriversRig Faulty;
    std::string Before = Faulty.Describe();
    Faulty.Firmware.InjectFailure(Service::AllocatePool, Failing, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Site.Run(Faulty), Site.FailedStatus);
    EXPECT_EQ(Faulty.Firmware.CallCount(Service::AllocatePool), Failing) << "no allocation after the failed one";
    EXPECT_EQ(Faulty.Firmware.CallCount(Service::FreePool), Failing - 1) << "each earlier block given back";
    EXPECT_EQ(Faulty.Describe(), Before);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryAllocationSite, AllocationFailureTest, ::testing::ValuesIn(kSites),
                         [](const ::testing::TestParamInfo<AllocationSite> &Info) { return Info.param.Name; });

}  // namespace

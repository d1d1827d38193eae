// The optical boot-record gate, reached as the firmware reaches it: the
// driver's entry point on a fresh substitute firmware, then Supported and
// Start on one controller that the gate may concern. The input chooses what
// the controller carries (Disk Info, a device path, USB I/O, the exemption on
// the controller, an ancestor, a child or a stranger), its media record
// (removable, partition, present, block size, IoAlign, last block) and the
// producer's device-type byte, sector 17's bytes as near-misses of an El
// Torito boot record, where pool blocks are placed, and which open, lookup,
// allocation, read or installation fails or warns. A model of the rules
// follows the same calls and says what Start must answer; every outcome is
// then checked: bound (Disk I/O installed over this Block I/O, Block I/O held,
// the record the one live block, and Stop giving all of it back) or refused
// with the model's status and nothing left installed, open or allocated; each
// read is sector 17 into its own pool block, aligned when the drive asks.
// Any difference aborts, as does any report of the substitute firmware.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/require.h"
#include "sectorgate/disk_io_device.h"
#include "sectorgate/driver_binding.h"
#include "sectorgate/entry_point.h"
#include "sectorgate/optical_gate.h"
#include "substitute/substitute_firmware.h"
#include "support/container_of.h"
#include "support/efi/device_path.h"
#include "support/efi/presence_protocols.h"
#include "test_support/freed_blocks.h"

namespace {

using substitute::Service;

constexpr char kStandardIdentifier[] = "CD001";
constexpr char kElTorito[] = "EL TORITO SPECIFICATION";
constexpr uint64_t kStoreBlocks = BOOT_RECORD_LBA + 2;
// The substitute's pool refuses larger blocks, as an exhausted pool would.
constexpr uint64_t kLargestPoolBlock = 1ull << 30;

constexpr uint32_t kBlockSizes[] = {2048, 512, 4096, 2047, 2049, 0, 1, 1u << 20, 0xFFFFFFFF};
constexpr uint32_t kIoAligns[] = {0, 1, 2, 4, 64, 512, 2048, 4096, 3, 12, 0x80000000};
constexpr uint8_t kDeviceTypes[] = {OPTICAL_DEVICE_TYPE, 0, 4, 6, 0x85};
constexpr uint8_t kDescriptorTypes[] = {0, 1, 2, 3, 0xFE, 0xFF};
constexpr EFI_STATUS kOpenFailures[] = {EFI_UNSUPPORTED, EFI_DEVICE_ERROR, EFI_ACCESS_DENIED, EFI_WARN_UNKNOWN_GLYPH};
constexpr EFI_STATUS kReadFailures[] = {EFI_DEVICE_ERROR, EFI_NO_MEDIA, EFI_MEDIA_CHANGED, EFI_WARN_BUFFER_TOO_SMALL};
constexpr EFI_STATUS kOtherFailures[] = {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER,
                                         EFI_WARN_WRITE_FAILURE};

// Device paths: the controller is unit 0 under a bus node; a child extends
// the controller's path, a stranger sits on another bus.
const std::vector<uint8_t> &ParentPath() {
  static const std::vector<uint8_t> Path = substitute::DevicePathBuilder().Node(0x01, 0x01, {3, 0}).End();
  return Path;
}
const std::vector<uint8_t> &ControllerPath() {
  static const std::vector<uint8_t> Path =
      substitute::DevicePathBuilder().Prefix(ParentPath()).Node(0x01, 0x01, {0, 0}).End();
  return Path;
}
const std::vector<uint8_t> &ChildPath() {
  static const std::vector<uint8_t> Path =
      substitute::DevicePathBuilder().Prefix(ControllerPath()).Node(0x03, 0x05, {1, 0}).End();
  return Path;
}
const std::vector<uint8_t> &StrangerPath() {
  static const std::vector<uint8_t> Path = substitute::DevicePathBuilder().Node(0x01, 0x01, {4, 0}).End();
  return Path;
}

// Stands in for the interface of a protocol whose presence is all that counts.
uint8_t gPresenceOnly;

enum class Exemption { None, OnController, OnAncestor, OnChild, OnStranger };

bool IsPowerOfTwo(uint64_t Value) { return Value != 0 && (Value & (Value - 1)) == 0; }

// Sector 17: an El Torito boot record, then a few near-misses applied to it.
void MakeSector(FuzzedDataProvider &Input, uint8_t *Sector) {
  std::memset(Sector, 0, CD_SECTOR_SIZE);
  std::memcpy(Sector + 1, kStandardIdentifier, 5);
  Sector[6] = 1;
  std::memcpy(Sector + 7, kElTorito, 23);
  int Changes = Input.ConsumeIntegralInRange<int>(0, 3);
  for (int Change = 0; Change < Changes; ++Change) {
    switch (Input.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:  // another descriptor type, the set terminator among them
        Sector[0] = Input.ConsumeBool() ? Input.PickValueInArray(kDescriptorTypes) : Input.ConsumeIntegral<uint8_t>();
        break;
      case 1: {  // "CD001" off by one byte
        uint8_t &Byte = Sector[1 + Input.ConsumeIntegralInRange<int>(0, 4)];
        Byte = static_cast<uint8_t>(Byte + (Input.ConsumeBool() ? 1 : -1));
        break;
      }
      case 2: {  // the system identifier cut short, padded with zeros or spaces
        int Kept = Input.ConsumeIntegralInRange<int>(0, 22);
        std::memset(Sector + 7 + Kept, Input.ConsumeBool() ? ' ' : 0, 23 - Kept);
        break;
      }
      case 3: {  // one letter of the system identifier changed
        uint8_t &Byte = Sector[7 + Input.ConsumeIntegralInRange<int>(0, 22)];
        Byte = Input.ConsumeBool() ? static_cast<uint8_t>(Byte ^ 0x20) : Input.ConsumeIntegral<uint8_t>();
        break;
      }
      case 4:  // the version byte, which is not tested
        Sector[6] = Input.ConsumeIntegral<uint8_t>();
        break;
      case 5: {  // the identifier's padding and the rest of the sector, which are not tested
        size_t From = Input.ConsumeIntegralInRange<size_t>(30, CD_SECTOR_SIZE - 1);
        size_t To = Input.ConsumeIntegralInRange<size_t>(From, CD_SECTOR_SIZE);
        std::memset(Sector + From, Input.ConsumeIntegral<uint8_t>(), To - From);
        break;
      }
      case 6: {  // the identifiers one byte early or late
        bool Early = Input.ConsumeBool();
        std::memmove(Sector + (Early ? 0 : 2), Sector + 1, 29);
        if (!Early) Sector[1] = Input.ConsumeIntegral<uint8_t>();
        break;
      }
      default: {  // the first bytes as the input gives them
        std::vector<uint8_t> Raw = Input.ConsumeBytes<uint8_t>(Input.ConsumeIntegralInRange<size_t>(1, 40));
        if (!Raw.empty()) std::memcpy(Sector, Raw.data(), Raw.size());
        break;
      }
    }
  }
}

bool IsBootRecord(const uint8_t *Sector) {
  return Sector[0] != 0xFF && std::memcmp(Sector + 1, kStandardIdentifier, 5) == 0 &&
         std::memcmp(Sector + 7, kElTorito, 23) == 0;
}

// One planned answer of a service: its Nth call from Supported on answers Status.
struct Planned {
  Service Which = Service::Count;
  uint64_t Nth = 0;
  EFI_STATUS Status = EFI_SUCCESS;
};

// What the rules say a service answers to the model's next call of it: its
// natural answer, unless the plan makes this call fail (an error answers in
// place of the service) or warn (a success becomes the warning).
class Calls {
 public:
  explicit Calls(const Planned &Plan) : Plan_(Plan) {}
  EFI_STATUS Answer(Service Which, EFI_STATUS Natural) {
    uint64_t Number = ++Made_[static_cast<size_t>(Which)];
    if (Which != Plan_.Which || Number != Plan_.Nth) return Natural;
    if (EFI_ERROR(Plan_.Status)) return Plan_.Status;
    return EFI_ERROR(Natural) ? Natural : Plan_.Status;
  }
  uint64_t Made(Service Which) const { return Made_[static_cast<size_t>(Which)]; }

 private:
  const Planned &Plan_;
  uint64_t Made_[static_cast<size_t>(Service::Count)] = {};
};

struct Controller {
  bool DiskInfo = false;
  bool DevicePath = false;
  bool UsbIo = false;
  Exemption Exempt = Exemption::None;
  uint8_t DeviceType = 0;
  EFI_BLOCK_IO_MEDIA Media{};
  uint8_t Sector[CD_SECTOR_SIZE];
};

// The rules, step by step, with each service answering as Calls says. A read
// is the device's: it answers from the media record and the buffer it was
// given (Transfers, the device's log), except where the plan makes it fail or
// warn. Frees counts the blocks the driver must give back.
struct Model {
  using Transfer = substitute::RamBlockDevice::Transfer;
  Model(const Controller &C, const Planned &Plan, const std::vector<Transfer> &Transfers)
      : C_(C), Calls_(Plan), Transfers_(Transfers) {}

  EFI_STATUS Supported() {
    EFI_STATUS Status = Calls_.Answer(Service::OpenProtocol, EFI_SUCCESS);
    if (EFI_ERROR(Status)) return Status;
    Calls_.Answer(Service::CloseProtocol, EFI_SUCCESS);
    return EFI_SUCCESS;
  }

  EFI_STATUS Start() {
    EFI_STATUS Status = Calls_.Answer(Service::OpenProtocol, EFI_SUCCESS);
    if (EFI_ERROR(Status)) return Status;
    if (!Allocate(sizeof(DISK_IO_DEVICE))) return EFI_OUT_OF_RESOURCES;
    Status = Gate();
    if (!EFI_ERROR(Status)) Status = Calls_.Answer(Service::InstallProtocolInterface, EFI_SUCCESS);
    if (EFI_ERROR(Status)) Frees += 1;  // the record
    return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
  }

  uint64_t Allocations() const { return Calls_.Made(Service::AllocatePool); }

  uint64_t Reads = 0;
  uint64_t Frees = 0;
  // The device's answer to each read of sector 17.
  std::vector<EFI_STATUS> ReadResults;

 private:
  EFI_STATUS Open(bool Present) { return Calls_.Answer(Service::OpenProtocol, Present ? EFI_SUCCESS : EFI_UNSUPPORTED); }

  EFI_STATUS Gate() {
    const EFI_BLOCK_IO_MEDIA &Media = C_.Media;
    if (!EFI_ERROR(Open(C_.DiskInfo))) {
      EFI_STATUS Status = Open(C_.DevicePath);
      if (EFI_ERROR(Status)) return Status;
      bool OnPath = C_.Exempt == Exemption::OnController || C_.Exempt == Exemption::OnAncestor;
      bool Exempt = !EFI_ERROR(Calls_.Answer(Service::LocateDevicePath, OnPath ? EFI_SUCCESS : EFI_NOT_FOUND));
      if (!Exempt && Media.RemovableMedia != 0 && Media.LogicalPartition == 0) {
        Status = Check();
        if (EFI_ERROR(Status)) return Status;
      }
    }
    if (EFI_ERROR(Open(C_.UsbIo)) || C_.DeviceType != OPTICAL_DEVICE_TYPE || Media.LogicalPartition != 0) {
      return EFI_SUCCESS;
    }
    return Check();
  }

  EFI_STATUS Check() {
    const EFI_BLOCK_IO_MEDIA &Media = C_.Media;
    if (Media.BlockSize != CD_SECTOR_SIZE) return EFI_INVALID_PARAMETER;
    uint64_t Bytes = CD_SECTOR_SIZE + (Media.IoAlign > 1 ? uint64_t{Media.IoAlign} : 0);
    if (!Allocate(Bytes)) return EFI_OUT_OF_RESOURCES;
    Reads += 1;
    Frees += 1;
    // The device's checks in its order; a buffer that misses IoAlign is
    // refused (the driver must never hand one over when IoAlign is a power
    // of two, which CheckReads tests; for other values the device's own
    // arithmetic decides).
    uint64_t Buffer = Reads <= Transfers_.size() ? reinterpret_cast<uintptr_t>(Transfers_[Reads - 1].Buffer) : 0;
    EFI_STATUS Natural = EFI_SUCCESS;
    if (Media.MediaPresent == 0) {
      Natural = EFI_NO_MEDIA;
    } else if ((Media.IoAlign > 1 && Buffer % Media.IoAlign != 0) || Media.LastBlock < BOOT_RECORD_LBA) {
      Natural = EFI_INVALID_PARAMETER;
    }
    EFI_STATUS Status = Calls_.Answer(Service::ReadBlocks, Natural);
    ReadResults.push_back(Status);
    if (EFI_ERROR(Status)) return Status;
    return IsBootRecord(C_.Sector) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }

  bool Allocate(uint64_t Bytes) {
    return !EFI_ERROR(
        Calls_.Answer(Service::AllocatePool, Bytes > kLargestPoolBlock ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS));
  }

  const Controller &C_;
  Calls Calls_;
  const std::vector<Transfer> &Transfers_;
};

// An input that has run out of bytes reads as zeros from here on: each
// choice below takes its plain value at 0 (nothing fails, a medium present
// and long enough, no partition).
Planned ReadPlan(FuzzedDataProvider &Input) {
  Planned Plan;
  switch (Input.ConsumeIntegralInRange<int>(0, 7)) {
    case 5:
      Plan = {Service::AllocatePool, Input.ConsumeIntegralInRange<uint64_t>(1, 3), EFI_OUT_OF_RESOURCES};
      break;
    case 1:
      Plan = {Service::ReadBlocks, Input.ConsumeIntegralInRange<uint64_t>(1, 2), Input.PickValueInArray(kReadFailures)};
      break;
    case 2:
      Plan = {Service::OpenProtocol, Input.ConsumeIntegralInRange<uint64_t>(1, 5), Input.PickValueInArray(kOpenFailures)};
      break;
    case 3:
      Plan = {Service::LocateDevicePath, 1, Input.PickValueInArray(kOtherFailures)};
      break;
    case 4:
      Plan = {Service::InstallProtocolInterface, 1, Input.PickValueInArray(kOtherFailures)};
      break;
    default:
      break;  // nothing fails
  }
  return Plan;
}

Controller ReadController(FuzzedDataProvider &Input) {
  Controller C;
  uint8_t Routes = Input.ConsumeIntegral<uint8_t>();
  C.DiskInfo = Routes & 1;
  C.DevicePath = (Routes & 2) || (Routes & 4);  // mostly present: without it Disk Info fails at once
  C.UsbIo = Routes & 8;
  C.Exempt = static_cast<Exemption>(Input.ConsumeIntegralInRange<int>(0, 4));
  C.DeviceType = Input.ConsumeBool() ? Input.PickValueInArray(kDeviceTypes) : Input.ConsumeIntegral<uint8_t>();
  EFI_BLOCK_IO_MEDIA &Media = C.Media;
  Media.MediaId = Input.ConsumeIntegral<uint32_t>();
  Media.RemovableMedia = Input.ConsumeBool();
  Media.LogicalPartition = Input.ConsumeIntegralInRange<int>(0, 3) == 3;
  Media.MediaPresent = Input.ConsumeIntegralInRange<int>(0, 7) != 7;
  Media.ReadOnly = Input.ConsumeBool();
  Media.BlockSize = Input.ConsumeIntegralInRange<int>(0, 3) != 0 ? CD_SECTOR_SIZE : Input.PickValueInArray(kBlockSizes);
  Media.IoAlign = Input.PickValueInArray(kIoAligns);
  switch (Input.ConsumeIntegralInRange<int>(0, 7)) {
    case 6:
      Media.LastBlock = Input.ConsumeIntegralInRange<uint64_t>(0, BOOT_RECORD_LBA - 1);  // too short for sector 17
      break;
    case 7:
      Media.LastBlock = UINT64_MAX;
      break;
    default:
      Media.LastBlock = kStoreBlocks - 1;
      break;
  }
  MakeSector(Input, C.Sector);
  return C;
}

// One controller on a fresh firmware with the driver loaded.
class Bench {
 public:
  explicit Bench(const Controller &C) : C_(C) {
    // The device lives for the whole process and is reset for each input.
    static substitute::RamBlockDevice *Kept = new substitute::RamBlockDevice(CD_SECTOR_SIZE, kStoreBlocks);
    Device_ = Kept;
    Device_->Reset(CD_SECTOR_SIZE, kStoreBlocks);
    std::memcpy(Device_->Bytes().data() + BOOT_RECORD_LBA * CD_SECTOR_SIZE, C.Sector, CD_SECTOR_SIZE);
    Device_->Media() = C.Media;
    Device_->SetDeviceType(C.DeviceType);

    Image_ = Firmware_.NewImageHandle();
    REQUIRE(SectorGateEntryPoint(Image_, Firmware_.SystemTable()) == EFI_SUCCESS);
    Controller_ = Firmware_.NewHandle(EFI_BLOCK_IO_PROTOCOL::Guid, Device_->BlockIo());
    EFI_HANDLE Parent = Firmware_.NewHandle(EFI_DEVICE_PATH_PROTOCOL::Guid, const_cast<uint8_t *>(ParentPath().data()));
    if (C.DiskInfo) Firmware_.AddProtocol(Controller_, EFI_DISK_INFO_PROTOCOL::Guid, &gPresenceOnly);
    if (C.DevicePath) {
      Firmware_.AddProtocol(Controller_, EFI_DEVICE_PATH_PROTOCOL::Guid, const_cast<uint8_t *>(ControllerPath().data()));
    }
    if (C.UsbIo) Firmware_.AddProtocol(Controller_, EFI_USB_IO_PROTOCOL::Guid, &gPresenceOnly);
    switch (C.Exempt) {
      case Exemption::None:
        break;
      case Exemption::OnController:
        Firmware_.AddProtocol(Controller_, gBootRecordGateExemptGuid, &gPresenceOnly);
        break;
      case Exemption::OnAncestor:
        Firmware_.AddProtocol(Parent, gBootRecordGateExemptGuid, &gPresenceOnly);
        break;
      case Exemption::OnChild:
        Firmware_.AddProtocol(Firmware_.NewHandle(gBootRecordGateExemptGuid, &gPresenceOnly),
                              EFI_DEVICE_PATH_PROTOCOL::Guid, const_cast<uint8_t *>(ChildPath().data()));
        break;
      case Exemption::OnStranger:
        Firmware_.AddProtocol(Firmware_.NewHandle(gBootRecordGateExemptGuid, &gPresenceOnly),
                              EFI_DEVICE_PATH_PROTOCOL::Guid, const_cast<uint8_t *>(StrangerPath().data()));
        break;
    }
    Firmware_.ClearCallLog();
  }

  void Run(FuzzedDataProvider &Input, const Planned &Plan) {
    // Pool blocks keep the 8-byte alignment every firmware gives them (the
    // record holds pointers); beyond that they may sit anywhere.
    uint64_t Alignment = uint64_t{8} << Input.ConsumeIntegralInRange<int>(0, 9);
    Firmware_.SetAllocationPlacement(Alignment, 8 * Input.ConsumeIntegralInRange<uint64_t>(0, Alignment / 8 - 1));
    if (Plan.Which != Service::Count) Firmware_.InjectFailure(Plan.Which, Plan.Nth, Plan.Status);

    Model Expected(C_, Plan, Device_->Transfers());
    EFI_STATUS Supported = Binding().Supported(&Binding(), Controller_, nullptr);
    REQUIRE(Supported == Expected.Supported());
    REQUIRE(Firmware_.ByDriverOpenCount() == 0);
    if (EFI_ERROR(Supported)) {
      REQUIRE(Firmware_.LiveBlockCount() == 0);
      return;  // the firmware would not go on to Start
    }
    EFI_STATUS Status = Binding().Start(&Binding(), Controller_, nullptr);
    EFI_STATUS ExpectedStatus = Expected.Start();
    CheckReads(Expected);
    REQUIRE(Status == ExpectedStatus);
    REQUIRE(Firmware_.CallCount(Service::AllocatePool) == Expected.Allocations());
    REQUIRE(Firmware_.CallCount(Service::FreePool) == Expected.Frees);
    REQUIRE(Firmware_.CallCount(Service::RaiseTPL) == 0);
    CheckOpens();
    if (EFI_ERROR(Status)) {
      // Refused: the controller as Start found it.
      REQUIRE(Firmware_.FindProtocol(Controller_, EFI_DISK_IO_PROTOCOL::Guid) == nullptr);
      REQUIRE(Firmware_.ByDriverOpenCount() == 0);
      REQUIRE(Firmware_.LiveBlockCount() == 0);
      return;
    }
    CheckBound();
  }

 private:
  static EFI_DRIVER_BINDING_PROTOCOL &Binding() { return gDiskIoBindingRecord; }

  // Each read is one transfer of sector 17 with the media record's MediaId,
  // into the pool block allocated just before it (at its first IoAlign
  // boundary when the drive has one, otherwise at its start), answered as
  // the model says; every such block is freed.
  void CheckReads(const Model &Expected) {
    const auto &Transfers = Device_->Transfers();
    REQUIRE(Transfers.size() == Expected.Reads);
    std::vector<substitute::CallRecord> Allocations = Firmware_.CallsOf(Service::AllocatePool);
    std::vector<const uint8_t *> Freed = test_support::FreedBlocks(Firmware_);
    uint32_t IoAlign = C_.Media.IoAlign;
    uint64_t SectorBlock = CD_SECTOR_SIZE + (IoAlign > 1 ? uint64_t{IoAlign} : 0);
    for (const auto &Allocation : Allocations) {
      uint64_t Size = Allocation.AllocatePool().Size;
      REQUIRE(Allocation.AllocatePool().PoolType == EfiBootServicesData);
      REQUIRE(Size == sizeof(DISK_IO_DEVICE) || Size == SectorBlock);
    }
    for (size_t Index = 0; Index < Transfers.size(); ++Index) {
      const auto &Read = Transfers[Index];
      REQUIRE(!Read.Write);
      REQUIRE(Read.MediaId == C_.Media.MediaId);
      REQUIRE(Read.Lba == BOOT_RECORD_LBA);
      REQUIRE(Read.Bytes == CD_SECTOR_SIZE);
      // Sector blocks are freed in the order they were read into.
      REQUIRE(Index < Freed.size());
      auto Block = reinterpret_cast<uintptr_t>(Freed[Index]);
      auto Buffer = reinterpret_cast<uintptr_t>(Read.Buffer);
      REQUIRE(Buffer >= Block && Buffer + CD_SECTOR_SIZE <= Block + SectorBlock);
      if (IoAlign <= 1) {
        REQUIRE(Buffer == Block);
      } else {
        REQUIRE(Buffer > Block);
        if (IsPowerOfTwo(IoAlign)) REQUIRE(Buffer % IoAlign == 0);
      }
      REQUIRE(Read.Result == Expected.ReadResults[Index]);
    }
    if (IoAlign <= 1 || IsPowerOfTwo(IoAlign)) REQUIRE(Device_->RuleViolations() == 0);
  }

  // Block I/O is opened by driver and every other protocol only looked up,
  // always on the controller, for the binding's handle.
  void CheckOpens() {
    for (const auto &Call : Firmware_.CallsOf(Service::OpenProtocol)) {
      const auto &Open = Call.OpenProtocol();
      REQUIRE(Open.Handle == Controller_ && Open.ControllerHandle == Controller_ && Open.AgentHandle == Image_);
      bool BlockIo = std::memcmp(Open.Protocol, &EFI_BLOCK_IO_PROTOCOL::Guid, sizeof(EFI_GUID)) == 0;
      REQUIRE(Open.Attributes == (BlockIo ? EFI_OPEN_PROTOCOL_BY_DRIVER : EFI_OPEN_PROTOCOL_GET_PROTOCOL));
    }
  }

  // Bound: Disk I/O over this Block I/O, Block I/O held by this driver, the
  // record the one live block; reads through it see the medium; Stop then
  // gives everything back.
  void CheckBound() {
    auto *DiskIo = static_cast<EFI_DISK_IO_PROTOCOL *>(Firmware_.FindProtocol(Controller_, EFI_DISK_IO_PROTOCOL::Guid));
    REQUIRE(DiskIo != nullptr);
    DISK_IO_DEVICE *Record = CONTAINER_OF(DiskIo, DISK_IO_DEVICE, DiskIo);
    REQUIRE(Record->BlockIo == Device_->BlockIo());
    REQUIRE(Firmware_.LiveBlockCount() == 1 && Firmware_.IsLiveBlock(Record));
    auto Opens = Firmware_.OpenRecords(Controller_, EFI_BLOCK_IO_PROTOCOL::Guid);
    REQUIRE(Opens.size() == 1 && Opens[0].Agent == Image_ && Opens[0].Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER);
    const EFI_BLOCK_IO_MEDIA &Media = C_.Media;
    bool Readable = Media.MediaPresent != 0 && Media.BlockSize == CD_SECTOR_SIZE &&
                    Media.LastBlock == kStoreBlocks - 1 && Media.IoAlign <= 4096 &&
                    (Media.IoAlign <= 1 || IsPowerOfTwo(Media.IoAlign));
    Firmware_.ClearFailures();
    if (Readable) {
      uint8_t Read[30];
      REQUIRE(DiskIo->ReadDisk(DiskIo, Media.MediaId, BOOT_RECORD_LBA * CD_SECTOR_SIZE, sizeof Read, Read) ==
              EFI_SUCCESS);
      REQUIRE(std::memcmp(Read, C_.Sector, sizeof Read) == 0);
    }
    REQUIRE(Binding().Stop(&Binding(), Controller_, 0, nullptr) == EFI_SUCCESS);
    REQUIRE(Firmware_.FindProtocol(Controller_, EFI_DISK_IO_PROTOCOL::Guid) == nullptr);
    REQUIRE(Firmware_.ByDriverOpenCount() == 0);
    REQUIRE(Firmware_.LiveBlockCount() == 0);
  }

  const Controller &C_;
  substitute::SubstituteFirmware Firmware_;
  substitute::RamBlockDevice *Device_;
  EFI_HANDLE Image_ = nullptr;
  EFI_HANDLE Controller_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider Input(Data, Size);
  Controller C = ReadController(Input);
  Planned Plan = ReadPlan(Input);
  Bench Each(C);
  Each.Run(Input, Plan);
  return 0;
}

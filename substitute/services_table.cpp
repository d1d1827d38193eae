// The service tables, their trampolines, the one-live-instance guard and
// the channel for broken rules.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <type_traits>
#include <utility>

#include "substitute/firmware_internals.h"
#include "support/service_tables.h"

namespace substitute {
namespace {

SubstituteFirmware *gLiveFirmware = nullptr;
ViolationSink gViolationSink = nullptr;

constexpr uint64_t kSystemTableSignature = 0x5453595320494249ull;    // "IBI SYST"
constexpr uint64_t kBootServicesSignature = 0x56524553544f4f42ull;   // "BOOTSERV"
constexpr uint64_t kRuntimeServicesSignature = 0x56524553544e5552ull;  // "RUNTSERV"
constexpr uint32_t kTableRevision = (2u << 16) | 70u;                 // 2.70

char16_t gFirmwareVendor[] = u"Substitute firmware";

// The live firmware; a call through a table with none live is a test bug.
SubstituteFirmware &Live() {
  SubstituteFirmware *Firmware = SubstituteFirmware::Active();
  if (Firmware == nullptr) {
    std::fprintf(stderr, "substitute firmware: a service was called with no firmware live\n");
    std::abort();
  }
  return *Firmware;
}

// Any slot that is not implemented answers EFI_UNSUPPORTED (void slots do nothing).
template <typename Slot>
struct Unsupported;
template <typename Result, typename... Args>
struct Unsupported<Result(EFIAPI *)(Args...)> {
  static Result EFIAPI Answer(Args...) {
    if constexpr (std::is_void_v<Result>) {
      return;
    } else {
      return EFI_UNSUPPORTED;
    }
  }
};
template <typename Slot>
void FillUnsupported(Slot &Target) {
  Target = &Unsupported<Slot>::Answer;
}
EFI_STATUS EFIAPI UnsupportedInstallMultiple(EFI_HANDLE *, ...) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedUninstallMultiple(EFI_HANDLE, ...) { return EFI_UNSUPPORTED; }

// Every slot, in table order, answers EFI_UNSUPPORTED until a row of
// service_list.h plugs it.
void FillEverySlotUnsupported(EFI_BOOT_SERVICES &Boot) {
  FillUnsupported(Boot.RaiseTPL);
  FillUnsupported(Boot.RestoreTPL);
  FillUnsupported(Boot.AllocatePages);
  FillUnsupported(Boot.FreePages);
  FillUnsupported(Boot.GetMemoryMap);
  FillUnsupported(Boot.AllocatePool);
  FillUnsupported(Boot.FreePool);
  FillUnsupported(Boot.CreateEvent);
  FillUnsupported(Boot.SetTimer);
  FillUnsupported(Boot.WaitForEvent);
  FillUnsupported(Boot.SignalEvent);
  FillUnsupported(Boot.CloseEvent);
  FillUnsupported(Boot.CheckEvent);
  FillUnsupported(Boot.InstallProtocolInterface);
  FillUnsupported(Boot.ReinstallProtocolInterface);
  FillUnsupported(Boot.UninstallProtocolInterface);
  FillUnsupported(Boot.HandleProtocol);
  Boot.Reserved = nullptr;
  FillUnsupported(Boot.RegisterProtocolNotify);
  FillUnsupported(Boot.LocateHandle);
  FillUnsupported(Boot.LocateDevicePath);
  FillUnsupported(Boot.InstallConfigurationTable);
  FillUnsupported(Boot.LoadImage);
  FillUnsupported(Boot.StartImage);
  FillUnsupported(Boot.Exit);
  FillUnsupported(Boot.UnloadImage);
  FillUnsupported(Boot.ExitBootServices);
  FillUnsupported(Boot.GetNextMonotonicCount);
  FillUnsupported(Boot.Stall);
  FillUnsupported(Boot.SetWatchdogTimer);
  FillUnsupported(Boot.ConnectController);
  FillUnsupported(Boot.DisconnectController);
  FillUnsupported(Boot.OpenProtocol);
  FillUnsupported(Boot.CloseProtocol);
  FillUnsupported(Boot.OpenProtocolInformation);
  FillUnsupported(Boot.ProtocolsPerHandle);
  FillUnsupported(Boot.LocateHandleBuffer);
  FillUnsupported(Boot.LocateProtocol);
  Boot.InstallMultipleProtocolInterfaces = &UnsupportedInstallMultiple;
  Boot.UninstallMultipleProtocolInterfaces = &UnsupportedUninstallMultiple;
  FillUnsupported(Boot.CalculateCrc32);
  FillUnsupported(Boot.CopyMem);
  FillUnsupported(Boot.SetMem);
  FillUnsupported(Boot.CreateEventEx);
}
void FillEverySlotUnsupported(EFI_RUNTIME_SERVICES &Runtime) {
  FillUnsupported(Runtime.GetTime);
  FillUnsupported(Runtime.SetTime);
  FillUnsupported(Runtime.GetWakeupTime);
  FillUnsupported(Runtime.SetWakeupTime);
  FillUnsupported(Runtime.SetVirtualAddressMap);
  FillUnsupported(Runtime.ConvertPointer);
  FillUnsupported(Runtime.GetVariable);
  FillUnsupported(Runtime.GetNextVariableName);
  FillUnsupported(Runtime.SetVariable);
  FillUnsupported(Runtime.GetNextHighMonotonicCount);
  FillUnsupported(Runtime.ResetSystem);
  FillUnsupported(Runtime.UpdateCapsule);
  FillUnsupported(Runtime.QueryCapsuleCapabilities);
  FillUnsupported(Runtime.QueryVariableInfo);
}

// The function in a service's table slot: calls the member of the same name
// on the live firmware. It takes the member's parameter types, which come
// from the service's row, so a row that does not match its slot does not
// compile where the slot is set.
template <auto Member>
struct Trampoline;
template <typename Result, typename... Parameters, Result (SubstituteFirmware::*Member)(Parameters...)>
struct Trampoline<Member> {
  static Result EFIAPI Entry(Parameters... Arguments) { return (Live().*Member)(Arguments...); }
};

// The CRC-32 that firmware tables carry in their headers.
uint32_t Crc32(const void *Data, size_t Length) {
  auto *Bytes = static_cast<const uint8_t *>(Data);
  uint32_t Crc = 0xFFFFFFFFu;
  for (size_t Index = 0; Index < Length; ++Index) {
    Crc ^= Bytes[Index];
    for (int Bit = 0; Bit < 8; ++Bit) {
      Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
    }
  }
  return ~Crc;
}

template <typename Table>
void SealHeader(Table &Target, uint64_t Signature) {
  Target.Hdr.Signature = Signature;
  Target.Hdr.Revision = kTableRevision;
  Target.Hdr.HeaderSize = sizeof(Table);
  Target.Hdr.CRC32 = 0;
  Target.Hdr.CRC32 = Crc32(&Target, sizeof(Table));
}

}  // namespace

const char *ServiceName(Service Which) {
  static const char *const kNames[] = {
#define SUBSTITUTE_SERVICE(Table, Result, Name, Fields) #Name,
#define SUBSTITUTE_TRANSFER(Name, Fields) #Name,
#include "substitute/service_list.h"
  };
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(Service::Count));
  auto Index = static_cast<size_t>(Which);
  return Index < static_cast<size_t>(Service::Count) ? kNames[Index] : "(unknown service)";
}

SubstituteFirmware::SubstituteFirmware() {
  if (gLiveFirmware != nullptr) {
    std::fprintf(stderr, "substitute firmware: a second SubstituteFirmware was created while one is live\n");
    std::abort();
  }
  gLiveFirmware = this;

  FillEverySlotUnsupported(BootServices_);
  FillEverySlotUnsupported(RuntimeServices_);
#define SUBSTITUTE_SERVICE(Table, Result, Name, Fields) Table()->Name = &Trampoline<&SubstituteFirmware::Name>::Entry;
#define SUBSTITUTE_TRANSFER(Name, Fields)
#include "substitute/service_list.h"
  SealHeader(BootServices_, kBootServicesSignature);
  SealHeader(RuntimeServices_, kRuntimeServicesSignature);

  SystemTable_.FirmwareVendor = gFirmwareVendor;
  SystemTable_.FirmwareRevision = 0x00010000;
  SystemTable_.RuntimeServices = &RuntimeServices_;
  SystemTable_.BootServices = &BootServices_;
  SealHeader(SystemTable_, kSystemTableSignature);

  // Driver code reaches the firmware through these, as after its entry
  // point, so code called without an entry point runs against this one.
  CaptureServiceTables(nullptr, &SystemTable_);
}

SubstituteFirmware::~SubstituteFirmware() {
  if (!LiveBlocks_.empty() && !AcceptLiveBlocks_) {
    std::ostringstream Leaks;
    for (const auto &[Address, Block] : LiveBlocks_) {
      Leaks << " " << Address << " (" << Block.Size << " bytes)";
    }
    Violation() << "substitute firmware: " << LiveBlocks_.size() << " pool block(s) never freed:" << Leaks.str();
  }
  for (const auto &[Address, Block] : LiveBlocks_) {
    CheckGuards(Address);
    std::free(Block.Host.Start);
  }
  LiveBlocks_.clear();
  ReuseFreedMemory(false);

  // A driver that kept the tables past this firmware crashes at once
  // instead of calling into freed memory.
  if (gBootServices == &BootServices_) {
    gSystemTable = nullptr;
    gBootServices = nullptr;
    gRuntimeServices = nullptr;
  }
  gLiveFirmware = nullptr;
}

SubstituteFirmware *SubstituteFirmware::Active() { return gLiveFirmware; }

ViolationSink SetViolationSink(ViolationSink Sink) { return std::exchange(gViolationSink, Sink); }

void ReportViolation(const std::string &Report) {
  if (gViolationSink != nullptr) {
    gViolationSink(Report);
    return;
  }
  std::fprintf(stderr, "%s\n", Report.c_str());
  std::abort();
}

}  // namespace substitute

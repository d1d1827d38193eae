/*
 * Loads the third-party file-system drivers listed in gDrivers from the boot volume and records,
 * for each, the image handle and the handle its driver binding sits on. LoadClientDrivers must run
 * first. ClientDriverHoldingDiskIo and OpensByClientDrivers match OpenProtocolInformation agent
 * handles against the recorded binding handles, so before loading, or for a driver that failed to
 * start, they find nothing. On x64 the loader refuses to run any driver unless CR4 shows SSE
 * enabled.
 */
#include "firmware_test/client/client_drivers.h"

#include "firmware_test/client/client_protocols.h"
#include "firmware_test/client/volume_reader.h"
#include "firmware_test/common/console.h"
#include "firmware_test/common/handle_lookup.h"
#include "firmware_test/common/peer_protocols.h"
#include "support/byte_compare.h"
#include "support/efi/driver_binding.h"
#include "support/efi/loaded_image.h"
#include "support/service_tables.h"

// Debian's refind names each driver after the processor it runs on.
#if defined(__x86_64__)
#define CLIENT_DRIVER_FILE(Name) u"" Name "_x64.efi"
#elif defined(__aarch64__)
// The empty u"" prefix turns the concatenated narrow literals into one UTF-16 string, so "ext4"
// becomes u"ext4_aa64.efi".
#define CLIENT_DRIVER_FILE(Name) u"" Name "_aa64.efi"
#elif defined(__i386__)
#define CLIENT_DRIVER_FILE(Name) u"" Name "_ia32.efi"
#else
#error "no client drivers for this processor"
#endif

namespace {

#if defined(__x86_64__)
constexpr uint64_t kCr4SseBits = (1u << 9) | (1u << 10);
#endif

// Image and Binding stay null until LoadOne sets them; a null Binding means the driver was not
// loaded or installed no binding.
struct CLIENT_DRIVER {
  const char *Name;
  const CHAR16 *File;
  EFI_HANDLE Image;
  // The handle its driver binding is on: the agent of its opens.
  EFI_HANDLE Binding;
};

CLIENT_DRIVER gDrivers[] = {
    {"ext4", CLIENT_DRIVER_FILE("ext4"), nullptr, nullptr},
    {"iso9660", CLIENT_DRIVER_FILE("iso9660"), nullptr, nullptr},
    {"btrfs", CLIENT_DRIVER_FILE("btrfs"), nullptr, nullptr},
};

// The binding that Image installed, found by its ImageHandle.
EFI_HANDLE BindingHandleOf(EFI_HANDLE Image) {
  // Stops at the first binding whose ImageHandle matches and returns that binding's handle, not
  // the image; the handle list is freed on every path.
  HANDLE_LIST Bindings = HandlesWith(EFI_DRIVER_BINDING_PROTOCOL::Guid);
  EFI_HANDLE Found = nullptr;
  for (UINTN Index = 0; Index < Bindings.Count && Found == nullptr; ++Index) {
    auto *Binding = ProtocolOn<EFI_DRIVER_BINDING_PROTOCOL>(Bindings.Handles[Index]);
    if (Binding != nullptr && Binding->ImageHandle == Image) {
      Found = Binding->DriverBindingHandle;
    }
  }
  FreeHandles(&Bindings);
  return Found;
}

// Reads the driver's file from the boot volume, loads and starts it.
bool LoadOne(EFI_HANDLE SelfImage, CLIENT_SIMPLE_FILE_SYSTEM_PROTOCOL *BootVolume, CLIENT_DRIVER *Driver) {
  // Size stays 0 when the file could not be read, so the check line then reports 0 bytes and the
  // default status of EFI_NOT_FOUND.
  uint64_t Size = 0;
  void *File = LoadWholeFile(BootVolume, Driver->File, &Size);
  EFI_STATUS LoadStatus = EFI_NOT_FOUND;
  if (File != nullptr) {
    LoadStatus = gBootServices->LoadImage(0, SelfImage, nullptr, File, Size, &Driver->Image);
    gBootServices->FreePool(File);
  }
  Line Out;
  Check(Out, !EFI_ERROR(LoadStatus))
      .Text("client driver ")
      .Text(Driver->Name)
      .Text(": read ")
      .Decimal(Size)
      .Text(" bytes from the boot volume, LoadImage status ")
      .Status(LoadStatus)
      .End();
  if (EFI_ERROR(LoadStatus)) {
    return false;
  }
  EFI_STATUS StartStatus = gBootServices->StartImage(Driver->Image, nullptr, nullptr);
  // Success needs both a good StartImage status and a binding found afterwards; a driver that
  // starts but installs no binding counts as failed.
  Driver->Binding = !EFI_ERROR(StartStatus) ? BindingHandleOf(Driver->Image) : nullptr;
  Check(Out, Driver->Binding != nullptr)
      .Text("client driver ")
      .Text(Driver->Name)
      .Text(": StartImage status ")
      .Status(StartStatus)
      .Text(Driver->Binding != nullptr ? ", driver binding installed" : ", no driver binding")
      .End();
  return Driver->Binding != nullptr;
}

const CLIENT_DRIVER *DriverWithBinding(EFI_HANDLE Agent) {
  for (const CLIENT_DRIVER &Driver : gDrivers) {
    // The null test keeps a driver that never started from matching a null agent handle.
    if (Driver.Binding != nullptr && Driver.Binding == Agent) {
      return &Driver;
    }
  }
  return nullptr;
}

// The client driver that has Protocol on Handle open BY_DRIVER, or null.
const CLIENT_DRIVER *ClientDriverHolding(EFI_HANDLE Handle, const EFI_GUID *Protocol) {
  CLIENT_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  // If the open information cannot be fetched, no driver is reported as holding the protocol.
  if (EFI_ERROR(gBootServices->OpenProtocolInformation(
          Handle, Protocol, reinterpret_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **>(&Entries), &Count))) {
    return nullptr;
  }
  const CLIENT_DRIVER *Holder = nullptr;
  for (UINTN Index = 0; Index < Count && Holder == nullptr; ++Index) {
    // Only BY_DRIVER opens are considered, and the first entry whose agent is a client driver
    // decides the answer.
    if ((Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      Holder = DriverWithBinding(Entries[Index].AgentHandle);
    }
  }
  if (Entries != nullptr) {
    gBootServices->FreePool(Entries);
  }
  return Holder;
}

}  // namespace

#if defined(__x86_64__)
bool SseEnabled() {
  uint64_t Cr4;
  __asm__ __volatile__("mov %%cr4, %0" : "=r"(Cr4));
  // Both bits must be set; either one alone gives false.
  return (Cr4 & kCr4SseBits) == kCr4SseBits;
}
#endif

bool LoadClientDrivers(EFI_HANDLE SelfImage) {
  Line Out;
  bool Sse = true;
#if defined(__x86_64__)
  // Their x64 code uses SSE registers: without these bits the first such
  // instruction ends the machine without a word. Their ia32 code uses none,
  // and AArch64 firmware lets images use the FP/SIMD registers.
  Sse = SseEnabled();
  // This check line is printed before the boot volume is examined, so a missing SSE still shows up
  // as its own failure.
  Check(Out, Sse).Text("SSE is enabled (CR4.OSFXSR and CR4.OSXMMEXCPT set) before the client drivers run").End();
#endif
  auto *Self = ProtocolOn<EFI_LOADED_IMAGE_PROTOCOL>(SelfImage);
  auto *BootVolume =
      Self != nullptr ? ProtocolOn<CLIENT_SIMPLE_FILE_SYSTEM_PROTOCOL>(Self->DeviceHandle) : nullptr;
  Check(Out, BootVolume != nullptr).Text("the boot volume has a file system to load the client drivers from").End();
  // Either failure returns before any driver is loaded, so every Binding stays null.
  if (!Sse || BootVolume == nullptr) {
    return false;
  }
  bool All = true;
  for (CLIENT_DRIVER &Driver : gDrivers) {
    // LoadOne is called before the && so every driver is tried and gets its check line even after
    // an earlier one has failed.
    All = LoadOne(SelfImage, BootVolume, &Driver) && All;
  }
  return All;
}

const char *ClientDriverHoldingDiskIo(EFI_HANDLE Handle) {
  const CLIENT_DRIVER *Holder = ClientDriverHolding(Handle, &PEER_DISK_IO_PROTOCOL::Guid);
  return Holder != nullptr ? Holder->Name : nullptr;
}

// Counts each pair of handle and protocol at most once, however many BY_DRIVER opens it has. A
// handle whose protocol list cannot be fetched is skipped, and a failed handle lookup gives 0.
uint64_t OpensByClientDrivers() {
  HANDLE_LIST All{nullptr, 0};
  if (EFI_ERROR(gBootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &All.Count, &All.Handles))) {
    return 0;
  }
  uint64_t Opens = 0;
  for (UINTN Index = 0; Index < All.Count; ++Index) {
    EFI_GUID **Protocols = nullptr;
    UINTN ProtocolCount = 0;
    if (EFI_ERROR(gBootServices->ProtocolsPerHandle(All.Handles[Index], &Protocols, &ProtocolCount))) {
      continue;
    }
    for (UINTN Slot = 0; Slot < ProtocolCount; ++Slot) {
      if (ClientDriverHolding(All.Handles[Index], Protocols[Slot]) != nullptr) {
        ++Opens;
      }
    }
    // Each handle's protocol array is freed before the next handle is examined.
    gBootServices->FreePool(Protocols);
  }
  FreeHandles(&All);
  return Opens;
}

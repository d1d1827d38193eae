// A tiny application that lets SSE instructions run: U-Boot leaves CR4's
// OSFXSR and OSXMMEXCPT clear, and the third-party drivers that the firmware
// test loads after it use SSE registers, which would then end the machine
// with a triple fault and no message. Our own images never need this.
#include "firmware_test/common/console.h"
#include "support/service_tables.h"

namespace {

constexpr uint64_t kCr0Monitor = 1u << 1;        // MP: WAIT obeys TS
constexpr uint64_t kCr0Emulation = 1u << 2;      // EM: x87/SSE trap when set
constexpr uint64_t kCr4FxsaveAndSse = 1u << 9;   // OSFXSR
constexpr uint64_t kCr4SimdExceptions = 1u << 10;  // OSXMMEXCPT

}  // namespace

extern "C" EFI_STATUS EFIAPI EnableSseEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  CaptureServiceTables(ImageHandle, SystemTable);
  ConsoleAttach(SystemTable->ConOut);
  uint64_t Cr0;
  uint64_t Cr4;
  __asm__ __volatile__("mov %%cr0, %0" : "=r"(Cr0));
  __asm__ __volatile__("mov %%cr4, %0" : "=r"(Cr4));
  uint64_t OldCr4 = Cr4;
  Cr0 = (Cr0 & ~kCr0Emulation) | kCr0Monitor;
  Cr4 |= kCr4FxsaveAndSse | kCr4SimdExceptions;
  __asm__ __volatile__("mov %0, %%cr0" : : "r"(Cr0) : "memory");
  __asm__ __volatile__("mov %0, %%cr4" : : "r"(Cr4) : "memory");
  Line Out;
  Out.Text("enable-sse: CR4 ").Hex(OldCr4).Text(" -> ").Hex(Cr4).Text(", CR0 ").Hex(Cr0).End();
  return EFI_SUCCESS;
}

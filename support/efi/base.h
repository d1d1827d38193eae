// Base UEFI types shared by every firmware declaration in this tree.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__)
// x86-64 firmware calls everything with the Microsoft x64 convention; the host
// build uses the same marker so the same code runs under the test firmware.
#define EFIAPI __attribute__((ms_abi))
#elif defined(__aarch64__) || defined(__i386__)
// AArch64 and IA32 firmware use the platform's own C convention (AAPCS64,
// cdecl), which is already what every function here is compiled with.
#define EFIAPI
#else
#error "EFIAPI is defined for x86-64, AArch64 and IA32 only"
#endif

// Pointer-wide: 64 bits on x86-64 and AArch64, 32 on IA32.
using UINTN = uintptr_t;
using INTN = intptr_t;
static_assert(sizeof(UINTN) == sizeof(void *) && sizeof(INTN) == sizeof(void *));
using BOOLEAN = uint8_t;
using CHAR16 = char16_t;

// Typed handles: a handle, an event and an interface pointer cannot be swapped
// by accident, yet each is one pointer wide as the firmware expects.
struct EfiHandleTag;
struct EfiEventTag;
using EFI_HANDLE = EfiHandleTag *;
using EFI_EVENT = EfiEventTag *;

using EFI_STATUS = UINTN;
using EFI_TPL = UINTN;
using EFI_LBA = uint64_t;
using EFI_PHYSICAL_ADDRESS = uint64_t;
using EFI_VIRTUAL_ADDRESS = uint64_t;

// The top bit of a pointer-wide status: bit 63, or bit 31 on IA32.
constexpr EFI_STATUS kEfiErrorBit = EFI_STATUS{1} << (sizeof(EFI_STATUS) * 8 - 1);

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = kEfiErrorBit | 1;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = kEfiErrorBit | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = kEfiErrorBit | 3;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = kEfiErrorBit | 4;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = kEfiErrorBit | 5;
constexpr EFI_STATUS EFI_NOT_READY = kEfiErrorBit | 6;
constexpr EFI_STATUS EFI_DEVICE_ERROR = kEfiErrorBit | 7;
constexpr EFI_STATUS EFI_WRITE_PROTECTED = kEfiErrorBit | 8;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = kEfiErrorBit | 9;
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = kEfiErrorBit | 10;
constexpr EFI_STATUS EFI_NO_MEDIA = kEfiErrorBit | 12;
constexpr EFI_STATUS EFI_MEDIA_CHANGED = kEfiErrorBit | 13;
constexpr EFI_STATUS EFI_NOT_FOUND = kEfiErrorBit | 14;
constexpr EFI_STATUS EFI_ACCESS_DENIED = kEfiErrorBit | 15;
constexpr EFI_STATUS EFI_ALREADY_STARTED = kEfiErrorBit | 20;

constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;

// A result is a failure exactly when its top bit is set; warnings pass.
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & kEfiErrorBit) != 0; }

constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;
constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

struct EFI_GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

struct EFI_TIME {
  uint16_t Year;
  uint8_t Month;
  uint8_t Day;
  uint8_t Hour;
  uint8_t Minute;
  uint8_t Second;
  uint8_t Pad1;
  uint32_t Nanosecond;
  int16_t TimeZone;
  uint8_t Daylight;
  uint8_t Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_TIME, Nanosecond) == 8);
static_assert(offsetof(EFI_TIME, TimeZone) == 12);

struct EFI_TIME_CAPABILITIES {
  uint32_t Resolution;
  uint32_t Accuracy;
  BOOLEAN SetsToZero;
};

struct EFI_TABLE_HEADER {
  alignas(8) uint64_t Signature;
  uint32_t Revision;
  uint32_t HeaderSize;
  uint32_t CRC32;
  uint32_t Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

enum EFI_MEMORY_TYPE : uint32_t {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
};
static_assert(EfiBootServicesData == 4);

enum EFI_INTERFACE_TYPE : uint32_t { EFI_NATIVE_INTERFACE = 0 };

enum EFI_ALLOCATE_TYPE : uint32_t { AllocateAnyPages, AllocateMaxAddress, AllocateAddress };

enum EFI_LOCATE_SEARCH_TYPE : uint32_t { AllHandles, ByRegisterNotify, ByProtocol };

enum EFI_TIMER_DELAY : uint32_t { TimerCancel, TimerPeriodic, TimerRelative };

enum EFI_RESET_TYPE : uint32_t { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

constexpr uint32_t EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
constexpr uint32_t EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;
constexpr uint32_t EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;
constexpr uint32_t EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x08;
constexpr uint32_t EFI_OPEN_PROTOCOL_BY_DRIVER = 0x10;
constexpr uint32_t EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x20;

constexpr uint32_t EVT_TIMER = 0x80000000;
constexpr uint32_t EVT_NOTIFY_WAIT = 0x00000100;
constexpr uint32_t EVT_NOTIFY_SIGNAL = 0x00000200;

using EFI_EVENT_NOTIFY = void(EFIAPI *)(EFI_EVENT Event, void *Context);

// The layout of a table or record, as firmware built for this processor lays
// it out: Offset64 where pointers and UINTN take 8 bytes, Offset32 on IA32.
// Every 64-bit field sits on an 8-byte boundary at both widths (alignas(8)
// where the 32-bit System V ABI of the host build would give it only 4).
constexpr size_t EfiLayout(size_t Offset64, size_t Offset32) { return sizeof(void *) == 8 ? Offset64 : Offset32; }

// Fails the build when Field does not start where the firmware expects it, so
// a table or record that the firmware or another driver reads cannot drift.
#define EFI_ASSERT_FIELD(Type, Field, Offset64, Offset32) \
  static_assert(offsetof(Type, Field) == EfiLayout(Offset64, Offset32), #Type "." #Field)
#define EFI_ASSERT_SIZE(Type, Size64, Size32) static_assert(sizeof(Type) == EfiLayout(Size64, Size32), #Type)

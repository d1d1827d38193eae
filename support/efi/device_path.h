// EFI_DEVICE_PATH_PROTOCOL: one node header of a packed device path.
#pragma once

#include "support/efi/base.h"

struct EFI_DEVICE_PATH_PROTOCOL {
  static constexpr EFI_GUID Guid = {0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
  uint8_t Type;
  uint8_t SubType;
  uint8_t Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7F;
constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

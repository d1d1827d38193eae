// Protocols whose presence on a handle is all that is ever tested; their
// members are never called, so only the GUIDs are declared.
#pragma once

#include "support/efi/base.h"

struct EFI_DISK_INFO_PROTOCOL {
  static constexpr EFI_GUID Guid = {0xD432A67F, 0x14DC, 0x484B, {0xB3, 0xBB, 0x3F, 0x02, 0x91, 0x84, 0x93, 0x27}};
};

struct EFI_USB_IO_PROTOCOL {
  static constexpr EFI_GUID Guid = {0x2B2F68D6, 0x0CD2, 0x44CF, {0x8E, 0x8B, 0xBB, 0xA2, 0x0B, 0x1B, 0x5B, 0x75}};
};

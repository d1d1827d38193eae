// Handle-database look-ups shared by the firmware test's applications.
#pragma once

#include "support/efi/base.h"
#include "support/service_tables.h"

// The interface of Protocol on Handle, or null.
template <typename Protocol>
Protocol *ProtocolOn(EFI_HANDLE Handle) {
  void *Interface = nullptr;
  if (EFI_ERROR(gBootServices->HandleProtocol(Handle, &Protocol::Guid, &Interface))) {
    return nullptr;
  }
  return static_cast<Protocol *>(Interface);
}

struct HANDLE_LIST {
  EFI_HANDLE *Handles;
  UINTN Count;
};

// Every handle that carries Protocol, in a pool buffer of the firmware.
HANDLE_LIST HandlesWith(const EFI_GUID &Protocol);
// Gives back the buffer of HandlesWith.
void FreeHandles(HANDLE_LIST *List);

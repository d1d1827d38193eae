// Protocol calls keyed by the interface type: each takes the GUID from the
// type it is given, so no call can name one protocol and hand over another.
#pragma once

#include "support/service_tables.h"

template <typename Protocol>
concept FirmwareProtocol = __is_same(decltype(Protocol::Guid), const EFI_GUID);

// The firmware writes the interface it found through a void **; this is the
// one place where a typed interface pointer is handed over as one.
template <FirmwareProtocol Protocol>
void **AsInterfaceSlot(Protocol **Interface) {
  return reinterpret_cast<void **>(Interface);
}

// Opens Protocol on Controller for Agent's use as its driver: the firmware
// refuses a second driver until CloseProtocolByDriver.
template <FirmwareProtocol Protocol>
EFI_STATUS OpenProtocolByDriver(EFI_HANDLE Controller, EFI_HANDLE Agent, Protocol **Interface) {
  return gBootServices->OpenProtocol(Controller, &Protocol::Guid, AsInterfaceSlot(Interface), Agent, Controller,
                                     EFI_OPEN_PROTOCOL_BY_DRIVER);
}

// Asks whether Controller carries Protocol (and fetches it) without holding
// it; nothing needs closing afterwards.
template <FirmwareProtocol Protocol>
EFI_STATUS LookUpProtocol(EFI_HANDLE Controller, EFI_HANDLE Agent, Protocol **Interface) {
  return gBootServices->OpenProtocol(Controller, &Protocol::Guid, AsInterfaceSlot(Interface), Agent, Controller,
                                     EFI_OPEN_PROTOCOL_GET_PROTOCOL);
}

template <FirmwareProtocol Protocol>
EFI_STATUS CloseProtocolByDriver(EFI_HANDLE Controller, EFI_HANDLE Agent) {
  return gBootServices->CloseProtocol(Controller, &Protocol::Guid, Agent, Controller);
}

// A null *Handle asks the firmware for a new handle and receives it.
template <FirmwareProtocol Protocol>
EFI_STATUS InstallProtocol(EFI_HANDLE *Handle, Protocol *Interface) {
  return gBootServices->InstallProtocolInterface(Handle, &Protocol::Guid, EFI_NATIVE_INTERFACE, Interface);
}

template <FirmwareProtocol Protocol>
EFI_STATUS UninstallProtocol(EFI_HANDLE Handle, Protocol *Interface) {
  return gBootServices->UninstallProtocolInterface(Handle, &Protocol::Guid, Interface);
}

#include "sectorgate/driver_binding.h"

#include "sectorgate/disk_io_device.h"
#include "sectorgate/optical_gate.h"
#include "support/container_of.h"
#include "support/pool.h"
#include "support/service_tables.h"

constinit EFI_DRIVER_BINDING_PROTOCOL gDiskIoBindingRecord = {
    Supported, Start, Stop, DISK_IO_BINDING_VERSION, nullptr, nullptr,
};

namespace {

// Opens the controller's Block I/O for this driver's exclusive use.
EFI_STATUS OpenBlockIoByDriver(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, void **Interface) {
  return gBootServices->OpenProtocol(ControllerHandle, &EFI_BLOCK_IO_PROTOCOL::Guid, Interface,
                                     This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
}

// Ends this driver's by-driver open of the controller's Block I/O.
EFI_STATUS CloseBlockIo(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle) {
  return gBootServices->CloseProtocol(ControllerHandle, &EFI_BLOCK_IO_PROTOCOL::Guid, This->DriverBindingHandle,
                                      ControllerHandle);
}

}  // namespace

EFI_STATUS InstallDriverProtocols(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                                  EFI_DRIVER_BINDING_PROTOCOL *Binding, EFI_HANDLE DriverBindingHandle) {
  CaptureServiceTables(ImageHandle, SystemTable);
  Binding->ImageHandle = ImageHandle;
  Binding->DriverBindingHandle = DriverBindingHandle;
  EFI_STATUS Status = gBootServices->InstallProtocolInterface(
      &Binding->DriverBindingHandle, &EFI_DRIVER_BINDING_PROTOCOL::Guid, EFI_NATIVE_INTERFACE, Binding);
  return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL *) {
  // The open itself is the test: it fails without Block I/O and when a
  // driver, this one included, already holds it. The medium is Start's concern.
  void *Interface;
  EFI_STATUS Status = OpenBlockIoByDriver(This, ControllerHandle, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CloseBlockIo(This, ControllerHandle);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                        EFI_DEVICE_PATH_PROTOCOL *) {
  void *Interface;
  EFI_STATUS Status = OpenBlockIoByDriver(This, ControllerHandle, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  auto *Device = static_cast<DISK_IO_DEVICE *>(AllocateBootPoolCopy(sizeof(DISK_IO_DEVICE), &gDiskIoDeviceTemplate));
  if (Device == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto CloseBlockIoOpen;
  }
  Device->BlockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(Interface);

  Status = ApplyOpticalGate(This->DriverBindingHandle, ControllerHandle, Device->BlockIo);
  if (EFI_ERROR(Status)) {
    goto ReleaseDevice;
  }
  Status = gBootServices->InstallProtocolInterface(&ControllerHandle, &EFI_DISK_IO_PROTOCOL::Guid,
                                                   EFI_NATIVE_INTERFACE, &Device->DiskIo);
  if (EFI_ERROR(Status)) {
    goto ReleaseDevice;
  }
  // The record and the Block I/O open now belong to the controller until Stop.
  return EFI_SUCCESS;

ReleaseDevice:
  gBootServices->FreePool(Device);
CloseBlockIoOpen:
  CloseBlockIo(This, ControllerHandle);
  return Status;
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, UINTN, EFI_HANDLE *) {
  void *Interface;
  EFI_STATUS Status = gBootServices->OpenProtocol(ControllerHandle, &EFI_DISK_IO_PROTOCOL::Guid, &Interface,
                                                  This->DriverBindingHandle, ControllerHandle,
                                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return EFI_UNSUPPORTED;
  }
  auto *DiskIo = static_cast<EFI_DISK_IO_PROTOCOL *>(Interface);
  Status = gBootServices->UninstallProtocolInterface(ControllerHandle, &EFI_DISK_IO_PROTOCOL::Guid, DiskIo);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Should the close fail, Block I/O is still held, so the record stays.
  Status = CloseBlockIo(This, ControllerHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Disk I/O on a controller this driver started is always a record's DiskIo.
  gBootServices->FreePool(CONTAINER_OF(DiskIo, DISK_IO_DEVICE, DiskIo));
  return EFI_SUCCESS;
}

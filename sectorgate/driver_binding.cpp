#include "sectorgate/driver_binding.h"

#include "sectorgate/disk_io_device.h"
#include "sectorgate/optical_gate.h"
#include "support/container_of.h"
#include "support/pool.h"
#include "support/protocol_access.h"

constinit EFI_DRIVER_BINDING_PROTOCOL gDiskIoBindingRecord = {
    Supported, Start, Stop, DISK_IO_BINDING_VERSION, nullptr, nullptr,
};

EFI_STATUS InstallDriverProtocols(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                                  EFI_DRIVER_BINDING_PROTOCOL *Binding, EFI_HANDLE DriverBindingHandle) {
  CaptureServiceTables(ImageHandle, SystemTable);
  Binding->ImageHandle = ImageHandle;
  Binding->DriverBindingHandle = DriverBindingHandle;
  EFI_STATUS Status = InstallProtocol(&Binding->DriverBindingHandle, Binding);
  // A warning from the firmware still means the binding is in place.
  return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL *) {
  // The open itself is the test: it fails without Block I/O and when a
  // driver, this one included, already holds it. The medium is Start's concern.
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  EFI_STATUS Status = OpenProtocolByDriver(ControllerHandle, This->DriverBindingHandle, &BlockIo);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CloseProtocolByDriver<EFI_BLOCK_IO_PROTOCOL>(ControllerHandle, This->DriverBindingHandle);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                        EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  EFI_STATUS Status = OpenProtocolByDriver(ControllerHandle, This->DriverBindingHandle, &BlockIo);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  auto *Device = static_cast<DISK_IO_DEVICE *>(AllocateBootPoolCopy(sizeof(DISK_IO_DEVICE), &gDiskIoDeviceTemplate));
  if (Device == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto CloseBlockIo;
  }
  Device->BlockIo = BlockIo;

  Status = ApplyOpticalGate(This->DriverBindingHandle, ControllerHandle, Device->BlockIo);
  if (EFI_ERROR(Status)) {
    goto ReleaseDevice;
  }
  Status = InstallProtocol(&ControllerHandle, &Device->DiskIo);
  if (EFI_ERROR(Status)) {
    goto ReleaseDevice;
  }
  // The record and the Block I/O open now belong to the controller until Stop.
  return EFI_SUCCESS;

ReleaseDevice:
  gBootServices->FreePool(Device);
CloseBlockIo:
  CloseProtocolByDriver<EFI_BLOCK_IO_PROTOCOL>(ControllerHandle, This->DriverBindingHandle);
  return Status;
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, UINTN, EFI_HANDLE *) {
  EFI_DISK_IO_PROTOCOL *DiskIo;
  EFI_STATUS Status = LookUpProtocol(ControllerHandle, This->DriverBindingHandle, &DiskIo);
  if (EFI_ERROR(Status)) {
    return EFI_UNSUPPORTED;
  }
  Status = UninstallProtocol(ControllerHandle, DiskIo);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Should the close fail, Block I/O is still held, so the record stays.
  Status = CloseProtocolByDriver<EFI_BLOCK_IO_PROTOCOL>(ControllerHandle, This->DriverBindingHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Disk I/O on a controller this driver started is always a record's DiskIo.
  gBootServices->FreePool(CONTAINER_OF(DiskIo, DISK_IO_DEVICE, DiskIo));
  return EFI_SUCCESS;
}

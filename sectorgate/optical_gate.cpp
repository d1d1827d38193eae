#include "sectorgate/optical_gate.h"

#include "sectorgate/aligned_bounce.h"
#include "support/byte_compare.h"
#include "support/efi/device_path.h"
#include "support/efi/presence_protocols.h"
#include "support/pool.h"
#include "support/protocol_access.h"

constinit const EFI_GUID gBootRecordGateExemptGuid = {
    0x80CC5BB0, 0x90C3, 0x4D4D, {0xB7, 0x8C, 0xF1, 0x19, 0x58, 0x97, 0x18, 0x37}};

namespace {

constexpr uint8_t VOLUME_DESCRIPTOR_SET_TERMINATOR = 0xFF;
constexpr uint32_t STANDARD_IDENTIFIER_OFFSET = 1;
constexpr char STANDARD_IDENTIFIER[] = "CD001";
constexpr uint32_t BOOT_SYSTEM_IDENTIFIER_OFFSET = 7;
constexpr char EL_TORITO_IDENTIFIER[] = "EL TORITO SPECIFICATION";

// Controllers with Disk Info: a removable medium seen as a whole (not one of
// its partitions) is tested, unless its device path carries the exemption.
EFI_STATUS ApplyDiskInfoRoute(EFI_HANDLE DriverBindingHandle, EFI_HANDLE ControllerHandle,
                              EFI_BLOCK_IO_PROTOCOL *BlockIo) {
  EFI_DISK_INFO_PROTOCOL *DiskInfo;
  if (EFI_ERROR(LookUpProtocol(ControllerHandle, DriverBindingHandle, &DiskInfo))) {
    return EFI_SUCCESS;
  }
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
  EFI_STATUS Status = LookUpProtocol(ControllerHandle, DriverBindingHandle, &DevicePath);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HANDLE ExemptHandle;
  if (!EFI_ERROR(gBootServices->LocateDevicePath(&gBootRecordGateExemptGuid, &DevicePath, &ExemptHandle))) {
    return EFI_SUCCESS;
  }
  if (BlockIo->Media->RemovableMedia == 0 || BlockIo->Media->LogicalPartition != 0) {
    return EFI_SUCCESS;
  }
  return CheckElToritoBootRecord(BlockIo);
}

// USB units that report an optical drive: the whole disc is tested whether
// or not the unit calls its medium removable.
EFI_STATUS ApplyUsbRoute(EFI_HANDLE DriverBindingHandle, EFI_HANDLE ControllerHandle,
                         EFI_BLOCK_IO_PROTOCOL *BlockIo) {
  EFI_USB_IO_PROTOCOL *UsbIo;
  if (EFI_ERROR(LookUpProtocol(ControllerHandle, DriverBindingHandle, &UsbIo))) {
    return EFI_SUCCESS;
  }
  const uint8_t *DeviceType = reinterpret_cast<const uint8_t *>(BlockIo) + PRODUCER_DEVICE_TYPE_OFFSET;
  if (*DeviceType != OPTICAL_DEVICE_TYPE) {
    return EFI_SUCCESS;
  }
  if (BlockIo->Media->LogicalPartition != 0) {
    return EFI_SUCCESS;
  }
  return CheckElToritoBootRecord(BlockIo);
}

// Tests the fields of a boot record volume descriptor that matter here.
bool IsElToritoBootRecord(const uint8_t *Sector) {
  if (Sector[0] == VOLUME_DESCRIPTOR_SET_TERMINATOR) {
    return false;
  }
  if (CompareBytes(Sector + STANDARD_IDENTIFIER_OFFSET, STANDARD_IDENTIFIER, sizeof(STANDARD_IDENTIFIER) - 1) != 0) {
    return false;
  }
  return CompareBytes(Sector + BOOT_SYSTEM_IDENTIFIER_OFFSET, EL_TORITO_IDENTIFIER,
                      sizeof(EL_TORITO_IDENTIFIER) - 1) == 0;
}

}  // namespace

EFI_STATUS ApplyOpticalGate(EFI_HANDLE DriverBindingHandle, EFI_HANDLE ControllerHandle,
                            EFI_BLOCK_IO_PROTOCOL *BlockIo) {
  // Both routes are evaluated; a controller that both concern is read twice.
  EFI_STATUS Status = ApplyDiskInfoRoute(DriverBindingHandle, ControllerHandle, BlockIo);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return ApplyUsbRoute(DriverBindingHandle, ControllerHandle, BlockIo);
}

EFI_STATUS CheckElToritoBootRecord(EFI_BLOCK_IO_PROTOCOL *BlockIo) {
  EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  if (Media->BlockSize != CD_SECTOR_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  // Drives that demand aligned buffers refuse a bare pool block, which a
  // firmware may align to no more than 64 bytes: read at the first alignment
  // boundary strictly above the block's start, with IoAlign spare bytes
  // allocated to make room for it.
  uint32_t IoAlign = Media->IoAlign;
  uint64_t AllocationBytes = CD_SECTOR_SIZE;
  if (IoAlign > 1) {
    AllocationBytes += IoAlign;
  }
  auto *Allocation = static_cast<uint8_t *>(AllocateBootPool(AllocationBytes));
  if (Allocation == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  uint8_t *Sector = IoAlign > 1 ? AlignedBounceStart(Allocation, IoAlign) : Allocation;
  EFI_STATUS Status = BlockIo->ReadBlocks(BlockIo, Media->MediaId, BOOT_RECORD_LBA, CD_SECTOR_SIZE, Sector);
  if (!EFI_ERROR(Status)) {
    Status = IsElToritoBootRecord(Sector) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  gBootServices->FreePool(Allocation);
  return Status;
}

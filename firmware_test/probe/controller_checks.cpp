/*
 * Checks that connecting each Block I/O controller installs a Disk I/O whose ReadDisk returns the
 * same bytes as ReadBlocks, and finds the host's data disk among the controllers.
 * RunControllerChecks first reports the binding and expects no Disk I/O before any connect. It
 * then connects each controller, spot-checks it and records the first matching data disk in Disk.
 * RunReconnectChecks uses that record, so it needs an earlier RunControllerChecks that returned
 * true; it disconnects and reconnects the data disk and refreshes Disk->DiskIo.
 */
#include "firmware_test/probe/controller_checks.h"

#include "firmware_test/common/aligned_pool.h"
#include "firmware_test/probe/byte_helpers.h"
#include "firmware_test/common/console.h"
#include "firmware_test/common/handle_lookup.h"
#include "firmware_test/probe/pattern.h"
#include "firmware_test/common/sectorgate_binding.h"
#include "support/byte_compare.h"
#include "support/efi/driver_binding.h"
#include "support/service_tables.h"

namespace {

// A read that spans a block boundary and three blocks, on every controller.
constexpr uint64_t kSpotReadOffset = 300;
// With 512-byte blocks, bytes 300 to 1299 fall in blocks 0, 1 and 2.
constexpr uint64_t kSpotReadLength = 1000;

// How a controller reads in a check line.
const char *KindOf(const EFI_BLOCK_IO_MEDIA *Media) {
  return Media->LogicalPartition != 0 ? "partition" : "whole disk";
}

// sectorgate's binding sits on its own image handle, which is also the
// binding's ImageHandle and DriverBindingHandle.
void CheckBindingInstalled() {
  // This list only supplies the count shown in the line; FindSectorGateBinding does its own
  // lookup.
  HANDLE_LIST Bindings = HandlesWith(EFI_DRIVER_BINDING_PROTOCOL::Guid);
  Line Out;
  Check(Out, FindSectorGateBinding() != nullptr)
      .Text("sectorgate's driver binding (Version 0x0A) is on its image handle, among ")
      .Decimal(Bindings.Count)
      .Text(" bindings")
      .End();
  FreeHandles(&Bindings);
}

// Reads with ReadBlocks into an aligned block; Out receives Length bytes from
// byte Offset of the medium.
bool ReadThroughBlockIo(EFI_BLOCK_IO_PROTOCOL *BlockIo, uint64_t Offset, uint64_t Length, uint8_t *Out) {
  const EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  uint64_t First = Offset / Media->BlockSize;
  // Rounds the end up to a block boundary; e.g. BlockSize 512, Offset 300, Length 1000: First 0,
  // Last (1300 + 511) / 512 = 3, so 1536 bytes are read and Out gets them from byte 300 of the
  // buffer.
  uint64_t Last = (Offset + Length + Media->BlockSize - 1) / Media->BlockSize;
  uint64_t Bytes = (Last - First) * Media->BlockSize;
  ALIGNED_POOL Block;
  // ReadBlocks must get a buffer that meets IoAlign, hence the aligned pool rather than a stack
  // array.
  if (!AllocateAlignedPool(Bytes, Media->IoAlign, &Block)) {
    return false;
  }
  bool Read = !EFI_ERROR(BlockIo->ReadBlocks(BlockIo, Media->MediaId, First, Bytes, Block.Data));
  if (Read) {
    CopyBytes(Out, Block.Data + (Offset - First * Media->BlockSize), Length);
  }
  FreeAlignedPool(&Block);
  return Read;
}

// Disk I/O is on the handle with the right revision, and a read across a
// block boundary gives what ReadBlocks gives.
bool CheckDiskIoOn(EFI_HANDLE Handle, UINTN Index) {
  auto *BlockIo = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(Handle);
  auto *DiskIo = ProtocolOn<PEER_DISK_IO_PROTOCOL>(Handle);
  // Handle must carry Block I/O, since its Media is read with no null test.
  const EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  bool Installed = DiskIo != nullptr && DiskIo->Revision == PEER_DISK_IO_REVISION;

  uint8_t ThroughDiskIo[kSpotReadLength];
  uint8_t ThroughBlockIo[kSpotReadLength];
  // EFI_NOT_FOUND is what the line shows when no Disk I/O of the expected revision was there to
  // read.
  EFI_STATUS ReadStatus = EFI_NOT_FOUND;
  bool Same = false;
  if (Installed) {
    ReadStatus = DiskIo->ReadDisk(DiskIo, Media->MediaId, kSpotReadOffset, kSpotReadLength, ThroughDiskIo);
    // The && chain compares only after both reads succeeded; Same stays false otherwise.
    Same = !EFI_ERROR(ReadStatus) &&
           ReadThroughBlockIo(BlockIo, kSpotReadOffset, kSpotReadLength, ThroughBlockIo) &&
           CompareBytes(ThroughDiskIo, ThroughBlockIo, kSpotReadLength) == 0;
  }
  Line Out;
  Check(Out, Installed && Same)
      .Text("controller ")
      .Decimal(Index)
      .Text(" (")
      .Text(KindOf(Media))
      .Text(", ")
      .Decimal(Media->LastBlock + 1)
      .Text(" blocks): Disk I/O revision ")
      .Hex(DiskIo != nullptr ? DiskIo->Revision : 0)
      .Text(", ReadDisk of 1000 bytes at 300 status ")
      .Status(ReadStatus)
      .Text(Same ? ", same bytes as ReadBlocks" : ", differs from ReadBlocks")
      .End();
  return Installed && Same;
}

// The host's data disk: a whole disk of the known size with the signature.
bool IsDataDisk(EFI_BLOCK_IO_PROTOCOL *BlockIo) {
  const EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  // Geometry is checked first, so only a whole disk of the data disk's size is read at all.
  if (Media->LogicalPartition != 0 || Media->BlockSize != DATA_DISK_BLOCK_SIZE ||
      Media->LastBlock != DATA_DISK_BLOCKS - 1) {
    return false;
  }
  // Start is one byte shorter than DATA_DISK_SIGNATURE, and that many bytes from the start of
  // block 0 are compared.
  uint8_t Start[sizeof(DATA_DISK_SIGNATURE) - 1];
  return ReadThroughBlockIo(BlockIo, 0, sizeof(Start), Start) &&
         CompareBytes(Start, DATA_DISK_SIGNATURE, sizeof(Start)) == 0;
}

}  // namespace

bool RunControllerChecks(DATA_DISK *Disk) {
  CheckBindingInstalled();

  HANDLE_LIST Controllers = HandlesWith(EFI_BLOCK_IO_PROTOCOL::Guid);
  // Counted before any ConnectController; the check below wants zero.
  UINTN WithDiskIoBefore = 0;
  for (UINTN Index = 0; Index < Controllers.Count; ++Index) {
    if (ProtocolOn<PEER_DISK_IO_PROTOCOL>(Controllers.Handles[Index]) != nullptr) {
      ++WithDiskIoBefore;
    }
  }
  Line Out;
  // Boot disk, its FAT partition and the data disk at least.
  Check(Out, Controllers.Count >= 3 && WithDiskIoBefore == 0)
      .Text("found ")
      .Decimal(Controllers.Count)
      .Text(" Block I/O controllers, ")
      .Decimal(WithDiskIoBefore)
      .Text(" with Disk I/O before any connect")
      .End();

  // Controllers whose Disk I/O passed CheckDiskIoOn; printed on a fact line, which is not a check.
  UINTN Bound = 0;
  // Cleared so that only the first controller that looks like the data disk is kept.
  Disk->Handle = nullptr;
  for (UINTN Index = 0; Index < Controllers.Count; ++Index) {
    EFI_HANDLE Handle = Controllers.Handles[Index];
    // A failed connect is reported, but the controller is still examined and then fails
    // CheckDiskIoOn if no Disk I/O appeared.
    EFI_STATUS Status = gBootServices->ConnectController(Handle, nullptr, nullptr, 1);
    Check(Out, !EFI_ERROR(Status))
        .Text("ConnectController on controller ")
        .Decimal(Index)
        .Text(" status ")
        .Status(Status)
        .End();
    if (CheckDiskIoOn(Handle, Index)) {
      ++Bound;
    }
    auto *BlockIo = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(Handle);
    // Disk->DiskIo may be null here when this controller has no Disk I/O; the final check catches
    // that.
    if (Disk->Handle == nullptr && IsDataDisk(BlockIo)) {
      Disk->Handle = Handle;
      Disk->BlockIo = BlockIo;
      Disk->DiskIo = ProtocolOn<PEER_DISK_IO_PROTOCOL>(Handle);
    }
  }
  // console_lines.FACT
  Out.Text("fact controllers ").Decimal(Bound).Text(" of ").Decimal(Controllers.Count).End();
  FreeHandles(&Controllers);

  Check(Out, Disk->Handle != nullptr && Disk->DiskIo != nullptr)
      .Text("the data disk (")
      .Decimal(DATA_DISK_BLOCKS)
      .Text(" blocks, signature in block 0) carries Disk I/O")
      .End();
  return Disk->Handle != nullptr && Disk->DiskIo != nullptr;
}

bool RunReconnectChecks(DATA_DISK *Disk) {
  Line Out;
  // Disk->Handle must have been set by RunControllerChecks.
  EFI_STATUS Status = gBootServices->DisconnectController(Disk->Handle, nullptr, nullptr);
  bool Gone = ProtocolOn<PEER_DISK_IO_PROTOCOL>(Disk->Handle) == nullptr;
  Check(Out, !EFI_ERROR(Status) && Gone)
      .Text("DisconnectController on the data disk status ")
      .Status(Status)
      .Text(Gone ? ", Disk I/O removed" : ", Disk I/O still installed")
      .End();

  Status = gBootServices->ConnectController(Disk->Handle, nullptr, nullptr, 1);
  // Fetched again rather than kept, since the disconnect took the earlier interface off the
  // handle.
  Disk->DiskIo = ProtocolOn<PEER_DISK_IO_PROTOCOL>(Disk->Handle);
  bool Back = Disk->DiskIo != nullptr && Disk->DiskIo->Revision == PEER_DISK_IO_REVISION;
  Check(Out, !EFI_ERROR(Status) && Back)
      .Text("a second ConnectController on the data disk status ")
      .Status(Status)
      .Text(Back ? ", Disk I/O revision 0x10000 back" : ", no Disk I/O")
      .End();
  // Only Back decides the return; failed Disconnect or Connect statuses show as FAIL lines but
  // still let a present Disk I/O pass.
  return Back;
}

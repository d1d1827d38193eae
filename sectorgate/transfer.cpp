// Byte-granular reads and writes made of whole-block Block I/O transfers:
// a partial head and tail block pass through a bounce buffer, whole blocks
// in the middle go straight to the caller's buffer when it meets IoAlign and
// through the bounce buffer in chunks otherwise.
#include "sectorgate/transfer.h"

#include "sectorgate/aligned_bounce.h"
#include "support/arith64.h"
#include "support/pool.h"
#include "support/service_tables.h"

namespace {

// The first BlockSize for which TRANSFER_CHUNK_BLOCKS blocks no longer fit
// 32 bits; a chunk of that size could not be sized or allocated safely.
constexpr uint32_t BLOCK_SIZE_LIMIT = 0x4000000;

// What every transfer of one request shares.
struct TRANSFER_REQUEST {
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  uint32_t MediaId;  // the caller's, passed to the device unchanged
  uint32_t BlockSize;
  uint32_t IoAlign;
  uint32_t ChunkBytes;
  uint8_t *BounceBuffer;
  bool Write;
};

// One whole-block transfer in the request's direction.
EFI_STATUS MoveBlocks(const TRANSFER_REQUEST *Request, EFI_LBA Lba, UINTN Bytes, void *Buffer) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = Request->BlockIo;
  if (Request->Write) {
    return BlockIo->WriteBlocks(BlockIo, Request->MediaId, Lba, Bytes, Buffer);
  }
  return BlockIo->ReadBlocks(BlockIo, Request->MediaId, Lba, Bytes, Buffer);
}

// Moves Bytes at OffsetInBlock of block Lba through the bounce buffer. A
// write reads the block first so the bytes it does not cover go back as they were.
EFI_STATUS MovePartialBlock(const TRANSFER_REQUEST *Request, EFI_LBA Lba, UINTN OffsetInBlock, UINTN Bytes,
                            uint8_t *Buffer) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = Request->BlockIo;
  uint8_t *Bounce = Request->BounceBuffer;
  EFI_STATUS Status = BlockIo->ReadBlocks(BlockIo, Request->MediaId, Lba, Request->BlockSize, Bounce);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (!Request->Write) {
    gBootServices->CopyMem(Buffer, Bounce + OffsetInBlock, Bytes);
    return Status;
  }
  gBootServices->CopyMem(Bounce + OffsetInBlock, Buffer, Bytes);
  return BlockIo->WriteBlocks(BlockIo, Request->MediaId, Lba, Request->BlockSize, Bounce);
}

// Moves a whole-block middle (Bytes > 0) whose buffer misses IoAlign through
// the bounce buffer, at most ChunkBytes per transfer.
EFI_STATUS MoveMiddleInChunks(const TRANSFER_REQUEST *Request, EFI_LBA Lba, UINTN Bytes, uint8_t *Buffer) {
  uint8_t *Bounce = Request->BounceBuffer;
  for (;;) {
    bool LastPass = Bytes <= Request->ChunkBytes;
    UINTN Chunk = LastPass ? Bytes : Request->ChunkBytes;
    if (Request->Write) {
      gBootServices->CopyMem(Bounce, Buffer, Chunk);
    }
    EFI_STATUS Status = MoveBlocks(Request, Lba, Chunk, Bounce);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (!Request->Write) {
      gBootServices->CopyMem(Buffer, Bounce, Chunk);
    }
    if (LastPass) {
      return Status;
    }
    Buffer += Chunk;
    Bytes -= Chunk;
    Lba += TRANSFER_CHUNK_BLOCKS;
  }
}

// Cuts the request into head, middle and tail and moves each. Every
// transfer's result replaces the status; an error ends the request at once.
EFI_STATUS MoveBytes(const TRANSFER_REQUEST *Request, uint64_t Offset, UINTN BufferSize, uint8_t *Buffer) {
  uint32_t BlockSize = Request->BlockSize;
  uint64_t HeadOffset;
  EFI_LBA Lba = DivideU64WithRemainder(Offset, BlockSize, &HeadOffset);
  EFI_STATUS Status = EFI_SUCCESS;

  if (HeadOffset != 0) {
    UINTN HeadBytes = BlockSize - HeadOffset;
    if (BufferSize < HeadBytes) {
      HeadBytes = BufferSize;
    }
    Status = MovePartialBlock(Request, Lba, HeadOffset, HeadBytes, Buffer);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Buffer += HeadBytes;
    BufferSize -= HeadBytes;
    if (BufferSize == 0) {
      return Status;
    }
    Lba += 1;
  }

  uint64_t TailBytes;
  EFI_LBA TailLba = Lba + DivideU64WithRemainder(BufferSize, BlockSize, &TailBytes);

  if (BufferSize >= BlockSize) {
    BufferSize -= TailBytes;
    // Alignment is judged where the middle begins, after the head.
    uint64_t AlignMask = uint32_t(Request->IoAlign - 1);
    if (Request->IoAlign <= 1 || (reinterpret_cast<uintptr_t>(Buffer) & AlignMask) == 0) {
      Status = MoveBlocks(Request, Lba, BufferSize, Buffer);
    } else {
      Status = MoveMiddleInChunks(Request, Lba, BufferSize, Buffer);
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Buffer += BufferSize;
  }

  if (TailBytes != 0) {
    Status = MovePartialBlock(Request, TailLba, 0, TailBytes, Buffer);
  }
  return Status;
}

// Everything both directions do once the media tests have passed: refuse
// what the arithmetic cannot handle, take the bounce allocation, move the
// bytes and give the allocation back.
EFI_STATUS RunRequest(EFI_BLOCK_IO_PROTOCOL *BlockIo, bool Write, uint32_t MediaId, uint64_t Offset,
                      UINTN BufferSize, void *Buffer) {
  EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  uint32_t BlockSize = Media->BlockSize;
  // A block size of 0 would divide by zero and one at the limit would
  // overflow the chunk size; an empty removable drive can report either.
  if (BlockSize == 0 || BlockSize >= BLOCK_SIZE_LIMIT) {
    return Media->MediaPresent != 0 ? EFI_INVALID_PARAMETER : EFI_NO_MEDIA;
  }
  if (Buffer == nullptr && BufferSize != 0) {
    return EFI_INVALID_PARAMETER;
  }

  TRANSFER_REQUEST Request;
  Request.BlockIo = BlockIo;
  Request.MediaId = MediaId;
  Request.BlockSize = BlockSize;
  Request.IoAlign = Media->IoAlign;
  Request.ChunkBytes = BlockSize * TRANSFER_CHUNK_BLOCKS;
  Request.Write = Write;

  bool Aligning = Request.IoAlign > 1;
  uint64_t AllocationBytes = Request.ChunkBytes;
  if (Aligning) {
    AllocationBytes += Request.IoAlign;
  }
  auto *Allocation = static_cast<uint8_t *>(AllocateBootPool(AllocationBytes));
  if (Allocation == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Request.BounceBuffer = Allocation;
  if (Aligning) {
    Request.BounceBuffer = AlignedBounceStart(Allocation, Request.IoAlign);
  }

  EFI_STATUS Status = MoveBytes(&Request, Offset, BufferSize, static_cast<uint8_t *>(Buffer));
  gBootServices->FreePool(Allocation);
  return Status;
}

}  // namespace

EFI_STATUS ReadDiskBytes(EFI_BLOCK_IO_PROTOCOL *BlockIo, uint32_t MediaId, uint64_t Offset, UINTN BufferSize,
                         void *Buffer) {
  EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  // Without a medium the device itself answers for the request.
  if (Media->MediaPresent != 0) {
    if (MediaId != Media->MediaId) {
      return EFI_MEDIA_CHANGED;
    }
    uint64_t End = Offset + BufferSize;
    uint64_t MediumBytes = MultiplyU64(Media->LastBlock + 1, Media->BlockSize);
    if (End < Offset || End > MediumBytes) {
      return EFI_INVALID_PARAMETER;
    }
  }
  return RunRequest(BlockIo, false, MediaId, Offset, BufferSize, Buffer);
}

EFI_STATUS WriteDiskBytes(EFI_BLOCK_IO_PROTOCOL *BlockIo, uint32_t MediaId, uint64_t Offset, UINTN BufferSize,
                          void *Buffer) {
  EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  if (Media->ReadOnly != 0) {
    return EFI_WRITE_PROTECTED;
  }
  if (MediaId != Media->MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  // No range test: the device refuses the first transfer past the end.
  return RunRequest(BlockIo, true, MediaId, Offset, BufferSize, Buffer);
}

// A RAM-backed Block I/O device that checks every transfer as a careful
// controller would and never touches memory outside its store or the
// caller's buffer, whatever the media record has been changed to.
#include "substitute/ram_block_device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "substitute/firmware_internals.h"
#include "support/container_of.h"

namespace substitute {

// The producer's private record: the interface first, and the unit's device
// type at the place the optical gate reads it.
struct RamBlockDevice::ProducerRecord {
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  uint8_t Filler[122 - sizeof(EFI_BLOCK_IO_PROTOCOL)];
  uint8_t DeviceType;
  RamBlockDevice *Owner;
};

namespace {

constexpr uint64_t kBlockIoRevision = 0x00010000;

// The transfer rows of service_list.h hold the parameters of the Block I/O
// slots, type for type.
template <typename Result, typename... Parameters>
using BlockIoSlot = Result(EFIAPI *)(Parameters...);
#define SUBSTITUTE_SERVICE(Table, Result, Name, Fields)
#define SUBSTITUTE_TRANSFER(Name, Fields) \
  static_assert(std::is_same_v<decltype(EFI_BLOCK_IO_PROTOCOL::Name), BlockIoSlot<EFI_STATUS Fields>>);
#define SUBSTITUTE_FIELD(Type, Field) , Type
#include "substitute/service_list.h"

EFI_STATUS EFIAPI ResetEntry(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI FlushEntry(EFI_BLOCK_IO_PROTOCOL *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI ReadBlocksEntry(EFI_BLOCK_IO_PROTOCOL *This, uint32_t MediaId, EFI_LBA Lba, UINTN BufferSize,
                                  void *Buffer) {
  return RamBlockDevice::OwnerOf(This)->DoTransfer(false, MediaId, Lba, BufferSize, Buffer);
}
EFI_STATUS EFIAPI WriteBlocksEntry(EFI_BLOCK_IO_PROTOCOL *This, uint32_t MediaId, EFI_LBA Lba, UINTN BufferSize,
                                   void *Buffer) {
  return RamBlockDevice::OwnerOf(This)->DoTransfer(true, MediaId, Lba, BufferSize, Buffer);
}

}  // namespace

RamBlockDevice *RamBlockDevice::OwnerOf(EFI_BLOCK_IO_PROTOCOL *This) {
  return CONTAINER_OF(This, ProducerRecord, BlockIo)->Owner;
}

RamBlockDevice::RamBlockDevice(uint32_t BlockSize, uint64_t BlockCount, uint32_t IoAlign) {
  static_assert(offsetof(ProducerRecord, BlockIo) == 0);
  static_assert(offsetof(ProducerRecord, DeviceType) == 122, "the device-type byte sits 122 bytes past Block I/O");
  Record_ = new ProducerRecord;
  Record_->BlockIo = {};
  Record_->BlockIo.Revision = kBlockIoRevision;
  Record_->BlockIo.Media = &Media_;
  Record_->BlockIo.Reset = &ResetEntry;
  Record_->BlockIo.ReadBlocks = &ReadBlocksEntry;
  Record_->BlockIo.WriteBlocks = &WriteBlocksEntry;
  Record_->BlockIo.FlushBlocks = &FlushEntry;
  // Anything but the device-type byte looks like some driver's private state.
  std::memset(Record_->Filler, 0xC3, sizeof(Record_->Filler));
  Record_->Owner = this;
  Reset(BlockSize, BlockCount, IoAlign);
}

void RamBlockDevice::Reset(uint32_t BlockSize, uint64_t BlockCount, uint32_t IoAlign) {
  if (BlockSize == 0 || BlockCount == 0 || BlockCount > (uint64_t{1} << 32) / BlockSize) {
    std::fprintf(stderr, "RamBlockDevice: %u-byte blocks x %llu is not a store this device can hold\n", BlockSize,
                 static_cast<unsigned long long>(BlockCount));
    std::abort();
  }
  // assign keeps the vector's memory, so a device reset for each fuzz input
  // allocates only when its store grows.
  Bytes_.assign(BlockSize * BlockCount, 0);

  Media_ = {};
  Media_.MediaId = 1;
  Media_.MediaPresent = 1;
  Media_.BlockSize = BlockSize;
  Media_.IoAlign = IoAlign;
  Media_.LastBlock = BlockCount - 1;

  Record_->DeviceType = 0;
  Transfers_.clear();
  RuleViolations_ = 0;
}

RamBlockDevice::~RamBlockDevice() { delete Record_; }

EFI_BLOCK_IO_PROTOCOL *RamBlockDevice::BlockIo() { return &Record_->BlockIo; }

void RamBlockDevice::SetDeviceType(uint8_t DeviceType) { Record_->DeviceType = DeviceType; }

EFI_STATUS RamBlockDevice::DoTransfer(bool Write, uint32_t MediaId, EFI_LBA Lba, UINTN Bytes, void *Buffer) {
  auto Run = [&] { return CheckAndMove(Write, MediaId, Lba, Bytes, Buffer); };
  SubstituteFirmware *Firmware = SubstituteFirmware::Active();
  EFI_STATUS Status = EFI_SUCCESS;
  if (Firmware == nullptr) {
    Status = Run();
  } else if (Write) {
    Status = Firmware->Serve(call::WriteBlocks{BlockIo(), MediaId, Lba, Bytes, Buffer}, Run);
  } else {
    Status = Firmware->Serve(call::ReadBlocks{BlockIo(), MediaId, Lba, Bytes, Buffer}, Run);
  }
  Transfers_.push_back({Write, MediaId, Lba, Bytes, Buffer, Status});
  return Status;
}

// The checks come in the order a controller makes them; the media record is
// read afresh because a test may have changed any field of it.
EFI_STATUS RamBlockDevice::CheckAndMove(bool Write, uint32_t MediaId, EFI_LBA Lba, UINTN Bytes, void *Buffer) {
  if (!Media_.MediaPresent) {
    return EFI_NO_MEDIA;
  }
  if (MediaId != Media_.MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  if (Write && Media_.ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  uint64_t BlockSize = Media_.BlockSize;
  if (BlockSize == 0) {
    return EFI_DEVICE_ERROR;
  }
  if (Bytes % BlockSize != 0) {
    RuleViolations_ += 1;
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Media_.IoAlign > 1 && reinterpret_cast<uintptr_t>(Buffer) % Media_.IoAlign != 0) {
    RuleViolations_ += 1;
    return EFI_INVALID_PARAMETER;
  }
  if (Lba > Media_.LastBlock) {
    return EFI_INVALID_PARAMETER;
  }
  if (Bytes == 0) {
    return EFI_SUCCESS;
  }
  uint64_t Blocks = Bytes / BlockSize;
  if (Buffer == nullptr || Blocks - 1 > Media_.LastBlock - Lba) {
    return EFI_INVALID_PARAMETER;
  }
  // The store was sized at construction; the media record may claim more.
  uint64_t StoreSize = Bytes_.size();
  if (Lba > StoreSize / BlockSize || Bytes > StoreSize - Lba * BlockSize) {
    return EFI_INVALID_PARAMETER;
  }

  uint8_t *Store = Bytes_.data() + Lba * BlockSize;
  if (Write) {
    std::memcpy(Store, Buffer, Bytes);
  } else {
    std::memcpy(Buffer, Store, Bytes);
  }
  return EFI_SUCCESS;
}

}  // namespace substitute

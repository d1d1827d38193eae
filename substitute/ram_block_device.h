// A RAM-backed Block I/O device for host tests, fuzzers and benchmarks.
#pragma once

#include <cstdint>
#include <vector>

#include "support/efi/block_io.h"

namespace substitute {

// A RAM-backed Block I/O device with a transfer log and the checks a real
// controller makes. Its transfers go through the live firmware as the
// services ReadBlocks and WriteBlocks, so they are logged, hooked and made
// to fail or warn there (InjectFailure). Its interface lies inside a
// producer record whose device-type byte sits 122 bytes past the interface.
class RamBlockDevice {
 public:
  struct Transfer {
    bool Write;
    uint32_t MediaId;
    EFI_LBA Lba;
    UINTN Bytes;
    const void *Buffer;
    EFI_STATUS Result;
  };

  RamBlockDevice(uint32_t BlockSize, uint64_t BlockCount, uint32_t IoAlign = 0);
  ~RamBlockDevice();
  RamBlockDevice(const RamBlockDevice &) = delete;
  RamBlockDevice &operator=(const RamBlockDevice &) = delete;

  // Back to what the constructor makes with these arguments: a zeroed store,
  // a fresh media record, device type 0, no transfers or rule violations. The
  // interface keeps its address, so whoever holds it sees the new device.
  void Reset(uint32_t BlockSize, uint64_t BlockCount, uint32_t IoAlign = 0);

  EFI_BLOCK_IO_PROTOCOL *BlockIo();
  EFI_BLOCK_IO_MEDIA &Media() { return Media_; }
  std::vector<uint8_t> &Bytes() { return Bytes_; }
  void SetDeviceType(uint8_t DeviceType);

  const std::vector<Transfer> &Transfers() const { return Transfers_; }
  void ClearTransfers() { Transfers_.clear(); }
  // Transfers that broke the Block I/O rules a caller must keep (a byte
  // count that is not whole blocks, a buffer that misses IoAlign); each was
  // refused. A transfer past the last block is refused without counting here.
  uint64_t RuleViolations() const { return RuleViolations_; }

  EFI_STATUS DoTransfer(bool Write, uint32_t MediaId, EFI_LBA Lba, UINTN Bytes, void *Buffer);
  // The device behind an interface that one of these devices handed out.
  static RamBlockDevice *OwnerOf(EFI_BLOCK_IO_PROTOCOL *This);

 private:
  struct ProducerRecord;
  ProducerRecord *Record_;
  EFI_BLOCK_IO_MEDIA Media_{};
  std::vector<uint8_t> Bytes_;
  std::vector<Transfer> Transfers_;
  uint64_t RuleViolations_ = 0;

  // The checks of a careful controller, then the move itself.
  EFI_STATUS CheckAndMove(bool Write, uint32_t MediaId, EFI_LBA Lba, UINTN Bytes, void *Buffer);
};

}  // namespace substitute

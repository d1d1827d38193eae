// A PE32 and PE32+ reader and a small loader for the host tests of the
// built images: the reader exposes the headers, sections and base
// relocations that the image checks judge; the loader maps an image built
// for the host's own processor (x64 in a 64-bit host build, ia32 in a 32-bit
// one) into executable memory at an address of its own choosing, applies its
// address relocations (DIR64 or HIGHLOW) and hands back the entry point,
// refusing what a UEFI firmware would refuse.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/efi/system_table.h"

namespace pe {

constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kMachineAa64 = 0xAA64;
constexpr uint16_t kMachineIa32 = 0x014C;
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
// The processor whose images this host build runs: x86-64, or IA32 when the
// host suite is built as 32-bit x86.
constexpr uint16_t kHostMachine = sizeof(void *) == 8 ? kMachineX64 : kMachineIa32;

constexpr uint16_t kSubsystemEfiApplication = 10;
constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;

constexpr uint16_t kRelocationAbsolute = 0;
constexpr uint16_t kRelocationHighLow = 3;
constexpr uint16_t kRelocationDir64 = 10;

// Data directory slots.
constexpr uint32_t kDirectoryImport = 1;
constexpr uint32_t kDirectoryBaseRelocation = 5;
constexpr uint32_t kDirectoryImportAddressTable = 12;
constexpr uint32_t kDirectoryDelayImport = 13;

constexpr uint32_t kSectionExecutable = 0x20000000;

struct DataDirectory {
  uint32_t Rva = 0;
  uint32_t Size = 0;
};

struct Section {
  std::string Name;
  uint32_t VirtualAddress = 0;
  uint32_t VirtualSize = 0;
  uint32_t RawOffset = 0;
  uint32_t RawSize = 0;
  uint32_t Characteristics = 0;
};

struct Relocation {
  uint32_t Rva = 0;
  uint16_t Type = 0;
};

// What the headers say, plus where each header field sits in the file so
// that tests can make broken copies of a real image.
struct ImageInfo {
  uint16_t Machine = 0;
  uint16_t Magic = 0;
  uint16_t Subsystem = 0;
  uint32_t EntryRva = 0;
  uint64_t ImageBase = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  std::vector<DataDirectory> Directories;
  std::vector<Section> Sections;
  std::vector<Relocation> Relocations;

  uint32_t MachineOffset = 0;
  uint32_t SubsystemOffset = 0;
  uint32_t EntryOffset = 0;
  uint32_t DirectoriesOffset = 0;
  // File offset of each relocation's 16-bit entry, parallel to Relocations.
  std::vector<uint32_t> RelocationEntryOffsets;

  // The width of an absolute address in the image, and the relocation type
  // that moves one: 8 bytes and DIR64 in PE32+, 4 bytes and HIGHLOW in PE32.
  uint32_t AddressBytes() const { return Magic == kMagicPe32 ? 4 : 8; }
  uint16_t AddressRelocation() const { return Magic == kMagicPe32 ? kRelocationHighLow : kRelocationDir64; }
  // The absolute address stored at Rva in the raw file, AddressBytes() wide;
  // 0 when Rva lies in no section's raw data.
  uint64_t AddressAt(const std::vector<uint8_t> &File, uint32_t Rva) const;

  DataDirectory Directory(uint32_t Index) const {
    return Index < Directories.size() ? Directories[Index] : DataDirectory{};
  }
  // The section whose virtual range holds Rva, or null.
  const Section *SectionAt(uint32_t Rva) const;
};

std::vector<uint8_t> ReadFile(const std::string &Path);

// Parses the headers and the base relocation blocks; false with a reason on
// anything malformed or out of bounds.
bool Parse(const std::vector<uint8_t> &File, ImageInfo *Info, std::string *Error);

// Spots in the raw bytes of any section, the base relocation blocks aside,
// that hold an address-wide value inside [ImageBase, ImageBase + SizeOfImage)
// and have no relocation of the image's address type (DIR64 or HIGHLOW), as
// RVAs.
std::vector<uint32_t> UnrelocatedAbsoluteAddresses(const std::vector<uint8_t> &File, const ImageInfo &Info);

// An image mapped for running. Unmapped on destruction, so each load starts
// from the file's own static data.
class LoadedImage {
 public:
  // Null with a reason when the file is not an image for the host's
  // processor (x86-64 PE32+, or IA32 PE32 in a 32-bit build) of Subsystem
  // without imports, or when its relocations cannot be applied.
  static std::unique_ptr<LoadedImage> Load(const std::vector<uint8_t> &File, uint16_t Subsystem, std::string *Error);
  ~LoadedImage();
  LoadedImage(const LoadedImage &) = delete;
  LoadedImage &operator=(const LoadedImage &) = delete;

  uint8_t *Base() const { return Base_; }
  uint64_t Size() const { return Size_; }
  // Mapped address minus the preferred ImageBase.
  int64_t Delta() const { return Delta_; }
  const ImageInfo &Info() const { return Info_; }
  EFI_IMAGE_ENTRY_POINT EntryPoint() const;
  bool Contains(const void *Address) const;

 private:
  LoadedImage() = default;
  uint8_t *Base_ = nullptr;
  uint64_t Size_ = 0;
  int64_t Delta_ = 0;
  ImageInfo Info_;
};

}  // namespace pe

/*
 * Reads a PE32 or PE32+ file into an ImageInfo and maps such a file for running. Parse follows the
 * DOS header to the COFF and optional headers, then records field values and their file offsets,
 * the data directories and the section table. ParseRelocations then flattens each base relocation
 * block into one Relocation per 16-bit entry. UnrelocatedAbsoluteAddresses combines that list with
 * AddressAt to find address-wide values that no relocation covers. Load calls Parse, refuses
 * images the host cannot run, copies headers and sections into an anonymous executable mapping and
 * adds the load delta at each address relocation; the destructor unmaps it.
 */
#include "tests/image/pe_image.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace pe {
namespace {

// Copies sizeof(Value) bytes and returns false if any would lie past the end. The bound is tested
// by subtraction so Offset + sizeof cannot wrap: with a 10-byte file, offset 8 and a uint32_t, 10
// - 8 = 2 < 4 fails. On failure Out is untouched, so callers that ignore the result keep their
// zero.
template <typename Value>
bool ReadAt(const std::vector<uint8_t> &File, uint64_t Offset, Value *Out) {
  if (Offset > File.size() || File.size() - Offset < sizeof(Value)) {
    return false;
  }
  std::memcpy(Out, File.data() + Offset, sizeof(Value));
  return true;
}

// Returning false lets callers report and bail out in a single return statement.
bool Fail(std::string *Error, const std::string &Reason) {
  *Error = Reason;
  return false;
}

// COFF header and optional-header offsets (PE/COFF layout). PE32 and PE32+
// share them up to the image base, which PE32 keeps in 4 bytes after a
// BaseOfData field and PE32+ in 8; the stack and heap sizes that follow are
// pointer-wide too, so the data directories start 16 bytes later in PE32+.
constexpr uint32_t kDosLfanewOffset = 0x3C;
constexpr uint32_t kCoffHeaderSize = 20;
constexpr uint32_t kOptionalSizeOfImage = 56;
constexpr uint32_t kOptionalSizeOfHeaders = 60;
constexpr uint32_t kOptionalSubsystem = 68;
constexpr uint32_t kOptionalEntry = 16;
constexpr uint32_t kOptionalImageBase32 = 28;
constexpr uint32_t kOptionalImageBase64 = 24;
constexpr uint32_t kOptionalDirectoryCount32 = 92;
constexpr uint32_t kOptionalDirectoryCount64 = 108;
constexpr uint32_t kSectionHeaderSize = 40;

// An empty directory means no relocations and succeeds. The directory must sit inside one
// section's raw bytes, so its file offset is that section's RawOffset plus the RVA's distance into
// it. Each block is an 8-byte header (page RVA, then block size including the header) followed by
// 16-bit entries: low 12 bits are the offset in the page, high 4 bits the type. For example, page
// 0x2000 with word 0xA010 gives type 10 at RVA 0x2010.
bool ParseRelocations(const std::vector<uint8_t> &File, ImageInfo *Info, std::string *Error) {
  DataDirectory Directory = Info->Directory(kDirectoryBaseRelocation);
  if (Directory.Size == 0) {
    return true;
  }
  const Section *Holder = Info->SectionAt(Directory.Rva);
  if (Holder == nullptr || Directory.Rva + Directory.Size > Holder->VirtualAddress + Holder->RawSize) {
    return Fail(Error, "base relocation directory lies outside the raw data of its section");
  }
  uint64_t Offset = Holder->RawOffset + (Directory.Rva - Holder->VirtualAddress);
  uint64_t End = Offset + Directory.Size;
  while (Offset < End) {
    uint32_t PageRva = 0;
    uint32_t BlockSize = 0;
    // A size under 8 (such as 0) would never advance Offset and would loop forever. An odd size
    // would split an entry, and a block running past End would read past the directory.
    if (!ReadAt(File, Offset, &PageRva) || !ReadAt(File, Offset + 4, &BlockSize) || BlockSize < 8 ||
        BlockSize % 2 != 0 || Offset + BlockSize > End) {
      return Fail(Error, "malformed base relocation block");
    }
    for (uint64_t Entry = Offset + 8; Entry < Offset + BlockSize; Entry += 2) {
      uint16_t Word = 0;
      // Unchecked because the entry lies before End, which Parse's section bounds keep inside the
      // file.
      ReadAt(File, Entry, &Word);
      // Type 0 padding entries are recorded too; Load skips them.
      Info->Relocations.push_back({PageRva + (Word & 0xFFF), static_cast<uint16_t>(Word >> 12)});
      Info->RelocationEntryOffsets.push_back(static_cast<uint32_t>(Entry));
    }
    Offset += BlockSize;
  }
  return true;
}

}  // namespace

// Extent is the larger of virtual and raw size, so an RVA in raw bytes beyond VirtualSize counts,
// and so does one in the zero-filled tail beyond RawSize. The subtraction keeps VirtualAddress +
// Extent from wrapping. The first matching section wins.
const Section *ImageInfo::SectionAt(uint32_t Rva) const {
  for (const Section &Candidate : Sections) {
    uint32_t Extent = std::max(Candidate.VirtualSize, Candidate.RawSize);
    if (Rva >= Candidate.VirtualAddress && Rva - Candidate.VirtualAddress < Extent) {
      return &Candidate;
    }
  }
  return nullptr;
}

// A path that cannot be opened yields an empty vector, which Parse rejects as having no MZ header.
std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::ifstream Stream(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
}

bool Parse(const std::vector<uint8_t> &File, ImageInfo *Info, std::string *Error) {
  *Info = ImageInfo{};
  uint16_t DosMagic = 0;
  uint32_t PeOffset = 0;
  uint32_t PeSignature = 0;
  // The 4-byte field at kDosLfanewOffset gives the file offset of the PE signature.
  if (!ReadAt(File, 0, &DosMagic) || DosMagic != 0x5A4D || !ReadAt(File, kDosLfanewOffset, &PeOffset) ||
      !ReadAt(File, PeOffset, &PeSignature) || PeSignature != 0x00004550) {
    return Fail(Error, "no MZ header or no PE signature");
  }
  uint32_t Coff = PeOffset + 4;
  uint16_t SectionCount = 0;
  uint16_t OptionalSize = 0;
  // Unchecked reads leave the zeroed defaults when the file is too short. The optional-header read
  // below then fails anyway.
  ReadAt(File, Coff, &Info->Machine);
  ReadAt(File, Coff + 2, &SectionCount);
  ReadAt(File, Coff + 16, &OptionalSize);
  Info->MachineOffset = Coff;
  uint32_t Optional = Coff + kCoffHeaderSize;
  if (!ReadAt(File, Optional, &Info->Magic)) {
    return Fail(Error, "optional header missing");
  }
  if (Info->Magic != kMagicPe32 && Info->Magic != kMagicPe32Plus) {
    // Success with only Machine and Magic filled in and no sections; Load then refuses the image
    // on its magic.
    return true;  // Neither PE32 nor PE32+: the fields below are laid out differently.
  }
  bool Pe32 = Info->Magic == kMagicPe32;
  uint32_t DirectoryCountOffset = Pe32 ? kOptionalDirectoryCount32 : kOptionalDirectoryCount64;
  uint32_t DirectoriesOffset = DirectoryCountOffset + 4;
  if (OptionalSize < DirectoriesOffset) {
    return Fail(Error, "optional header too short");
  }
  uint32_t DirectoryCount = 0;
  ReadAt(File, Optional + kOptionalEntry, &Info->EntryRva);
  if (Pe32) {
    uint32_t ImageBase = 0;
    ReadAt(File, Optional + kOptionalImageBase32, &ImageBase);
    Info->ImageBase = ImageBase;
  } else {
    ReadAt(File, Optional + kOptionalImageBase64, &Info->ImageBase);
  }
  ReadAt(File, Optional + kOptionalSizeOfImage, &Info->SizeOfImage);
  ReadAt(File, Optional + kOptionalSizeOfHeaders, &Info->SizeOfHeaders);
  ReadAt(File, Optional + kOptionalSubsystem, &Info->Subsystem);
  ReadAt(File, Optional + DirectoryCountOffset, &DirectoryCount);
  Info->SubsystemOffset = Optional + kOptionalSubsystem;
  Info->EntryOffset = Optional + kOptionalEntry;
  Info->DirectoriesOffset = Optional + DirectoriesOffset;
  // 8ull keeps 8 * DirectoryCount from wrapping in 32 bits. For example, PE32+ with 16 directories
  // needs 112 + 128 = 240 bytes.
  if (DirectoriesOffset + 8ull * DirectoryCount > OptionalSize) {
    return Fail(Error, "more data directories than the optional header holds");
  }
  for (uint32_t Index = 0; Index < DirectoryCount; ++Index) {
    DataDirectory Directory;
    ReadAt(File, Info->DirectoriesOffset + 8 * Index, &Directory.Rva);
    ReadAt(File, Info->DirectoriesOffset + 8 * Index + 4, &Directory.Size);
    Info->Directories.push_back(Directory);
  }
  // The section table follows the optional header at its declared size, not at a fixed layout
  // offset.
  uint32_t SectionTable = Optional + OptionalSize;
  for (uint32_t Index = 0; Index < SectionCount; ++Index) {
    uint32_t Header = SectionTable + Index * kSectionHeaderSize;
    // The ninth byte stays zero because an 8-character name carries no terminator.
    char Name[9] = {};
    Section Entry;
    if (Header + kSectionHeaderSize > File.size()) {
      return Fail(Error, "section table runs past the end of the file");
    }
    std::memcpy(Name, File.data() + Header, 8);
    Entry.Name = Name;
    ReadAt(File, Header + 8, &Entry.VirtualSize);
    ReadAt(File, Header + 12, &Entry.VirtualAddress);
    ReadAt(File, Header + 16, &Entry.RawSize);
    ReadAt(File, Header + 20, &Entry.RawOffset);
    ReadAt(File, Header + 36, &Entry.Characteristics);
    // Widened to 64 bits so the sums cannot wrap past the check. Keeping the larger extent within
    // SizeOfImage is what lets Load copy each section into a mapping of exactly that size.
    if (uint64_t{Entry.RawOffset} + Entry.RawSize > File.size() ||
        uint64_t{Entry.VirtualAddress} + std::max(Entry.VirtualSize, Entry.RawSize) > Info->SizeOfImage) {
      return Fail(Error, "section " + Entry.Name + " lies outside the file or the image");
    }
    Info->Sections.push_back(Entry);
  }
  return ParseRelocations(File, Info, Error);
}

// At least AddressBytes() raw bytes must remain from the RVA. With RawSize 0x200 and an RVA 0x1FC
// into a PE32+ section, only 4 bytes remain, so the result is 0, the same as a stored zero.
uint64_t ImageInfo::AddressAt(const std::vector<uint8_t> &File, uint32_t Rva) const {
  const Section *Holder = SectionAt(Rva);
  if (Holder == nullptr || Rva - Holder->VirtualAddress > Holder->RawSize ||
      Holder->RawSize - (Rva - Holder->VirtualAddress) < AddressBytes()) {
    return 0;
  }
  uint64_t Value = 0;  // little-endian: a 4-byte address fills the low half
  ReadAt(File, uint64_t{Holder->RawOffset} + (Rva - Holder->VirtualAddress), &Value);
  // Eight bytes were read even for PE32, possibly past the section's raw data, so the mask drops
  // the extra half.
  return AddressBytes() == 8 ? Value : Value & 0xFFFFFFFF;
}

std::vector<uint32_t> UnrelocatedAbsoluteAddresses(const std::vector<uint8_t> &File, const ImageInfo &Info) {
  std::set<uint32_t> Relocated;
  for (const Relocation &Entry : Info.Relocations) {
    if (Entry.Type == Info.AddressRelocation()) {
      Relocated.insert(Entry.Rva);
    }
  }
  // The relocation blocks themselves are not scanned: a page RVA below 64 KiB
  // followed by a block size that reads as 0x40, for one, spells an IA32
  // image base of 0x400000 across the two fields.
  DataDirectory Blocks = Info.Directory(kDirectoryBaseRelocation);
  auto InBlocks = [&Blocks](uint32_t Rva) { return Rva >= Blocks.Rva && Rva - Blocks.Rva < Blocks.Size; };
  std::vector<uint32_t> Missing;
  for (const Section &Candidate : Info.Sections) {
    // Stepping one byte at a time also catches unaligned values; the bound stops before the last
    // partial address.
    for (uint32_t At = 0; At + Info.AddressBytes() <= Candidate.RawSize; ++At) {
      uint32_t Rva = Candidate.VirtualAddress + At;
      uint64_t Value = Info.AddressAt(File, Rva);
      if (Value >= Info.ImageBase && Value < Info.ImageBase + Info.SizeOfImage && !InBlocks(Rva) &&
          Relocated.count(Rva) == 0) {
        Missing.push_back(Rva);
      }
    }
  }
  return Missing;
}

std::unique_ptr<LoadedImage> LoadedImage::Load(const std::vector<uint8_t> &File, uint16_t Subsystem,
                                               std::string *Error) {
  ImageInfo Info;
  if (!Parse(File, &Info, Error)) {
    return nullptr;
  }
  uint16_t HostMagic = sizeof(void *) == 8 ? kMagicPe32Plus : kMagicPe32;
  if (Info.Machine != kHostMachine || Info.Magic != HostMagic) {
    *Error = sizeof(void *) == 8 ? "not an x86-64 PE32+ image" : "not an IA32 PE32 image";
    return nullptr;
  }
  if (Info.Subsystem != Subsystem) {
    *Error = "subsystem " + std::to_string(Info.Subsystem) + ", expected " + std::to_string(Subsystem);
    return nullptr;
  }
  // Nothing here resolves imports, so any import directory refuses the image.
  if (Info.Directory(kDirectoryImport).Size != 0 || Info.Directory(kDirectoryDelayImport).Size != 0) {
    *Error = "the image imports from other images";
    return nullptr;
  }
  // SizeOfHeaders past the file end would make the header copy below read beyond the buffer.
  if (Info.EntryRva == 0 || Info.EntryRva >= Info.SizeOfImage || Info.SizeOfHeaders > File.size()) {
    *Error = "no entry point inside the image";
    return nullptr;
  }

  // An anonymous mapping starts zero-filled, which supplies the .bss zeros. The kernel picks the
  // address, so Delta is rarely zero and the relocations really get exercised.
  void *Mapping = mmap(nullptr, Info.SizeOfImage, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
  if (Mapping == MAP_FAILED) {
    *Error = "mmap failed";
    return nullptr;
  }
  std::unique_ptr<LoadedImage> Image(new LoadedImage);
  Image->Base_ = static_cast<uint8_t *>(Mapping);
  Image->Size_ = Info.SizeOfImage;
  // For example, a mapping at 0x7f0000000000 with ImageBase 0x400000 gives a Delta of
  // 0x7EFFFFC00000.
  Image->Delta_ = static_cast<int64_t>(reinterpret_cast<uintptr_t>(Mapping) - Info.ImageBase);
  std::memcpy(Image->Base_, File.data(), Info.SizeOfHeaders);
  for (const Section &Entry : Info.Sections) {
    // Bytes past the raw data up to the virtual size stay zero (.bss).
    std::memcpy(Image->Base_ + Entry.VirtualAddress, File.data() + Entry.RawOffset, Entry.RawSize);
  }
  for (const Relocation &Entry : Info.Relocations) {
    if (Entry.Type == kRelocationAbsolute) {
      continue;
    }
    // Only the address type of the host's width: a DIR64 entry in an IA32
    // image, or a HIGHLOW one in an x86-64 image, is what a firmware refuses.
    uint32_t Width = Info.AddressBytes();
    // Keeps all Width bytes inside the mapping: with SizeOfImage 0x3000 and width 8, the last
    // allowed Rva is 0x2FF8.
    if (Entry.Type != Info.AddressRelocation() || Entry.Rva > Info.SizeOfImage - Width) {
      *Error = "relocation of type " + std::to_string(Entry.Type) + " at " + std::to_string(Entry.Rva);
      // Returning here destroys Image, which unmaps the memory.
      return nullptr;
    }
    // Little-endian, so a 4-byte address moves in the low half; the carry
    // out of it is dropped, as the 32-bit address space wraps.
    uint64_t Value = 0;
    std::memcpy(&Value, Image->Base_ + Entry.Rva, Width);
    // In a 32-bit build, a stored 0x00401000 with ImageBase 0x400000 mapped at 0x10000000 becomes
    // 0x10001000.
    Value += static_cast<uint64_t>(Image->Delta_);
    std::memcpy(Image->Base_ + Entry.Rva, &Value, Width);
  }
  // Info is stored only after every relocation has been applied.
  Image->Info_ = std::move(Info);
  return Image;
}

LoadedImage::~LoadedImage() {
  if (Base_ != nullptr) {
    // Releases the whole SizeOfImage mapping, so the next Load starts from the file's own data.
    munmap(Base_, Size_);
  }
}

EFI_IMAGE_ENTRY_POINT LoadedImage::EntryPoint() const {
  // Valid only while this image stays mapped.
  return reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(Base_ + Info_.EntryRva);
}

bool LoadedImage::Contains(const void *Address) const {
  auto *Byte = static_cast<const uint8_t *>(Address);
  // A half-open range: Base_ + Size_ itself lies outside.
  return Byte >= Base_ && Byte < Base_ + Size_;
}

}  // namespace pe

// Checks of the built image files themselves: what a UEFI firmware demands
// of a PE32+ image before it runs it, and what U-Boot needs besides (no
// vector registers, since it runs with SSE off).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include "test_support/built_images.h"
#include "tests/image/pe_image.h"

namespace {

struct ImageCase {
  const char *Name;
  uint16_t Subsystem;
};

const ImageCase kBuiltImages[] = {
    {"sectorgate.efi", pe::kSubsystemEfiBootServiceDriver},
    {"recordpost.efi", pe::kSubsystemEfiBootServiceDriver},
    {"probe.efi", pe::kSubsystemEfiApplication},
};

void PrintTo(const ImageCase &Case, std::ostream *Out) { *Out << Case.Name; }

class BuiltImage : public testing::TestWithParam<ImageCase> {
 protected:
  void SetUp() override {
    File_ = pe::ReadFile(test_support::BuiltImagePath(GetParam().Name));
    ASSERT_FALSE(File_.empty()) << "cannot read " << test_support::BuiltImagePath(GetParam().Name);
    std::string Error;
    ASSERT_TRUE(pe::Parse(File_, &Info_, &Error)) << Error;
  }

  std::vector<uint8_t> File_;
  pe::ImageInfo Info_;
};

TEST_P(BuiltImage, IsAnX64Pe32PlusImageOfItsSubsystem) {
  EXPECT_EQ(Info_.Machine, pe::kMachineX64);
  EXPECT_EQ(Info_.Magic, pe::kMagicPe32Plus);
  EXPECT_EQ(Info_.Subsystem, GetParam().Subsystem);
}

TEST_P(BuiltImage, EntryPointLiesInExecutableCode) {
  ASSERT_NE(Info_.EntryRva, 0u);
  const pe::Section *Code = Info_.SectionAt(Info_.EntryRva);
  ASSERT_NE(Code, nullptr);
  EXPECT_NE(Code->Characteristics & pe::kSectionExecutable, 0u) << Code->Name;
}

TEST_P(BuiltImage, ImportsNothing) {
  for (uint32_t Slot : {pe::kDirectoryImport, pe::kDirectoryImportAddressTable, pe::kDirectoryDelayImport}) {
    EXPECT_EQ(Info_.Directory(Slot).Size, 0u) << "data directory " << Slot;
    EXPECT_EQ(Info_.Directory(Slot).Rva, 0u) << "data directory " << Slot;
  }
}

// A firmware loads an image wherever it finds room; only DIR64 relocations
// move its absolute addresses there.
TEST_P(BuiltImage, EveryAbsoluteAddressHasADir64Relocation) {
  for (const pe::Relocation &Entry : Info_.Relocations) {
    EXPECT_TRUE(Entry.Type == pe::kRelocationDir64 || Entry.Type == pe::kRelocationAbsolute)
        << "relocation type " << Entry.Type << " at RVA " << Entry.Rva;
  }
  EXPECT_EQ(pe::UnrelocatedAbsoluteAddresses(File_, Info_), std::vector<uint32_t>{});
  // And the other way round: a relocated spot holds an address in the image.
  for (const pe::Relocation &Entry : Info_.Relocations) {
    if (Entry.Type != pe::kRelocationDir64) {
      continue;
    }
    const pe::Section *Holder = Info_.SectionAt(Entry.Rva);
    ASSERT_NE(Holder, nullptr) << "relocation at RVA " << Entry.Rva << " outside every section";
    uint64_t Value = 0;
    std::memcpy(&Value, File_.data() + Holder->RawOffset + (Entry.Rva - Holder->VirtualAddress), 8);
    EXPECT_GE(Value, Info_.ImageBase) << "RVA " << Entry.Rva;
    EXPECT_LT(Value, Info_.ImageBase + Info_.SizeOfImage) << "RVA " << Entry.Rva;
  }
}

TEST_P(BuiltImage, DisassemblyUsesNoVectorRegister) {
  std::string Command = std::string(EFI_OBJDUMP) + " -d '" + test_support::BuiltImagePath(GetParam().Name) + "'";
  FILE *Pipe = popen(Command.c_str(), "r");
  ASSERT_NE(Pipe, nullptr);
  std::string Listing;
  char Chunk[4096];
  size_t Got;
  while ((Got = fread(Chunk, 1, sizeof(Chunk), Pipe)) > 0) {
    Listing.append(Chunk, Got);
  }
  ASSERT_EQ(pclose(Pipe), 0) << Command;
  ASSERT_NE(Listing.find("<"), std::string::npos) << "no disassembly from " << Command;
  std::smatch Vector;
  EXPECT_FALSE(std::regex_search(Listing, Vector, std::regex("[^\n]*%?[xyz]mm[0-9]+[^\n]*")))
      << "uses a vector register: " << Vector.str();
}

INSTANTIATE_TEST_SUITE_P(Images, BuiltImage, testing::ValuesIn(kBuiltImages),
                         [](const testing::TestParamInfo<ImageCase> &Info) {
                           std::string Name = Info.param.Name;
                           return Name.substr(0, Name.find('.'));
                         });

// The relocation scan finds an address whose relocation was taken away:
// the same image with one DIR64 entry turned into padding.
TEST(RelocationScan, FindsAnAbsoluteAddressWithoutRelocation) {
  std::vector<uint8_t> File = pe::ReadFile(test_support::BuiltImagePath("sectorgate.efi"));
  pe::ImageInfo Info;
  std::string Error;
  ASSERT_TRUE(pe::Parse(File, &Info, &Error)) << Error;
  size_t Victim = 0;
  while (Victim < Info.Relocations.size() && Info.Relocations[Victim].Type != pe::kRelocationDir64) {
    ++Victim;
  }
  ASSERT_LT(Victim, Info.Relocations.size()) << "sectorgate.efi has no DIR64 relocation to remove";
  uint32_t Rva = Info.Relocations[Victim].Rva;
  File[Info.RelocationEntryOffsets[Victim] + 1] &= 0x0F;  // type ABSOLUTE: padding

  ASSERT_TRUE(pe::Parse(File, &Info, &Error)) << Error;
  EXPECT_EQ(pe::UnrelocatedAbsoluteAddresses(File, Info), std::vector<uint32_t>{Rva});
}

}  // namespace

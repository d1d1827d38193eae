// Checks of the built image files themselves, for every processor: what a
// UEFI firmware demands of an image before it runs it, and what U-Boot needs
// besides (no vector or floating-point registers, since it may run with them
// off, as it does with SSE on x86).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/built_images.h"
#include "tests/image/pe_image.h"

namespace {

// What every image of one processor must be.
struct Processor {
  const char *Arch;  // the UEFI short name, and the folder of its images
  uint16_t Machine;
  uint16_t Magic;
  uint16_t AddressRelocation;
};

const Processor kProcessors[] = {
    {"x64", pe::kMachineX64, pe::kMagicPe32Plus, pe::kRelocationDir64},
    {"aa64", pe::kMachineAa64, pe::kMagicPe32Plus, pe::kRelocationDir64},
    {"ia32", pe::kMachineIa32, pe::kMagicPe32, pe::kRelocationHighLow},
};

struct ImageCase {
  Processor Target;
  std::string Name;
  uint16_t Subsystem;
};

void PrintTo(const ImageCase &Case, std::ostream *Out) { *Out << Case.Target.Arch << "/" << Case.Name; }

// Both drivers for every processor. The probe is an x64 application today;
// it is checked on every other processor it has been built for as well.
std::vector<ImageCase> BuiltImages() {
  std::vector<ImageCase> Cases;
  for (const Processor &Target : kProcessors) {
    Cases.push_back({Target, "sectorgate.efi", pe::kSubsystemEfiBootServiceDriver});
    Cases.push_back({Target, "recordpost.efi", pe::kSubsystemEfiBootServiceDriver});
    std::string Arch = Target.Arch;
    if (Arch == "x64" || std::ifstream(test_support::BuiltImagePath(Arch, "probe.efi")).good()) {
      Cases.push_back({Target, "probe.efi", pe::kSubsystemEfiApplication});
    }
  }
  return Cases;
}

class BuiltImageTest : public testing::TestWithParam<ImageCase> {
 protected:
  void SetUp() override {
    Path_ = test_support::BuiltImagePath(GetParam().Target.Arch, GetParam().Name);
    File_ = pe::ReadFile(Path_);
    ASSERT_FALSE(File_.empty()) << "cannot read " << Path_;
    std::string Error;
    ASSERT_TRUE(pe::Parse(File_, &Info_, &Error)) << Error;
  }

  std::string Path_;
  std::vector<uint8_t> File_;
  pe::ImageInfo Info_;
};

TEST_P(BuiltImageTest, HasTheMachineFormatAndSubsystemOfItsProcessor) {
  EXPECT_EQ(Info_.Machine, GetParam().Target.Machine);
  EXPECT_EQ(Info_.Magic, GetParam().Target.Magic);
  EXPECT_EQ(Info_.Subsystem, GetParam().Subsystem);
}

TEST_P(BuiltImageTest, EntryPointLiesInExecutableCode) {
  ASSERT_NE(Info_.EntryRva, 0u);
  const pe::Section *Code = Info_.SectionAt(Info_.EntryRva);
  ASSERT_NE(Code, nullptr);
  EXPECT_NE(Code->Characteristics & pe::kSectionExecutable, 0u) << Code->Name;
}

TEST_P(BuiltImageTest, ImportsNothing) {
  for (uint32_t Slot : {pe::kDirectoryImport, pe::kDirectoryImportAddressTable, pe::kDirectoryDelayImport}) {
    EXPECT_EQ(Info_.Directory(Slot).Size, 0u) << "data directory " << Slot;
    EXPECT_EQ(Info_.Directory(Slot).Rva, 0u) << "data directory " << Slot;
  }
}

// A firmware loads an image wherever it finds room; only the relocations of
// the processor's address width (DIR64, or HIGHLOW on ia32) move its
// absolute addresses there.
TEST_P(BuiltImageTest, EveryAbsoluteAddressIsRelocated) {
  uint16_t Relocation = GetParam().Target.AddressRelocation;
  for (const pe::Relocation &Entry : Info_.Relocations) {
    EXPECT_TRUE(Entry.Type == Relocation || Entry.Type == pe::kRelocationAbsolute)
        << "relocation type " << Entry.Type << " at RVA " << Entry.Rva;
  }
  EXPECT_EQ(pe::UnrelocatedAbsoluteAddresses(File_, Info_), std::vector<uint32_t>{});
  // And the other way round: a relocated spot holds an address in the image.
  for (const pe::Relocation &Entry : Info_.Relocations) {
    if (Entry.Type != Relocation) {
      continue;
    }
    ASSERT_NE(Info_.SectionAt(Entry.Rva), nullptr) << "relocation at RVA " << Entry.Rva << " outside every section";
    uint64_t Value = Info_.AddressAt(File_, Entry.Rva);
    EXPECT_GE(Value, Info_.ImageBase) << "RVA " << Entry.Rva;
    EXPECT_LT(Value, Info_.ImageBase + Info_.SizeOfImage) << "RVA " << Entry.Rva;
  }
}

// The first instruction of an llvm-objdump listing (without raw bytes) that
// names a floating-point or vector register, or "" when none does. On x86:
// SSE/AVX (xmm, ymm, zmm) and MMX (mm) registers, and any x87 instruction
// (every x87 mnemonic, and no other, begins with f). On AArch64: v0-v31 and
// their scalar views q, d, s, h and b among the operands.
std::string FirstVectorUse(const std::string &Listing, const std::string &Arch) {
  static const std::regex kX86(R"(%[xyz]?mm[0-9]+|\tf[a-z0-9]*(\t|$))");
  static const std::regex kAa64(R"(\t.*[\t ,{[][vqdshb]([0-9]|[12][0-9]|3[01])([\].,} ]|$))");
  const std::regex &Pattern = Arch == "aa64" ? kAa64 : kX86;
  std::istringstream Lines(Listing);
  std::string Line;
  while (std::getline(Lines, Line)) {
    // Instruction lines only: "address:", a tab, the mnemonic, a tab, the operands.
    size_t Colon = Line.find(':');
    if (Colon == std::string::npos || Line.find('\t', Colon) == std::string::npos) {
      continue;
    }
    if (std::regex_search(Line.substr(Line.find('\t', Colon)), Pattern)) {
      return Line;
    }
  }
  return "";
}

TEST(VectorRegisterCheckTest, KnowsEachProcessorsRegisters) {
  struct Case {
    const char *Arch;
    const char *Instruction;
    bool Vector;
  };
  const Case kCases[] = {
      {"x64", "movups\t%xmm0, (%rax)", true},
      {"x64", "vmovdqu\t%ymm15, 32(%rsp)", true},
      {"ia32", "movq\t%mm1, %mm2", true},
      {"ia32", "fldl\t8(%esp)", true},
      {"ia32", "fnstcw\t(%esp)", true},
      {"ia32", "fninit", true},
      {"x64", "movq\t%rcx, %r9", false},
      {"ia32", "calll\t0x4011a4 <.text+0x1a4>", false},
      {"aa64", "ldr\tq0, [x1]", true},
      {"aa64", "movi\tv1.2d, #0000000000000000", true},
      {"aa64", "stp\td8, d9, [sp, #16]", true},
      {"aa64", "fmov\ts31, w0", true},
      {"aa64", "ld1\t{ v2.16b }, [x0]", true},
      {"aa64", "ldr\tb3, [x0]", true},
      {"aa64", "stp\tx29, x30, [sp, #-16]!", false},
      {"aa64", "b.ne\t0x140001024 <.text+0x24>", false},
      {"aa64", "b\t0x14000124c <.text+0x24c>", false},
      {"aa64", "adrp\tx2, 0x140003000 <.text+0x8>", false},
  };
  for (const Case &Each : kCases) {
    std::string Listing = "0000000140001000 <.text>:\n140001000:     \t" + std::string(Each.Instruction) + "\n";
    EXPECT_EQ(!FirstVectorUse(Listing, Each.Arch).empty(), Each.Vector) << Each.Arch << ": " << Each.Instruction;
  }
}

TEST_P(BuiltImageTest, DisassemblyUsesNoVectorRegister) {
  std::string Command = std::string(EFI_OBJDUMP) + " -d --no-show-raw-insn '" + Path_ + "'";
  FILE *Pipe = popen(Command.c_str(), "r");
  ASSERT_NE(Pipe, nullptr);
  std::string Listing;
  char Chunk[4096];
  size_t Got;
  while ((Got = fread(Chunk, 1, sizeof(Chunk), Pipe)) > 0) {
    Listing.append(Chunk, Got);
  }
  ASSERT_EQ(pclose(Pipe), 0) << Command;
  ASSERT_NE(Listing.find("<.text>:"), std::string::npos) << "no disassembly from " << Command;
  EXPECT_EQ(FirstVectorUse(Listing, GetParam().Target.Arch), "");
}

INSTANTIATE_TEST_SUITE_P(Images, BuiltImageTest, testing::ValuesIn(BuiltImages()),
                         [](const testing::TestParamInfo<ImageCase> &Info) {
                           const std::string &Name = Info.param.Name;
                           return std::string(Info.param.Target.Arch) + "_" + Name.substr(0, Name.find('.'));
                         });

// The relocation scan finds an address whose relocation was taken away: the
// same image with one address relocation turned into padding, at each width.
TEST(RelocationScanTest, FindsAnAbsoluteAddressWithoutRelocation) {
  for (const char *Arch : {"x64", "ia32"}) {
    SCOPED_TRACE(Arch);
    std::vector<uint8_t> File = pe::ReadFile(test_support::BuiltImagePath(Arch, "sectorgate.efi"));
    pe::ImageInfo Info;
    std::string Error;
    ASSERT_TRUE(pe::Parse(File, &Info, &Error)) << Error;
    size_t Victim = 0;
    while (Victim < Info.Relocations.size() && Info.Relocations[Victim].Type != Info.AddressRelocation()) {
      ++Victim;
    }
    ASSERT_LT(Victim, Info.Relocations.size()) << "sectorgate.efi has no address relocation to remove";
    uint32_t Rva = Info.Relocations[Victim].Rva;
    File[Info.RelocationEntryOffsets[Victim] + 1] &= 0x0F;  // type ABSOLUTE: padding

    ASSERT_TRUE(pe::Parse(File, &Info, &Error)) << Error;
    EXPECT_EQ(pe::UnrelocatedAbsoluteAddresses(File, Info), std::vector<uint32_t>{Rva});
  }
}

}  // namespace

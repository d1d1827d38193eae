// Our PE loader on the built images (the x64 ones in a 64-bit host build,
// the ia32 ones in a 32-bit build): it relocates, and it refuses what a
// firmware refuses. The image tests of each driver load their images with it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_support/built_images.h"
#include "tests/image/pe_image.h"

namespace image_test {
namespace {

// sectorgate.efi holds absolute addresses (its binding record and template).
// The host loads its own processor's image: x64 with DIR64 relocations, or
// ia32 with HIGHLOW ones in a 32-bit build.
TEST(PeLoaderTest, MapsAwayFromImageBaseAndAppliesEveryAddressRelocation) {
  std::vector<uint8_t> File = pe::ReadFile(test_support::BuiltImagePath("sectorgate.efi"));
  std::string Error;
  auto Image = pe::LoadedImage::Load(File, pe::kSubsystemEfiBootServiceDriver, &Error);
  ASSERT_NE(Image, nullptr) << Error;
  ASSERT_NE(Image->Delta(), 0) << "mapped at the preferred base: relocation not exercised";
  const pe::ImageInfo &Info = Image->Info();
  EXPECT_EQ(Info.AddressBytes(), sizeof(void *));
  uint64_t Mask = Info.AddressBytes() == 8 ? ~uint64_t{0} : 0xFFFFFFFF;
  size_t Applied = 0;
  for (const pe::Relocation &Entry : Info.Relocations) {
    if (Entry.Type != Info.AddressRelocation()) {
      continue;
    }
    uint64_t Mapped = 0;
    std::memcpy(&Mapped, Image->Base() + Entry.Rva, Info.AddressBytes());
    EXPECT_EQ(Mapped, (Info.AddressAt(File, Entry.Rva) + static_cast<uint64_t>(Image->Delta())) & Mask)
        << "RVA " << Entry.Rva;
    ++Applied;
  }
  EXPECT_GT(Applied, 0u);
}

struct Refusal {
  const char *What;
  std::function<void(std::vector<uint8_t> &, const pe::ImageInfo &)> Break;
  uint16_t Subsystem;
};

void PrintTo(const Refusal &Case, std::ostream *Out) { *Out << Case.What; }

class PeLoaderRefusalTest : public testing::TestWithParam<Refusal> {};

TEST_P(PeLoaderRefusalTest, ABrokenCopyOfARealImage) {
  std::vector<uint8_t> File = pe::ReadFile(test_support::BuiltImagePath("sectorgate.efi"));
  pe::ImageInfo Info;
  std::string Error;
  ASSERT_TRUE(pe::Parse(File, &Info, &Error)) << Error;
  ASSERT_NE(pe::LoadedImage::Load(File, pe::kSubsystemEfiBootServiceDriver, &Error), nullptr) << Error;

  GetParam().Break(File, Info);
  Error.clear();
  EXPECT_EQ(pe::LoadedImage::Load(File, GetParam().Subsystem, &Error), nullptr);
  EXPECT_FALSE(Error.empty());
}

void Put16(std::vector<uint8_t> &File, uint32_t Offset, uint16_t Value) { std::memcpy(&File[Offset], &Value, 2); }
void Put32(std::vector<uint8_t> &File, uint32_t Offset, uint32_t Value) { std::memcpy(&File[Offset], &Value, 4); }

// The x86 processor and the address relocation of the other width: the
// host loads only images of its own.
constexpr bool kHost64 = sizeof(void *) == 8;
constexpr uint16_t kOtherMachine = kHost64 ? pe::kMachineIa32 : pe::kMachineX64;
constexpr uint8_t kOtherRelocation = kHost64 ? pe::kRelocationHighLow : pe::kRelocationDir64;

const Refusal kRefusals[] = {
    {kHost64 ? "machine_i386" : "machine_x64",
     [](auto &File, const auto &Info) { Put16(File, Info.MachineOffset, kOtherMachine); },
     pe::kSubsystemEfiBootServiceDriver},
    {"driver_loaded_as_application", [](auto &, const auto &) {}, pe::kSubsystemEfiApplication},
    {"subsystem_windows_console", [](auto &File, const auto &Info) { Put16(File, Info.SubsystemOffset, 3); },
     pe::kSubsystemEfiBootServiceDriver},
    {"import_directory",
     [](auto &File, const auto &Info) {
       Put32(File, Info.DirectoriesOffset + 8 * pe::kDirectoryImport, Info.Sections[0].VirtualAddress);
       Put32(File, Info.DirectoriesOffset + 8 * pe::kDirectoryImport + 4, 40);
     },
     pe::kSubsystemEfiBootServiceDriver},
    {"no_entry_point", [](auto &File, const auto &Info) { Put32(File, Info.EntryOffset, 0); },
     pe::kSubsystemEfiBootServiceDriver},
    {kHost64 ? "highlow_relocation" : "dir64_relocation",
     [](auto &File, const auto &Info) {
       ASSERT_FALSE(Info.RelocationEntryOffsets.empty());
       uint32_t Entry = Info.RelocationEntryOffsets[0];
       File[Entry + 1] = static_cast<uint8_t>((File[Entry + 1] & 0x0F) | kOtherRelocation << 4);
     },
     pe::kSubsystemEfiBootServiceDriver},
};

INSTANTIATE_TEST_SUITE_P(Images, PeLoaderRefusalTest, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal> &Info) { return std::string(Info.param.What); });

}  // namespace
}  // namespace image_test

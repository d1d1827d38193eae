// The built images, loaded by our PE loader and entered with the substitute
// firmware's system table (the x64 images in a 64-bit host build, the ia32
// ones in a 32-bit build): the drivers' main paths through the binaries
// themselves, with their own copies of the support library and their own
// static state, fresh for every test. The drivers' protocols are called
// through the probe's independent declarations (peer_protocols.h).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "firmware_test/common/peer_protocols.h"
#include "substitute/substitute_firmware.h"
#include "support/efi/device_path.h"
#include "support/efi/driver_binding.h"
#include "support/efi/presence_protocols.h"
#include "test_support/built_images.h"
#include "test_support/guarded_buffer.h"
#include "test_support/hub_drain.h"
#include "substitute/guid.h"
#include "test_support/iso_image.h"
#include "tests/image/pe_image.h"

namespace {

using substitute::DevicePathBuilder;
using substitute::RamBlockDevice;
using substitute::SubstituteFirmware;

// ---------------------------------------------------------------------------
// The loader itself: it relocates, and it refuses what a firmware refuses.

// sectorgate.efi holds absolute addresses (its binding record and template).
// The host loads its own processor's image: x64 with DIR64 relocations, or
// ia32 with HIGHLOW ones in a 32-bit build.
TEST(PeLoader, MapsAwayFromImageBaseAndAppliesEveryAddressRelocation) {
  std::vector<uint8_t> File = pe::ReadFile(test_support::BuiltImagePath("sectorgate.efi"));
  std::string Error;
  auto Image = pe::LoadedImage::Load(File, pe::kSubsystemEfiBootServiceDriver, &Error);
  ASSERT_NE(Image, nullptr) << Error;
  // Delta is the distance from the preferred base. If it were zero, every relocation would add
  // nothing and the comparison below would prove nothing.
  ASSERT_NE(Image->Delta(), 0) << "mapped at the preferred base: relocation not exercised";
  const pe::ImageInfo &Info = Image->Info();
  EXPECT_EQ(Info.AddressBytes(), sizeof(void *));
  // For 4-byte addresses the sum of the file's address and the delta is cut to 32 bits, so a
  // negative delta works too: 0x10001000 with a delta of -0x1000 gives 0x10000000.
  uint64_t Mask = Info.AddressBytes() == 8 ? ~uint64_t{0} : 0xFFFFFFFF;
  size_t Applied = 0;
  for (const pe::Relocation &Entry : Info.Relocations) {
    // ABSOLUTE padding entries carry no address, so only the address relocation of the image's
    // width is checked.
    if (Entry.Type != Info.AddressRelocation()) {
      continue;
    }
    uint64_t Mapped = 0;
    // Only AddressBytes bytes are copied into the zeroed Mapped, so for a 4-byte image the rest of
    // Mapped stays zero and matches the masked expectation.
    std::memcpy(&Mapped, Image->Base() + Entry.Rva, Info.AddressBytes());
    EXPECT_EQ(Mapped, (Info.AddressAt(File, Entry.Rva) + static_cast<uint64_t>(Image->Delta())) & Mask)
        << "RVA " << Entry.Rva;
    ++Applied;
  }
  // At least one relocation must have been compared, or the loop above would pass without checking
  // anything.
  EXPECT_GT(Applied, 0u);
}

// One way to break a copy of a real image, and the subsystem the loader is asked for. Break
// receives the info parsed from the unbroken file, so the offsets it uses are those from before
// the change.
struct Refusal {
  const char *What;
  std::function<void(std::vector<uint8_t> &, const pe::ImageInfo &)> Break;
  uint16_t Subsystem;
};

void PrintTo(const Refusal &Case, std::ostream *Out) { *Out << Case.What; }

class PeLoaderRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(PeLoaderRefuses, ABrokenCopyOfARealImage) {
  std::vector<uint8_t> File = pe::ReadFile(test_support::BuiltImagePath("sectorgate.efi"));
  pe::ImageInfo Info;
  std::string Error;
  ASSERT_TRUE(pe::Parse(File, &Info, &Error)) << Error;
  // The intact copy must load first, so the refusal below comes from Break alone.
  ASSERT_NE(pe::LoadedImage::Load(File, pe::kSubsystemEfiBootServiceDriver, &Error), nullptr) << Error;

  GetParam().Break(File, Info);
  // Cleared so that a non-empty Error afterwards can only come from the refused load.
  Error.clear();
  EXPECT_EQ(pe::LoadedImage::Load(File, GetParam().Subsystem, &Error), nullptr);
  EXPECT_FALSE(Error.empty());
}

// Each helper overwrites a 2- or 4-byte field in place at a file offset, and the offset must leave
// room inside File.
void Put16(std::vector<uint8_t> &File, uint32_t Offset, uint16_t Value) { std::memcpy(&File[Offset], &Value, 2); }
void Put32(std::vector<uint8_t> &File, uint32_t Offset, uint32_t Value) { std::memcpy(&File[Offset], &Value, 4); }

// The x86 processor and the address relocation of the other width: the
// host loads only images of its own.
constexpr bool kHost64 = sizeof(void *) == 8;
// A 64-bit host is handed the ia32 machine and the HIGHLOW relocation, and a 32-bit host the x64
// machine and DIR64. The case names at the top of kRefusals follow the same choice.
constexpr uint16_t kOtherMachine = kHost64 ? pe::kMachineIa32 : pe::kMachineX64;
constexpr uint8_t kOtherRelocation = kHost64 ? pe::kRelocationHighLow : pe::kRelocationDir64;

// Each case breaks one thing. driver_loaded_as_application leaves the file intact and only asks
// for the application subsystem, so the loader must refuse a driver whose subsystem differs from
// the one requested.
const Refusal kRefusals[] = {
    {kHost64 ? "machine_i386" : "machine_x64",
     [](auto &File, const auto &Info) { Put16(File, Info.MachineOffset, kOtherMachine); },
     pe::kSubsystemEfiBootServiceDriver},
    {"driver_loaded_as_application", [](auto &, const auto &) {}, pe::kSubsystemEfiApplication},
    {"subsystem_windows_console", [](auto &File, const auto &Info) { Put16(File, Info.SubsystemOffset, 3); },
     pe::kSubsystemEfiBootServiceDriver},
    {"import_directory",
     [](auto &File, const auto &Info) {
       // Data directory entries are 8 bytes each, an RVA followed by a size. Pointing the import
       // entry at the first section with a size of 40 makes the image appear to import something.
       Put32(File, Info.DirectoriesOffset + 8 * pe::kDirectoryImport, Info.Sections[0].VirtualAddress);
       Put32(File, Info.DirectoriesOffset + 8 * pe::kDirectoryImport + 4, 40);
     },
     pe::kSubsystemEfiBootServiceDriver},
    {"no_entry_point", [](auto &File, const auto &Info) { Put32(File, Info.EntryOffset, 0); },
     pe::kSubsystemEfiBootServiceDriver},
    {kHost64 ? "highlow_relocation" : "dir64_relocation",
     [](auto &File, const auto &Info) {
       // A fatal assertion inside the lambda only leaves the lambda. The test then loads the
       // unchanged file, which succeeds, so the expectations after Break fail.
       ASSERT_FALSE(Info.RelocationEntryOffsets.empty());
       uint32_t Entry = Info.RelocationEntryOffsets[0];
       // A relocation entry is a 16-bit little-endian word with the type in its top 4 bits and the
       // page offset in the low 12. In its second byte the low nibble keeps the offset's top bits
       // and the high nibble becomes the other width's type.
       File[Entry + 1] = static_cast<uint8_t>((File[Entry + 1] & 0x0F) | kOtherRelocation << 4);
     },
     pe::kSubsystemEfiBootServiceDriver},
};

INSTANTIATE_TEST_SUITE_P(Images, PeLoaderRefuses, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal> &Info) { return std::string(Info.param.What); });

// ---------------------------------------------------------------------------
// A driver image loaded afresh and entered under a live substitute firmware.

class LoadedDriver : public testing::Test {
 protected:
  // Loads the named image afresh, gives it a new image handle and calls its entry point with the
  // substitute system table. A load failure is recorded and answered as EFI_LOAD_ERROR, so callers
  // that assert EFI_SUCCESS stop there.
  EFI_STATUS Enter(const char *Name) {
    std::string Error;
    Image_ = pe::LoadedImage::Load(pe::ReadFile(test_support::BuiltImagePath(Name)), pe::kSubsystemEfiBootServiceDriver, &Error);
    if (Image_ == nullptr) {
      ADD_FAILURE() << Name << ": " << Error;
      return EFI_LOAD_ERROR;
    }
    ImageHandle_ = Firmware_.NewImageHandle();
    // Image_ keeps the loaded image for the fixture's lifetime, so the function pointers installed
    // during entry stay backed by it.
    return Image_->EntryPoint()(ImageHandle_, Firmware_.SystemTable());
  }

  EFI_BOOT_SERVICES *Services() { return Firmware_.BootServices(); }

  // Each test gets its own firmware and its own freshly loaded image, so handles, open records and
  // pool counts start empty.
  SubstituteFirmware Firmware_;
  std::unique_ptr<pe::LoadedImage> Image_;
  EFI_HANDLE ImageHandle_ = nullptr;
};

// ---------------------------------------------------------------------------
// sectorgate.efi

class SectorGateImage : public LoadedDriver {
 protected:
  void SetUp() override {
    ASSERT_EQ(Enter("sectorgate.efi"), EFI_SUCCESS);
    // The binding is taken from what the firmware holds on the image handle, not from anything the
    // loader reports.
    Binding_ = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(
        Firmware_.FindProtocol(ImageHandle_, EFI_DRIVER_BINDING_PROTOCOL::Guid));
    ASSERT_NE(Binding_, nullptr);
  }

  // Answers null when the controller has no Disk I/O, which the connect and gate tests rely on.
  PEER_DISK_IO_PROTOCOL *DiskIoOn(EFI_HANDLE Controller) {
    return static_cast<PEER_DISK_IO_PROTOCOL *>(Firmware_.FindProtocol(Controller, PEER_DISK_IO_PROTOCOL::Guid));
  }

  EFI_DRIVER_BINDING_PROTOCOL *Binding_ = nullptr;
};

TEST_F(SectorGateImage, EntryInstallsItsBindingFromTheImageOnTheImageHandle) {
  // The record and each of its functions must lie inside the mapped image, which also shows that
  // relocation moved these addresses to where the image was loaded.
  EXPECT_TRUE(Image_->Contains(Binding_));
  EXPECT_TRUE(Image_->Contains(reinterpret_cast<void *>(Binding_->Supported)));
  EXPECT_TRUE(Image_->Contains(reinterpret_cast<void *>(Binding_->Start)));
  EXPECT_TRUE(Image_->Contains(reinterpret_cast<void *>(Binding_->Stop)));
  EXPECT_EQ(Binding_->Version, 0x0Au);
  EXPECT_EQ(Binding_->ImageHandle, ImageHandle_);
  EXPECT_EQ(Binding_->DriverBindingHandle, ImageHandle_);
  // Before any controller is connected, exactly one handle carries a binding and no handle has
  // Disk I/O.
  EXPECT_EQ(Firmware_.HandlesWith(EFI_DRIVER_BINDING_PROTOCOL::Guid), std::vector<EFI_HANDLE>{ImageHandle_});
  EXPECT_TRUE(Firmware_.HandlesWith(PEER_DISK_IO_PROTOCOL::Guid).empty());
}

TEST_F(SectorGateImage, ConnectInstallsDiskIoAndDisconnectRemovesIt) {
  RamBlockDevice Device(512, 64);
  EFI_HANDLE Controller = Firmware_.NewHandle(EFI_BLOCK_IO_PROTOCOL::Guid, Device.BlockIo());
  // Bare has only a device path with a null interface and no Block I/O, so Supported must refuse
  // it.
  EFI_HANDLE Bare = Firmware_.NewHandle(EFI_DEVICE_PATH_PROTOCOL::Guid, nullptr);

  EXPECT_EQ(Binding_->Supported(Binding_, Bare, nullptr), EFI_UNSUPPORTED);
  // The last argument asks for a recursive connect. The binding installed by the image is expected
  // to start on the Block I/O controller.
  ASSERT_EQ(Services()->ConnectController(Controller, nullptr, nullptr, 1), EFI_SUCCESS);
  PEER_DISK_IO_PROTOCOL *DiskIo = DiskIoOn(Controller);
  ASSERT_NE(DiskIo, nullptr);
  EXPECT_EQ(DiskIo->Revision, PEER_DISK_IO_REVISION);
  EXPECT_TRUE(Image_->Contains(reinterpret_cast<void *>(DiskIo->ReadDisk)));
  EXPECT_TRUE(Image_->Contains(reinterpret_cast<void *>(DiskIo->WriteDisk)));
  std::vector<substitute::OpenRecord> Opens = Firmware_.OpenRecords(Controller, EFI_BLOCK_IO_PROTOCOL::Guid);
  ASSERT_EQ(Opens.size(), 1u);
  EXPECT_EQ(Opens[0].Agent, ImageHandle_);
  EXPECT_EQ(Opens[0].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
  // Once started, a second Supported on the same controller answers EFI_ALREADY_STARTED rather
  // than success.
  EXPECT_EQ(Binding_->Supported(Binding_, Controller, nullptr), EFI_ALREADY_STARTED);

  ASSERT_EQ(Services()->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(DiskIoOn(Controller), nullptr);
  // Disconnect must close the by-driver open and free every pool block the driver took.
  EXPECT_EQ(Firmware_.ByDriverOpenCount(), 0u);
  EXPECT_EQ(Firmware_.LiveBlockCount(), 0u);
  // Stop on a controller that is no longer started, with no children, is refused.
  EXPECT_EQ(Binding_->Stop(Binding_, Controller, 0, nullptr), EFI_UNSUPPORTED);

  // A second connect after the disconnect shows that Stop left nothing behind that blocks another
  // Start.
  ASSERT_EQ(Services()->ConnectController(Controller, nullptr, nullptr, 1), EFI_SUCCESS);
  EXPECT_NE(DiskIoOn(Controller), nullptr);
  ASSERT_EQ(Services()->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
}

// One ReadDisk or WriteDisk through the image; the RAM device and a model of
// its bytes must agree afterwards.
struct Transfer {
  bool Write;
  uint64_t Offset;
  uint64_t Length;
  // Run reduces Misalignment modulo kIoAlign, so a value of 13 acts as 5.
  uint64_t Misalignment;
};

class SectorGateTransfers : public SectorGateImage {
 protected:
  // A disk of 2048 blocks of 512 bytes (1,048,576 bytes), built with kIoAlign as the device's
  // third argument.
  static constexpr uint32_t kBlockSize = 512;
  static constexpr uint64_t kBlocks = 2048;
  static constexpr uint32_t kIoAlign = 8;

  void SetUp() override {
    SectorGateImage::SetUp();
    // A fixed seed gives every run the same disk contents, so a failing step repeats.
    std::mt19937_64 Fill(7);
    for (uint8_t &Byte : Device_.Bytes()) {
      Byte = static_cast<uint8_t>(Fill());
    }
    // Model_ is the expected disk. Each successful write updates it, and after every step the
    // device is compared with it.
    Model_ = Device_.Bytes();
    Controller_ = Firmware_.NewHandle(EFI_BLOCK_IO_PROTOCOL::Guid, Device_.BlockIo());
    ASSERT_EQ(Services()->ConnectController(Controller_, nullptr, nullptr, 1), EFI_SUCCESS);
    DiskIo_ = DiskIoOn(Controller_);
    ASSERT_NE(DiskIo_, nullptr);
  }

  void TearDown() override {
    EXPECT_EQ(Services()->DisconnectController(Controller_, nullptr, nullptr), EFI_SUCCESS);
    // The RAM device must have counted no rule violations across every transfer of the test.
    EXPECT_EQ(Device_.RuleViolations(), 0u);
  }

  // Runs Step and checks the caller's buffer, the device and the guards.
  void Run(const Transfer &Step, uint64_t Seed, uint32_t MediaId = 1, EFI_STATUS Expected = EFI_SUCCESS) {
    // The caller's buffer sits at the chosen misalignment between guard bytes, which are checked
    // after the call.
    test_support::GuardedBuffer Caller(Step.Length, Step.Misalignment % kIoAlign);
    uint8_t *Buffer = Caller.Data();
    if (Step.Write) {
      std::mt19937_64 Data(Seed);
      for (uint64_t Index = 0; Index < Step.Length; ++Index) {
        Buffer[Index] = static_cast<uint8_t>(Data());
      }
    }
    // Written keeps the data a write sends. It is used only when a write succeeds.
    std::vector<uint8_t> Written(Buffer, Buffer + Step.Length);

    // ReadDisk and WriteDisk share one signature, so one call covers both directions.
    auto *Member = Step.Write ? DiskIo_->WriteDisk : DiskIo_->ReadDisk;
    ASSERT_EQ(Member(DiskIo_, MediaId, Step.Offset, Step.Length, Buffer), Expected)
        << (Step.Write ? "WriteDisk " : "ReadDisk ") << Step.Offset << "+" << Step.Length;
    // After a refused call neither branch runs. The device must then still equal the unchanged
    // model, which shows the refused call wrote nothing.
    if (Expected == EFI_SUCCESS && Step.Write) {
      std::copy(Written.begin(), Written.end(), Model_.begin() + static_cast<ptrdiff_t>(Step.Offset));
    } else if (Expected == EFI_SUCCESS) {
      ASSERT_TRUE(std::equal(Buffer, Buffer + Step.Length, Model_.begin() + static_cast<ptrdiff_t>(Step.Offset)))
          << "ReadDisk " << Step.Offset << "+" << Step.Length << " returned other bytes than the device holds";
    }
    // Compared after reads too, so a read that wrote to the device would also fail here.
    ASSERT_TRUE(Device_.Bytes() == Model_) << "the device differs from the model after " << Step.Offset << "+"
                                           << Step.Length;
    ASSERT_TRUE(Caller.GuardsIntact()) << "bytes outside the caller's buffer changed";
  }

  RamBlockDevice Device_{kBlockSize, kBlocks, kIoAlign};
  std::vector<uint8_t> Model_;
  EFI_HANDLE Controller_ = nullptr;
  PEER_DISK_IO_PROTOCOL *DiskIo_ = nullptr;
};

TEST_F(SectorGateTransfers, UnalignedOffsetsSizesAndBuffersMatchTheRamDevice) {
  constexpr uint64_t kDiskBytes = kBlockSize * kBlocks;
  // Offsets and lengths pick where the request meets block edges. For example, offset 3*512-3 =
  // 1533 with length 1027 gives a 3-byte head up to 1536, then 1024 bytes, exactly two blocks.
  const Transfer kCases[] = {
      {false, 1000, 10, 0},                       // inside one block
      {true, 1000, 10, 3},                        // read-modify-write of one block
      {true, 509, 6, 1},                          // head and tail, no middle
      {true, 3 * 512 - 3, 3 + 2 * 512, 0},        // head, then a two-block middle
      {true, 100, 130 * 512, 5},                  // misaligned middle in 64-block chunks
      {false, 77, 130 * 512, 6},
      {true, 4096, 1000 * 512, 0},                // aligned middle straight to the device
      {false, 4096, 1000 * 512, 0},
      {true, 512, 100, 2},                        // no head, a tail only
      {false, kDiskBytes - 700, 700, 1},          // ends exactly at the end of the disk
      {true, kDiskBytes - 700, 700, 7},
      {true, 2048, 0, 0},                         // nothing at a block boundary
      {true, 2050, 0, 0},                         // nothing inside a block
  };
  // Each step gets its own seed, so successive writes put different data on the disk.
  uint64_t Seed = 1;
  for (const Transfer &Step : kCases) {
    SCOPED_TRACE(testing::Message() << (Step.Write ? "write " : "read ") << Step.Offset << "+" << Step.Length);
    Run(Step, Seed++);
  }

  std::mt19937_64 Choice(2024);
  for (int Step = 0; Step < 200; ++Step) {
    // One length in four is drawn below 150 blocks (76,800 bytes) and the rest below 1500 bytes.
    // The offset is drawn from 0 to kDiskBytes minus Length, so every transfer fits on the disk.
    uint64_t Length = Choice() % 4 == 0 ? Choice() % (150 * kBlockSize) : Choice() % 1500;
    // Braced initialisation evaluates its Choice() calls left to right, so the random steps are
    // the same with every compiler.
    Transfer Random{Choice() % 2 == 0, Choice() % (kDiskBytes - Length + 1), Length, Choice() % kIoAlign};
    SCOPED_TRACE(testing::Message() << "random step " << Step);
    Run(Random, Seed++);
  }
}

TEST_F(SectorGateTransfers, RefusesAWrongMediaIdAndAReadPastTheEnd) {
  // The device answers to media id 1, the default of Run, and id 2 is refused in both directions.
  Run({false, 100, 10, 0}, 1, 2, EFI_MEDIA_CHANGED);
  Run({true, 100, 10, 0}, 2, 2, EFI_MEDIA_CHANGED);
  // Ten bytes from 9 before the end reach one byte past the disk, so the read is refused and the
  // model check shows the device unchanged.
  Run({false, kBlockSize * kBlocks - 9, 10, 0}, 3, 1, EFI_INVALID_PARAMETER);
}

// The optical gate on real media made by xorriso: a removable disc behind
// Disk Info, or a USB CD unit, gets Disk I/O only with an El Torito record.

struct GateCase {
  const char *What;
  bool Bootable;
  bool UsbRoute;
  EFI_STATUS Start;
};

void PrintTo(const GateCase &Case, std::ostream *Out) { *Out << Case.What; }

class SectorGateOnXorrisoMedia : public SectorGateImage, public testing::WithParamInterface<GateCase> {};

TEST_P(SectorGateOnXorrisoMedia, StartsOnlyOnMediaWithABootRecord) {
  const GateCase &Case = GetParam();
  using test_support::IsoMedium;
  const test_support::IsoImage &Iso =
      test_support::XorrisoIsoImage(Case.Bootable ? IsoMedium::Bootable : IsoMedium::PlainData);
  ASSERT_TRUE(Iso.Error.empty()) << Iso.Error;
  const std::vector<uint8_t> &Medium = Iso.Bytes;
  // The device gets Medium.size() / 2048 sectors, and its bytes are then replaced with the image
  // itself.
  RamBlockDevice Device(2048, Medium.size() / 2048);
  Device.Bytes() = Medium;
  Device.Media().RemovableMedia = 1;
  // Only its address is installed, as the interface of a presence-only protocol. Being static
  // keeps that address valid.
  static uint8_t PresenceOnly;
  std::vector<uint8_t> Path = DevicePathBuilder().Node(0x01, 0x01, {3, 0}).End();
  EFI_HANDLE Controller = Firmware_.NewHandle(EFI_BLOCK_IO_PROTOCOL::Guid, Device.BlockIo());
  Firmware_.AddProtocol(Controller, EFI_DEVICE_PATH_PROTOCOL::Guid, Path.data());
  if (Case.UsbRoute) {
    Device.SetDeviceType(5);
    Firmware_.AddProtocol(Controller, EFI_USB_IO_PROTOCOL::Guid, &PresenceOnly);
  } else {
    Firmware_.AddProtocol(Controller, EFI_DISK_INFO_PROTOCOL::Guid, &PresenceOnly);
  }

  // Supported accepts both media. Only Start, which answers EFI_NOT_FOUND on the plain image,
  // tells them apart.
  EXPECT_EQ(Binding_->Supported(Binding_, Controller, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Binding_->Start(Binding_, Controller, nullptr), Case.Start);
  if (Case.Start == EFI_SUCCESS) {
    PEER_DISK_IO_PROTOCOL *DiskIo = DiskIoOn(Controller);
    ASSERT_NE(DiskIo, nullptr);
    // The boot record itself, read through Disk I/O at a byte offset.
    char Identifier[24] = {};
    // Byte 34,823 is byte 7 of sector 17, where the 23-character identifier starts. The 24-byte
    // array was zeroed, so it stays terminated for EXPECT_STREQ.
    ASSERT_EQ(DiskIo->ReadDisk(DiskIo, 1, 17 * 2048 + 7, 23, Identifier), EFI_SUCCESS);
    EXPECT_STREQ(Identifier, "EL TORITO SPECIFICATION");
    EXPECT_EQ(Binding_->Stop(Binding_, Controller, 0, nullptr), EFI_SUCCESS);
  } else {
    EXPECT_EQ(DiskIoOn(Controller), nullptr);
    EXPECT_EQ(Firmware_.ByDriverOpenCount(), 0u);
  }
  // Whether Start succeeded or was refused, no pool block may remain once the test is done.
  EXPECT_EQ(Firmware_.LiveBlockCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Gate, SectorGateOnXorrisoMedia,
                         testing::Values(GateCase{"disk_info_bootable", true, false, EFI_SUCCESS},
                                         GateCase{"disk_info_plain", false, false, EFI_NOT_FOUND},
                                         GateCase{"usb_cd_bootable", true, true, EFI_SUCCESS},
                                         GateCase{"usb_cd_plain", false, true, EFI_NOT_FOUND}),
                         [](const testing::TestParamInfo<GateCase> &Info) { return std::string(Info.param.What); });

// ---------------------------------------------------------------------------
// recordpost.efi

const EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
// kGuidB also serves as the producer of every record logged through Log.
const EFI_GUID kGuidB = {0x66666666, 0x7777, 0x8888, {0x99, 0x99, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}};

class RecordPostImage : public LoadedDriver {
 protected:
  // Enters the image with the platform's high count answering as given.
  void Start(uint32_t HighCount, EFI_STATUS HighCountStatus) {
    Firmware_.AcceptLiveBlocks();  // logged records stay for good
    Firmware_.SetHighMonotonicCount(HighCount);
    // The first GetNextHighMonotonicCount call answers HighCountStatus. With EFI_SUCCESS, counts
    // start at the high count shifted up 32 bits; with an error, they start at 0.
    Firmware_.InjectFailure(substitute::Service::GetNextHighMonotonicCount, 1, HighCountStatus);
    ASSERT_EQ(Enter("recordpost.efi"), EFI_SUCCESS);
    // Exactly one hub must be installed, and on a handle of its own, not on the image handle.
    std::vector<EFI_HANDLE> Hubs = Firmware_.HandlesWith(PEER_DATA_HUB_PROTOCOL::Guid);
    ASSERT_EQ(Hubs.size(), 1u);
    EXPECT_NE(Hubs[0], ImageHandle_);
    Hub_ = static_cast<PEER_DATA_HUB_PROTOCOL *>(Firmware_.FindProtocol(Hubs[0], PEER_DATA_HUB_PROTOCOL::Guid));
    ASSERT_NE(Hub_, nullptr);
  }

  // LogData takes non-const pointers, so the GUIDs are copied into locals and the text pointer is
  // cast. The size excludes any terminator, so "" logs zero data bytes.
  EFI_STATUS Log(uint64_t Class, const EFI_GUID &Guid, const std::string &Text) {
    EFI_GUID RecordGuid = Guid;
    EFI_GUID Producer = kGuidB;
    return Hub_->LogData(Hub_, &RecordGuid, &Producer, Class, const_cast<char *>(Text.data()),
                         static_cast<uint32_t>(Text.size()));
  }

  PEER_DATA_HUB_PROTOCOL *Hub_ = nullptr;
};

TEST_F(RecordPostImage, EntryInstallsTheHubFromTheImageOnANewHandle) {
  Start(0, EFI_UNSUPPORTED);
  EXPECT_TRUE(Image_->Contains(Hub_));
  EXPECT_TRUE(Image_->Contains(reinterpret_cast<void *>(Hub_->LogData)));
  EXPECT_TRUE(Image_->Contains(reinterpret_cast<void *>(Hub_->UnregisterFilterDriver)));
  uint64_t Count = 0;
  PEER_DATA_RECORD_HEADER *Record = nullptr;
  // On an empty hub a walk from 0 answers EFI_NOT_FOUND and leaves both Record and Count
  // untouched.
  EXPECT_EQ(Hub_->GetNextRecord(Hub_, &Count, nullptr, &Record), EFI_NOT_FOUND);
  EXPECT_EQ(Record, nullptr);
  EXPECT_EQ(Count, 0u);
}

TEST_F(RecordPostImage, RecordsComeBackWithTheirHeadersDataAndCounts) {
  Start(5, EFI_SUCCESS);
  EFI_TIME Time{2031, 7, 9, 8, 30, 15, 0, 0, 0, 0, 0};
  Firmware_.SetTime(Time);
  // The high count 5 in the upper 32 bits gives 21,474,836,480 as the first record's count.
  const uint64_t Seed = uint64_t{5} << 32;
  ASSERT_EQ(Log(PEER_CLASS_DATA, kGuidA, "first"), EFI_SUCCESS);
  ASSERT_EQ(Log(PEER_CLASS_ERROR, kGuidB, ""), EFI_SUCCESS);
  // A class-0 record still takes count Seed + 2, but a walk without a filter skips it, so the
  // second record's next count is Seed + 3.
  ASSERT_EQ(Log(0, kGuidA, "never walked"), EFI_SUCCESS);
  ASSERT_EQ(Log(PEER_CLASS_PROGRESS_CODE, kGuidB, "third"), EFI_SUCCESS);

  struct Expected {
    uint64_t Count, Class;
    const EFI_GUID *Guid;
    std::string Text;
    uint64_t Next;
  };
  // A Next of 0 marks the last record of the walk.
  const Expected kWalk[] = {{Seed, PEER_CLASS_DATA, &kGuidA, "first", Seed + 1},
                            {Seed + 1, PEER_CLASS_ERROR, &kGuidB, "", Seed + 3},
                            {Seed + 3, PEER_CLASS_PROGRESS_CODE, &kGuidB, "third", 0}};
  uint64_t Count = 0;
  for (const Expected &Want : kWalk) {
    PEER_DATA_RECORD_HEADER *Record = nullptr;
    ASSERT_EQ(Hub_->GetNextRecord(Hub_, &Count, nullptr, &Record), EFI_SUCCESS);
    ASSERT_NE(Record, nullptr);
    EXPECT_EQ(Record->Version, PEER_RECORD_VERSION);
    EXPECT_EQ(Record->HeaderSize, 72u);
    // Data follows the 72-byte header directly, so "first" gives a RecordSize of 77.
    EXPECT_EQ(Record->RecordSize, 72u + Want.Text.size());
    EXPECT_TRUE(substitute::SameGuid(Record->DataRecordGuid, *Want.Guid));
    EXPECT_TRUE(substitute::SameGuid(Record->ProducerName, kGuidB));
    EXPECT_EQ(Record->DataRecordClass, Want.Class);
    EXPECT_EQ(std::memcmp(&Record->LogTime, &Time, sizeof(Time)), 0);
    EXPECT_EQ(Record->LogMonotonicCount, Want.Count);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(Record) + 72, Want.Text.size()), Want.Text);
    EXPECT_EQ(Count, Want.Next);
  }
}

// A filter driver's notification: drain from count 0 with its event.
struct Drainer {
  PEER_DATA_HUB_PROTOCOL *Hub = nullptr;
  EFI_EVENT Event = nullptr;
  std::vector<uint64_t> Got;
  int Signals = 0;
  bool StopAfterFirst = false;
  // Where notifications note themselves, in the order they ran.
  std::vector<const Drainer *> *Order = nullptr;
};

// Counts the signal, notes its place in Order, then drains with the filter's own event. The
// callback answers false to end the drain after one record when StopAfterFirst is set.
void EFIAPI DrainOnSignal(EFI_EVENT, void *Context) {
  auto *Filter = static_cast<Drainer *>(Context);
  ++Filter->Signals;
  if (Filter->Order != nullptr) {
    Filter->Order->push_back(Filter);
  }
  test_support::DrainRecords(Filter->Hub, &Filter->Event, [&](const PEER_DATA_RECORD_HEADER *Record) {
    Filter->Got.push_back(Record->LogMonotonicCount);
    return !Filter->StopAfterFirst;
  });
}

class RecordPostFilters : public RecordPostImage {
 protected:
  // With the high count unsupported, counts start at 0, which the expected counts in these tests
  // assume.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start(0, EFI_UNSUPPORTED)); }

  // The event notifies at TPL_CALLBACK with the Drainer as its context. A null Guid registers
  // without one, and otherwise a copy is passed because the hub takes a non-const pointer.
  void Register(Drainer &Filter, uint64_t Class, const EFI_GUID *Guid) {
    Filter.Hub = Hub_;
    ASSERT_EQ(Services()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DrainOnSignal, &Filter, &Filter.Event),
              EFI_SUCCESS);
    EFI_GUID Copy = Guid != nullptr ? *Guid : EFI_GUID{};
    ASSERT_EQ(Hub_->RegisterFilterDriver(Hub_, Filter.Event, TPL_CALLBACK, Class, Guid != nullptr ? &Copy : nullptr),
              EFI_SUCCESS);
  }

  // What each filter drained since the last call, and forgets it.
  static std::vector<uint64_t> Take(Drainer &Filter) { return std::exchange(Filter.Got, {}); }
};

// Counts start at 0 here (no high count), so record n carries count n.
TEST_F(RecordPostFilters, DrainingOnEverySignalDeliversEachRecordOnce) {
  Drainer Data;
  for (const char *Text : {"r0", "r1", "r2"}) ASSERT_EQ(Log(PEER_CLASS_DATA, kGuidA, Text), EFI_SUCCESS);
  ASSERT_EQ(Log(PEER_CLASS_DEBUG, kGuidA, "other class"), EFI_SUCCESS);  // count 3
  // Registration signals the event at once, so the three records already logged with the filter's
  // class are drained, while the debug record at count 3 is not.
  Register(Data, PEER_CLASS_DATA, nullptr);
  EXPECT_EQ(Take(Data), (std::vector<uint64_t>{0, 1, 2}));

  ASSERT_EQ(Log(PEER_CLASS_DATA, kGuidB, "r4"), EFI_SUCCESS);
  EXPECT_EQ(Take(Data), (std::vector<uint64_t>{4}));

  // While the TPL is at TPL_CALLBACK the notification stays pending. The two logs then produce a
  // single notification on RestoreTPL, which drains both records, so Signals ends at 3.
  EFI_TPL Old = Services()->RaiseTPL(TPL_CALLBACK);
  ASSERT_EQ(Log(PEER_CLASS_DATA, kGuidA, "r5"), EFI_SUCCESS);
  ASSERT_EQ(Log(PEER_CLASS_DATA, kGuidA, "r6"), EFI_SUCCESS);
  EXPECT_TRUE(Data.Got.empty());
  Services()->RestoreTPL(Old);
  EXPECT_EQ(Take(Data), (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(Data.Signals, 3);

  uint64_t Count = 0;
  PEER_DATA_RECORD_HEADER *Record = nullptr;
  // Once drained, a walk with the filter's event from 0 answers EFI_NOT_FOUND, yet still hands
  // back the last record (count 6) and sets Count to 0.
  EXPECT_EQ(Hub_->GetNextRecord(Hub_, &Count, &Data.Event, &Record), EFI_NOT_FOUND);
  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(Record->LogMonotonicCount, 6u);
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(Hub_->UnregisterFilterDriver(Hub_, Data.Event), EFI_SUCCESS);
  EXPECT_EQ(Services()->CloseEvent(Data.Event), EFI_SUCCESS);
}

TEST_F(RecordPostFilters, ADriverThatStopsEarlySkipsTheRecordAtItsResumePoint) {
  Drainer Early;
  Early.StopAfterFirst = true;
  for (const char *Text : {"r0", "r1", "r2", "r3"}) ASSERT_EQ(Log(PEER_CLASS_ERROR, kGuidA, Text), EFI_SUCCESS);
  Register(Early, PEER_CLASS_ERROR, nullptr);
  EXPECT_EQ(Take(Early), (std::vector<uint64_t>{0}));  // resume point now 1
  Early.StopAfterFirst = false;
  ASSERT_EQ(Log(PEER_CLASS_ERROR, kGuidA, "r4"), EFI_SUCCESS);
  // The resume point had been set to 1 by the early stop, and the next drain resumes after it.
  EXPECT_EQ(Take(Early), (std::vector<uint64_t>{2, 3, 4}));  // 1 counts as read
  EXPECT_EQ(Hub_->UnregisterFilterDriver(Hub_, Early.Event), EFI_SUCCESS);
  EXPECT_EQ(Services()->CloseEvent(Early.Event), EFI_SUCCESS);
}

TEST_F(RecordPostFilters, FiltersAreSignalledInRegistrationOrderByClassAndGuid) {
  Drainer First, OnlyGuidB, Second;
  std::vector<const Drainer *> Order;
  First.Order = OnlyGuidB.Order = Second.Order = &Order;
  // First takes DATA or ERROR, OnlyGuidB has class 0 with GUID B, and Second takes DATA only.
  Register(First, PEER_CLASS_DATA | PEER_CLASS_ERROR, nullptr);
  Register(OnlyGuidB, 0, &kGuidB);
  Register(Second, PEER_CLASS_DATA, nullptr);
  for (Drainer *Filter : {&First, &OnlyGuidB, &Second}) {
    EXPECT_EQ(Filter->Signals, 1) << "a new filter is signalled once at registration";
    Filter->Got.clear();
  }
  Order.clear();

  // A DATA record with GUID A signals First and then Second, in registration order, and not
  // OnlyGuidB.
  ASSERT_EQ(Log(PEER_CLASS_DATA, kGuidA, "a"), EFI_SUCCESS);  // count 0
  EXPECT_EQ(Order, (std::vector<const Drainer *>{&First, &Second}));
  EXPECT_EQ(Take(First), (std::vector<uint64_t>{0}));
  EXPECT_TRUE(Take(OnlyGuidB).empty());
  EXPECT_EQ(Take(Second), (std::vector<uint64_t>{0}));

  // A DEBUG record with GUID B signals only OnlyGuidB, which walks from 0 and so also receives the
  // earlier record.
  ASSERT_EQ(Log(PEER_CLASS_DEBUG, kGuidB, "b"), EFI_SUCCESS);  // count 1
  EXPECT_TRUE(Take(First).empty());
  EXPECT_EQ(Take(OnlyGuidB), (std::vector<uint64_t>{0, 1}));  // its walk ignores the GUID
  EXPECT_TRUE(Take(Second).empty());
  // Three signals at registration, two for the first record and one for the second.
  EXPECT_EQ(First.Signals + OnlyGuidB.Signals + Second.Signals, 6);

  for (Drainer *Filter : {&First, &OnlyGuidB, &Second}) {
    EXPECT_EQ(Hub_->UnregisterFilterDriver(Hub_, Filter->Event), EFI_SUCCESS);
    EXPECT_EQ(Services()->CloseEvent(Filter->Event), EFI_SUCCESS);
  }
  // A filter already unregistered is not found a second time.
  EXPECT_EQ(Hub_->UnregisterFilterDriver(Hub_, First.Event), EFI_NOT_FOUND);
}

}  // namespace

// A built driver image (x64 in a 64-bit host build, ia32 in a 32-bit
// build), loaded afresh by our PE loader and entered with a live substitute
// firmware's system table: the drivers' main paths through the binaries
// themselves, with their own copies of the support library and their own
// static state, fresh for every test. The image tests call the drivers'
// protocols through the probe's independent declarations (peer_protocols.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "substitute/substitute_firmware.h"
#include "test_support/built_images.h"
#include "tests/image/pe_image.h"

namespace image_test {

class LoadedDriverTest : public testing::Test {
 protected:
  EFI_STATUS Enter(const char *Name) {
    std::string Error;
    Image_ = pe::LoadedImage::Load(pe::ReadFile(test_support::BuiltImagePath(Name)), pe::kSubsystemEfiBootServiceDriver, &Error);
    if (Image_ == nullptr) {
      ADD_FAILURE() << Name << ": " << Error;
      return EFI_LOAD_ERROR;
    }
    ImageHandle_ = Firmware_.NewImageHandle();
    return Image_->EntryPoint()(ImageHandle_, Firmware_.SystemTable());
  }

  EFI_BOOT_SERVICES *Services() { return Firmware_.BootServices(); }

  substitute::SubstituteFirmware Firmware_;
  std::unique_ptr<pe::LoadedImage> Image_;
  EFI_HANDLE ImageHandle_ = nullptr;
};

}  // namespace image_test

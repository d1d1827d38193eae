// ISO 9660 images made by xorriso from a small tree (a 2048-byte boot image
// and a text file), once per process. The bootable one names the boot image
// in an El Torito catalogue, so its sector 17 holds a boot record volume
// descriptor; in the plain one the descriptor set ends at sector 17.
//
//   const test_support::IsoImage &Iso = test_support::XorrisoIsoImage(test_support::IsoMedium::Bootable);
//   ASSERT_TRUE(Iso.Error.empty()) << Iso.Error;
//   Device.Bytes() = Iso.Bytes;
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

enum class IsoMedium { Bootable, PlainData };

struct IsoImage {
  std::vector<uint8_t> Bytes;
  // Why there are no bytes: the command and what xorriso said.
  std::string Error;
};

const IsoImage &XorrisoIsoImage(IsoMedium Which);

}  // namespace test_support

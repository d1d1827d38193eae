/*
 * Builds paths under EFI_IMAGE_DIR, choosing the architecture folder from the host's pointer
 * width; on a 64-bit host, BuiltImagePath("Name") gives EFI_IMAGE_DIR/x64/Name.
 */
#include "test_support/built_images.h"

namespace test_support {

std::string HostImageArch() { return sizeof(void *) == 8 ? "x64" : "ia32"; }

std::string BuiltImagePath(const std::string &Arch, const std::string &Name) {
  return std::string(EFI_IMAGE_DIR) + "/" + Arch + "/" + Name;
}

std::string BuiltImagePath(const std::string &Name) { return BuiltImagePath(HostImageArch(), Name); }

}  // namespace test_support

#include "test_support/built_images.h"

namespace test_support {

std::string BuiltImagePath(const std::string &Name) { return std::string(EFI_IMAGE_DIR) + "/" + Name; }

}  // namespace test_support

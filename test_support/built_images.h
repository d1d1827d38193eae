// Where the build puts the driver and probe images (sectorgate.efi, ...).
#pragma once

#include <string>

namespace test_support {

std::string BuiltImagePath(const std::string &Name);

}  // namespace test_support

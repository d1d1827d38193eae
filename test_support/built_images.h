// Where the build puts the driver and probe images: build/images/<arch>/NAME,
// one folder per processor (x64, aa64, ia32).
#pragma once

#include <string>

namespace test_support {

// The processor whose images this host build can load: x64 on a 64-bit
// host, ia32 on a 32-bit one.
std::string HostImageArch();

std::string BuiltImagePath(const std::string &Arch, const std::string &Name);

// The image built for HostImageArch().
std::string BuiltImagePath(const std::string &Name);

}  // namespace test_support

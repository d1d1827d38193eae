/*
 * Builds two ISO images with xorriso, the first time XorrisoIsoImage is called, and hands out the
 * same pair on every later call. BothImages' constructor makes a fresh temporary directory, writes
 * a small content tree into it, runs Make once for each image, and then removes the directory.
 * Make runs the command in that directory and reads the resulting file into Bytes. If the command
 * fails, Make puts the command and the captured log into Error instead. If mkdtemp fails, both
 * images get the same Error.
 */
#include "test_support/iso_image.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace test_support {
namespace {

IsoImage Make(const std::filesystem::path &Dir, const char *Name, const char *Options) {
  // The command changes into Dir first, so "content" and Name are relative to it, and all of
  // xorriso's output goes to xorriso.log so it can be quoted on failure.
  std::string Command = "cd '" + Dir.string() + "' && xorriso -as mkisofs -quiet " + Options + " -o " + Name +
                        " content > xorriso.log 2>&1";
  IsoImage Made;
  if (std::system(Command.c_str()) != 0) {
    std::ifstream Log(Dir / "xorriso.log");
    std::ostringstream Said;
    Said << Log.rdbuf();
    Made.Error = "could not make " + std::string(Name) + " with: " + Command + "\n" + Said.str();
    return Made;
  }
  std::ifstream Iso(Dir / Name, std::ios::binary);
  Made.Bytes.assign(std::istreambuf_iterator<char>(Iso), std::istreambuf_iterator<char>());
  // A file that exists but is empty also gets an Error, so callers need to check only Error.
  if (Made.Bytes.empty()) {
    Made.Error = "xorriso made an empty " + std::string(Name);
  }
  return Made;
}

struct BothImages {
  IsoImage Bootable;
  IsoImage Plain;

  BothImages() {
    std::string Template = (std::filesystem::temp_directory_path() / "test-support-iso-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in Template itself, so Template then names the directory that
    // was actually created.
    if (mkdtemp(Template.data()) == nullptr) {
      Bootable.Error = Plain.Error = "mkdtemp failed for " + Template;
      return;
    }
    std::filesystem::path Dir(Template);
    std::filesystem::create_directory(Dir / "content");
    std::ofstream(Dir / "content" / "boot.img", std::ios::binary) << std::string(2048, '\xEB');
    std::ofstream(Dir / "content" / "readme.txt") << "a data file\n";
    Bootable = Make(Dir, "boot.iso", "-b boot.img -no-emul-boot");
    Plain = Make(Dir, "plain.iso", "");
    std::filesystem::remove_all(Dir);
  }
};

}  // namespace

const IsoImage &XorrisoIsoImage(IsoMedium Which) {
  // A function-local static is built once per process and its initialisation is thread-safe, so
  // both images come from a single xorriso run and the references stay valid.
  static const BothImages Made;
  return Which == IsoMedium::Bootable ? Made.Bootable : Made.Plain;
}

}  // namespace test_support

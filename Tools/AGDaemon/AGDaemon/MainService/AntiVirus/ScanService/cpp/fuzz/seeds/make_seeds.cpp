// Writes seed inputs for fuzz_scanutil_pe into the folder given as the only argument: valid and
// slightly broken PE32 / PE32+ images from the test generator, each behind its size selector byte.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/fuzz/FuzzInput.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/util/CSORVPeFile.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/tests/PeBuilder.h"

namespace {

bool writeSeed(const std::string& dir, int n, uint8_t selector, const std::vector<uint8_t>& image) {
  const std::string path = dir + "/seed-" + std::to_string(n);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    return false;
  }
  bool ok = std::fputc(selector, f) != EOF && std::fwrite(image.data(), 1, image.size(), f) == image.size();
  // fclose stands first in the condition so that the file is closed even after a failed write;
  // data that cannot be flushed on closing counts as a failure too.
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

// Large image for the sub-MD5 range rules: code, a section without raw data, resources and four
// directories. The entry point lies in .text, at file position 0x151000 - 0x1000 + 0x400 =
// 0x150400.
pebuild::Image richImage(bool plus) {
  pebuild::Image img;
  img.plus = plus;
  img.entryPoint = 0x151000;
  img.sections = {
      {".text", 0x200000, 0x1000, 0x200000, 0x400},
      {".bss", 0, 0x201000, 0, 0},
      {".rsrc", 0x100000, 0x300000, 0x100000, 0x300000},
  };
  img.dirs[kPeDirExport] = {0x2800, 0x100};
  img.dirs[kPeDirImport] = {0x1C1000, 0x200};
  img.dirs[kPeDirResource] = {0x300000, 0x100000};
  img.dirs[kPeDirClr] = {0x2000, 0x48};
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  ::mkdir(dir.c_str(), 0755);
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> seeds;
  seeds.emplace_back(0, pebuild::build(pebuild::simple(false), true));
  seeds.emplace_back(0, pebuild::build(pebuild::simple(true), true));
  // Selectors 0 to 3 all claim size 0, so the loop starts at 4, the first with a real size. Even
  // selectors get PE32+ and odd ones PE32.
  for (uint8_t selector = 4; selector < scanfuzz::kClaimedSizeCount; ++selector) {
    seeds.emplace_back(selector, pebuild::build(richImage(selector % 2 == 0)));
  }
  pebuild::Image shortOpt = pebuild::simple();
  // Shorter than the 0xE0 bytes that a PE32 optional header with sixteen directories takes.
  shortOpt.sizeOfOptionalHeader = 0x60;
  seeds.emplace_back(0, pebuild::build(shortOpt, true));
  pebuild::Image noSections = pebuild::simple(true);
  // The header stays but no section is left, so addresses have no section to fall into.
  noSections.sections.clear();
  seeds.emplace_back(0, pebuild::build(noSections));
  int n = 0;
  // The files are numbered in list order, seed-0 to seed-9. The first failure ends the run with 1
  // and leaves the files already written.
  for (const auto& [selector, image] : seeds) {
    if (!writeSeed(dir, n++, selector, image)) {
      std::fprintf(stderr, "cannot write seeds into %s\n", dir.c_str());
      return 1;
    }
  }
  return 0;
}

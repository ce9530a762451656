// The walk of a full scan: the file enumerator over a generated tree against a reference walk doing
// the same work with the C library's tree walker (fts, physical, every entry's status read by
// path), in alternating rounds of the same run. Both walk the same tree in tmpfs and count the same
// files; the ratio is reference time / the enumerator's (above 1: the enumerator is faster).
//
//   bench_fullscan_walk [FILES] [ROUNDS]      (defaults 30000 and 9)
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/TrojanScan/FileEnumerator.h"
#include "bench/common/RoundRatios.h"
#include "platform/log/Log.h"

namespace {

namespace stdfs = std::filesystem;

struct Counter : FileEnumeratorDelegate {
  size_t files = 0;
  void onEnumeratedFileWithStatus(const std::string&, const struct stat* status) override {
    if (status && S_ISREG(status->st_mode)) ++files;
  }
};

size_t referenceWalk(const std::string& root) {
  std::string top = root;
  char* argv[] = {top.data(), nullptr};
  FTS* fts = ::fts_open(argv, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
  size_t files = 0;
  std::string path;
  while (FTSENT* e = ::fts_read(fts)) {
    if (e->fts_level <= 0 || e->fts_info == FTS_DP) continue;
    path.assign(e->fts_path, e->fts_pathlen);  // as the enumerator hands each path on
    if (e->fts_info == FTS_F && e->fts_statp && S_ISREG(e->fts_statp->st_mode)) ++files;
  }
  ::fts_close(fts);
  return files;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 30000;
  const size_t rounds = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 9;
  platform::log::setEnabled(false);
  const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : stdfs::temp_directory_path().string();
  std::string root = base + "/walk-bench.XXXXXX";
  if (!::mkdtemp(root.data())) return 1;
  // The full-scan bench's shape: 100 files a folder, 50 folders a top folder.
  for (size_t i = 0; i < total; ++i) {
    const std::string dir = root + "/srv/data/d" + std::to_string(i / 5000) + "/s" + std::to_string(i % 5000 / 100);
    if (i % 100 == 0) stdfs::create_directories(dir);
    std::FILE* f = std::fopen((dir + "/f" + std::to_string(i % 100) + ".txt").c_str(), "w");
    if (f) {
      std::fputs("some text\n", f);
      std::fclose(f);
    }
  }
  std::vector<double> ours, reference;
  size_t oursFiles = 0, referenceFiles = 0;
  for (size_t r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      if ((k + r) % 2 == 0) {
        auto enumerator = FileEnumerator::create();
        auto counter = std::make_shared<Counter>();
        enumerator->setDelegate(counter);
        auto t0 = std::chrono::steady_clock::now();
        enumerator->enumeratePaths({root});
        ours.push_back(seconds(t0));
        oursFiles = counter->files;
      } else {
        auto t0 = std::chrono::steady_clock::now();
        referenceFiles = referenceWalk(root);
        reference.push_back(seconds(t0));
      }
    }
  }
  stdfs::remove_all(root);
  if (oursFiles != referenceFiles || oursFiles != total) {
    std::fprintf(stderr, "walk bench: the walks counted %zu and %zu files of %zu\n", oursFiles, referenceFiles, total);
    return 1;
  }
  std::printf("walk of %zu files: %.2f us per file (reference %.2f); ratio fts / enumerator %s\n", total,
              bench::median(ours) * 1e6 / double(total), bench::median(reference) * 1e6 / double(total),
              bench::describe(bench::roundRatios(ours, reference)).c_str());
  return 0;
}

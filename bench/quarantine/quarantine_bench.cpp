// Quarantine throughput against openssl, in the same run.
//   quarantine_bench [MiB (default 256)] [rounds (default 3)]
// Each round quarantines a file of random data into a fresh store (digest, encryption, flush to
// disk, decrypt-back check, commit, removal of the original), quarantines the same content from
// the same path once more (its intact stored copy is checked instead), then encrypts the file with
// `openssl enc -aes-128-cbc` to another file. The best time of each is printed with the ratio.
// The file lives in a temporary folder that is removed at the end.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/AGQuarantineManager.h"
#include "platform/log/Log.h"

extern char** environ;

namespace {

class NullSender : public AGMessageSender {
 public:
  void sendMessageData(const platform::Value&, uint64_t, uint64_t) override {}
};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? size_t(std::stoul(argv[1])) : 256;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  platform::log::setEnabled(false);

  char tmpl[] = "/tmp/quarantine-bench-XXXXXX";
  const std::string work = mkdtemp(tmpl);
  const std::string master = work + "/master.bin", victim = work + "/victim.bin", ref = work + "/openssl.out";
  {
    std::mt19937_64 gen(42);
    std::vector<uint64_t> block((size_t(1) << 20) / 8);
    std::ofstream out(master, std::ios::binary);
    for (size_t i = 0; i < mib; ++i) {
      for (auto& w : block) w = gen();
      out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
    }
  }

  double bestQuarantine = 0, bestOpenssl = 0, bestAgain = 0;
  for (int r = 0; r < rounds; ++r) {
    const std::string support = work + "/support" + std::to_string(r);
    std::filesystem::copy_file(master, victim, std::filesystem::copy_options::overwrite_existing);
    {
      NullSender sender;
      AGQuarantineManager manager(sender, support);
      manager.start();
      VirusInfo info;
      info.virusName = "Bench";
      auto t0 = std::chrono::steady_clock::now();
      if (!manager.moveToQuarantineWithFilePath(victim, info)) {
        std::fprintf(stderr, "quarantine bench: the quarantine failed\n");
        return 1;
      }
      double t = seconds(std::chrono::steady_clock::now() - t0);
      if (bestQuarantine == 0 || t < bestQuarantine) bestQuarantine = t;
      // The same content from the same path again: its stored copy is checked, not rewritten.
      std::filesystem::copy_file(master, victim, std::filesystem::copy_options::overwrite_existing);
      t0 = std::chrono::steady_clock::now();
      if (!manager.moveToQuarantineWithFilePath(victim, info)) {
        std::fprintf(stderr, "quarantine bench: the second quarantine failed\n");
        return 1;
      }
      t = seconds(std::chrono::steady_clock::now() - t0);
      if (bestAgain == 0 || t < bestAgain) bestAgain = t;
    }
    std::filesystem::remove_all(support);

    auto t0 = std::chrono::steady_clock::now();
    if (!run({"openssl", "enc", "-aes-128-cbc", "-K", "4142434445464748494a4b4c4d4e4f50", "-iv",
              "35333138323634373931353332383634", "-in", master, "-out", ref})) {
      std::fprintf(stderr, "quarantine bench: openssl failed\n");
      return 1;
    }
    double t = seconds(std::chrono::steady_clock::now() - t0);
    if (bestOpenssl == 0 || t < bestOpenssl) bestOpenssl = t;
    std::filesystem::remove(ref);
  }
  std::filesystem::remove_all(work);

  std::printf("quarantine of %zu MiB:          %.3f s (%.0f MiB/s)\n", mib, bestQuarantine, double(mib) / bestQuarantine);
  std::printf("openssl enc -aes-128-cbc %zu MiB: %.3f s (%.0f MiB/s)\n", mib, bestOpenssl, double(mib) / bestOpenssl);
  std::printf("quarantine again, stored copy intact:  %.3f s (ratio to openssl %.2f)\n", bestAgain,
              bestAgain / bestOpenssl);
  std::printf("ratio quarantine time / openssl time: %.2f (best of %d rounds; the quarantine also hashes the "
              "original, flushes to disk and decrypts the stored copy back to check it)\n",
              bestQuarantine / bestOpenssl, rounds);
  return 0;
}

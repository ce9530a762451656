// The install side's costly paths against tools doing the same reading, in the same run:
//   - the whole process table (unsorted and by resident size) against `ps` printing the same fields;
//   - an engine update of a 64 MiB signed file (copy, signature check, rename) against `cp` followed
//     by `sha256sum` of the same file;
//   - the check of the build's bundle (every signed part) against `sha256sum` of those files.
// The best of five rounds of each is printed with the ratio.
//   install_bench [rounds (default 5)]
#include "aegiron_build_paths.h"
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/codesign/CodeSignature.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstall.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstallSupport.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGUpdateService.h"
#include "Tools/AGDaemon/AGDaemon/MainService/ProcessMon/JorvProcessInfo.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double best(int rounds, const std::function<bool()>& work) {
  double b = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    if (!work()) return -1;
    b = std::min(b, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return b;
}

void report(const char* what, double ours, const char* refName, double ref) {
  std::printf("%-34s %9.2f ms   %-26s %9.2f ms   ratio %.2f\n", what, ours * 1e3, refName, ref * 1e3,
              ref > 0 ? ours / ref : 0.0);
}

platform::codesign::SigningIdentity maker() {
  const std::string pki = AEGIRON_TEST_PKI;
  return {pki + "/maker.pem", pki + "/maker.key", pki + "/maker-chain.pem"};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  platform::log::setEnabled(false);

  int processes = 0;
  double table = best(rounds, [&] {
    JorvProcessRecord* records = nullptr;
    processes = JorvGetProcessInfo(0, 0, false, &records);
    std::free(records);
    return processes > 0;
  });
  double bySize = best(rounds, [&] {
    JorvProcessRecord* records = nullptr;
    int n = JorvGetProcessInfo(kJorvSortByResident, 0, true, &records);
    std::free(records);
    return n > 0;
  });
  double ps = best(rounds, [] { return run({"ps", "-e", "-o", "pid,ppid,uid,user,rss,vsz,nlwp,time,comm"}); });
  std::printf("process table: %d processes\n", processes);
  report("table, unsorted", table, "ps -e -o ...", ps);
  report("table, by resident size", bySize, "ps -e -o ...", ps);

  // A root with the engine folder and the test anchors.
  char tmpl[] = "/tmp/install-bench-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  fs::permissions(root, fs::perms(0755));
  for (const char* kind : {"vendor", "trusted"}) {
    fs::create_directories(root + "/etc/aegiron/anchors/" + kind);
    fs::copy_file(std::string(AEGIRON_TEST_PKI) + "/vendor-root.pem", root + "/etc/aegiron/anchors/" + kind + "/root.pem");
  }
  platform::root::setRoot(root);
  fs::create_directories(root + "/Library/Application Support/Aegiron/sorv");
  fs::permissions(root + "/Library/Application Support/Aegiron", fs::perms(0755));
  fs::permissions(root + "/Library/Application Support/Aegiron/sorv", fs::perms(0755));
  const std::string master = root + "/master", downloads = root + "/Downloads";
  fs::create_directories(downloads);
  {
    std::mt19937_64 gen(7);
    std::vector<uint64_t> block((size_t(1) << 20) / 8);
    std::ofstream out(master, std::ios::binary);
    for (int i = 0; i < 64; ++i) {
      for (auto& w : block) w = gen();
      out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
    }
  }
  if (!platform::codesign::signProgram(master, kAGSorvIdentifier, maker())) return 1;
  AGUpdateService service{AGUpdateEnvironment{}};
  double update = 0, copyDigest = 0;
  {
    double b = 1e300;
    for (int r = 0; r < rounds; ++r) {
      fs::copy_file(master, downloads + "/Sorv-1.0", fs::copy_options::overwrite_existing);
      fs::copy_file(master + ".agsig", downloads + "/Sorv-1.0.agsig", fs::copy_options::overwrite_existing);
      auto t0 = std::chrono::steady_clock::now();
      if (service.updateSorvWithFilePath(downloads + "/Sorv-1.0") != 0) return 1;
      b = std::min(b, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    update = b;
  }
  copyDigest = best(rounds, [&] {
    return run({"cp", master, root + "/copy"}) && run({"sha256sum", root + "/copy"}) && fs::remove(root + "/copy");
  });
  report("engine update, 64 MiB", update, "cp + sha256sum", copyDigest);

  // The bundle check over the build's bundle.
  const std::string bundle = std::string(AG_INSTALL_TEMPLATE) + "/Applications/Aegiron.app";
  std::vector<std::string> sums{"sha256sum"};
  for (auto& e : fs::recursive_directory_iterator(bundle))
    if (e.is_regular_file() && e.path().extension() != ".agsig") sums.push_back(e.path());
  platform::root::setRoot(std::string(AG_INSTALL_TEMPLATE));
  double check = best(rounds, [&] { return AGVerifyAppBundle(bundle).ok(); });
  double sha = best(rounds, [&] { return run(sums); });
  report("bundle check", check, "sha256sum of its files", sha);
  fs::remove_all(root);
  return 0;
}

// The log collection and the CPU throttle, each against a reference measured in the same run.
//   relay_bench [files (default 2000)] [KiB per file (default 64)] [rounds (default 3)]
//
// Log collection: a root holding "/Library/Logs/Aegiron" with the given number of files, and a home
// whose "Library/Logs" holds as many again; the collection of message 603 (through descriptors, as
// the home's owner) against `cp -a` of the same two folders. Best of the rounds, and the ratio.
//
// Throttle: two threads spin for 2 s of wall time; the processor time they get is measured without
// a throttle and with a limit of 0.3 (a fraction of one processor), and printed with the ratio.
// Must run as root (the collection gives its files to the home's owner).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Util/CPUThrottle.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/AGLogCollector.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"

extern char** environ;
namespace stdfs = std::filesystem;

namespace {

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

void fill(const std::string& dir, size_t files, size_t kib, uid_t owner) {
  stdfs::create_directories(dir);
  std::mt19937_64 gen(7);
  std::vector<char> block(kib * 1024);
  for (auto& c : block) c = char('a' + gen() % 26);
  for (size_t i = 0; i < files; ++i) {
    std::string path = dir + "/AGMonitor-" + std::to_string(i) + ".log";
    std::ofstream(path, std::ios::binary).write(block.data(), std::streamsize(block.size()));
    if (::chown(path.c_str(), owner, owner) != 0) std::perror("chown");
  }
  if (::chown(dir.c_str(), owner, owner) != 0) std::perror("chown");
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Processor time two spinning threads get in two seconds.
double spin(std::chrono::milliseconds wall) {
  std::atomic<bool> stop{false};
  double before = cpuSeconds();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      volatile uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  auto end = std::chrono::steady_clock::now() + wall;
  while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto& t : threads) t.join();
  return cpuSeconds() - before;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? size_t(std::stoul(argv[1])) : 2000;
  const size_t kib = argc > 2 ? size_t(std::stoul(argv[2])) : 64;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
  platform::log::setEnabled(false);
  if (::geteuid() != 0) {
    std::fprintf(stderr, "relay_bench must run as root\n");
    return 1;
  }

  char tmpl[] = "/tmp/relay-bench-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  const uid_t user = 1234;
  const std::string home = platform::root::under(root, "/Users/alice");
  stdfs::create_directories(home);
  if (::chown(home.c_str(), user, user) != 0) std::perror("chown");
  fill(platform::root::under(root, "/Library/Logs/Aegiron"), files, kib, 0);
  const std::string homeLogs = platform::root::inHome(home, "Library/Logs") + "/AGMonitor";
  fill(homeLogs, files, kib, user);
  // The folders between the home and its logs are hers too, as her own programs made them.
  for (auto p = stdfs::path(homeLogs).parent_path(); p.string().size() > home.size(); p = p.parent_path())
    if (::chown(p.c_str(), user, user) != 0) std::perror("chown");

  double collectBest = 1e9, cpBest = 1e9;
  for (int r = 0; r < rounds; ++r) {
    AGLogCollectorEnvironment env;
    env.root = root;
    env.swVers = [] { return std::string(); };
    env.hardwareProfileXml = [] { return std::string(); };
    env.launchctlList = [] { return std::optional<std::string>(); };
    auto t0 = std::chrono::steady_clock::now();
    if (!AGLogCollector(env).collect(home)) std::fprintf(stderr, "collection failed\n");
    collectBest = std::min(collectBest, seconds(std::chrono::steady_clock::now() - t0));

    stdfs::remove_all(root + "/cp");
    stdfs::create_directories(root + "/cp");
    t0 = std::chrono::steady_clock::now();
    bool ok = run({"cp", "-a", platform::root::under(root, "/Library/Logs/Aegiron"), root + "/cp/system"}) &&
              run({"cp", "-a", homeLogs, root + "/cp/home"});
    cpBest = std::min(cpBest, seconds(std::chrono::steady_clock::now() - t0));
    if (!ok) std::fprintf(stderr, "cp failed\n");
  }
  const double mib = double(2 * files * kib) / 1024.0;
  std::printf("log collection (%zu files, %.0f MiB): %.3f s   cp -a: %.3f s   ratio %.2f\n", 2 * files, mib,
              collectBest, cpBest, collectBest / cpBest);

  double free = spin(std::chrono::seconds(2));
  // The throttle the daemon's root builds, on this process.
  auto throttle = std::make_shared<CPUThrottle>(CPUThrottle::systemEnvironment());
  int64_t id = throttle->addCPUThrottle(0.3);
  double held = spin(std::chrono::seconds(2));
  throttle->removeCPUThrottle(id);
  std::printf("two spinning threads for 2 s: %.2f s of processor unthrottled, %.2f s with a 0.3 limit   ratio %.2f\n",
              free, held, held / free);
  stdfs::remove_all(root);
  return 0;
}

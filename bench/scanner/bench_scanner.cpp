// Files per second of the scanner chain against the engine alone, on the same 10 000 small files.
//
//   bench_scanner_tool [FILES] [ROUNDS]      (defaults 10000 and 3)
//
// Reference: the engine executable started with "/stdin" and fed every path at once through its
// standard input (a writer thread), its standard output read until the last answer: the engine's own
// speed, without any round trip. Chain: a FileScanner with the SorvEngine on the same executable,
// every file queued with addScanFileTask and each verdict awaited through the engine delegate, so
// each file costs the daemon's full exchange (one write, one wait, the parse, the callbacks).
// A third figure, for reference, is the engine proxy driven in a loop without the scanner (and so
// without the look-ahead the scanner gives it): the cost of a full round trip per file.
// All start their engine before the clock starts and warm it with one file. Rounds alternate; the
// best time of each side is compared. One file in a hundred is the antivirus test string, so
// detections and their VirusInfo are part of the work.
//
// The engine library makes and removes a scratch folder for every file it scans; on a disk-backed
// /tmp that I/O dominates and swamps both figures with disk noise. Unless TMPDIR is set, both
// engines get a scratch folder in /dev/shm (when it exists), so the comparison measures work. The
// engines the daemon's code starts take theirs under the root directory, so the root is a folder
// in that same place.
#include "aegiron_build_paths.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/TrojanScan/FileScanner.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/SorvEngine.h"
#include "platform/fs/Fd.h"
#include "platform/log/Log.h"
#include "platform/proc/Child.h"
#include "platform/proc/Signals.h"
#include "platform/root/Root.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string testString() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

std::vector<std::string> makeFiles(const std::string& dir, size_t count) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < count; ++i) {
    std::string sub = dir + "/d" + std::to_string(i / 1000);
    ::mkdir(sub.c_str(), 0755);
    std::string p = sub + "/file" + std::to_string(i) + ".txt";
    std::string content = i % 100 == 99 ? testString() : "small clean file number " + std::to_string(i) + "\n";
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || platform::fs::writeAll(fd, content) != 0) {
      std::fprintf(stderr, "bench: cannot write %s\n", p.c_str());
      std::exit(1);
    }
    ::close(fd);
    paths.push_back(std::move(p));
  }
  return paths;
}

// The engine alone: all paths written at once, answers read until the last end line.
double runReference(const std::vector<std::string>& paths, const std::string& warm) {
  platform::proc::SpawnOptions o;
  o.path = SORV_EXECUTABLE;
  o.argv = {SORV_EXECUTABLE, "/stdin"};
  o.stdinMode = platform::proc::Stdio::Pipe;
  o.stdoutMode = platform::proc::Stdio::Pipe;
  auto child = platform::proc::Child::spawn(o);
  if (!child) {
    std::fprintf(stderr, "bench: cannot start the engine\n");
    std::exit(1);
  }
  auto in = child.value()->takeStdin();
  auto out = child.value()->takeStdout();
  const std::string endLine = "====================\n";
  std::vector<char> buf(1 << 16);
  auto readBlocks = [&](size_t want) {
    size_t seen = 0;
    std::string carry;
    while (seen < want) {
      ssize_t n = ::read(out.get(), buf.data(), buf.size());
      if (n <= 0) break;
      carry.append(buf.data(), size_t(n));
      size_t pos = 0, hit;
      while ((hit = carry.find(endLine, pos)) != std::string::npos) {
        ++seen;
        pos = hit + endLine.size();
      }
      carry.erase(0, pos);
    }
    return seen;
  };
  platform::fs::writeAll(in.get(), warm + "\n");
  readBlocks(1);

  std::string all;
  for (const auto& p : paths) all += p + "\n";
  auto t0 = Clock::now();
  std::thread writer([&] {
    platform::fs::writeAll(in.get(), all);
    in.reset();
  });
  size_t seen = readBlocks(paths.size());
  auto t1 = Clock::now();
  writer.join();
  child.value()->waitForExit();
  if (seen != paths.size()) {
    std::fprintf(stderr, "bench: the engine answered %zu of %zu files\n", seen, paths.size());
    std::exit(1);
  }
  return std::chrono::duration<double>(t1 - t0).count();
}

struct Counter : LocalEngineDelegate {
  std::mutex m;
  std::condition_variable cv;
  size_t done = 0, detections = 0, others = 0;
  void engineScanFileFinished(EngineBase&, const ScanningFileRef&, unsigned result, const VirusInfoRef&) override {
    std::lock_guard lock(m);
    ++done;
    if (result == kEngineVerdictMalicious) {
      ++detections;
    } else if (result != kEngineVerdictNone) {
      ++others;
    }
    cv.notify_all();
  }
  void waitFor(size_t n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done >= n; });
  }
};

// The scanner chain.
double runChain(const std::vector<std::string>& paths, const std::string& warm, size_t& detections) {
  auto counter = std::make_shared<Counter>();
  FileScanner scanner([](int64_t) -> EngineRef {
    SorvEngine::Options o;
    o.executableLocator = [] { return std::optional<std::string>(SORV_EXECUTABLE); };
    return std::make_shared<SorvEngine>(o);
  });
  scanner.setEngineDelegate(counter);
  if (!scanner.initialize(kEngineIdSorv, false)) {
    std::fprintf(stderr, "bench: the scanner did not start\n");
    std::exit(1);
  }
  scanner.addScanFileTask(std::make_shared<ScanningFile>(warm));
  counter->waitFor(1);

  auto t0 = Clock::now();
  for (const auto& p : paths) scanner.addScanFileTask(std::make_shared<ScanningFile>(p));
  counter->waitFor(paths.size() + 1);
  auto t1 = Clock::now();
  scanner.uninitialize();
  if (counter->others != 0) {
    std::fprintf(stderr, "bench: %zu files got an error or time-out verdict\n", counter->others);
    std::exit(1);
  }
  detections = counter->detections;
  return std::chrono::duration<double>(t1 - t0).count();
}

// The engine proxy alone (no queue): SorvEngine::scanFile called in a loop on this thread.
double runProxy(const std::vector<std::string>& paths, const std::string& warm) {
  auto counter = std::make_shared<Counter>();
  SorvEngine::Options o;
  o.executableLocator = [] { return std::optional<std::string>(SORV_EXECUTABLE); };
  SorvEngine engine(o);
  engine.setDelegate(counter);
  if (!engine.initialize(false)) std::exit(1);
  engine.scanFile(std::make_shared<ScanningFile>(warm));
  auto t0 = Clock::now();
  for (const auto& p : paths) engine.scanFile(std::make_shared<ScanningFile>(p));
  auto t1 = Clock::now();
  engine.uninitialize();
  return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  platform::proc::ignoreSigpipe();
  platform::log::setEnabled(false);
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

  char tmpl[] = "/tmp/agscan-bench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  std::string scratch;
  if (!std::getenv("TMPDIR")) {
    char shm[] = "/dev/shm/agscan-bench-tmp.XXXXXX";
    if (::mkdtemp(shm)) {
      scratch = shm;
      ::setenv("TMPDIR", shm, 1);
    }
  }
  std::string root = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/agscan-bench-root.XXXXXX";
  if (!::mkdtemp(root.data())) return 1;
  platform::root::setRoot(root);
  auto paths = makeFiles(dir, count);
  std::string warm = dir + "/warm.txt";
  {
    int fd = ::open(warm.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    platform::fs::writeAll(fd, "warm\n");
    ::close(fd);
  }

  double bestRef = 0, bestChain = 0, bestProxy = 0;
  size_t detections = 0;
  for (int r = 0; r < rounds; ++r) {
    double ref = runReference(paths, warm);
    double chain = runChain(paths, warm, detections);
    if (bestRef == 0 || ref < bestRef) bestRef = ref;
    if (bestChain == 0 || chain < bestChain) bestChain = chain;
    double proxy = runProxy(paths, warm);
    if (bestProxy == 0 || proxy < bestProxy) bestProxy = proxy;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::remove_all(root, ec);
  if (!scratch.empty()) std::filesystem::remove_all(scratch, ec);

  std::printf("files: %zu small files (%zu detections per run); engine scratch folder: %s\n", count, detections,
              std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::printf("engine fed directly: %.3f s (%.0f files/s)\n", bestRef, double(count) / bestRef);
  std::printf("scanner chain:       %.3f s (%.0f files/s)\n", bestChain, double(count) / bestChain);
  std::printf("engine proxy alone:  %.3f s (%.0f files/s; scanFile in a loop, no look-ahead)\n", bestProxy,
              double(count) / bestProxy);
  std::printf("ratio chain files/s / direct files/s: %.3f (best of %d rounds; 1 means no overhead)\n",
              bestRef / bestChain, rounds);
  return 0;
}

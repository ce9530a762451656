// Real-time protection, measured against references taken in the same run:
//
//   latency  file closed -> quarantined (the file gone from its folder), p50 and p95 over N marked
//            files written into a protected folder of the real daemon as a steady stream (one every
//            100 ms, so within the stream's batches of 1 s), and over 30 files written 1.2 s apart (each the
//            first event after a quiet period, delivered at once); the reference is the engine's own
//            time for the same files (the engine stand-in fed the same paths directly).
//   watch    setting up the watches of a tree of DIRS folders with FILES files each (the system's
//            event stream, in this process), against `find` over the same tree; and the daemon's
//            resident memory with that tree protected, against the daemon with an empty one.
//   burst    BURST files written as fast as possible into a protected folder (1 in 100 marked):
//            every marked one must be quarantined, none lost to a queue overflow; files per second
//            from the first write until a marked file written last is quarantined, against the
//            engine's own rate on the same files.
//
// usage: bench_realtime [--files N] [--dirs D] [--per-dir F] [--burst B] [--quiet Q (files after a
//        quiet period, default 30)]
//        (defaults 200, 10000, 10, 10000). The work folder lives in /dev/shm when it can.
#include "aegiron_build_paths.h"
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fsevents/EventStream.h"
#include "platform/proc/Child.h"
#include "platform/runloop/RunLoop.h"
#include "platform/root/Root.h"

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kTestString =
    std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void writeFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  if (::write(fd, data.data(), data.size()) != ssize_t(data.size())) std::exit(1);
  ::close(fd);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = size_t(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Records the removals in one folder as they happen (raw inotify read by a thread of its own, so
// each time is when the kernel reported it, not a batch's).
class RemovalWatch {
 public:
  explicit RemovalWatch(const std::string& dir) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(fd_, dir.c_str(), IN_DELETE);
    thread_ = std::thread([this] { run(); });
  }
  ~RemovalWatch() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Waits until every name in wanted is gone or the limit passed; the time each went.
  std::map<std::string, Clock::time_point> waitFor(const std::set<std::string>& wanted, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] {
      for (const auto& n : wanted)
        if (!gone_.count(n)) return false;
      return true;
    });
    std::map<std::string, Clock::time_point> out;
    for (const auto& n : wanted)
      if (gone_.count(n)) out[n] = gone_[n];
    return out;
  }

 private:
  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      auto now = Clock::now();
      std::lock_guard lock(mu_);
      for (ssize_t off = 0; off < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + off);
        if (e->len) gone_.emplace(std::string(e->name), now);
        off += ssize_t(sizeof(inotify_event) + e->len);
      }
      cv_.notify_all();
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> gone_;
  std::thread thread_;
};

// The engine stand-in fed directly: the reference.
class Engine {
 public:
  explicit Engine(const std::string& executable) {
    platform::proc::SpawnOptions o;
    o.path = executable;
    o.argv = {executable, "/stdin"};
    o.stdinMode = platform::proc::Stdio::Pipe;
    o.stdoutMode = platform::proc::Stdio::Pipe;
    child_ = platform::proc::Child::spawn(std::move(o)).value();
  }
  ~Engine() {
    child_->closeStdin();
    child_->waitForExit();
  }
  // One file's whole exchange; true when it was named a virus.
  bool judge(const std::string& path) {
    std::string line = path + "\n";
    if (::write(child_->stdinFd(), line.data(), line.size()) != ssize_t(line.size())) std::exit(1);
    bool virus = false;
    for (;;) {
      size_t nl = pending_.find('\n');
      if (nl == std::string::npos) {
        char buf[4096];
        ssize_t n = ::read(child_->stdoutFd(), buf, sizeof buf);
        if (n <= 0) std::exit(1);
        pending_.append(buf, size_t(n));
        continue;
      }
      std::string l = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (l.find("virus name: ") != std::string::npos) virus = true;
      if (l.rfind("====================", 0) == 0) return virus;
    }
  }

 private:
  std::shared_ptr<platform::proc::Child> child_;
  std::string pending_;
};

// A root with the engine folder, and the real daemon on it.
class Daemon {
 public:
  Daemon(const std::string& root) : root_(root) {}
  ~Daemon() { stop(); }
  static void layOut(const std::string& root) {
    std::string support = platform::root::under(root, "/Library/Application Support/Aegiron");
    fsys::create_directories(support + "/sorv");
    fsys::create_directories(platform::root::under(root, "/Library/Logs/Aegiron"));
    fsys::create_directories(platform::root::under(root, "/var/run"));
    fsys::create_directories(platform::root::under(root, "/Applications"));
    for (const auto& e : fsys::directory_iterator(AG_SORV_FOLDER))
      fsys::copy(e.path(), support + "/sorv/" + e.path().filename().string(), fsys::copy_options::overwrite_existing);
    ::chmod(support.c_str(), 0755);
    ::chmod((support + "/sorv").c_str(), 0755);
  }
  std::string engine() const { return platform::root::under(root_, "/Library/Application Support/Aegiron/sorv/Sorv"); }
  bool start() {
    platform::proc::SpawnOptions o;
    o.path = AG_DAEMON_EXECUTABLE;
    o.argv = {AG_DAEMON_EXECUTABLE};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "AEGIRON_ROOT=", 13) != 0) env.emplace_back(*e);
    env.push_back("AEGIRON_ROOT=" + root_);
    o.environment = env;
    o.stdinMode = platform::proc::Stdio::Null;
    auto c = platform::proc::Child::spawn(std::move(o));
    if (!c) return false;
    child_ = c.value();
    return waitForLog("file monitor started");
  }
  bool waitForLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(600)) {
    auto deadline = Clock::now() + limit;
    std::string log = platform::root::under(root_, "/Library/Logs/Aegiron/AGDaemon.log");
    while (Clock::now() < deadline) {
      std::ifstream in(log);
      std::string all((std::istreambuf_iterator<char>(in)), {});
      if (all.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool logHas(const std::string& text) {
    std::ifstream in(platform::root::under(root_, "/Library/Logs/Aegiron/AGDaemon.log"));
    std::string all((std::istreambuf_iterator<char>(in)), {});
    return all.find(text) != std::string::npos;
  }
  long rssKiB() const {
    std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
  }
  void stop() {
    if (!child_) return;
    child_->terminate();
    if (!child_->waitForExit(Clock::now() + std::chrono::seconds(10))) child_->kill(), child_->waitForExit();
    child_.reset();
  }

 private:
  std::string root_;
  std::shared_ptr<platform::proc::Child> child_;
};

struct Options {
  int files = 200, dirs = 10000, perDir = 10, burst = 10000, quiet = 30;
};

void latency(const std::string& work, const Options& opt) {
  std::string root = work + "/latency";
  Daemon::layOut(root);
  std::string dl = platform::root::under(root, "/Users/u/Downloads");
  fsys::create_directories(dl);
  std::string refDir = work + "/latency-ref";
  fsys::create_directories(refDir);
  Daemon daemon(root);
  if (!daemon.start()) {
    std::fprintf(stderr, "latency: the daemon did not start\n");
    std::exit(1);
  }
  // The engine's own time for files of the same content.
  std::vector<double> engineMs;
  {
    Engine engine(daemon.engine());
    for (int i = 0; i < opt.files; ++i) {
      std::string p = refDir + "/m" + std::to_string(i) + ".com";
      writeFile(p, kTestString + std::to_string(i));
      auto t0 = Clock::now();
      engine.judge(p);
      engineMs.push_back(ms(Clock::now() - t0));
    }
  }
  auto run = [&](const char* mode, int count, std::chrono::milliseconds spacing) {
    RemovalWatch watch(dl);
    std::vector<double> lat;
    std::map<std::string, Clock::time_point> closed;
    std::set<std::string> names;
    auto next = Clock::now();
    for (int i = 0; i < count; ++i) {
      std::string name = std::string(mode) + std::to_string(i) + ".com";
      std::this_thread::sleep_until(next);
      writeFile(dl + "/" + name, kTestString + std::to_string(i));
      closed[name] = Clock::now();
      names.insert(name);
      next += spacing;
    }
    auto gone = watch.waitFor(names, std::chrono::seconds(120));
    for (auto& [n, t] : gone) lat.push_back(ms(t - closed[n]));
    std::printf("latency   %-6s %4zu/%d quarantined  p50 %7.1f ms  p95 %7.1f ms | engine alone p50 %6.1f ms  "
                "p95 %6.1f ms | p95 / (engine p95 + 1000 ms) %.2f\n",
                mode, lat.size(), count, percentile(lat, 0.5), percentile(lat, 0.95), percentile(engineMs, 0.5),
                percentile(engineMs, 0.95), percentile(lat, 0.95) / (percentile(engineMs, 0.95) + 1000.0));
  };
  run("stream", opt.files, std::chrono::milliseconds(100));
  run("quiet", opt.quiet, std::chrono::milliseconds(1200));
  daemon.stop();
  fsys::remove_all(root);
  fsys::remove_all(refDir);
}

void makeTree(const std::string& tree, int dirs, int perDir) {
  // 100 top folders, each with dirs/100 folders of perDir files.
  int tops = std::max(1, dirs / 100);
  for (int d = 0; d < dirs; ++d) {
    std::string dir = tree + "/t" + std::to_string(d % tops) + "/d" + std::to_string(d);
    fsys::create_directories(dir);
    for (int f = 0; f < perDir; ++f) writeFile(dir + "/f" + std::to_string(f) + ".txt", "plain text");
  }
}

void watchSetup(const std::string& work, const Options& opt) {
  std::string tree = work + "/tree";
  makeTree(tree, opt.dirs, opt.perDir);
  // find over the same tree (the reference), then the stream's set-up; best of three each.
  double findBest = 1e18, watchBest = 1e18;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    std::string cmd = "find '" + tree + "' > /dev/null";
    if (std::system(cmd.c_str()) != 0) std::exit(1);
    findBest = std::min(findBest, ms(Clock::now() - t0));

    platform::fsevents::StreamOptions so;
    so.path = tree;
    so.flags = platform::fsevents::kCreateFlagNoDefer | platform::fsevents::kCreateFlagFileEvents;
    auto stream = platform::fsevents::EventStreamFactory::system().createStream(so, [](const auto&) {});
    t0 = Clock::now();
    bool ok = stream->start(platform::runloop::RunLoop::current());
    watchBest = std::min(watchBest, ms(Clock::now() - t0));
    stream->stop();
    if (!ok) {
      std::fprintf(stderr, "watch: the stream did not start (watch limit?)\n");
      std::exit(1);
    }
  }
  int folders = opt.dirs + std::max(1, opt.dirs / 100) + 1;
  std::printf("watch     %d files in %d folders: stream set-up %8.1f ms  | find %8.1f ms | ratio %.2f\n",
              opt.dirs * opt.perDir, folders, watchBest, findBest, watchBest / findBest);

  // The daemon's resident memory with the tree protected, with the same folders and no files, and
  // with an empty protected folder: what a watched folder costs and what a file in it adds.
  std::string bare = work + "/bare";
  makeTree(bare, opt.dirs, 0);
  auto rssWith = [&](const std::string& protect) {
    std::string root = work + "/rss";
    Daemon::layOut(root);
    fsys::create_directories(platform::root::under(root, "/Users/u/Documents"));
    if (!protect.empty()) fsys::rename(protect, platform::root::under(root, "/Users/u/Documents/tree"));
    Daemon daemon(root);
    if (!daemon.start()) std::exit(1);
    long rss = daemon.rssKiB();
    daemon.stop();
    if (!protect.empty()) fsys::rename(platform::root::under(root, "/Users/u/Documents/tree"), protect);
    fsys::remove_all(root);
    return rss;
  };
  long empty = rssWith(""), folderOnly = rssWith(bare), full = rssWith(tree);
  const double files = double(opt.dirs) * opt.perDir;
  std::printf("memory    daemon resident with the tree watched %ld KiB | its folders without files %ld KiB | "
              "an empty folder %ld KiB\n"
              "          %.0f bytes per watched folder and file together | %.0f bytes per folder | %.1f bytes per file "
              "(goals <= 400 and <= 40)\n",
              full, folderOnly, empty, double(full - empty) * 1024.0 / folders,
              double(folderOnly - empty) * 1024.0 / folders, files > 0 ? double(full - folderOnly) * 1024.0 / files : 0.0);
  fsys::remove_all(tree);
  fsys::remove_all(bare);
}

void burst(const std::string& work, const Options& opt) {
  std::string root = work + "/burst";
  Daemon::layOut(root);
  std::string dl = platform::root::under(root, "/Users/u/Downloads");
  fsys::create_directories(dl);
  std::string refDir = work + "/burst-ref";
  fsys::create_directories(refDir);
  std::vector<std::string> names;
  std::set<std::string> marked;
  for (int i = 0; i < opt.burst; ++i) {
    bool bad = i % 100 == 50;
    names.push_back("b" + std::to_string(i) + (bad ? ".com" : ".txt"));
    if (bad) marked.insert(names.back());
  }
  auto contentOf = [&](int i) {
    return marked.count(names[size_t(i)]) ? kTestString + std::to_string(i)
                                          : "ordinary text file " + std::to_string(i) + "\n";
  };
  Daemon daemon(root);
  if (!daemon.start()) std::exit(1);
  double engineRate;
  {
    for (int i = 0; i < opt.burst; ++i) writeFile(refDir + "/" + names[size_t(i)], contentOf(i));
    Engine engine(daemon.engine());
    auto t0 = Clock::now();
    for (int i = 0; i < opt.burst; ++i) engine.judge(refDir + "/" + names[size_t(i)]);
    engineRate = opt.burst / (ms(Clock::now() - t0) / 1000.0);
  }
  RemovalWatch watch(dl);
  auto t0 = Clock::now();
  for (int i = 0; i < opt.burst; ++i) writeFile(dl + "/" + names[size_t(i)], contentOf(i));
  auto written = Clock::now();
  const std::string last = "zz-last.com";
  writeFile(dl + "/" + last, kTestString + "last");
  std::set<std::string> wanted = marked;
  wanted.insert(last);
  auto gone = watch.waitFor(wanted, std::chrono::seconds(600));
  double seconds = gone.count(last) ? ms(gone[last] - t0) / 1000.0 : -1;
  size_t found = 0;
  for (const auto& n : marked) found += gone.count(n);
  bool overflow = daemon.logHas("queue overflowed");
  std::printf("burst     %d files written in %.0f ms: %zu/%zu marked quarantined, queue overflow: %s | "
              "%.0f files/s handled | engine alone %.0f files/s | ratio %.2f\n",
              opt.burst, ms(written - t0), found, marked.size(), overflow ? "yes (rescanned)" : "no",
              seconds > 0 ? (opt.burst + 1) / seconds : 0.0, engineRate,
              seconds > 0 ? ((opt.burst + 1) / seconds) / engineRate : 0.0);
  daemon.stop();
  fsys::remove_all(root);
  fsys::remove_all(refDir);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--files") opt.files = v;
    else if (a == "--dirs") opt.dirs = v;
    else if (a == "--per-dir") opt.perDir = v;
    else if (a == "--burst") opt.burst = v;
    else if (a == "--quiet") opt.quiet = v;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::string base = fsys::is_directory("/dev/shm") ? "/dev/shm" : fsys::temp_directory_path().string();
  std::string work = base + "/realtime-bench-" + std::to_string(::getpid());
  fsys::create_directories(work);
  latency(work, opt);
  watchSetup(work, opt);
  burst(work, opt);
  fsys::remove_all(work);
  return 0;
}

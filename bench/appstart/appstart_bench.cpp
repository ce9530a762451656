// `ninja bench_appstart`: the application's start, from its spawn to its first painted window, and
// its resident memory, against the same console written plainly (plain/plain_console.cpp: its
// window made of plain Qt widgets and, after its first paint, the work behind it done plainly with
// the same libraries, plainwork/plain_work.cpp), the reference the goals are held to; and beside it
// against a bare Qt window of the same size (window/bare_window.cpp), which shows nothing and does
// nothing. Each is started as a process of its own in the same run, in alternating rounds; medians
// of the rounds.
//
// The application starts as the user starts it: the signed bundle under a root of its own, its
// channel settings pointing at the channel's test back end, the monitor login item running (the
// application launches it in the first, uncounted round), the daemon running or not; offscreen
// (QT_QPA_PLATFORM=offscreen) and on Xvfb with a window manager. The plain console reads the same
// settings file and talks to the same back end. Every program says its first paint with the same
// marker (platform/app/qt/FirstPaintMarker.h), so all are observed alike.
// Memory: the resident set (Rss of /proc/<pid>/smaps_rollup) at the first paint and 6 s (--settle) after the
// spawn, when the start-up's work behind the window has run (and the crash reporter has counted
// the start as one that lived); a plain console that has not said its work done by then fails the
// round. Each program is then ended.
//
//   appstart_bench [rounds] [--also <label>=<program>]... [--smaps <folder>] [--settle <seconds>]
// rounds: 5 when not given; --also measures another build of the application in the same rounds
// (an earlier one, for before and after); --smaps keeps each program's /proc/<pid>/smaps when
// settled, from the last round of each row, as "<folder>/<row> - <program>.smaps" (what holds the
// memory).
#include "aegiron_build_paths.h"

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "App/Testing/ChannelSettings.h"
#include "peers/AGMonitor/support/PeerSupport.h"
#include "peers/backend/testing/BackendServer.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/plist/Plist.h"
#include "platform/proc/Child.h"
#include "tests/integration/DaemonFixture.h"
#include "tests/integration/XDisplay.h"

namespace fs = std::filesystem;
using platform::Value;

namespace {

constexpr double kGoalTime = 1.5;
constexpr double kGoalMemory = 1.5;
// How long after the spawn the memory is taken as settled (--settle <seconds>).
std::chrono::milliseconds gSettled = std::chrono::seconds(6);
constexpr auto kPaintDeadline = std::chrono::seconds(30);

std::string gSmapsFolder;  // --smaps

long long monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

// One start of a program.
struct Start {
  double paintMs = 0;         // spawn to first painted window
  double rssPaintMiB = 0;     // resident at the first paint
  double rssSettledMiB = 0;   // resident when settled
  double pssSettledMiB = 0;   // its proportional share (shared pages divided among their users)
  double cpuPaintMs = 0;      // user and system CPU until the first paint (10 ms ticks)
  int threadsSettled = 0;
  int width = 0, height = 0;
};

// "Rss:" and "Pss:" of the process in KiB.
std::pair<long, long> residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long rss = 0, pss = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Rss:", 0) == 0) rss = std::atol(line.c_str() + 4);
    else if (line.rfind("Pss:", 0) == 0) pss = std::atol(line.c_str() + 4);
  }
  return {rss, pss};
}

double cpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atol(field.c_str());
  return double(ticks) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

struct Program {
  std::string label;
  std::string exe;
  std::vector<std::string> argv;
  std::string settledLine;  // a line the program must have written by the time it is settled, when given
};

// Starts the program, waits for its marker line, samples it then and when settled, and ends it.
std::optional<Start> startOnce(const Program& program, const std::vector<std::string>& environment, std::string& error,
                               const std::string& smapsFile = {}) {
  platform::proc::SpawnOptions options;
  options.path = program.exe;
  options.argv = program.argv;
  options.environment = environment;
  options.stdinMode = platform::proc::Stdio::Null;
  options.stdoutMode = platform::proc::Stdio::Pipe;
  options.stderrMode = platform::proc::Stdio::Null;
  long long spawned = monotonicNs();
  auto begun = std::chrono::steady_clock::now();
  auto child = platform::proc::Child::spawn(std::move(options));
  if (!child) {
    error = child.error().description();
    return std::nullopt;
  }
  auto& process = *child.value();
  Start s;
  std::string output;
  bool painted = false;
  // Reads what the program writes until the deadline; true once the marker line is in.
  auto readUntil = [&](std::chrono::steady_clock::time_point deadline, bool untilMarker) {
    pollfd p{process.stdoutFd(), POLLIN, 0};
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int ready = ::poll(&p, 1, int(std::max<long long>(1, left.count())));
      if (ready <= 0) continue;
      char buf[512];
      ssize_t n = ::read(process.stdoutFd(), buf, sizeof buf);
      if (n <= 0) {
        p.fd = -1;  // closed: nothing more to read, wait out the time
        if (untilMarker) return false;
        continue;
      }
      output.append(buf, size_t(n));
      size_t at = output.find("painted ");
      if (!painted && at != std::string::npos && output.find('\n', at) != std::string::npos) {
        long long ns = 0;
        std::sscanf(output.c_str() + at, "painted %lld %d %d", &ns, &s.width, &s.height);
        s.paintMs = double(ns - spawned) / 1e6;
        painted = true;
        if (untilMarker) return true;
      }
    }
    return painted;
  };
  if (!readUntil(begun + kPaintDeadline, true)) {
    error = "no first paint within 30 s";
    process.kill();
    process.waitForExit();
    return std::nullopt;
  }
  auto [rss, pss] = residentKiB(process.pid());
  s.rssPaintMiB = double(rss) / 1024.0;
  s.cpuPaintMs = cpuMs(process.pid());
  readUntil(begun + gSettled, false);
  // On a loaded machine the work behind the window may take longer than the settling time: the
  // program is settled once its work is done, too (within the paint deadline).
  auto workDone = [&] { return program.settledLine.empty() || output.find(program.settledLine + "\n") != std::string::npos; };
  while (!workDone() && std::chrono::steady_clock::now() < begun + kPaintDeadline)
    readUntil(std::min(std::chrono::steady_clock::now() + std::chrono::milliseconds(100), begun + kPaintDeadline), false);
  std::tie(rss, pss) = residentKiB(process.pid());
  s.rssSettledMiB = double(rss) / 1024.0;
  s.pssSettledMiB = double(pss) / 1024.0;
  s.threadsSettled = threadsOf(process.pid());
  if (!smapsFile.empty()) {  // read as a stream: the kernel gives the file no size
    std::ifstream in("/proc/" + std::to_string(process.pid()) + "/smaps");
    std::ofstream out(smapsFile, std::ios::trunc);
    out << in.rdbuf();
    if (!out) std::fprintf(stderr, "cannot keep the smaps in %s\n", smapsFile.c_str());
  }
  if (!workDone()) {
    error = "it had not written \"" + program.settledLine + "\" within 30 s";
    process.kill();
    process.waitForExit();
    return std::nullopt;
  }
  if (!process.isRunning()) {
    error = "ended before it was measured";
    return std::nullopt;
  }
  process.terminate();
  if (!process.waitForExit(std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
    process.kill();
    process.waitForExit();
  }
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Series {
  std::vector<Start> starts;
  template <class F>
  double med(F field) const {
    std::vector<double> v;
    for (const Start& s : starts) v.push_back(field(s));
    return median(v);
  }
  // The spread of the rounds: the distance from the lowest to the highest.
  template <class F>
  double spread(F field) const {
    if (starts.empty()) return 0;
    auto [lo, hi] = std::minmax_element(starts.begin(), starts.end(),
                                        [&](const Start& a, const Start& b) { return field(a) < field(b); });
    return field(*hi) - field(*lo);
  }
};

// ref: the plain console; bare: the bare window.
void printRow(const std::string& label, const Series& ours, const Series& ref, const Series& bare) {
  auto paint = [](const Start& s) { return s.paintMs; };
  auto rssPaint = [](const Start& s) { return s.rssPaintMiB; };
  auto rssSettled = [](const Start& s) { return s.rssSettledMiB; };
  auto pss = [](const Start& s) { return s.pssSettledMiB; };
  auto cpu = [](const Start& s) { return s.cpuPaintMs; };
  auto threads = [](const Start& s) { return double(s.threadsSettled); };
  std::printf("%-34s %8.1f %8.1f %6.2f %5.2f | %7.1f %7.1f %6.2f %5.2f | %6.2f | %6.2f | %5.0f %5.0f | %3.0f %3.0f |"
              " %6.1f %6.1f %5.1f %5.1f | %6.1f %5.2f %6.1f %5.2f\n",
              label.c_str(), ours.med(paint), ref.med(paint), ours.med(paint) / ref.med(paint), kGoalTime,
              ours.med(rssSettled), ref.med(rssSettled), ours.med(rssSettled) / ref.med(rssSettled), kGoalMemory,
              ours.med(rssPaint) / ref.med(rssPaint), ours.med(pss) / ref.med(pss), ours.med(cpu), ref.med(cpu),
              ours.med(threads), ref.med(threads), ours.spread(paint), ref.spread(paint), ours.spread(rssSettled),
              ref.spread(rssSettled), bare.med(paint), ours.med(paint) / bare.med(paint), bare.med(rssSettled),
              ours.med(rssSettled) / bare.med(rssSettled));
  std::fflush(stdout);
}

// Rounds of the two references and each build of the application, the order turning each round,
// after one uncounted start of each; false when a start failed.
bool measure(const std::string& label, const std::vector<Program>& apps, Program plain, Program bare,
             const std::vector<std::string>& environment, int rounds) {
  std::string error;
  std::optional<Start> warm;
  for (const Program& app : apps) {
    warm = startOnce(app, environment, error);
    if (!warm) {
      std::printf("%-34s %s did not start: %s\n", label.c_str(), app.label.c_str(), error.c_str());
      return false;
    }
  }
  // The references' windows have the application's size (its menu bar included).
  for (Program* reference : {&plain, &bare}) {
    reference->argv.push_back(std::to_string(warm->width));
    reference->argv.push_back(std::to_string(warm->height));
    if (!startOnce(*reference, environment, error)) {
      std::printf("%-34s %s did not start: %s\n", label.c_str(), reference->label.c_str(), error.c_str());
      return false;
    }
  }
  const size_t references = 2;
  std::vector<const Program*> programs{&plain, &bare};
  for (const Program& app : apps) programs.push_back(&app);
  std::vector<Series> series(programs.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < programs.size(); ++k) {
      size_t i = (size_t(r) + k) % programs.size();
      std::string smaps = gSmapsFolder.empty() || r + 1 < rounds ? std::string()
                                                                  : gSmapsFolder + "/" + label + " - " + programs[i]->label + ".smaps";
      auto s = startOnce(*programs[i], environment, error, smaps);
      if (!s) {
        std::printf("%-34s %s failed in round %d: %s\n", label.c_str(), programs[i]->label.c_str(), r + 1, error.c_str());
        return false;
      }
      series[i].starts.push_back(*s);
    }
  }
  for (size_t i = references; i < programs.size(); ++i)
    printRow(label + (apps.size() > 1 ? " (" + programs[i]->label + ")" : std::string()), series[i], series[0], series[1]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::vector<std::pair<std::string, std::string>> others;  // more builds of the application: label, program
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--also" && i + 1 < argc) {
      std::string given = argv[++i];
      size_t eq = given.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "--also takes <label>=<program>\n");
        return 2;
      }
      others.emplace_back(given.substr(0, eq), given.substr(eq + 1));
    } else if (arg == "--smaps" && i + 1 < argc) {
      gSmapsFolder = argv[++i];
      fs::create_directories(gSmapsFolder);
    } else if (arg == "--settle" && i + 1 < argc) {
      gSettled = std::chrono::milliseconds(std::max(1, int(std::atof(argv[++i]) * 1000)));
    } else {
      rounds = std::max(1, std::atoi(arg.c_str()));
    }
  }
  ::signal(SIGPIPE, SIG_IGN);

  integration::DaemonFixture fx(integration::Layout::SupportFolder, "ag-appstart");
  const std::string home = fx.path("/Users/demo");
  fs::create_directories(home + "/Library");
  fs::create_directories(home + "/Downloads");
  fs::create_directories(home + "/Documents");
  // The version queries go to a closed loopback port, never out.
  fs::create_directories(fx.path("/Library/Application Support/Aegiron"));
  (void)platform::plist::writeFile(
      fx.path("/Library/Application Support/Aegiron/AGSharedState.plist"),
      Value(platform::Dictionary{{"Update", Value(platform::Dictionary{{"versionQueryUrl", "http://127.0.0.1:1/version"}})}}),
      platform::plist::Format::Xml);
  fx.installBundle("/Applications/Aegiron.app/Contents/Library/LoginItems/AGMonitor.app", "com.veltrano.Aegiron.monitor",
                   "AGMonitor", AG_MONITOR_EXECUTABLE);
  std::string exe = fx.installBundle("/Applications/Aegiron.app", "com.veltrano.Aegiron", "Aegiron", AG_APP_EXECUTABLE);
  fs::create_directories(fx.path("/backend"));
  auto server = backend::BackendServer::start(backend::buildOptions(fx.path("/backend")));
  if (!server) {
    std::fprintf(stderr, "the channel's test back end did not start: %s\n", server.error().description().c_str());
    return 1;
  }
  platform::Dictionary channel = channelSettingsFor(*server.value());
  channel.set(Value("isReleaseEnv"), Value(true));
  channel.set(Value("requiresProtectedTraffic"), Value(true));
  std::string resources = fx.path("/Applications/Aegiron.app/Contents/Resources");
  fs::create_directories(resources);
  (void)platform::plist::writeFile(resources + "/channel.plist", Value(channel), platform::plist::Format::Xml);

  std::vector<std::string> base{"AEGIRON_ROOT=" + fx.root(), "AEGIRON_CONSOLE_USER=demo", "XDG_RUNTIME_DIR=" + fx.path("/var/run"),
                                "PATH=/usr/bin:/bin", "HOME=" + home, "AEGIRON_FIRST_PAINT_MARKER=1"};
  std::vector<Program> apps{{"this build", exe, {exe}, {}}};
  // Each other build is installed as the bundle's program would be: signed, beside the bundle's.
  for (auto& [label, built] : others) {
    std::string other = fx.path("/Applications/Aegiron.app/Contents/MacOS/Aegiron-" + std::to_string(apps.size()));
    fs::copy_file(built, other, fs::copy_options::overwrite_existing);
    auto signedOk = platform::codesign::signProgram(
        other, "com.veltrano.Aegiron",
        {integration::DaemonFixture::pkiDir() + "/maker.pem", integration::DaemonFixture::pkiDir() + "/maker.key",
         integration::DaemonFixture::pkiDir() + "/maker-chain.pem"});
    if (!signedOk) {
      std::fprintf(stderr, "cannot sign %s: %s\n", built.c_str(), signedOk.error().description().c_str());
      return 1;
    }
    apps.push_back({label, other, {other}, {}});
  }
  Program bare{"the bare window", AG_APPSTART_REFERENCE, {AG_APPSTART_REFERENCE}, {}};
  // The plain console reads the same settings file, tests the same connection and talks to the same
  // back end as the application; its stores are its own.
  Program plain{"the plain console",
                AG_APPSTART_PLAIN_CONSOLE,
                {AG_APPSTART_PLAIN_CONSOLE, "--settings=" + resources + "/channel.plist", "--probe=127.0.0.1:443",
                 std::string("--work=") + AG_APPSTART_PLAIN_WORK, "--folder=" + fx.path("/plain"),
                 "--backend=" + server.value()->url("main"), "--ca=" + server.value()->caFile(),
                 "--key=" + server.value()->publicKeyHex(), "--version-url=http://127.0.0.1:1/version"},
                "worked 0"};

  integration::XDisplay x(fx.path("/var/display"), true);
  if (x.display().empty()) std::printf("no X display (%s): the Xvfb rows are left out\n", x.error().c_str());
  struct Platform {
    std::string name;
    std::vector<std::string> env;
  };
  std::vector<Platform> platforms{{"offscreen", {"QT_QPA_PLATFORM=offscreen"}}};
  if (!x.display().empty()) platforms.push_back({"Xvfb", {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x.display()}});

  std::printf("the application's start to its first painted window and its resident memory, against the same\n"
              "console written plainly (ref: its window in plain Qt widgets, the work behind it with the same\n"
              "libraries) and a bare Qt window of the same size; medians of %d alternating rounds (ratio: ours /\n"
              "reference, goal: at most)\n\n",
              rounds);
  std::printf("%-34s %8s %8s %6s %5s | %7s %7s %6s %5s | %6s | %6s | %11s | %7s | %13s %11s | %12s %12s\n", "", "app ms",
              "ref ms", "ratio", "goal", "app MiB", "ref MiB", "ratio", "goal", "@paint", "pss", "cpu ms a/r", "threads",
              "spread ms a/r", "MiB a/r", "bare ms  x", "bare MiB  x");
  bool ok = true;
  for (bool daemon : {false, true}) {
    if (daemon && !fx.startDaemon()) {
      std::printf("the daemon did not start\n");
      ok = false;
      break;
    }
    for (const Platform& p : platforms) {
      std::vector<std::string> env = base;
      env.insert(env.end(), p.env.begin(), p.env.end());
      ok = measure(p.name + (daemon ? ", daemon" : ", no daemon"), apps, plain, bare, env, rounds) && ok;
    }
  }
  std::printf("\n(MiB: resident %.1f s after the spawn; @paint: the resident ratio at the first paint; pss: the\n"
              "proportional-share ratio when settled; cpu: CPU time until the first paint; spread: highest minus\n"
              "lowest of the rounds; bare: the bare window's start and memory, and ours against them)\n",
              std::chrono::duration<double>(gSettled).count());

  // The monitor the application started: asked to end, then waited for.
  integration::LogWatcher monitorRecord(peer::recordPathFor("AGMonitor"));
  if (fs::exists(peer::recordPathFor("AGMonitor"))) {
    (void)platform::notify::DistributedNotificationCenter::defaultCenter().post("AGMonitorTestCommand", {},
                                                                                platform::Dictionary{{"command", "exit"}});
    monitorRecord.waitFor([](const std::vector<std::string>& lines) { return !lines.empty() && lines.back() == "exit"; });
  }
  return ok ? 0 : 1;
}

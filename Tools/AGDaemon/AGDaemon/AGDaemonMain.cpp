#include "Tools/AGDaemon/AGDaemon/AGDaemonMain.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "frameworks/AGCommon/AGAppRunningUtil.h"
#include "frameworks/AGCommon/AGLogUtil.h"
#include "Tools/AGDaemon/AGDaemon/AGDaemonCrashReports.h"
#include "frameworks/AGCommon/AGReport.h"
#include "platform/log/Log.h"
#include "platform/memory/FreeMemory.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/proc/Protect.h"
#include "platform/proc/Usage.h"
#include "platform/root/Root.h"
#include "platform/runloop/RunLoop.h"
#include "platform/xpc/Connection.h"
#include "Tools/AGDaemon/AGDaemon/Common/AGLaunchd.h"
#include "Tools/AGDaemon/AGDaemon/Common/AGLaunchdPaths.h"
#include "Tools/AGDaemon/AGDaemon/AGDaemonServices.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstall.h"
#include "platform/proc/self/SelfExecutable.h"

namespace {

int gTermPipe[2] = {-1, -1};

void onTerm(int) {
  const char c = 1;
  ssize_t ignored = ::write(gTermPipe[1], &c, 1);
  (void)ignored;
}

// SIGTERM (the supervisor's stop) closes the stores first; then the daemon ends by the signal, as
// it did before. The handler only wakes a thread of its own, which does the work.
void closeStoresOnTerm(AGDaemonServices& services) {
  if (::pipe2(gTermPipe, O_CLOEXEC) != 0) {
    AG_LOG("no pipe for SIGTERM: %s", std::strerror(errno));
    return;
  }
  std::thread([&services] {
    char c = 0;
    while (::read(gTermPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    AG_LOG("SIGTERM: closing the stores before the daemon ends");
    AGCloseDaemonStores(services);
    ::signal(SIGTERM, SIG_DFL);
    ::kill(::getpid(), SIGTERM);
    for (;;) ::pause();
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = onTerm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
}

std::string mainBundlePath() {
  auto exe = platform::proc::selfExecutable();
  return exe ? std::filesystem::path(*exe).parent_path().string() : std::string();
}

// The caller's socket and call that install mode answers (kAGInstallReplyVariable), when the
// daemon handed them over.
struct HandedReply {
  int socket = -1;
  uint64_t seq = 0;
};

std::optional<HandedReply> takeHandedReply() {
  const char* seq = std::getenv(kAGInstallReplyVariable);
  std::optional<HandedReply> out;
  struct stat st {};
  if (seq && *seq && ::fstat(kAGInstallReplyDescriptor, &st) == 0 && S_ISSOCK(st.st_mode)) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(seq, &end, 10);
    if (end && *end == '\0' && n > 0) {
      ::fcntl(kAGInstallReplyDescriptor, F_SETFD, FD_CLOEXEC);  // the application launched later never gets it
      out = HandedReply{kAGInstallReplyDescriptor, uint64_t(n)};
    }
  }
  ::unsetenv(kAGInstallReplyVariable);
  return out;
}

// The pid of the daemon's job when it runs the installed bundle's daemon, else none.
std::optional<pid_t> installedDaemonRunning() {
  auto listed = AGSystemLaunchd().list();
  if (!listed) return std::nullopt;
  const std::string installed = platform::root::path(std::string(kAGAppBundlePath) + "/" + kAGBundleDaemonExecutable);
  size_t start = 0;
  while (start < listed->size()) {
    size_t end = listed->find('\n', start);
    if (end == std::string::npos) end = listed->size();
    const std::string line = listed->substr(start, end - start);
    start = end + 1;
    const size_t tab = line.find('\t'), last = line.rfind('\t');
    if (tab == std::string::npos || line.substr(last + 1) != kAGDaemonLabel) continue;
    char* e = nullptr;
    long pid = std::strtol(line.c_str(), &e, 10);
    if (e != line.c_str() + tab || pid <= 0) return std::nullopt;
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() != installed) return std::nullopt;
    return pid_t(pid);
  }
  return std::nullopt;
}

// Waits (polling the supervisor) until the daemon's job runs the installed daemon.
bool waitForInstalledDaemon() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kAGInstallNewDaemonWaitSeconds);
  while (!installedDaemonRunning()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

bool AGIsInstallMode(const std::vector<std::string>& args) {
  return args.size() == 5 && args[1] == kAGInstallModeArgument;
}

int AGRunInstallMode(const std::vector<std::string>& args) {
  const std::string& version = args[2];
  const std::string& home = args[3];
  const std::string& newAppPath = args[4];
  // Never destroyed: the upgrade's helpers may still read them while the process exits. Kept in
  // a static so that they are reachable to the end, as what is never destroyed is.
  static AGDaemonServices* const kept = new AGDaemonServices();
  auto& parts = *kept;
  AGBuildDaemonCollaborators(parts);
  parts.userHome->setUserHomeDir(home);
  // The daemon that started this run waits for its outcome (AGDaemonMain.h).
  const bool report = std::getenv(kAGInstallReportVariable) != nullptr;
  ::unsetenv(kAGInstallReportVariable);
  const std::optional<HandedReply> handed = report ? takeHandedReply() : std::nullopt;
  bool reported = false;
  bool answerHere = false;  // the caller's answer is install mode's to give
  auto answerCaller = [&](int code) {
    if (auto sent = platform::xpc::sendReplyOnSocket(handed->socket, handed->seq, {platform::Value(int64_t(code))});
        !sent) {
      AG_LOG("the updater's answer %d could not be given: %@", code, sent.error());
    } else {
      AG_LOG("the updater is answered %d", code);
    }
    ::close(handed->socket);
  };
  auto tell = [&](int code) {
    if (!report || reported) return;
    reported = true;
    std::string line = std::to_string(code) + "\n";
    const bool told = ::write(STDOUT_FILENO, line.data(), line.size()) == ssize_t(line.size());
    if (handed && (code == 0 || !told)) {
      // From the swap on, or when the daemon that would have answered is gone.
      answerHere = true;
      if (code != 0) answerCaller(code);
      return;
    }
    if (!told || code != 0) return;
    // Until the daemon has answered its caller (it closes our input), or a while at most.
    pollfd p{STDIN_FILENO, POLLIN, 0};
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kAGInstallReportAckSeconds);;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) == 0) break;
      char b[64];
      if (::read(STDIN_FILENO, b, sizeof b) <= 0) break;
    }
  };
  int result = appUpgradeLogic(version, newAppPath, [&] { tell(0); });
  const bool answerAfterSwap = answerHere && reported;
  tell(result);
  AG_LOG("update result = %d", result);
  if (answerAfterSwap) {
    // 0 only once a daemon of the installed bundle runs under its job.
    if (!waitForInstalledDaemon()) {
      AG_LOG("no daemon runs from the installed bundle: the upgrade counts as failed");
      answerCaller(-1);
    } else {
      answerCaller(result);
    }
  }
  if (auto posted = platform::notify::DistributedNotificationCenter::defaultCenter().post(
          kAGUpgradeFinishedNotify, platform::Value(std::to_string(result)));
      !posted) {
    AG_LOG("post %s error = %@", kAGUpgradeFinishedNotify, posted.error());
  }
  if (result != 0) return result;
  if (auto launched = AGRelaunchApplication(home); !launched) AG_LOG("error = %@", launched.error());
  return result;
}

int AGDaemonMain(int argc, char** argv) {
  if (platform::proc::printUsageIfAsked(
          argc, argv,
          "usage: AGDaemon [<log name suffix>]\n"
          "       AGDaemon AGDaemonRuningInstallApp <version> <home> <new bundle>\n"
          "The product's root daemon: scans, real-time protection, the quarantine and the relay between\n"
          "the application, the monitor and the updater. The supervisor (aglaunchd) starts it from its\n"
          "job file, as root; the second form is the install mode an upgrade runs.\n"))
    return 0;
  // Whatever the daemon creates is not writable by others, however it was started.
  ::umask(022);
  platform::proc::protectProcess();
  // Before any thread: the memory of a large message goes back to the system once it is handled,
  // instead of staying with the allocator for good.
  platform::memory::returnLargeBlocks();
  // The main run loop drives the main queue of this program.
  platform::runloop::RunLoop::main().installAsMainQueueDriver();
  std::vector<std::string> args(argv, argv + argc);
  AG_LOG("argc = %d", argc);
  for (int i = 0; i < argc; ++i) AG_LOG("argv[%d] %s", i, argv[i]);
  if (argc >= 2) {
    AGLogUtil::redirctNSLogWithSuffix(args[1]);
  } else {
    AGLogUtil::redirctNSLog();
  }
  // Code the loader took from a variable ran before main: a daemon started so is not the product's.
  if (auto variable = platform::proc::loaderVariableIn()) {
    AG_LOG("refusing to run: started with the loader variable %@", *variable);
    return 0;
  }
  // A fatal signal leaves the scene behind; what earlier runs left becomes a report in the log
  // folder, where an administrator finds it.
  AGInstallDaemonCrashCapture();
  if (::geteuid() == 0)
    (void)AGWriteCrashReports(AGCrashDumpFolder(), AGLogUtil::logFolderPath());
  AGReport::initialize();
  AG_LOG("start...");
  AG_LOG("path:%@", mainBundlePath());
  // A peer that goes away mid-write must not end the daemon: writes fail with EPIPE instead. This
  // is a disposition, not a handler.
  ::signal(SIGPIPE, SIG_IGN);

  if (AGIsInstallMode(args)) {
    AGRunInstallMode(args);
    return 0;
  }

  AGDaemonServices& services = AGBuildDaemonServices();
  closeStoresOnTerm(services);
  AGResumeDaemonServices(services);
  platform::runloop::RunLoop::main().run();
  return 0;
}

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
#include "platform/runloop/RunLoop.h"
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
  bool reported = false;
  auto tell = [&](int code) {
    if (!report || reported) return;
    reported = true;
    std::string line = std::to_string(code) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != ssize_t(line.size())) return;
    if (code != 0) return;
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
  tell(result);
  AG_LOG("update result = %d", result);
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

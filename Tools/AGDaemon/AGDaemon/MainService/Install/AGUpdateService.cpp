#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGUpdateService.h"
#include "Tools/AGDaemon/AGDaemon/Common/AGRequiredCollaborators.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGUpgradeJournal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "frameworks/AGCommon/AGAppRunningUtil.h"
#include "frameworks/AGCommon/AGInstalled.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/dispatch/Queue.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/HeldItem.h"
#include "platform/fs/TrustedPlace.h"
#include "platform/log/Log.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/proc/Child.h"
#include "platform/root/Root.h"
#include "platform/xpc/Connection.h"
#include "Tools/AGDaemon/AGDaemon/AGDaemonMain.h"
#include "Tools/AGDaemon/AGDaemon/Common/AGLaunchdPaths.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstallSupport.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGServiceDelegate.h"

namespace fs = platform::fs;
using platform::Status;

namespace {


// A plain name for a file of the engine folder.
bool isPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return false;
  return !name.ends_with(platform::codesign::kSignatureSuffix);
}

// The file of the client's path as the daemon read it: a private copy in folder, and the identity
// of what was read.
struct TakenFile {
  std::string copy;
  std::string signatureCopy;
  AGItemIdentity identity;
  ~TakenFile() {
    if (!copy.empty()) ::unlink(copy.c_str());
    if (!signatureCopy.empty()) ::unlink(signatureCopy.c_str());
  }
};

// Copies what the open descriptor in holds into a new private file beside the destination.
Status copyInto(int in, const std::string& folder, const std::string& name, mode_t mode, std::string& out) {
  std::string temp = folder + "/." + name + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fs::posixError(errno, "create", temp);
  fs::UniqueFd outFd(fd);
  out = temp;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fs::posixError(errno, "read", name);
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(outFd.get(), buf + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fs::posixError(errno, "write", temp);
      off += w;
    }
  }
  if (::fchmod(outFd.get(), mode) != 0 || ::fsync(outFd.get()) != 0) return fs::posixError(errno, "write", temp);
  return {};
}

// Opens a client's file for reading: a regular file, the last component not a link, no blocking
// on a FIFO put in its place.
Status openClientFile(const std::string& path, fs::UniqueFd& fd, struct stat& st) {
  fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fs::posixError(errno, "open", path);
  if (::fstat(fd.get(), &st) != 0) return fs::posixError(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return fs::posixError(EINVAL, "not a file:", path);
  return {};
}

}  // namespace

AGUpdateService& AGUpdateService::sharedInstance() { return AGInstalled<AGUpdateService>::get(); }

void AGUpdateService::installShared(std::shared_ptr<AGUpdateService> instance) {
  AGInstalled<AGUpdateService>::install(std::move(instance));
}

// Real-time protection as an upgrade left it: stopped once, started again once. The install
// mode's end and its refusal both resume it, from different threads; whichever comes second
// returns only once the first has finished starting it, so a refusal is answered with the
// protection back in place.
struct AGUpdateService::Protection {
  std::function<void()> start;
  std::mutex mutex;
  bool stopped = false;
  void stop(const std::function<void()>& how) {
    std::lock_guard lock(mutex);
    how();
    stopped = true;
  }
  void resume() {
    std::lock_guard lock(mutex);
    if (!std::exchange(stopped, false)) return;
    start();
  }
};

AGUpdateService::AGUpdateService(AGUpdateEnvironment environment)
    : env_(std::move(environment)), protection_(std::make_shared<Protection>()) {
  // Every collaborator is required: a forgotten one stops the daemon's start (or the test) here.
  const auto require = AGRequiredCollaborators("AGUpdateService");
  require(env_.xpcService != nullptr, "xpcService");
  require(bool(env_.stopRealTimeProtection), "stopRealTimeProtection");
  require(bool(env_.startRealTimeProtection), "startRealTimeProtection");
  require(bool(env_.userHomeDir), "userHomeDir");
  require(env_.processes != nullptr, "processes");
  protection_->start = env_.startRealTimeProtection;
}

void AGUpdateService::start() {
  if (registered_) return;
  env_.xpcService->addMessageHandlerDeleagte(this);
  registered_ = true;
}

std::optional<int64_t> AGUpdateService::updateAppWithFilePath(const std::string& filePath, const std::string& fullVersion,
                                                              const AGPeerIdentity& caller) {
  AG_LOG("application upgrade asked for by %@", caller.description());
  protection_->stop(env_.stopRealTimeProtection);
  auto home = env_.userHomeDir();
  const std::string exe = platform::root::path(kAGAppBundlePath) + "/" + kAGBundleDaemonExecutable;
  platform::proc::SpawnOptions options;
  options.path = exe;
  options.argv = {exe, kAGInstallModeArgument, fullVersion, home.value_or(""), filePath};
  options.environment = platform::proc::environmentWith(kAGInstallReportVariable, "1");
  // The caller's answer goes with install mode, which outlives this daemon: it answers once the
  // upgrade's outcome is known (AGDaemonMain.h). Without a socket (an in-process caller) this
  // daemon answers, as soon as the bundle is in place.
  auto handOver = platform::xpc::currentCallReply();
  if (handOver) {
    options.inheritedFds = {handOver->socket()};
    options.environment->push_back(std::string(kAGInstallReplyVariable) + "=" + std::to_string(handOver->seq()));
  }
  options.stdinMode = platform::proc::Stdio::Pipe;
  options.stdoutMode = platform::proc::Stdio::Pipe;
  // A session of its own: unloading the daemon's job (which install mode does) must not end it.
  options.newSession = true;
  // Whenever install mode ends and this daemon still runs, the upgrade did not replace it.
  std::weak_ptr<Protection> weak = protection_;
  auto onEnd = [weak](const platform::proc::Termination&) {
    // An install mode that ended half way leaves its upgrade to be finished or rolled back.
    AGFinishUpgradeInDaemon(true);
    if (auto p = weak.lock()) p->resume();
  };
  auto child = env_.processes->spawn(std::move(options), onEnd);
  if (!child) {
    AG_LOG("error = %@", child.error());
    protection_->resume();
    return -1;
  }
  std::shared_ptr<platform::proc::Child> installer = child.value();

  // Install mode's verdict: one line.
  std::optional<int64_t> verdict;
  std::string line;
  const int out = installer->stdoutFd();
  const auto until = std::chrono::steady_clock::now() + kAGInstallVerdictTimeout;
  while (out >= 0 && !verdict) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out, POLLIN, 0};
    int ready = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 60000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    char c;
    ssize_t n = ::read(out, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c != '\n') {
      if (line.size() < 32) line += c;
      continue;
    }
    char* end = nullptr;
    long long code = std::strtoll(line.c_str(), &end, 10);
    if (end && *end == '\0' && !line.empty()) verdict = code;
    else break;
  }
  if (!verdict) {
    AG_LOG("install mode gave no outcome for %@; the upgrade counts as failed", filePath);
    installer->kill();
    protection_->resume();
    return -1;
  }
  if (*verdict != 0) {
    AG_LOG("install mode refused %@ with %lld", filePath, (long long)*verdict);
    protection_->resume();
    return *verdict;
  }
  if (handOver) {
    // Install mode answers the caller once the new daemon runs (or the old one again).
    AG_LOG("the bundle is in place; install mode answers the caller once the new daemon runs");
    platform::xpc::answerCurrentCallElsewhere();
    installer->closeStdin();
    return 0;
  }
  // The bundle is in place: install mode goes on (and replaces this daemon) once the answer is out.
  AGXpcService::afterReply([installer] { installer->closeStdin(); });
  return 0;
}

std::optional<int64_t> AGUpdateService::updateSorvWithFilePath(const std::string& filePath,
                                                               const AGPeerIdentity& caller) {
  AG_LOG("engine update asked for by %@", caller.description());
  auto fail = [](const std::string& why) -> int64_t {
    AG_LOG("%@", why);
    AG_LOG("move sorv file failed");
    return -1;
  };
  const std::string name = fs::lastPathComponent(filePath);
  if (filePath.empty() || filePath.back() == '/' || !isPlainFileName(name))
    return fail("\"" + filePath + "\" does not end in a plain file name");
  const std::string folder = platform::root::path(kAGSorvDirPath);
  if (auto trusted = fs::ensureTrustedFolder(folder, ::geteuid()); !trusted) return fail(trusted.error().description());

  fs::UniqueFd source, signature;
  struct stat st {}, sigSt {};
  if (auto opened = openClientFile(filePath, source, st); !opened) return fail(opened.error().description());
  const std::string sigPath = filePath + platform::codesign::kSignatureSuffix;
  if (auto opened = openClientFile(sigPath, signature, sigSt); !opened) return fail(opened.error().description());

  TakenFile taken;
  taken.identity = platform::fs::identityOf(st);
  if (auto copied = copyInto(source.get(), folder, name, st.st_mode & 0755, taken.copy); !copied)
    return fail(copied.error().description());
  if (auto copied = copyInto(signature.get(), folder, name + platform::codesign::kSignatureSuffix, 0644,
                             taken.signatureCopy);
      !copied)
    return fail(copied.error().description());

  fs::UniqueFd copyFd(::open(taken.copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!copyFd) return fail(fs::posixError(errno, "open", taken.copy).description());
  if (auto checked = AGCheckMakerSignature(copyFd.get(), taken.signatureCopy, kAGSorvIdentifier, filePath); !checked)
    return fail(checked.error().localizedDescription());

  const std::string destination = folder + "/" + name;
  const std::string destinationSig = destination + platform::codesign::kSignatureSuffix;
  if (::rename(taken.signatureCopy.c_str(), destinationSig.c_str()) != 0)
    return fail(fs::posixError(errno, "rename", destinationSig).description());
  taken.signatureCopy.clear();
  if (::rename(taken.copy.c_str(), destination.c_str()) != 0) {
    int err = errno;
    ::unlink(destinationSig.c_str());
    return fail(fs::posixError(err, "rename", destination).description());
  }
  taken.copy.clear();
  (void)fs::syncDirectory(folder);

  // The source is consumed, as a move would.
  AGRemoveClientItem(filePath, taken.identity);
  AGRemoveClientItem(sigPath, platform::fs::identityOf(sigSt));
  platform::dispatch::Queue::global().async([] {
    AG_LOG("sorv has update");
    platform::notify::NotificationCenter::defaultCenter().post(kAGSorvUpdateNotify);
  });
  return 0;
}

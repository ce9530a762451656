#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/SorvEngine.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/Common/AGLaunchdPaths.h"
#include "frameworks/AGCommon/SorvLibMgr.h"
#include "platform/dispatch/Queue.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/TrustedPlace.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"


namespace clk = platform::clock;
using deamonLineReader::CLineReader;

// What the termination handler may see of the engine: the file in progress and which child is the
// current one (a child ended on purpose after a restart must not be reported as a crash of the file
// that its successor is scanning).
struct SorvEngine::Watch {
  std::mutex mutex;
  std::weak_ptr<ScanningFile> curScanningFile;
  uint64_t currentChild = 0;

  void onTaskTerminated(const platform::proc::Termination& t, uint64_t child) {
    AG_LOG_PLAIN("scan task terminated, reason: %ld", static_cast<long>(t.reason));
    if (!t.signaled()) return;
    ScanningFileRef file;
    {
      std::lock_guard lock(mutex);
      if (child != currentChild) return;
      file = curScanningFile.lock();
    }
    if (file) AG_LOG_PLAIN("sorv崩溃，当前扫描文件：%@", file->filePath());
  }

  void setFile(const ScanningFileRef& file) {
    std::lock_guard lock(mutex);
    curScanningFile = file;
  }
};

namespace {

const char* failureText(CLineReader::Failure f) {
  switch (f) {
    case CLineReader::Failure::kNone: return "none";
    case CLineReader::Failure::kNoDescriptor: return "no descriptor";
    case CLineReader::Failure::kTimeout: return "time-out";
    case CLineReader::Failure::kWaitError: return "wait error";
    case CLineReader::Failure::kEndOfFile: return "end of file";
    case CLineReader::Failure::kReadError: return "read error";
    case CLineReader::Failure::kLineTooLong: return "line longer than the reader holds";
    case CLineReader::Failure::kTooManyAttempts: return "line in too many pieces";
  }
  return "?";
}

// Whether path is more than one line of the protocol: it holds a line end, or a NUL (where the
// engine's string of it ends).
bool hasLineEnd(const std::string& path) {
  return path.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos;
}

// A name the line protocol can carry for a file whose path holds a line end: a symbolic link to
// the path, alone in a folder of its own that only this process's user may enter (made with
// mkdtemp in the temporary folder, so no one else can put another file behind the name). The
// engine follows the link as it would open the path. Removed with the object.
class LinkToFile {
 public:
  static std::unique_ptr<LinkToFile> make(const std::string& target) {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "sorv-XXXXXX").string();
    if (ec || hasLineEnd(pattern) || !::mkdtemp(pattern.data())) return nullptr;
    auto link = std::unique_ptr<LinkToFile>(new LinkToFile(pattern));
    if (::symlink(target.c_str(), link->path_.c_str()) != 0) return nullptr;
    return link;
  }
  ~LinkToFile() {
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit LinkToFile(std::string folder) : folder_(std::move(folder)), path_(folder_ + "/file") {}
  std::string folder_, path_;
};

// The engine's temporary folder. While it judges a file (an archive above all) the engine writes
// temporary folders into TMPDIR, with parts of the user's file extracted into them; a process
// ended in the middle of a file (a restart after a time-out, a reload, the supervisor stopping the
// daemon's job with its process group) leaves them there. So every engine process gets a
// subfolder of its own of kAGSorvTempDirPath under the root as its TMPDIR, which is removed once
// that process has been reaped. Engines run side by side, so nothing but a process's own subfolder
// is removed when it ends; the first engine this process starts in the folder empties it first:
// what is in it then was left by an earlier daemon (one that was killed), since no engine of this
// one runs yet. The names inside come from untrusted archives: fs::removeItem never follows a link
// out of the folder.
std::optional<std::string> makeEngineTempFolder() {
  static std::mutex mutex;
  static std::set<std::string> emptied;  // the folders this process has emptied
  const std::string folder = platform::root::path(kAGSorvTempDirPath);
  std::lock_guard lock(mutex);
  // Only the daemon's user may enter it (and only root or that user may change the folders above).
  if (auto trusted = platform::fs::ensureTrustedFolder(folder, ::geteuid(), 0700); !trusted) {
    AG_LOG("sorv uses the system's temporary folder: %@", trusted.error().localizedDescription());
    return std::nullopt;
  }
  if (::chmod(folder.c_str(), 0700) != 0) {
    AG_LOG("sorv uses the system's temporary folder: chmod %@: %s", folder, std::strerror(errno));
    return std::nullopt;
  }
  if (emptied.insert(folder).second) {
    if (auto names = platform::fs::contents(folder)) {
      for (const auto& name : *names) {
        auto removed = platform::fs::removeItem(platform::fs::appendingPathComponent(folder, name));
        if (!removed) AG_LOG("what an earlier sorv left could not be removed: %@", removed.error());
      }
    }
  }
  std::string own = folder + "/engine-XXXXXX";
  if (!::mkdtemp(own.data())) {
    AG_LOG("sorv uses the system's temporary folder: mkdtemp in %@: %s", folder, std::strerror(errno));
    return std::nullopt;
  }
  return own;
}

// Removes an engine's temporary folder once the engine has ended; off the reaper's thread, since
// what a process left may be large.
void removeEngineTempFolder(std::string folder) {
  platform::dispatch::Queue::global().async([folder = std::move(folder)] {
    auto removed = platform::fs::removeItem(folder);
    if (!removed && removed.error().code != ENOENT) AG_LOG("the temporary folder of an ended sorv could not be removed: %@", removed.error());
  });
}

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

double secondsSince(clk::TimePoint start) {
  return std::chrono::duration<double>(clk::now() - start).count();
}

}  // namespace

SorvEngine::SorvEngine() : SorvEngine(Options{}) {}

SorvEngine::SorvEngine(Options options) : options_(std::move(options)), watch_(std::make_shared<Watch>()) {
  if (!options_.executableLocator) options_.executableLocator = [] { return SorvLibMgr::getNewestSorvExecutablePath(); };
}

SorvEngine::~SorvEngine() {
  AG_LOG_PLAIN("engine dealloc");
  std::lock_guard lock(sorvProcLock_);
  if (curSorvProc_) terminateSorvProcess();
}

std::string SorvEngine::description() const {
  return platform::log::format("<SorvEngine %p pid %d>", static_cast<const void*>(this), static_cast<int>(processId()));
}

pid_t SorvEngine::processId() const {
  std::lock_guard lock(sorvProcLock_);
  return curSorvProc_ ? curSorvProc_->pid() : -1;
}

void SorvEngine::setReadTimeout(platform::clock::Duration timeout) {
  std::lock_guard lock(sorvProcLock_);
  options_.readTimeout = timeout;
}

uint64_t SorvEngine::launchCount() const {
  std::lock_guard lock(sorvProcLock_);
  return launches_;
}

bool SorvEngine::pathsConfusable(std::string_view a, std::string_view b) {
  if (a.size() < b.size()) std::swap(a, b);
  if (b.empty()) return true;
  // Only the positions where the shorter one fits are tried, each from its two ends inwards: paths
  // met side by side differ near their ends.
  const size_t last = b.size() - 1;
  for (size_t p = 0; p + last < a.size(); ++p) {
    if (foldAscii(a[p]) != foldAscii(b[0]) || foldAscii(a[p + last]) != foldAscii(b[last])) continue;
    size_t i = last;
    while (i > 1 && foldAscii(a[p + i - 1]) == foldAscii(b[i - 1])) --i;
    if (i <= 1) return true;
  }
  return false;
}

bool SorvEngine::isScanTooLong(double elapsedSeconds) { return static_cast<long>(elapsedSeconds) >= 6; }

bool SorvEngine::initialize(bool forClean) {
  std::lock_guard lock(sorvProcLock_);
  if (auto d = delegate()) d->begineInitializeEngine(*this);
  if (!launchSorvProcess()) return false;
  scanForClean_ = forClean;
  initialized_ = true;
  if (auto d = delegate()) d->EngineInitialized(*this);
  return true;
}

bool SorvEngine::launchSorvProcess() {
  std::optional<std::string> path = options_.executableLocator();
  if ((!path || path->empty()) && options_.restoreFiles) {
    // The engine folder may have gone with the support folder: made again from the bundle.
    const bool restored = options_.restoreFiles();
    AG_LOG("no sorv was found: %s", restored ? "its files were made again" : "its files could not all be made again");
    path = options_.executableLocator();
  }
  AG_LOG("sorvPath = %@", path ? *path : std::string("(null)"));
  if (!path || path->empty()) {
    AG_LOG("获取最新版本sorv路径失败，无法启动sorv进程");
    AG_LOG("启动sorv进程失败");
    return false;
  }
  platform::proc::SpawnOptions o;
  o.path = *path;
  o.argv = {*path, "/stdin"};
  o.stdinMode = platform::proc::Stdio::Pipe;
  o.stdoutMode = platform::proc::Stdio::Pipe;
  o.stderrMode = platform::proc::Stdio::Inherit;
  // Without a folder of its own the engine uses the system's temporary folder, as it always did.
  std::optional<std::string> tempFolder = makeEngineTempFolder();
  if (tempFolder) o.environment = platform::proc::environmentWith("TMPDIR", *tempFolder);
  uint64_t child;
  {
    std::lock_guard lock(watch_->mutex);
    child = ++watch_->currentChild;
  }
  std::weak_ptr<Watch> weakWatch = watch_;
  auto spawned = platform::proc::Child::spawn(std::move(o), [weakWatch, child, tempFolder](const platform::proc::Termination& t) {
    if (auto w = weakWatch.lock()) w->onTaskTerminated(t, child);
    if (tempFolder) removeEngineTempFolder(*tempFolder);
  });
  if (!spawned) {
    if (tempFolder) removeEngineTempFolder(*tempFolder);
    AG_LOG("sorv could not be started: %@", spawned.error().description());
    AG_LOG("启动sorv进程失败");
    return false;
  }
  curSorvProc_ = std::move(spawned.value());
  sorvProcInputPipe_ = curSorvProc_->takeStdin();
  sorvProcOutputPipe_ = curSorvProc_->takeStdout();
  reader_ = std::make_unique<CLineReader>(sorvProcOutputPipe_.get(), options_.readTimeout);
  // Requests are written without blocking, so that a stuck engine with a full pipe cannot hold the
  // scanner beyond the time-out.
  int flags = ::fcntl(sorvProcInputPipe_.get(), F_GETFL);
  if (flags >= 0) ::fcntl(sorvProcInputPipe_.get(), F_SETFL, flags | O_NONBLOCK);
  // The daemon ignores SIGPIPE process-wide; when it does, writes need no signal mask. Looked up
  // once per child rather than once per request.
  struct sigaction current {};
  sigpipeIgnored_ = ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
  needRestart_ = false;
  cannotWork_ = false;
  ++launches_;
  return true;
}

void SorvEngine::terminateSorvProcess() {
  AG_LOG("sorv terminate");
  if (curSorvProc_) curSorvProc_->terminate();  // the reaper collects it; we do not wait
  curSorvProc_.reset();
  sorvProcInputPipe_.reset();
  sorvProcOutputPipe_.reset();
  clearInFlight();  // went with the child
  reader_.reset();
}

void SorvEngine::uninitialize() {
  std::lock_guard lock(sorvProcLock_);
  AG_LOG("engine uninitialize");
  if (auto d = delegate()) d->beingUninitializeEngine(*this);
  initialized_ = false;
  terminateSorvProcess();
  if (auto d = delegate()) d->EngineUninitialized(*this);
}

bool SorvEngine::reload() {
  std::lock_guard lock(sorvProcLock_);
  uninitialize();
  return initialize(scanForClean_);
}

bool SorvEngine::ensureRunning() {
  if (!initialized_) {
    AG_LOG("sorv engine is not initialized");
    return false;
  }
  if (curSorvProc_ && !needRestart_ && curSorvProc_->isRunning()) return true;
  if (cannotWork_) {
    // What it needs is made again before the new child starts; one line says all of it.
    cannotWork_ = false;
    terminateSorvProcess();
    const bool restored = !options_.restoreFiles || options_.restoreFiles();
    AG_LOG("sorv could not do its work: %s, restarting it",
           !options_.restoreFiles ? "its temporary folder is made anew"
           : restored             ? "what it needs was made again"
                                  : "what it needs could not all be made again");
  } else if (curSorvProc_) {
    AG_LOG("sorv is not usable (%s), restarting it", needRestart_ ? "its last answer was incomplete" : "it has ended");
    terminateSorvProcess();
  } else {
    AG_LOG("sorv is not running, starting it");
  }
  return launchSorvProcess();
}

int SorvEngine::writeRequest(const std::string& path) {
  static const char kNewline = '\n';
  return writeBytes(path.data(), path.size(), &kNewline, 1);
}

int SorvEngine::writeBytes(const char* first, size_t firstSize, const char* second, size_t secondSize) {
  const int fd = sorvProcInputPipe_.get();
  if (fd < 0) return EBADF;
  size_t done = 0;
  const size_t total = firstSize + secondSize;
  const auto deadline = clk::now() + options_.readTimeout;
  // Normally one writev() carries the whole of it; a full pipe makes us wait, bounded.
  while (done < total) {
    iovec iov[2];
    int n = 0;
    if (done < firstSize) iov[n++] = {const_cast<char*>(first) + done, firstSize - done};
    if (secondSize > 0) {
      const size_t from = done > firstSize ? done - firstSize : 0;
      iov[n++] = {const_cast<char*>(second) + from, secondSize - from};
    }
    // Broken pipes must not raise SIGPIPE here: block it for this thread around the write and
    // swallow the one the write may raise.
    // (The daemon ignores SIGPIPE process-wide; then the mask is not needed.)
    const bool ignored = sigpipeIgnored_;
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    if (!ignored) pthread_sigmask(SIG_BLOCK, &block, &old);
    ssize_t w = ::writev(fd, iov, n);
    int err = w < 0 ? errno : 0;
    if (!ignored) {
      if (err == EPIPE) {
        timespec zero{0, 0};
        while (sigtimedwait(&block, nullptr, &zero) == -1 && errno == EINTR) {
        }
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    if (w >= 0) {
      done += size_t(w);
      continue;
    }
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return err;
    int ready = deamonLineReader::WaitWritable(fd, deadline);
    if (ready == 0) return ETIMEDOUT;
    if (ready < 0) return errno ? errno : EIO;
  }
  return 0;
}

void SorvEngine::setNextFileHint(const ScanningFileRef& next) { setNextFileHints(&next, next ? 1 : 0); }

void SorvEngine::setNextFileHints(const ScanningFileRef* files, size_t count) {
  std::lock_guard lock(sorvProcLock_);
  if (count > hints_.size()) count = hints_.size();
  for (size_t i = 0; i < hints_.size(); ++i) {
    if (i < count) {
      hints_[i] = files[i];
    } else {
      hints_[i].reset();
    }
  }
  hintCount_ = count;
}

void SorvEngine::clearInFlight() {
  for (auto& f : inFlight_) f.reset();
  inFlightHead_ = 0;
  inFlightCount_ = 0;
}

bool SorvEngine::confusableWithInFlight(const std::string& path) const {
  for (size_t i = 0; i < inFlightCount_; ++i) {
    const std::string& other = inFlight_[(inFlightHead_ + i) % inFlight_.size()]->filePath();
    if (pathsConfusable(path, other)) return true;
  }
  return false;
}

// Tops the window up from the hints once half of it has been answered. The requests in flight are
// the first hints (sent by earlier files); the following hints go out in order, until one cannot
// be sent ahead, together in one write, so that the engine takes them with one read.
void SorvEngine::sendAhead(const std::string& current) {
  if (inFlightCount_ > kMaxInFlight / 2) return;
  batch_.clear();
  for (size_t i = 0; i < hintCount_; ++i) {
    const ScanningFileRef& hint = hints_[i];
    if (!hint) break;
    const std::string& next = hint->filePath();
    if (i < inFlightCount_) {
      // Already asked; if the queue changed under us, ask nothing more: the next file drops them.
      if (inFlight_[(inFlightHead_ + i) % inFlight_.size()]->filePath() != next) break;
      continue;
    }
    if (inFlightCount_ >= kMaxInFlight) break;
    if (hasLineEnd(next)) break;
    if (pathsConfusable(next, current) || confusableWithInFlight(next)) break;
    batch_ += next;
    batch_ += '\n';
    inFlight_[(inFlightHead_ + inFlightCount_) % inFlight_.size()] = hint;
    ++inFlightCount_;
  }
  if (!batch_.empty() && writeBytes(batch_.data(), batch_.size(), nullptr, 0) != 0) {
    // Some of the requests may be in the pipe: the child is not in step any more once this file
    // is done, so it is restarted before the next one (and takes what is in flight with it).
    needRestart_ = true;
  }
}

void SorvEngine::scanFile(const ScanningFileRef& file) {
  std::lock_guard lock(sorvProcLock_);
  VirusInfoRef virus;
  unsigned verdict = innerScanFile(file, virus);
  for (size_t i = 0; i < hintCount_; ++i) hints_[i].reset();
  hintCount_ = 0;
  watch_->setFile(nullptr);
  if (auto d = delegate()) d->engineScanFileFinished(*this, file, verdict, verdict == kEngineVerdictMalicious ? virus : nullptr);
}

// One file asked of the child: what it is asked about, and its answer.
struct SorvEngine::Asking {
  explicit Asking(const std::string& path) : path(path) { std::memset(&record, 0, sizeof record); }

  const std::string& path;
  // What the engine is asked about, and what its answer names: the path itself, or a link to it
  // when the path would not be one line.
  std::unique_ptr<LinkToFile> link;
  const std::string& request() const { return link ? link->path() : path; }
  // The child had ended with requests in flight: the answers it gave are still read from the pipe.
  bool childEnded = false;
  bool alreadySent = false;  // this file's request was written ahead
  tagSCAN_RESULT record;
  SorvParseInfo info;
};

SorvEngine::ScanOutcome SorvEngine::ScanOutcome::judged(unsigned verdict) { return {verdict, Failure::None, 0}; }
SorvEngine::ScanOutcome SorvEngine::ScanOutcome::unjudged() { return {kEngineVerdictError, Failure::Unjudged, 0}; }
SorvEngine::ScanOutcome SorvEngine::ScanOutcome::engineFailed(int64_t code, unsigned verdict) {
  return {verdict, Failure::Engine, code};
}

unsigned SorvEngine::innerScanFile(const ScanningFileRef& file, VirusInfoRef& virus) {
  auto d = delegate();
  // A failure is told to the delegate; the engine's own with its code, so the owner can count them.
  auto told = [&](const ScanOutcome& outcome) {
    if (d && outcome.failure == ScanOutcome::Failure::Unjudged) d->engineFoundError(*this, nullptr);
    if (d && outcome.failure == ScanOutcome::Failure::Engine) {
      platform::Error e(kEngineErrorDomain, outcome.engineError);
      d->engineFoundError(*this, &e);
    }
    return outcome.verdict;
  };
  if (!file) return told(ScanOutcome::unjudged());
  if (d) d->engineBegineScanFile(*this, file);
  watch_->setFile(file);
  const auto start = clk::now();
  Asking asking(file->filePath());
  if (auto ended = prepareRequest(asking)) return told(*ended);
  if (auto ended = askEngine(asking)) return told(*ended);

  const double elapsed = secondsSince(start);
  if (isScanTooLong(elapsed)) {
    AG_LOG("sorv scan too long, file: %@, scanTime: %d", asking.path, static_cast<int>(elapsed));
  }
  if (asking.info.nameShortened)
    AG_LOG("virus name longer than the record, kept its first bytes, file: %@", asking.path);
  if (asking.record.name[0] != '\0') {
    auto v = std::make_shared<VirusInfo>();
    v->virusName = asking.record.name;
    v->virusId = asking.record.virusId;
    v->virusType = 0;
    v->detectEngine = kEngineIdSorv;
    virus = v;
    if (d) d->engineFoundVirus(*this, virus, file);
    if (!asking.info.complete) needRestart_ = true;
    return kEngineVerdictMalicious;
  }
  return told(judgeCleanAnswer(asking));
}

std::optional<SorvEngine::ScanOutcome> SorvEngine::prepareRequest(Asking& asking) {
  const std::string& path = asking.path;
  if (path.find('\0') != std::string::npos) {
    AG_LOG("refusing a path that contains a NUL byte, file: %@", path);
    return ScanOutcome::unjudged();
  }
  if (hasLineEnd(path)) {
    asking.link = LinkToFile::make(path);
    if (!asking.link) {
      AG_LOG("no link could be made for a path that contains a line end: %s, file: %@", std::strerror(errno), path);
      return ScanOutcome::unjudged();
    }
  }
  return std::nullopt;
}

std::optional<SorvEngine::ScanOutcome> SorvEngine::askEngine(Asking& asking) {
  // A child that ended with requests in flight (most often on a file further on) has left the
  // answers it gave in the pipe: they are read first, and only a file it left unanswered is asked
  // again of a fresh child.
  asking.childEnded = curSorvProc_ && !needRestart_ && inFlightCount_ > 0 && !curSorvProc_->isRunning();
  if (!asking.childEnded && !ensureRunning())
    return ScanOutcome::engineFailed(kEngineErrorNotStarted, kEngineVerdictError);
  for (;;) {
    if (auto ended = takeAnswersAhead(asking)) return ended;
    if (auto ended = sendRequest(asking)) return ended;
    // While the engine judges this file, the next requests are already waiting in the pipe.
    if (hintCount_ > 0 && !asking.childEnded) sendAhead(asking.request());

    asking.info = SorvParseInfo{};
    std::memset(&asking.record, 0, sizeof asking.record);
    reader_->SetTimeout(options_.readTimeout);
    CSorvProxy::ParseSorvResult(*reader_, asking.request().c_str(), asking.record, &asking.info);
    if (asking.info.complete || !asking.childEnded || asking.record.name[0] != '\0') return std::nullopt;
    AG_LOG("sorv had ended before it answered, asking a fresh one, file: %@", asking.path);
    needRestart_ = true;
    if (!ensureRunning()) return ScanOutcome::engineFailed(kEngineErrorNotStarted, kEngineVerdictError);
    asking.childEnded = false;
  }
}

// Requests sent ahead: the oldest one is either this file's, or its answer is read and dropped
// first, so that the exchange stays in step.
std::optional<SorvEngine::ScanOutcome> SorvEngine::takeAnswersAhead(Asking& asking) {
  asking.alreadySent = false;
  while (inFlightCount_ > 0) {
    ScanningFileRef ahead = std::move(inFlight_[inFlightHead_]);
    inFlightHead_ = (inFlightHead_ + 1) % inFlight_.size();
    --inFlightCount_;
    if (ahead->filePath() == asking.path) {
      asking.alreadySent = true;
      return std::nullopt;
    }
    tagSCAN_RESULT dropped;
    std::memset(&dropped, 0, sizeof dropped);
    SorvParseInfo aheadInfo;
    reader_->SetTimeout(options_.readTimeout);
    CSorvProxy::ParseSorvResult(*reader_, ahead->filePath().c_str(), dropped, &aheadInfo);
    if (!aheadInfo.complete) {
      needRestart_ = true;
      if (!ensureRunning()) return ScanOutcome::engineFailed(kEngineErrorNotStarted, kEngineVerdictError);
      asking.childEnded = false;
      return std::nullopt;  // the fresh child has nothing in flight
    }
  }
  return std::nullopt;
}

std::optional<SorvEngine::ScanOutcome> SorvEngine::sendRequest(Asking& asking) {
  const std::string& path = asking.path;
  int err = asking.alreadySent ? 0 : writeRequest(asking.request());
  if (err == EPIPE || err == EBADF) {
    // The child died since the last file: start a fresh one and ask it once more.
    AG_LOG("sorv is gone (write failed: %s), restarting it, file: %@", std::strerror(err), path);
    needRestart_ = true;
    if (!ensureRunning()) return ScanOutcome::engineFailed(kEngineErrorNotStarted, kEngineVerdictError);
    asking.childEnded = false;
    err = writeRequest(asking.request());
  }
  if (err == ETIMEDOUT) {
    AG_LOG("sorv does not take requests in time, file: %@", path);
    needRestart_ = true;
    return ScanOutcome::engineFailed(kEngineErrorTimeout, kEngineVerdictTimeout);
  }
  if (err != 0) {
    AG_LOG("writing the request to sorv failed: %s, file: %@", std::strerror(err), path);
    needRestart_ = true;
    return ScanOutcome::engineFailed(kEngineErrorNoAnswer, kEngineVerdictError);
  }
  return std::nullopt;
}

// An answer that names no virus.
SorvEngine::ScanOutcome SorvEngine::judgeCleanAnswer(const Asking& asking) {
  const SorvParseInfo& info = asking.info;
  const std::string& path = asking.path;
  if (info.complete && info.engineError) {
    // Not this file's fault: the engine cannot judge any file until what it needs is back.
    needRestart_ = true;
    cannotWork_ = true;
    return ScanOutcome::engineFailed(kEngineErrorCannotWork, kEngineVerdictError);
  }
  if (info.complete && info.scanError) {
    // A file removed since it was found leaves nothing to judge (walks of a live system meet many).
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      AG_LOG("the file is gone, file: %@", path);
      return ScanOutcome::judged(kEngineVerdictNone);
    }
    // The engine answered, but passed the file over (its size, its scan time, a read error): not
    // judged, and not the engine's failure either.
    AG_LOG("sorv could not judge the file, file: %@", path);
    return ScanOutcome::unjudged();
  }
  if (info.complete) return ScanOutcome::judged(kEngineVerdictNone);

  // The answer never completed: the pipe may hold the rest of it, or the engine is stuck or dead.
  needRestart_ = true;
  if (info.endReason == CLineReader::Failure::kTimeout) {
    AG_LOG("sorv gave no answer in time, file: %@", path);
    return ScanOutcome::engineFailed(kEngineErrorTimeout, kEngineVerdictTimeout);
  }
  AG_LOG("sorv answer incomplete (%s), file: %@", failureText(info.endReason), path);
  return ScanOutcome::engineFailed(kEngineErrorNoAnswer, kEngineVerdictError);
}

/*
 * Starts child processes and reports how they end. spawn() resolves the program, prepares
 * arguments and pipes, and forks; runChild() sets up the child until execve, and a close-on-exec
 * pipe carries an errno back if that fails. A shared State then goes to the epoll thread of Reaper
 * or, when no pidfd can be had or watched, to a thread of its own. Both end in State::finish(),
 * which stores the termination, wakes waitForExit() and delivers the handler.
 */
#include "platform/proc/Child.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/fs/FileSystem.h"
#include "platform/dispatch/ThreadHook.h"
#include "platform/proc/ProcessDescriptor.h"

extern char** environ;

namespace platform::proc {

// On Linux a status of 0x0300 gives {Exit, 3} and 9 gives {UncaughtSignal, 9}. A status that is
// neither an exit nor a death by signal falls through as exit code 0.
Termination Termination::fromWaitStatus(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) return {Reason::UncaughtSignal, WTERMSIG(waitStatus)};
  return {Reason::Exit, WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 0};
}

// Shared by the Child and whichever thread reaps it, so dropping the Child neither stops the
// process nor loses the handler. pid is set before the State is shared and is only read
// afterwards.
struct Child::State {
  pid_t pid = 0;
  std::mutex mutex;
  std::condition_variable reaped;
  int pidfd = -1;  // closed once the child is reaped
  std::optional<Termination> termination;
  TerminationHandler handler;
  Poster poster;

  ~State() {
    if (pidfd >= 0) ::close(pidfd);
  }

  // Records the end of the child (under the lock, with the reap itself, so that no signal can be
  // sent to a recycled pid) and delivers the handler once.
  void finish(Termination t) {
    TerminationHandler h;
    Poster p;
    {
      std::lock_guard lock(mutex);
      termination = t;
      if (pidfd >= 0) {
        ::close(pidfd);
        pidfd = -1;
      }
      // Handler and poster are moved out so that the call happens without the lock: a handler may
      // then use signal() or termination(), which lock the same non-recursive mutex.
      h = std::move(handler);
      handler = nullptr;
      p = std::move(poster);
      poster = nullptr;
    }
    reaped.notify_all();
    if (!h) return;
    // Without a poster the handler runs on the reaping thread. For children in the Reaper that is
    // the one shared thread, so a slow handler delays the others.
    if (p) p([h = std::move(h), t] { h(t); });
    else h(t);
  }
};

namespace {

// si_status is a signal number for a killed or dumped child and an exit code otherwise, so si_code
// has to be looked at first.
Termination fromSiginfo(const siginfo_t& info) {
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
    return {Termination::Reason::UncaughtSignal, info.si_status};
  return {Termination::Reason::Exit, info.si_status};
}

// Reaps the children that have a pidfd: one thread waiting on all of them with epoll.
class Reaper {
 public:
  static Reaper& shared() {
    static Reaper* reaper = new Reaper();  // lives as long as the process; its thread never stops
    return *reaper;
  }

  // Returns false when the reaper cannot watch (then the caller reaps another way).
  bool add(const std::shared_ptr<Child::State>& state) {
    if (epoll_ < 0) return false;
    // Held until the map entry exists: a child that has already ended makes its pidfd readable at
    // once, and run() must not look the id up before it is there.
    std::lock_guard lock(mutex_);
    // Events carry a number instead of a pointer, so one whose entry is gone finds nothing in the
    // map.
    uint64_t id = next_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, state->pidfd, &ev) != 0) return false;
    watched_[id] = state;
    return true;
  }

 private:
  Reaper() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    // Started in the constructor body, after the members below are initialised, because run() uses
    // them at once. Without an epoll descriptor no thread starts and add() returns false.
    if (epoll_ >= 0) std::thread([this] {
        platform::dispatch::runThreadStartHook();
        run();
      }).detach();
  }

  void run() {
    epoll_event events[16];
    for (;;) {
      int n = ::epoll_wait(epoll_, events, 16, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        // Taking the entry out of the map keeps a child from being handled twice. This pointer
        // then keeps the State alive through finish(), even if the Child is gone.
        std::shared_ptr<Child::State> state;
        const uint64_t id = events[i].data.u64;  // epoll_event is packed: copy before binding
        {
          std::lock_guard lock(mutex_);
          auto it = watched_.find(id);
          if (it == watched_.end()) continue;
          state = std::move(it->second);
          watched_.erase(it);
        }
        // The descriptor leaves epoll while still open, because finish() closes it and its number
        // could then be given to another file.
        int pidfd;
        {
          std::lock_guard lock(state->mutex);
          pidfd = state->pidfd;
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, pidfd, nullptr);
        }
        siginfo_t info{};
        int r;
        do {
          // The pidfd became readable because the process ended, so this collects the result and
          // reaps the child.
          r = ::waitid(P_PIDFD, id_t(pidfd), &info, WEXITED);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
          // Reaped by someone else behind our back: how it ended is unknown.
          state->finish({Termination::Reason::Exit, 255});
        } else {
          state->finish(fromSiginfo(info));
        }
      }
    }
  }

  const int epoll_;
  std::mutex mutex_;
  uint64_t next_ = 1;
  std::map<uint64_t, std::shared_ptr<Child::State>> watched_;
};

// Without pidfds: a thread per child waits without reaping, then reaps under the state's lock.
void reapWithThread(std::shared_ptr<Child::State> state) {
  std::thread([state] {
    platform::dispatch::runThreadStartHook();
    siginfo_t info{};
    // WNOWAIT leaves the ended child as a zombie, which keeps its pid reserved. The long wait can
    // therefore go without the lock, and signal() is not blocked while the child runs.
    while (::waitid(P_PID, id_t(state->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int status = 0;
    pid_t r;
    {
      std::lock_guard lock(state->mutex);
      do {
        r = ::waitpid(state->pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      // finish() takes the lock again; the pid stays unusable until termination is set because
      // signal() checks termination under the same lock, and we set it right below.
      state->termination = r < 0 ? Termination{Termination::Reason::Exit, 255} : Termination::fromWaitStatus(status);
    }
    // Stores the same value again; the call is needed for the wake-up and the handler.
    state->finish(*state->termination);
  }).detach();
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  // The regular-file test matters because access() with X_OK also succeeds for folders that can be
  // searched.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program to execute: as given when it has a '/', else the first match along PATH.
std::optional<std::string> resolveProgram(const SpawnOptions& o) {
  // argv must not be empty here; spawn() checks that first.
  std::string program = o.path.empty() ? o.argv.front() : o.path;
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    // Relative to our folder, not to the child's working folder it changes to before exec.
    if (program.front() != '/') {
      auto absolute = fs::canonicalPath(program, false);
      if (!absolute) return std::nullopt;
      return *absolute;
    }
    return program;
  }
  std::string searchPath;
  bool found = false;
  // A given environment decides alone: if it has no PATH entry the default list is used, not our
  // own PATH. Of several PATH entries the last one counts.
  if (o.environment) {
    for (const auto& entry : *o.environment) {
      if (entry.rfind("PATH=", 0) == 0) {
        searchPath = entry.substr(5);
        found = true;
      }
    }
  } else if (const char* p = ::getenv("PATH")) {
    searchPath = p;
    found = true;
  }
  if (!found) searchPath = "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // For "/a:/b" (size 5) start is 0, then 3, then 6, which ends the loop. Empty entries are
  // skipped, not taken as the current folder.
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    std::string dir = searchPath.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = fs::appendingPathComponent(dir, program);
      if (isExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

Error spawnError(int err, const std::string& program) { return fs::posixError(err, "spawn", program); }

// Tells the parent why the child could not start, and ends the child.
[[noreturn]] void childFailed(int errorFd, int err) {
  // An int is far below PIPE_BUF, so the parent gets it whole. _exit then leaves alone the exit
  // handlers and stdio buffers copied from the parent.
  while (::write(errorFd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Everything the child needs, prepared before fork so that the child only makes system calls.
[[noreturn]] void runChild(const char* program, char* const* argv, char* const* envp, const int stdio[3],
                           const SpawnOptions& o, const gid_t* groups, size_t groupCount, bool clearGroups,
                           int errorFd, int maxFd) {
  // Captures errorFd by reference, so failures after the pipe is moved further down go to the new
  // descriptor.
  auto failWith = [&errorFd](int err) { childFailed(errorFd, err); };
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Ignored signals and the blocked mask survive execve, so both are reset here. SIGKILL and
  // SIGSTOP cannot be changed.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (o.newSession && ::setsid() < 0) failWith(errno);

  int source[3] = {stdio[0], stdio[1], stdio[2]};
  // Sources among 0 to 2 move to 3 or above first. Otherwise one dup2 could overwrite the source
  // of a later one, and a dup2 onto the same number would leave close-on-exec set. A source of -1
  // keeps the inherited stream.
  for (int& fd : source) {
    if (fd >= 0 && fd < 3) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) failWith(errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (source[i] >= 0 && ::dup2(source[i], i) < 0) failWith(errno);
  }
  // The inherited descriptors to 3, 4, ...: each (and the error pipe) first moved above them, so
  // that none is overwritten before it is placed.
  const int firstFree = 3 + int(o.inheritedFds.size());
  if (!o.inheritedFds.empty()) {
    int moved = ::fcntl(errorFd, F_DUPFD_CLOEXEC, firstFree);
    if (moved < 0) failWith(errno);
    errorFd = moved;
    // A fixed array, because allocating after fork could hang on a lock that another thread of the
    // parent held.
    int high[64];
    if (o.inheritedFds.size() > 64) failWith(EMFILE);
    for (size_t i = 0; i < o.inheritedFds.size(); ++i) {
      high[i] = ::fcntl(o.inheritedFds[i], F_DUPFD_CLOEXEC, firstFree);
      if (high[i] < 0) failWith(errno);
    }
    for (size_t i = 0; i < o.inheritedFds.size(); ++i) {
      if (::dup2(high[i], 3 + int(i)) < 0) failWith(errno);  // dup2 clears close-on-exec
    }
  }
  if (!o.workingDirectory.empty() && ::chdir(o.workingDirectory.c_str()) != 0) failWith(errno);
  // Groups, then gid, then uid: giving up the uid first would take away the privilege the other
  // two calls need.
  if ((groups || clearGroups) && ::setgroups(groupCount, groups) != 0) failWith(errno);
  if (o.gid && ::setresgid(*o.gid, *o.gid, *o.gid) != 0) failWith(errno);
  if (o.uid && ::setresuid(*o.uid, *o.uid, *o.uid) != 0) failWith(errno);
  // Marks the descriptors instead of closing them, so the error pipe still works if execve fails.
  // The loop covers kernels that refuse close_range.
  if (::close_range(unsigned(firstFree), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = firstFree; fd < maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(program, argv, envp);
  childFailed(errorFd, errno);
}

}  // namespace

Result<std::shared_ptr<Child>> Child::spawn(SpawnOptions o, TerminationHandler onTerminated) {
  if (o.argv.empty()) return spawnError(EINVAL, o.path);
  auto program = resolveProgram(o);
  if (!program) return spawnError(ENOENT, o.path.empty() ? o.argv.front() : o.path);

  // The pointers refer to strings inside o, which is taken by value and outlives the fork.
  std::vector<char*> argv;
  for (auto& a : o.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (o.environment) {
    for (auto& e : *o.environment) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char* const* envArray = o.environment ? envp.data() : environ;

  fs::UniqueFd parentEnd[3], childEnd[3], devNull;
  Stdio modes[3] = {o.stdinMode, o.stdoutMode, o.stderrMode};
  // -1 means the child keeps our stream, which is what a mode other than Pipe or Null leads to.
  int stdio[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return spawnError(errno, *program);
      // stdin: the child reads fds[0]; stdout/stderr: the child writes fds[1].
      parentEnd[i].reset(i == 0 ? fds[1] : fds[0]);
      childEnd[i].reset(i == 0 ? fds[0] : fds[1]);
      stdio[i] = childEnd[i].get();
    } else if (modes[i] == Stdio::Null) {
      if (!devNull) {
        devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!devNull) return spawnError(errno, "/dev/null");
      }
      stdio[i] = devNull.get();
    }
  }
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return spawnError(errno, *program);
  fs::UniqueFd errorRead(errorPipe[0]), errorWrite(errorPipe[1]);
  struct rlimit lim {};
  int maxFd = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) maxFd = int(std::min<rlim_t>(lim.rlim_cur, 1 << 20));
  const gid_t* groups = o.supplementaryGroups ? o.supplementaryGroups->data() : nullptr;
  size_t groupCount = o.supplementaryGroups ? o.supplementaryGroups->size() : 0;
  // Root changing identity without naming groups would otherwise pass its own supplementary groups
  // on. Without root, setgroups would be refused and the spawn would fail.
  const bool clearGroups = !o.supplementaryGroups && (o.uid || o.gid) && ::geteuid() == 0;

  pid_t pid = ::fork();
  if (pid < 0) return spawnError(errno, *program);
  if (pid == 0) runChild(program->c_str(), argv.data(), envArray, stdio, o, groups, groupCount, clearGroups,
                         errorWrite.get(), maxFd);

  // Our copies of the child's ends must go: the read below would never see the end of the error
  // pipe while errorWrite is open here, nor would readers of stdout and stderr see theirs.
  for (auto& fd : childEnd) fd.reset();
  devNull.reset();
  errorWrite.reset();
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errorRead.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  // A successful execve closes the pipe and the read gives 0 bytes. A full int means the setup
  // failed; the child is reaped right here and the handler is not called.
  if (n == ssize_t(sizeof childErr)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return spawnError(childErr, *program);
  }

  auto state = std::make_shared<State>();
  state->pid = pid;
  // Set before the State is handed over, since a short-lived child may be finished before spawn()
  // returns.
  state->handler = std::move(onTerminated);
  state->poster = std::move(o.poster);
  bool watched = false;
  // Even if the child has ended by now, it is not yet reaped, so its pid still refers to it.
  if (fs::UniqueFd pidfd = openProcessDescriptor(pid)) {
    state->pidfd = pidfd.release();
    watched = Reaper::shared().add(state);
    if (!watched) {
      ::close(state->pidfd);
      // Back to -1 so that signal() uses the pid, which suits the thread that reaps under the
      // lock.
      state->pidfd = -1;
    }
  }
  if (!watched) reapWithThread(state);
  return std::shared_ptr<Child>(
      new Child(std::move(state), std::move(parentEnd[0]), std::move(parentEnd[1]), std::move(parentEnd[2])));
}

Child::Child(std::shared_ptr<State> state, fs::UniqueFd in, fs::UniqueFd out, fs::UniqueFd err)
    : state_(std::move(state)), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

Child::~Child() = default;

pid_t Child::pid() const { return state_->pid; }

int Child::signal(int sig) {
  std::lock_guard lock(state_->mutex);
  if (state_->termination) return ESRCH;
  // A pidfd stays tied to its process even after the reap. The plain pid below is used when
  // reapWithThread() is in charge, which reaps and sets termination under this same lock.
  if (state_->pidfd >= 0) return signalProcessDescriptor(state_->pidfd, sig);
  return ::kill(state_->pid, sig) == 0 ? 0 : errno;
}

int Child::terminate() { return signal(SIGTERM); }
int Child::kill() { return signal(SIGKILL); }

std::optional<Termination> Child::termination() const {
  std::lock_guard lock(state_->mutex);
  return state_->termination;
}

Termination Child::waitForExit() {
  std::unique_lock lock(state_->mutex);
  // The predicate makes a call after the child's end return at once and ignores spurious wake-ups.
  state_->reaped.wait(lock, [&] { return state_->termination.has_value(); });
  return *state_->termination;
}

std::optional<Termination> Child::waitForExit(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  // A deadline already past still reports a child that has ended, so this can serve as a poll.
  if (!state_->reaped.wait_until(lock, deadline, [&] { return state_->termination.has_value(); }))
    return std::nullopt;
  return *state_->termination;
}

Termination Child::closeStdinAndWait(std::chrono::milliseconds grace) {
  closeStdin();
  if (auto t = waitForExit(std::chrono::steady_clock::now() + grace)) return *t;
  // The result can be ignored: if the child ended just after the grace ran out, the wait below
  // returns its real termination.
  kill();
  return waitForExit();
}

std::vector<std::string> environmentWith(std::string_view name, std::string_view value) {
  // The '=' belongs to the compared prefix, so setting "PATH" drops each "PATH=..." entry but
  // keeps "PATHEXT=...". The new entry goes last.
  std::string entry = std::string(name) + "=";
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::string_view(*e).rfind(entry, 0) != 0) env.emplace_back(*e);
  entry += value;
  env.push_back(std::move(entry));
  return env;
}

}  // namespace platform::proc

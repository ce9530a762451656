// aglaunchd: the service supervisor.
//
// It holds one domain of jobs, loaded from launchd property lists (at start from every plist in
// the root's Library/LaunchDaemons and Library/LaunchAgents that is not disabled, later through
// launchctl). Absolute paths in plists and requests are system paths and are resolved under the
// root directory; a program is taken from under the root when it exists there, else from the
// system.
//
// - RunAtLoad jobs start when loaded. KeepAlive jobs are started again when they exit, never
//   sooner than their throttle interval after their last start (see Launchd.h).
// - For every MachServices name the supervisor owns the listening socket of that service. While the
//   job is not running, a pending connection on any of its sockets starts it; the sockets are handed
//   over as descriptors 3, 4, ... and named in AG_LAUNCHD_SOCKETS ("for=<pid>;<service>=<fd>;...",
//   meant for that pid only). The sockets outlive the job's exits, so clients queue up while it
//   restarts.
// - Jobs run in a session and process group of their own, with standard input from /dev/null,
//   standard output to StandardOutPath (else /dev/null) and standard error to StandardErrorPath
//   (else the supervisor's own). The supervisor is a child subreaper: what a job leaves behind is
//   reaped here. Every end of a job's process is logged on the supervisor's standard error, with
//   its exit status or the signal that killed it ("job <label> (pid <pid>) exited with status 3",
//   "... was killed by signal 11 (SIGSEGV)").
// - Unloading sends SIGTERM to the job's process group, SIGKILL to what is left of it after a grace
//   period, reaps, closes and removes its sockets, and answers the unload request once the group is
//   gone. Processes that left the job (a new session of their own) are not touched.
// - SIGTERM or SIGINT stop every job the same way before the supervisor exits, so a restarted
//   supervisor never finds a job of the old one still running.
// - "kickstart [-k] system/<label>" starts a loaded job now, whatever its throttle; with -k a running
//   instance is first stopped as an unload stops it (its whole group). The job stays loaded
//   throughout and keeps its sockets, so clients queue meanwhile. Its property list is read again
//   from where it was loaded, so a job whose plist was replaced runs by the new one; a plist that
//   no longer reads, or names another label, leaves the job as it was. The answer comes once the
//   new instance has started.
//
// Options: --no-boot (load nothing at start), --control-timeout <ms> (how long a control connection
// may take to take its reply; 5000), --request-timeout <ms> (how long it may take to send its
// request, from the moment it was accepted; 1000), --term-grace <ms> (between SIGTERM and SIGKILL;
// 5000).
//
// Everything runs on the main run loop: the control socket and its connections (non-blocking, each
// with a deadline for its request and for its reply), the jobs' sockets, signals and timers. Nothing
// a client does holds the loop. Requests that change the domain are taken from root and from the
// user aglaunchd runs as; anyone may list.
//
// Control connections are counted by the user the kernel names for them: a user other than root
// holds at most kMaxControlsPerUser at a time, and all of them together at most
// kMaxControlConnections - kRootReserve, so root's requests always find room (root's own are
// bounded by kMaxControlConnections only). A connection over its user's share is closed at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fs/FileSystem.h"
#include "platform/fs/UnixSocket.h"
#include "platform/launchd/Launchd.h"
#include "platform/plist/Plist.h"
#include "platform/root/Root.h"
#include "platform/runloop/RunLoop.h"
#include "platform/xpc/Listener.h"
#include "platform/xpc/Wire.h"

extern char** environ;

using namespace platform;
using namespace platform::launchd;
using runloop::RunLoop;
using Seconds = std::chrono::duration<double>;

namespace {

constexpr auto kGroupPoll = std::chrono::milliseconds(50);
constexpr size_t kMaxControlConnections = 64;
constexpr size_t kRootReserve = 16;       // kept for root whatever other users hold
constexpr size_t kMaxControlsPerUser = 4;  // for each user but root
constexpr double kMaxThrottle = 600;
auto gControlTimeout = std::chrono::milliseconds(5000);
auto gRequestTimeout = std::chrono::milliseconds(1000);
auto gTermGrace = std::chrono::milliseconds(5000);

struct Job {
  JobSpec spec;
  std::string plistPath;
  std::vector<int> listenFds;  // one per spec.machServices entry
  std::vector<runloop::FdSource> listenSources;
  pid_t pid = 0;    // the leader while it runs
  pid_t group = 0;  // its process group while any of it is left
  int lastStatus = 0;
  bool unloading = false;
  bool restarting = false;  // kickstart -k: started again at once when the stopped instance is gone
  bool disableAfterUnload = false;
  clock::TimePoint lastStart{};
  int quickExits = 0;  // exits in a row that came sooner than the throttle interval
  clock::TimePoint notBefore{};
  runloop::Timer restartTimer, socketTimer, killTimer, groupTimer;
  std::vector<std::function<void()>> whenStopped;
  std::vector<std::function<void()>> whenRestarted;
};

std::vector<std::unique_ptr<Job>> gJobs;
std::set<std::string> gDisabled;
bool gStopping = false;

void logLine(const char* fmt, const std::string& a, const std::string& b = {}) {
  std::fprintf(stderr, "aglaunchd: ");
  std::fprintf(stderr, fmt, a.c_str(), b.c_str());
  std::fprintf(stderr, "\n");
}

// One line for every end of a job's process: how it ended, so that a crash is never silent.
void logExit(const Job& j, pid_t pid, int status) {
  if (WIFEXITED(status)) {
    std::fprintf(stderr, "aglaunchd: job %s (pid %d) exited with status %d\n", j.spec.label.c_str(), int(pid),
                 WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    std::fprintf(stderr, "aglaunchd: job %s (pid %d) was killed by signal %d (SIG%s)%s\n", j.spec.label.c_str(),
                 int(pid), WTERMSIG(status), name ? name : "?", WCOREDUMP(status) ? ", core dumped" : "");
  }
}

std::string parentOf(const std::string& p) { return p.substr(0, p.rfind('/')); }

// A system path named by a plist or a request, under the root.
std::string resolve(const std::string& p) { return p.empty() || p[0] != '/' ? p : root::path(p); }

// A program named by a job: the root's own copy when it has one, otherwise the system's (the root
// overlays the system, so "/bin/sh" works in a test root that has no "bin").
std::string resolveProgram(const std::string& p) {
  std::string mapped = resolve(p);
  return ::access(mapped.c_str(), X_OK) == 0 ? mapped : p;
}

void loadDisabled() {
  gDisabled.clear();
  auto v = plist::readFile(disabledStorePath());
  if (!v) return;
  if (auto d = v->asDictionary())
    for (auto& [k, val] : *d)
      if (auto s = k.asString(); s && val.boolValue()) gDisabled.insert(*s);
}

void saveDisabled() {
  Dictionary d;
  for (auto& l : gDisabled) d.set(l, true);
  (void)fs::createDirectories(parentOf(disabledStorePath()));
  (void)plist::writeFile(disabledStorePath(), Value(std::move(d)), plist::Format::Xml, true, 0644);
}

Job* findJob(const std::string& label) {
  for (auto& j : gJobs)
    if (j->spec.label == label) return j.get();
  return nullptr;
}

bool exists(Job* job) {
  return std::any_of(gJobs.begin(), gJobs.end(), [job](auto& j) { return j.get() == job; });
}

double throttleNow(const Job& job) {
  double t = job.spec.throttleInterval;
  if (job.quickExits > 1) t = std::min(t * std::pow(2.0, std::min(job.quickExits - 1, 5)), std::max(t, kMaxThrottle));
  return t;
}

clock::Duration toDuration(double seconds) { return std::chrono::duration_cast<clock::Duration>(Seconds(seconds)); }

void watchSockets(Job& job);

// Starts the job's leader in a session of its own. The environment names the pid the sockets are
// for, which only the child knows: it is written into a slot made before the fork.
bool startJob(Job& job) {
  if (job.pid > 0 || job.unloading || gStopping) return true;
  std::string sockets = "for=0000000000";
  for (size_t i = 0; i < job.listenFds.size(); ++i) sockets += ";" + job.spec.machServices[i] + "=" + std::to_string(3 + i);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "AG_LAUNCHD_SOCKETS=", 19) != 0) env.emplace_back(*e);
  env.push_back(std::string(xpc::kLaunchdSocketsVariable) + "=" + sockets);
  size_t slot = env.size() - 1;
  env.push_back("XPC_SERVICE_NAME=" + job.spec.label);
  for (auto& e : job.spec.environment) env.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* pidDigits = env[slot].data() + std::strlen(xpc::kLaunchdSocketsVariable) + 1 + 4;
  std::vector<std::string> args = job.spec.args;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string program = resolveProgram(job.spec.program);
  std::string out = job.spec.standardOutPath.empty() ? "/dev/null" : resolve(job.spec.standardOutPath);
  std::string err = job.spec.standardErrorPath.empty() ? "" : resolve(job.spec.standardErrorPath);
  std::string cwd = job.spec.workingDirectory.empty() ? "" : resolve(job.spec.workingDirectory);
  std::vector<int> fds = job.listenFds;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;

  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::close(report[0]);
    char digits[10];
    int d = 0;
    for (pid_t self = ::getpid(); self > 0 || d == 0; self /= 10) digits[d++] = char('0' + self % 10);
    for (int i = 0; i < d; ++i) pidDigits[i] = digits[d - 1 - i];
    // Close the gap the slot's ten places leave, up to and with the terminating NUL.
    for (char* from = pidDigits + 10, *to = pidDigits + d;; ++from, ++to) {
      *to = *from;
      if (*from == '\0') break;
    }
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0 && in != 0) ::dup2(in, 0);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (o >= 0 && o != 1) ::dup2(o, 1);
    if (!err.empty()) {
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (e >= 0 && e != 2) ::dup2(e, 2);
    }
    for (size_t i = 0; i < fds.size(); ++i) ::dup2(fds[i], int(3 + i));  // dup2 clears close-on-exec
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int childErr = 0;
  bool failed = pid < 0;
  if (pid > 0) {
    ssize_t n;
    do n = ::read(report[0], &childErr, sizeof childErr);
    while (n < 0 && errno == EINTR);
    failed = n == ssize_t(sizeof childErr);
  } else {
    childErr = errno;
  }
  ::close(report[0]);
  job.lastStart = clock::now();
  if (failed) {
    logLine("cannot start %s: %s", job.spec.label, std::strerror(childErr));
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    job.lastStatus = 78;  // EX_CONFIG, as launchd reports a job it cannot run
    ++job.quickExits;
    job.notBefore = job.lastStart + toDuration(throttleNow(job));
    watchSockets(job);
    return false;
  }
  job.pid = pid;
  job.group = pid;
  watchSockets(job);
  return true;
}

// The job's sockets start it while it is not running and may start.
void watchSockets(Job& job) {
  bool armed = job.pid == 0 && !job.unloading && !gStopping && clock::now() >= job.notBefore;
  for (auto& s : job.listenSources) s.setEvents(armed ? runloop::kFdReadable : 0u);
  if (job.pid == 0 && !job.unloading && !gStopping && !armed && !job.listenFds.empty()) {
    Job* p = &job;
    job.socketTimer.invalidate();
    job.socketTimer = RunLoop::main().addTimer(job.notBefore - clock::now(), false, [p](const runloop::Timer&) {
      if (exists(p)) watchSockets(*p);
    });
  }
}

void finishUnload(Job& job) {
  for (size_t i = 0; i < job.listenFds.size(); ++i) {
    job.listenSources[i].remove();
    ::close(job.listenFds[i]);
    ::unlink(root::runPath("xpc/" + job.spec.machServices[i] + ".sock").c_str());
  }
  job.listenFds.clear();
  job.listenSources.clear();
  if (job.disableAfterUnload) {
    gDisabled.insert(job.spec.label);
    saveDisabled();
  }
  job.restartTimer.invalidate();
  job.socketTimer.invalidate();
  job.killTimer.invalidate();
  job.groupTimer.invalidate();
  auto done = std::move(job.whenStopped);
  for (auto& f : job.whenRestarted) done.push_back(std::move(f));
  Job* p = &job;
  gJobs.erase(std::remove_if(gJobs.begin(), gJobs.end(), [p](auto& j) { return j.get() == p; }), gJobs.end());
  for (auto& f : done) f();
}

bool groupAlive(pid_t group) { return group > 0 && ::kill(-group, 0) == 0; }

// An unload whose leader is gone waits for the rest of its group (reaped here as orphans).
void awaitGroup(Job& job) {
  if (!groupAlive(job.group)) {
    job.group = 0;
    finishUnload(job);
    return;
  }
  Job* p = &job;
  job.groupTimer.invalidate();
  job.groupTimer = RunLoop::main().addTimer(kGroupPoll, false, [p](const runloop::Timer&) {
    if (exists(p)) awaitGroup(*p);
  });
}

// TERM to the job's whole process group, KILL to what is left after the grace period.
void beginStop(Job& job, std::function<void()> whenStopped, bool disable) {
  job.disableAfterUnload = job.disableAfterUnload || disable;
  if (whenStopped) job.whenStopped.push_back(std::move(whenStopped));
  if (job.unloading) return;
  job.unloading = true;
  job.restarting = false;
  job.restartTimer.invalidate();
  watchSockets(job);
  if (job.pid <= 0 && !groupAlive(job.group)) {
    finishUnload(job);
    return;
  }
  if (job.group > 0) ::kill(-job.group, SIGTERM);
  if (job.pid > 0) ::kill(job.pid, SIGTERM);
  Job* p = &job;
  if (job.pid <= 0) awaitGroup(job);  // only what the leader left behind
  if (!exists(p)) return;
  job.killTimer = RunLoop::main().addTimer(gTermGrace, true, [p](const runloop::Timer&) {
    if (!exists(p)) return;
    if (p->group > 0) ::kill(-p->group, SIGKILL);
    if (p->pid > 0) ::kill(p->pid, SIGKILL);
  });
}

// The listening sockets of services, in their order; none (and err filled) when one cannot be made.
std::optional<std::vector<int>> bindServices(const std::vector<std::string>& services, const std::string& path,
                                             std::string& err) {
  std::vector<int> fds;
  for (auto& name : services) {
    // The supervisor's own sockets stay clear of the numbers handed to jobs (3, 4, ...).
    fs::BindOptions options;
    options.replaceLive = true;
    options.minFd = 100;
    auto fd = fs::bindUnixSocket(root::runPath("xpc/" + name + ".sock"), options);
    if (!fd) {
      err += path + ": cannot listen for " + name + ": " + fd.error().localizedDescription() + "\n";
      for (int f : fds) ::close(f);
      return std::nullopt;
    }
    fds.push_back(fd->release());
  }
  return fds;
}

// The job listens on fds (in the order of its services): a pending connection starts it.
void adoptSockets(Job& job, std::vector<int> fds) {
  job.listenFds = std::move(fds);
  Job* j = &job;
  for (int fd : j->listenFds)
    j->listenSources.push_back(RunLoop::main().addFdSource(fd, 0u, [j](unsigned) {
      if (exists(j)) startJob(*j);  // a pending connection; the job takes it
    }));
}

// Loads the job of a plist. Returns the launchctl status and fills err.
int loadJob(const std::string& path, bool force, std::string& err) {
  auto spec = readJobFile(path);
  if (!spec) {
    err += path + ": " + spec.error().localizedDescription() + "\n";
    return int(spec.error().code);
  }
  if (findJob(spec->label)) {
    err += path + ": service already loaded\n";
    return kAlreadyLoaded;
  }
  if (gDisabled.count(spec->label)) {
    if (!force) {
      err += path + ": service is disabled\n";
      return kDisabled;
    }
    gDisabled.erase(spec->label);
    saveDisabled();
  }
  auto job = std::make_unique<Job>();
  job->spec = std::move(*spec);
  job->plistPath = path;
  auto fds = bindServices(job->spec.machServices, path, err);
  if (!fds) return kInvalid;
  Job* j = job.get();
  adoptSockets(*j, std::move(*fds));
  gJobs.push_back(std::move(job));
  if (j->spec.runAtLoad || (j->spec.keepAlive && j->spec.machServices.empty())) startJob(*j);
  else watchSockets(*j);
  return kOk;
}

// The job's plist read again (kickstart): its definition replaced when it still names the job;
// sockets of services it no longer names are closed, those of new ones made.
void rereadJob(Job& job) {
  auto spec = readJobFile(job.plistPath);
  if (!spec || spec->label != job.spec.label) {
    logLine("kickstart %s: its property list no longer reads as the job; it runs as loaded", job.spec.label);
    return;
  }
  if (spec->machServices != job.spec.machServices) {
    std::string err;
    auto fds = bindServices(spec->machServices, job.plistPath, err);
    if (!fds) {
      logLine("kickstart %s: %s", job.spec.label, err);
      return;
    }
    for (size_t i = 0; i < job.listenFds.size(); ++i) {
      job.listenSources[i].remove();
      ::close(job.listenFds[i]);
      const auto& name = job.spec.machServices[i];
      if (std::find(spec->machServices.begin(), spec->machServices.end(), name) == spec->machServices.end())
        ::unlink(root::runPath("xpc/" + name + ".sock").c_str());
    }
    job.listenSources.clear();
    adoptSockets(job, std::move(*fds));
  }
  job.spec = std::move(*spec);
}

// Starts the job at once, as kickstart does: no throttle, no count of quick exits held against it.
void startNow(Job& job) {
  job.restarting = false;
  job.quickExits = 0;
  job.notBefore = clock::now();
  job.restartTimer.invalidate();
  startJob(job);
  auto done = std::move(job.whenRestarted);
  for (auto& f : done) f();
}

// A kickstart whose stopped instance's leader is gone waits for the rest of its group.
void awaitRestart(Job& job) {
  if (!groupAlive(job.group)) {
    job.group = 0;
    job.killTimer.invalidate();
    startNow(job);
    return;
  }
  Job* p = &job;
  job.groupTimer.invalidate();
  job.groupTimer = RunLoop::main().addTimer(kGroupPoll, false, [p](const runloop::Timer&) {
    if (exists(p) && !p->unloading) awaitRestart(*p);
  });
}

void kickstart(Job& job, bool kill, std::function<void()> whenStarted) {
  if (whenStarted) job.whenRestarted.push_back(std::move(whenStarted));
  if (job.restarting) return;
  rereadJob(job);
  if (!kill || (job.pid <= 0 && !groupAlive(job.group))) {
    if (job.pid > 0) {  // running, and not to be stopped
      auto done = std::move(job.whenRestarted);
      for (auto& f : done) f();
      return;
    }
    startNow(job);
    return;
  }
  job.restarting = true;
  job.restartTimer.invalidate();
  if (job.group > 0) ::kill(-job.group, SIGTERM);
  if (job.pid > 0) ::kill(job.pid, SIGTERM);
  Job* p = &job;
  if (job.pid <= 0) {
    awaitRestart(job);  // only what the leader left behind
    return;
  }
  job.killTimer.invalidate();
  job.killTimer = RunLoop::main().addTimer(gTermGrace, true, [p](const runloop::Timer&) {
    if (!exists(p)) return;
    if (p->group > 0) ::kill(-p->group, SIGKILL);
    if (p->pid > 0) ::kill(p->pid, SIGKILL);
  });
}

void boot() {
  for (auto& dir : bootFolders()) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 6 && n.ends_with(".plist")) names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (auto& n : names) {
      std::string path = dir + "/" + n, err;
      auto spec = readJobFile(path);
      if (spec && gDisabled.count(spec->label)) continue;
      if (loadJob(path, false, err) != kOk) std::fputs(err.c_str(), stderr);
    }
  }
}

std::string seconds(double s) {
  char buf[32];
  if (s == std::floor(s)) std::snprintf(buf, sizeof buf, "%.0f", s);
  else std::snprintf(buf, sizeof buf, "%.3g", s);
  return buf;
}

std::string listOutput(const std::string& only) {
  std::string out = only.empty() ? "PID\tStatus\tLabel\n" : "";
  for (auto& j : gJobs) {
    if (!only.empty() && j->spec.label != only) continue;
    if (!only.empty()) {
      out += "{\n\t\"Label\" = \"" + j->spec.label + "\";\n\t\"LastExitStatus\" = " + std::to_string(j->lastStatus) +
             ";\n";
      if (j->pid > 0) out += "\t\"PID\" = " + std::to_string(j->pid) + ";\n";
      out += "\t\"ThrottleInterval\" = " + seconds(throttleNow(*j)) + ";\n";
      out += "};\n";
      continue;
    }
    out += (j->pid > 0 ? std::to_string(j->pid) : std::string("-")) + "\t" + std::to_string(j->lastStatus) + "\t" +
           j->spec.label + "\n";
  }
  return out;
}

// Handles one request; returns false when the reply comes later (through later()).
bool handle(const std::vector<std::string>& args, bool mayChange, ControlReply& r,
            const std::function<std::function<void()>()>& later) {
  if (args.empty()) {
    r = {kInvalid, "", "usage: launchctl <subcommand> ...\n"};
    return true;
  }
  const std::string& cmd = args[0];
  if (cmd == "list") {
    std::string only = args.size() > 1 ? args[1] : "";
    if (!only.empty() && !findJob(only)) {
      r = {kNoSuchJob, "", "Could not find service \"" + only + "\" in domain for system\n"};
      return true;
    }
    r = {kOk, listOutput(only), ""};
    return true;
  }
  if (!mayChange) {
    r = {kNotPermitted, "", "Operation not permitted\n"};
    return true;
  }
  bool write = false, force = false;
  std::vector<std::string> operands;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-w") write = true;
    else if (args[i] == "-F") force = true;
    else operands.push_back(args[i]);
  }
  for (auto& o : operands) {
    if ((cmd == "load" || cmd == "unload") && (o.empty() || o[0] != '/')) {
      r = {kInvalid, "", o + ": paths must be absolute\n"};
      return true;
    }
  }
  if (cmd == "load") {
    if (operands.empty()) {
      r = {kInvalid, "", "usage: launchctl load [-w] <path>...\n"};
      return true;
    }
    int status = kOk;
    for (auto& p : operands) {
      int s = loadJob(resolve(p), write || force, r.err);
      if (s != kOk) status = s;
    }
    r.status = status;
    return true;
  }
  if (cmd == "unload" || cmd == "remove") {
    if (operands.size() != 1) {
      r = {kInvalid, "", "usage: launchctl " + cmd + " <" + (cmd == "remove" ? "label" : "path") + ">\n"};
      return true;
    }
    std::string label = operands[0];
    if (cmd == "unload") {
      auto spec = readJobFile(resolve(operands[0]));
      if (!spec) {
        r = {int(spec.error().code), "", operands[0] + ": " + spec.error().localizedDescription() + "\n"};
        return true;
      }
      label = spec->label;
    }
    Job* job = findJob(label);
    if (!job) {
      if (cmd == "unload" && write) {
        gDisabled.insert(label);
        saveDisabled();
      }
      r = {kNoSuchJob, "", cmd == "unload" ? "Could not find specified service\n" : "Could not find service\n"};
      return true;
    }
    beginStop(*job, later(), cmd == "unload" && write);
    return false;
  }
  if (cmd == "kickstart") {
    bool kill = false;
    std::vector<std::string> targets;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "-k") kill = true;
      else targets.push_back(args[i]);
    }
    if (targets.size() != 1 || targets[0].rfind("system/", 0) != 0 || targets[0].size() <= 7) {
      r = {kInvalid, "", "usage: launchctl kickstart [-k] system/<label>\n"};
      return true;
    }
    Job* job = findJob(targets[0].substr(7));
    if (!job || job->unloading) {
      r = {kNoSuchJob, "", "Could not find service \"" + targets[0].substr(7) + "\" in domain for system\n"};
      return true;
    }
    kickstart(*job, kill, later());
    return false;
  }
  if (cmd == "enable" || cmd == "disable") {
    if (operands.size() != 1 || operands[0].rfind("system/", 0) != 0 || operands[0].size() <= 7) {
      r = {kInvalid, "", "usage: launchctl " + cmd + " system/<label>\n"};
      return true;
    }
    std::string label = operands[0].substr(7);
    if (cmd == "enable") gDisabled.erase(label);
    else gDisabled.insert(label);
    saveDisabled();
    r = {kOk, "", ""};
    return true;
  }
  r = {kInvalid, "", "Unrecognized subcommand: " + cmd + "\n"};
  return true;
}

// One control connection: a request read without blocking within the control time-out, then the
// reply written without blocking within it.
struct Control : std::enable_shared_from_this<Control> {
  fs::UniqueFd fd;
  uid_t uid = 0;
  bool mayChange = false;
  xpc::FrameSplitter splitter{kMaxControlMessage};
  Data out;
  size_t outPos = 0;
  bool answered = false;
  runloop::FdSource source;
  runloop::Timer deadline;
};

std::set<std::shared_ptr<Control>> gControls;

void closeControl(const std::shared_ptr<Control>& c) {
  c->source.remove();
  c->deadline.invalidate();
  gControls.erase(c);
}

void writeReply(const std::shared_ptr<Control>& c) {
  while (c->outPos < c->out.size()) {
    ssize_t n = ::send(c->fd.get(), c->out.data() + c->outPos, c->out.size() - c->outPos, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c->outPos += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      c->source.setEvents(runloop::kFdWritable);
      return;
    }
    break;
  }
  closeControl(c);
}

void answer(const std::shared_ptr<Control>& c, const ControlReply& r) {
  if (!gControls.count(c) || c->answered) return;
  c->answered = true;
  c->out = encodeReply(r);
  c->deadline.invalidate();
  std::weak_ptr<Control> weak = c;
  c->deadline = RunLoop::main().addTimer(gControlTimeout, false, [weak](const runloop::Timer&) {
    if (auto c = weak.lock()) closeControl(c);  // a client that takes nothing loses its answer
  });
  writeReply(c);
}

void onControlReady(const std::shared_ptr<Control>& c, unsigned what) {
  if (c->answered) {
    if (what & runloop::kFdWritable) writeReply(c);
    return;
  }
  uint8_t buf[65536];
  ssize_t n = ::recv(c->fd.get(), buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    closeControl(c);
    return;
  }
  c->splitter.append(buf, size_t(n));
  bool bad = false;
  auto body = c->splitter.next(bad);
  if (!body && !bad) return;  // more to come
  c->source.setEvents(0u);  // one request per connection
  std::vector<std::string> args;
  bool ok = !bad;
  if (ok) {
    auto msg = decodeControlMessage(body->data(), body->size());
    ok = msg.ok() && msg->isArray();
    if (ok)
      for (auto& v : *msg->asArray()) {
        if (!v.isString()) ok = false;
        else args.push_back(*v.asString());
      }
  }
  if (!ok) {
    answer(c, {kInvalid, "", "malformed request\n"});
    return;
  }
  // While an unload waits for its job, the request's deadline does not run.
  c->deadline.invalidate();
  ControlReply r;
  std::weak_ptr<Control> weak = c;
  auto later = [weak] {
    return std::function<void()>([weak] {
      if (auto c = weak.lock()) answer(c, {kOk, "", ""});
    });
  };
  if (handle(args, c->mayChange, r, later)) answer(c, r);
}

// Whether one more control connection of uid fits: root within the whole table, any other user
// within its own share and outside the room kept for root.
bool controlFits(uid_t uid) {
  if (gControls.size() >= kMaxControlConnections) return false;
  if (uid == 0) return true;
  size_t others = 0, mine = 0;
  for (const auto& c : gControls) {
    if (c->uid == 0) continue;
    ++others;
    if (c->uid == uid) ++mine;
  }
  return mine < kMaxControlsPerUser && others < kMaxControlConnections - kRootReserve;
}

void onControlAcceptable(int listenFd) {
  for (int i = 0; i < 16; ++i) {
    int fd = fs::acceptConnection(listenFd);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      ::close(fd);
      continue;
    }
    if (!controlFits(cred.uid)) {
      static clock::TimePoint lastLogged{};
      if (clock::now() - lastLogged > std::chrono::seconds(10)) {
        lastLogged = clock::now();
        std::fprintf(stderr, "aglaunchd: uid %u holds its share of control connections: closing the next ones\n",
                     unsigned(cred.uid));
      }
      ::close(fd);
      continue;
    }
    auto c = std::make_shared<Control>();
    c->fd.reset(fd);
    c->uid = cred.uid;
    c->mayChange = cred.uid == 0 || cred.uid == ::geteuid();
    std::weak_ptr<Control> weak = c;
    c->source = RunLoop::main().addFdSource(fd, runloop::kFdReadable, [weak](unsigned what) {
      if (auto c = weak.lock()) onControlReady(c, what);
    });
    c->deadline = RunLoop::main().addTimer(gRequestTimeout, false, [weak](const runloop::Timer&) {
      if (auto c = weak.lock()) closeControl(c);  // the request did not arrive in time
    });
    gControls.insert(c);
  }
}

void reap() {
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    for (auto& jp : std::vector<Job*>([] {
           std::vector<Job*> v;
           for (auto& x : gJobs) v.push_back(x.get());
           return v;
         }())) {
      if (!exists(jp)) continue;
      Job& j = *jp;
      if (j.pid != pid) continue;
      j.pid = 0;
      j.lastStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      logExit(j, pid, status);
      auto now = clock::now();
      if (j.restarting && !j.unloading) {
        awaitRestart(j);
      } else if (!j.unloading) {
        bool quick = now - j.lastStart < toDuration(j.spec.throttleInterval);
        j.quickExits = quick ? j.quickExits + 1 : 0;
        j.notBefore = j.lastStart + toDuration(throttleNow(j));
        if (j.spec.keepAlive && !gStopping) {
          Job* p = &j;
          j.restartTimer.invalidate();
          j.restartTimer = RunLoop::main().addTimer(std::max(j.notBefore - now, clock::Duration(0)), false,
                                                    [p](const runloop::Timer&) {
                                                      if (exists(p)) startJob(*p);
                                                    });
        }
        watchSockets(j);
      } else {
        awaitGroup(j);
      }
      break;
    }
  }
}

void stopEverything(int controlFd, const std::string& controlPath) {
  if (gStopping) return;
  gStopping = true;
  ::close(controlFd);
  ::unlink(controlPath.c_str());
  auto left = std::make_shared<size_t>(gJobs.size());
  if (*left == 0) RunLoop::main().stop();
  for (auto* j : [] {
         std::vector<Job*> v;
         for (auto& x : gJobs) v.push_back(x.get());
         return v;
       }())
    beginStop(*j, [left] {
      if (--*left == 0) RunLoop::main().stop();
    }, false);
}

}  // namespace

int main(int argc, char** argv) {
  bool doBoot = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-boot") == 0) {
      doBoot = false;
    } else if (std::strcmp(argv[i], "--control-timeout") == 0 && i + 1 < argc) {
      gControlTimeout = std::chrono::milliseconds(std::max(1L, std::atol(argv[++i])));
    } else if (std::strcmp(argv[i], "--request-timeout") == 0 && i + 1 < argc) {
      gRequestTimeout = std::chrono::milliseconds(std::max(1L, std::atol(argv[++i])));
    } else if (std::strcmp(argv[i], "--term-grace") == 0 && i + 1 < argc) {
      gTermGrace = std::chrono::milliseconds(std::max(1L, std::atol(argv[++i])));
    } else {
      const bool asked = std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
      std::fprintf(asked ? stdout : stderr,
                   "usage: aglaunchd [--no-boot] [--control-timeout <ms>] [--request-timeout <ms>] [--term-grace <ms>]\n");
      return asked ? 0 : 64;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Whatever a job leaves behind becomes ours to reap, not init's.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGCHLD);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigprocmask(SIG_BLOCK, &sigs, nullptr);
  int sfd = signalfd(-1, &sigs, SFD_CLOEXEC | SFD_NONBLOCK);

  std::string ctl = controlSocketPath();
  fs::BindOptions options;
  options.backlog = 64;
  options.minFd = 100;
  auto bound = fs::bindUnixSocket(ctl, options);
  if (!bound) {
    std::fprintf(stderr, "aglaunchd: %s\n", bound.error().localizedDescription().c_str());
    return 1;
  }
  int lfd = bound->release();

  loadDisabled();
  RunLoop& loop = RunLoop::main();
  loop.installAsMainQueueDriver();
  auto control = loop.addFdSource(lfd, [lfd] {
    if (!gStopping) onControlAcceptable(lfd);
  });
  auto signals = loop.addFdSource(sfd, [sfd, lfd, ctl, &control] {
    signalfd_siginfo si;
    while (::read(sfd, &si, sizeof si) == sizeof si) {
      if ((si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) && !gStopping) {
        control.remove();
        stopEverything(lfd, ctl);
      }
    }
    reap();
  });
  if (doBoot) boot();
  std::printf("aglaunchd: ready\n");
  std::fflush(stdout);
  loop.run();
  for (auto& j : gJobs)
    for (size_t i = 0; i < j->listenFds.size(); ++i) ::unlink(root::runPath("xpc/" + j->spec.machServices[i] + ".sock").c_str());
  return 0;
}

// aglaunchd: the service supervisor.
//
// It holds one domain of jobs, loaded from launchd property lists (at start from every plist in
// the root's Library/LaunchDaemons and Library/LaunchAgents that is not disabled, later through
// launchctl). Absolute paths in plists and requests are system paths and are resolved under the
// root directory; a program is taken from under the root when it exists there, else from the
// system.
//
// - RunAtLoad jobs start when loaded. KeepAlive jobs are started again when they exit (at most once
//   a second).
// - For every MachServices name the supervisor owns the listening socket of that service. While the
//   job is not running, a pending connection on any of its sockets starts it; the sockets are handed
//   over as descriptors 3, 4, ... and named in AG_LAUNCHD_SOCKETS ("<service>=<fd>;..."). The
//   sockets outlive the job's exits, so clients queue up while it restarts.
// - Unloading sends SIGTERM to the job's process, SIGKILL after a grace period, closes and removes
//   its sockets, and answers the unload request once the process has gone. Processes that left the
//   job (a new session of their own) are not touched.
// - Jobs run in a session of their own, with standard input from /dev/null, standard output to
//   StandardOutPath (else /dev/null) and standard error to StandardErrorPath (else the
//   supervisor's own).
//
// Requests that change the domain are taken from root and from the user aglaunchd runs as; anyone
// may list.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/fs/FileSystem.h"
#include "platform/launchd/Launchd.h"
#include "platform/plist/Plist.h"
#include "platform/root/Root.h"

extern char** environ;

using namespace platform;
using namespace platform::launchd;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTermGrace = std::chrono::seconds(5);
constexpr auto kThrottle = std::chrono::seconds(1);

struct Job {
  JobSpec spec;
  std::string plistPath;
  std::vector<int> listenFds;  // one per spec.machServices entry
  pid_t pid = 0;
  int lastStatus = 0;
  bool unloading = false;
  bool disableAfterUnload = false;
  Clock::time_point killAt{};
  Clock::time_point restartAt{};
  Clock::time_point startedAt{};
  Clock::time_point notBefore{};  // throttles a job that exits right after starting
  bool restartPending = false;
  std::vector<int> waiting;  // control connections waiting for the unload to finish
};

std::vector<std::unique_ptr<Job>> gJobs;
std::set<std::string> gDisabled;

void logLine(const char* fmt, const std::string& a, const std::string& b = {}) {
  std::fprintf(stderr, "aglaunchd: ");
  std::fprintf(stderr, fmt, a.c_str(), b.c_str());
  std::fprintf(stderr, "\n");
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

int bindService(const std::string& name) {
  std::string path = root::runPath("xpc/" + name + ".sock");
  if (!fs::createDirectories(parentOf(path))) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 128) != 0) {
    ::close(s);
    return -1;
  }
  ::chmod(path.c_str(), 0666);
  // Keep the supervisor's own sockets clear of the numbers handed to jobs (3, 4, ...).
  int high = ::fcntl(s, F_DUPFD_CLOEXEC, 100);
  ::close(s);
  return high;
}

bool startJob(Job& job) {
  if (job.pid > 0) return true;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::string out = job.spec.standardOutPath.empty() ? "/dev/null" : resolve(job.spec.standardOutPath);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!job.spec.standardErrorPath.empty())
    posix_spawn_file_actions_addopen(&fa, 2, resolve(job.spec.standardErrorPath).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::string sockets;
  for (size_t i = 0; i < job.listenFds.size(); ++i) {
    int target = int(3 + i);
    posix_spawn_file_actions_adddup2(&fa, job.listenFds[i], target);
    if (!sockets.empty()) sockets += ';';
    sockets += job.spec.machServices[i] + "=" + std::to_string(target);
  }
  if (!job.spec.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&fa, resolve(job.spec.workingDirectory).c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "AG_LAUNCHD_SOCKETS=", 19) != 0) env.emplace_back(*e);
  env.push_back("AG_LAUNCHD_SOCKETS=" + sockets);
  env.push_back("XPC_SERVICE_NAME=" + job.spec.label);
  for (auto& e : job.spec.environment) env.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = job.spec.args;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string program = resolveProgram(job.spec.program);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    logLine("cannot start %s: %s", job.spec.label, std::strerror(rc));
    job.lastStatus = 78;  // EX_CONFIG, as launchd reports a job it cannot run
    job.notBefore = Clock::now() + kThrottle;
    return false;
  }
  job.pid = pid;
  job.startedAt = Clock::now();
  job.restartPending = false;
  return true;
}

void reply(int fd, const ControlReply& r) {
  if (fd < 0) return;
  Data bytes = encodeReply(r);
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::close(fd);
}

void finishUnload(Job& job) {
  for (size_t i = 0; i < job.listenFds.size(); ++i) {
    ::close(job.listenFds[i]);
    ::unlink(root::runPath("xpc/" + job.spec.machServices[i] + ".sock").c_str());
  }
  job.listenFds.clear();
  if (job.disableAfterUnload) {
    gDisabled.insert(job.spec.label);
    saveDisabled();
  }
  for (int fd : job.waiting) reply(fd, {kOk, "", ""});
  job.waiting.clear();
  Job* p = &job;
  gJobs.erase(std::remove_if(gJobs.begin(), gJobs.end(), [p](auto& j) { return j.get() == p; }), gJobs.end());
}

void beginUnload(Job& job, int clientFd, bool disable) {
  job.disableAfterUnload = job.disableAfterUnload || disable;
  if (clientFd >= 0) job.waiting.push_back(clientFd);
  if (job.unloading) return;
  job.unloading = true;
  if (job.pid > 0) {
    ::kill(job.pid, SIGTERM);
    job.killAt = Clock::now() + kTermGrace;
  } else {
    finishUnload(job);
  }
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
  for (auto& name : job->spec.machServices) {
    int fd = bindService(name);
    if (fd < 0) {
      err += path + ": cannot listen for " + name + ": " + std::strerror(errno) + "\n";
      for (int f : job->listenFds) ::close(f);
      return kInvalid;
    }
    job->listenFds.push_back(fd);
  }
  Job& j = *job;
  gJobs.push_back(std::move(job));
  if (j.spec.runAtLoad || (j.spec.keepAlive && j.spec.machServices.empty())) startJob(j);
  return kOk;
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

std::string listOutput(const std::string& only) {
  std::string out = only.empty() ? "PID\tStatus\tLabel\n" : "";
  for (auto& j : gJobs) {
    if (!only.empty() && j->spec.label != only) continue;
    if (!only.empty()) {
      out += "{\n\t\"Label\" = \"" + j->spec.label + "\";\n\t\"LastExitStatus\" = " + std::to_string(j->lastStatus) +
             ";\n";
      if (j->pid > 0) out += "\t\"PID\" = " + std::to_string(j->pid) + ";\n";
      out += "};\n";
      continue;
    }
    out += (j->pid > 0 ? std::to_string(j->pid) : std::string("-")) + "\t" + std::to_string(j->lastStatus) + "\t" +
           j->spec.label + "\n";
  }
  return out;
}

// Handles one request; returns false when the reply is deferred (the fd is kept).
bool handle(int fd, const std::vector<std::string>& args, bool mayChange, ControlReply& r) {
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
    beginUnload(*job, fd, cmd == "unload" && write);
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

void onControl(int listenFd) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ucred cred{};
    socklen_t len = sizeof cred;
    bool mayChange = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                     (cred.uid == 0 || cred.uid == ::geteuid());
    auto msg = readMessage(fd);
    std::vector<std::string> args;
    bool ok = msg.ok() && msg->isArray();
    if (ok)
      for (auto& v : *msg->asArray()) {
        if (!v.isString()) ok = false;
        else args.push_back(*v.asString());
      }
    ControlReply r;
    if (!ok) {
      reply(fd, {kInvalid, "", "malformed request\n"});
      continue;
    }
    if (handle(fd, args, mayChange, r)) reply(fd, r);
  }
}

void reap() {
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    for (auto& jp : gJobs) {
      Job& j = *jp;
      if (j.pid != pid) continue;
      j.pid = 0;
      j.lastStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      if (j.unloading) {
        finishUnload(j);
      } else {
        auto now = Clock::now();
        bool crashLoop = now - j.startedAt < kThrottle;
        j.notBefore = crashLoop ? now + kThrottle : now;
        if (j.spec.keepAlive) {
          j.restartPending = true;
          j.restartAt = j.notBefore;
        }
      }
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool doBoot = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-boot") == 0) doBoot = false;
    else {
      std::fprintf(stderr, "usage: aglaunchd [--no-boot]\n");
      return 64;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigaddset(&chld, SIGTERM);
  sigaddset(&chld, SIGINT);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  int sfd = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);

  std::string ctl = controlSocketPath();
  (void)fs::createDirectories(parentOf(ctl));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, ctl.c_str(), std::min(ctl.size() + 1, sizeof addr.sun_path - 1));
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::fprintf(stderr, "aglaunchd: already running on %s\n", ctl.c_str());
    return 1;
  }
  ::close(probe);
  ::unlink(ctl.c_str());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0) {
    std::fprintf(stderr, "aglaunchd: cannot listen on %s: %s\n", ctl.c_str(), std::strerror(errno));
    return 1;
  }
  ::chmod(ctl.c_str(), 0666);
  int high = ::fcntl(lfd, F_DUPFD_CLOEXEC, 100);
  ::close(lfd);
  lfd = high;

  loadDisabled();
  if (doBoot) boot();
  std::printf("aglaunchd: ready\n");
  std::fflush(stdout);

  bool stopping = false;
  for (;;) {
    std::vector<pollfd> fds{{lfd, POLLIN, 0}, {sfd, POLLIN, 0}};
    std::vector<Job*> owners{nullptr, nullptr};
    auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (auto& jp : gJobs) {
      Job& j = *jp;
      if (j.unloading && j.pid > 0) next = std::min(next, j.killAt);
      if (j.restartPending) next = std::min(next, j.restartAt);
      if (j.pid == 0 && !j.unloading && !j.restartPending && now < j.notBefore && !j.listenFds.empty())
        next = std::min(next, j.notBefore);
      if (j.pid == 0 && !j.unloading && !j.restartPending && now >= j.notBefore)
        for (int f : j.listenFds) {
          fds.push_back({f, POLLIN, 0});
          owners.push_back(&j);
        }
    }
    int timeout = -1;
    if (next != Clock::time_point::max())
      timeout = int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1));
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) return 1;
    now = Clock::now();
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo si;
      while (::read(sfd, &si, sizeof si) == sizeof si) {
        if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) stopping = true;
      }
      reap();
    }
    if (stopping) {
      for (auto& jp : gJobs)
        if (jp->pid > 0) ::kill(jp->pid, SIGTERM);
      for (auto& jp : gJobs)
        for (size_t i = 0; i < jp->listenFds.size(); ++i)
          ::unlink(root::runPath("xpc/" + jp->spec.machServices[i] + ".sock").c_str());
      ::unlink(ctl.c_str());
      return 0;
    }
    // Starts for pending connections; a job whose socket fired once starts once.
    std::set<Job*> toStart;
    for (size_t i = 2; i < fds.size(); ++i)
      if (fds[i].revents & POLLIN) toStart.insert(owners[i]);
    for (Job* j : toStart) startJob(*j);
    for (auto& jp : std::vector<Job*>([&] {
           std::vector<Job*> v;
           for (auto& x : gJobs) v.push_back(x.get());
           return v;
         }())) {
      if (jp->unloading && jp->pid > 0 && now >= jp->killAt) {
        ::kill(jp->pid, SIGKILL);
        jp->killAt = now + kTermGrace;
      }
      if (jp->restartPending && now >= jp->restartAt) startJob(*jp);
    }
    if (fds[0].revents & POLLIN) onControl(lfd);
  }
}

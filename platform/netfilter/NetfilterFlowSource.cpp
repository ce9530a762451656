#include "platform/netfilter/NetfilterFlowSource.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}
#ifndef NF_DROP
#define NF_DROP 0
#endif
#ifndef NF_REPEAT
#define NF_REPEAT 4
#endif

#include <cerrno>
#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/log/Log.h"
#include "platform/netfilter/ConnectIndex.h"
#include "platform/netfilter/Packet.h"
#include "platform/netfilter/SocketOwners.h"
#include "platform/proc/Child.h"
#include "platform/proc/Command.h"
#include "platform/proc/ProcFs.h"
#include "platform/proc/ProcessDescriptor.h"
#include "platform/root/Root.h"

extern char** environ;

namespace platform::netfilter {

namespace {

constexpr auto kRestoreTimeout = std::chrono::seconds(20);
// What the queue copies of a packet: room for the largest IPv4 and TCP headers (60 + 60) and an
// IPv6 header with extension headers of up to 412 bytes before its TCP header. A first packet
// whose headers reach further is judged unread.
constexpr uint32_t kCopyRange = 512;

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// The program's absolute path from the usual system folders, or empty.
std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

Status restore(const std::string& program, const std::string& script) {
  proc::SpawnOptions spawn;
  spawn.path = program;
  spawn.argv = {program, "-w", "--noflush"};
  spawn.stdinMode = proc::Stdio::Pipe;
  spawn.stdoutMode = proc::Stdio::Null;
  spawn.stderrMode = proc::Stdio::Pipe;
  auto child = proc::Child::spawn(std::move(spawn));
  if (!child) return child.error();
  auto& c = *child.value();
  size_t done = 0;
  while (done < script.size()) {
    ssize_t n = ::write(c.stdinFd(), script.data() + done, script.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  c.closeStdin();
  std::string err;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(c.stderrFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (err.size() < 4096) err.append(buf, size_t(n));
  }
  auto end = c.waitForExit(std::chrono::steady_clock::now() + kRestoreTimeout);
  if (!end) {
    c.kill();
    c.waitForExit();
    return Error::withDescription("NSPOSIXErrorDomain", ETIMEDOUT, program + " did not finish");
  }
  if (!end->exited() || end->status != 0) {
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    return Error::withDescription("NSPOSIXErrorDomain", EIO, program + " failed: " + err);
  }
  return {};
}

// A process forked at start that waits for this one to end and then removes the rules, unless it
// was told the rules are gone. It shares nothing with this process but its pipes and the rules'
// lock, which it holds until it ends: the next run installs only after it (a run that starts
// while a killed run's keeper is still removing would otherwise lose its rules to it).
class RuleKeeper {
 public:
  ~RuleKeeper() { abandon(); }

  // lockFd: the rules' lock, which the keeper holds until it has finished (or been released); a
  // keeper that removed the rules removes the lock's file (lockPath) too before it lets go.
  Status start(const std::vector<std::pair<std::string, std::string>>& removals, int lockFd, const std::string& lockPath) {
    int death[2];
    if (::pipe2(death, O_CLOEXEC) != 0) return Error("NSPOSIXErrorDomain", errno);
    std::vector<int> scripts;
    for (auto& [program, script] : removals) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return Error("NSPOSIXErrorDomain", errno);
      // The removal scripts are a few hundred bytes: a pipe holds them whole.
      (void)!::write(p[1], script.data(), script.size());
      ::close(p[1]);
      scripts.push_back(p[0]);
    }
    // Everything the child uses is made before fork: it calls only async-signal-safe functions.
    std::vector<std::vector<std::string>> argvText;
    for (auto& r : removals) argvText.push_back({r.first, "-w", "--noflush"});
    std::vector<std::vector<char*>> argv(argvText.size());
    for (size_t i = 0; i < argvText.size(); ++i) {
      for (auto& a : argvText[i]) argv[i].push_back(a.data());
      argv[i].push_back(nullptr);
    }
    char** env = environ;
    pid_t pid = ::fork();
    if (pid < 0) return Error("NSPOSIXErrorDomain", errno);
    if (pid == 0) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      int waitFd = ::fcntl(death[0], F_DUPFD, 64);
      int lockHigh = ::fcntl(lockFd, F_DUPFD, 64);
      int fds[4] = {-1, -1, -1, -1};
      for (size_t i = 0; i < scripts.size() && i < 4; ++i) fds[i] = ::fcntl(scripts[i], F_DUPFD, 64);
      ::dup2(waitFd, 3);
      for (size_t i = 0; i < scripts.size() && i < 4; ++i) ::dup2(fds[i], int(4 + i));
      ::dup2(lockHigh, int(4 + scripts.size()));
      ::close_range(unsigned(5 + scripts.size()), ~0u, 0);
      char c = 0;
      ssize_t n;
      do n = ::read(3, &c, 1);
      while (n < 0 && errno == EINTR);
      if (n == 1) ::_exit(0);
      for (size_t i = 0; i < argv.size(); ++i) {
        pid_t one = ::fork();
        if (one == 0) {
          ::dup2(int(4 + i), 0);
          ::execve(argv[i][0], argv[i].data(), env);
          ::_exit(127);
        }
        int status;
        if (one > 0)
          while (::waitpid(one, &status, 0) < 0 && errno == EINTR) {
          }
      }
      ::unlink(lockPath.c_str());
      ::_exit(0);
    }
    ::close(death[0]);
    for (int fd : scripts) ::close(fd);
    pid_ = pid;
    fd_ = death[1];
    return {};
  }

  // The rules are gone: the keeper ends without touching them.
  void release() {
    if (fd_ < 0) return;
    (void)!::write(fd_, "d", 1);
    ::close(fd_);
    fd_ = -1;
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // Without release: the keeper removes the rules (as after a crash).
  void abandon() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// The path of the rules' lock for chain in this network namespace.
std::string ruleLockPath(const NetfilterOptions& o) {
  char ns[64] = {};
  std::string self = o.procRoot + "/self/ns/net";
  ssize_t n = ::readlink(self.c_str(), ns, sizeof ns - 1);
  std::string id;
  for (ssize_t i = 0; i < n; ++i)
    if (ns[i] >= '0' && ns[i] <= '9') id.push_back(ns[i]);
  std::string folder = o.lockDirectory.empty() ? root::runPath() : o.lockDirectory;
  return folder + "/aegiron-netfilter-" + o.chain + "-" + (id.empty() ? "0" : id) + ".lock";
}

// Whether fd is still the file at path: the last holder removes the file before it lets go, so a
// lock taken on a file no longer there (or replaced) is no lock.
bool isFileAt(int fd, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// The rules' lock for chain in this network namespace: another run's keeper may hold it while it
// removes that run's rules. Waits for as long as a keeper may take; an error when it cannot be had.
Result<int> takeRuleLock(const std::string& path) {
  // The run folder, when nothing made it yet.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    (void)::mkdir(path.substr(0, slash).c_str(), 0755);
  auto deadline = std::chrono::steady_clock::now() + 2 * kRestoreTimeout + std::chrono::seconds(5);
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error::withDescription("NSPOSIXErrorDomain", errno, "cannot open " + path);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (isFileAt(fd, path)) return fd;
      ::close(fd);  // its last holder removed it meanwhile: the file there now is the lock
      continue;
    }
    int e = errno;
    ::close(fd);
    if (e != EWOULDBLOCK && e != EINTR) return Error::withDescription("NSPOSIXErrorDomain", e, "cannot lock " + path);
    if (std::chrono::steady_clock::now() >= deadline)
      return Error::withDescription("NSPOSIXErrorDomain", EBUSY, "another run holds the rules' lock " + path);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// What the save program's output says of our rules: all there with our jump first in OUTPUT, all
// there with another rule ahead of the jump (which may decide a connection before the filter sees
// it), or some missing.
enum class RulesState { InPlace, JumpDisplaced, Missing };
RulesState rulesState(const std::string& saved, const std::string& chain) {
  bool jump = false, first = false, anyOutput = false;
  int own = 0;
  size_t start = 0;
  while (start < saved.size()) {
    size_t nl = saved.find('\n', start);
    std::string line = saved.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? saved.size() : nl + 1;
    if (line.rfind("-A OUTPUT ", 0) == 0) {
      bool ours = line.ends_with(" -j " + chain);
      if (!anyOutput) first = ours;
      anyOutput = true;
      jump = jump || ours;
    }
    if (line.rfind("-A " + chain + " ", 0) == 0) ++own;
  }
  if (!jump || own != 3) return RulesState::Missing;
  return first ? RulesState::InPlace : RulesState::JumpDisplaced;
}

std::string jumpRule(const NetfilterOptions& o) {
  return "OUTPUT -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -j " + o.chain;
}

// The restore input that moves our jump to the head of OUTPUT.
std::string jumpFirstScript(const NetfilterOptions& o) {
  return "*filter\n-D " + jumpRule(o) + "\n-I " + jumpRule(o) + "\nCOMMIT\n";
}

// A connection is known by its addresses, ports and initial sequence number: a retransmitted first
// packet carries all of them again, while a new connection that reuses the ports of one decided a
// moment ago (its socket closed, another bound to the same port) starts at another sequence number
// and is judged for itself.
std::string connectionKey(const TcpPacket& p) {
  std::string k(reinterpret_cast<const char*>(p.source.data()), p.family == AF_INET ? 4 : 16);
  k.append(reinterpret_cast<const char*>(p.destination.data()), p.family == AF_INET ? 4 : 16);
  k.push_back(char(p.sourcePort >> 8));
  k.push_back(char(p.sourcePort));
  k.push_back(char(p.destinationPort >> 8));
  k.push_back(char(p.destinationPort));
  for (int shift = 24; shift >= 0; shift -= 8) k.push_back(char(p.sequence >> shift));
  return k;
}

}  // namespace

struct NetfilterFlowSource::Impl : std::enable_shared_from_this<NetfilterFlowSource::Impl> {
  std::shared_ptr<FilterEngine> engine;
  NetfilterOptions options;
  std::vector<std::pair<std::string, std::string>> installed;  // (restore program, removal script)
  struct Family {
    std::string save, restore, install, removal;
  };
  std::vector<Family> families;  // what the rule watch checks and puts back
  int ruleLock = -1;
  std::string ruleLockFile;
  RuleKeeper keeper;
  std::thread ruleWatch;
  std::condition_variable ruleWatchCv;
  SocketOwners owners;
  SourceIdentity identity;
  std::unique_ptr<ConnectIndex> index;  // none: holders are found by their descriptors

  nfq_handle* handle = nullptr;
  nfq_q_handle* queue = nullptr;
  int wake = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};
  bool stopped = false;
  std::mutex stopMu;

  // Shared between the queue thread and the threads that settle flows.
  mutable std::mutex mu;
  struct Connection {
    std::vector<std::pair<uint32_t, uint32_t>> packets;  // (packet id, mark)
    std::optional<FlowOutcome> outcome;
    clock::TimePoint decidedAt{};
    uint32_t uid = kNoUser;
    pid_t pid = 0;                // the process it is credited to, once known
    uint64_t startTime = 0;       // and that process's start
  };
  static constexpr uint32_t kNoUser = ~0u;
  std::map<std::string, Connection> connections;
  std::map<uint32_t, uint32_t> waitingByUser;
  // Runs of processes (pid, start, which program: ConnectOwner::execId) whose program was lately
  // found to carry no trusted signature, the latest first: nothing that process does while it runs
  // that program gives its connects another identifier, so they need no file read to be credited.
  // Each holds a descriptor of its process, which says without a file read whether it still runs.
  using Run = std::tuple<pid_t, uint64_t, uint64_t>;
  struct UnsignedRun {
    Run run;
    fs::UniqueFd process;
  };
  static constexpr size_t kUnsignedRuns = 64;
  std::deque<UnsignedRun> unsignedRuns;
  std::set<uint32_t> overLimitUsers;  // logged as over their limit, until they are below it
  size_t held = 0;      // packets handed over and not yet given their verdict
  bool full = false;    // the kernel's queue was seen full (logged once until it drains)
  uint64_t kernelDropped = 0;  // the kernel's count of first packets it dropped, full
  bool kernelBurst = false;    // it grew at the last look (logged once a burst)
  // Verdicts are given from the queue thread and from the threads that settle flows; the queue's
  // handle is closed under it.
  std::mutex verdictMu;
  bool closed = false;  // under mu: settled flows give no verdicts any more
  size_t giving = 0;    // under mu: settled flows whose verdicts are being given (the queue stays open)
  std::condition_variable given;
  NetfilterCounters counters;

  Impl(std::shared_ptr<FilterEngine> e, NetfilterOptions o)
      : engine(std::move(e)), options(std::move(o)), owners(options.procRoot), identity(options.identity) {}

  // A new waiting connection of uid, or none when the user already has too many waiting: then its
  // first packet is dropped without a verdict on the connection, which sends it again in a moment
  // and is judged then.
  Connection* admit(const std::string& key, uint32_t uid, uint32_t id, uint32_t mark) {
    uint32_t& waiting = waitingByUser[uid];
    if (waiting >= options.maxWaitingPerUser) {
      ++counters.overLimit;
      if (overLimitUsers.insert(uid).second)
        AG_LOG_PLAIN("netfilter: user %u has %u connections waiting for a verdict; the next wait for their retries",
                     uid, waiting);
      return nullptr;
    }
    ++waiting;
    Connection& c = connections[key];
    c.uid = uid;
    c.packets.emplace_back(id, mark);
    ++held;
    ++counters.flows;
    if (held >= options.maxQueueLength && !full) {
      full = true;
      AG_LOG_PLAIN("netfilter: the kernel's queue is full (%u packets waiting); first packets wait for their retries",
                   unsigned(held));
    }
    return &c;
  }

  // The connection's verdict is out: it no longer counts as waiting.
  void decided(Connection& c, size_t packets) {
    held -= std::min(held, packets);
    if (held < options.maxQueueLength) full = false;
    auto it = waitingByUser.find(c.uid);
    if (it == waitingByUser.end()) return;
    if (--it->second < options.maxWaitingPerUser) overLimitUsers.erase(c.uid);
    if (it->second == 0) waitingByUser.erase(it);
  }

  // Drops a first packet without deciding its connection: it is sent again and judged then.
  void later(uint32_t id) {
    std::lock_guard lock(verdictMu);
    if (queue) nfq_set_verdict(queue, id, NF_DROP, 0, nullptr);
  }

  void verdict(uint32_t id, uint32_t mark, FlowOutcome outcome) {
    uint32_t ours = options.dropMark | options.passMark;
    uint32_t m = (mark & ~ours) | (outcome == FlowOutcome::Drop ? options.dropMark : options.passMark);
    std::lock_guard lock(verdictMu);
    if (queue) nfq_set_verdict2(queue, id, NF_REPEAT, m, 0, nullptr);
  }

  // Wakes the queue thread (to see that it is stopping).
  void wakeUp() {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // Called on the queue thread for each packet.
  void onPacket(uint32_t id, uint32_t mark, uint32_t uid, const uint8_t* data, size_t size) {
    std::unique_lock lock(mu);
    ++counters.packets;
    auto packet = parseTcpPacket(data, size);
    if (!packet) {
      // The kernel took it for a connection's first packet, but its headers cannot be read here
      // (past the copy range, or malformed): judged as a flow of an unknown program, alone.
      std::string key = "?" + std::to_string(id);
      ++counters.unreadable;
      if (!admit(key, uid, id, mark)) {
        lock.unlock();
        later(id);
        return;
      }
      lock.unlock();
      submit(readAddresses(data, size), key, uid, false);
      return;
    }
    if (!packet->isSyn()) {
      lock.unlock();
      verdict(id, mark, FlowOutcome::Allow);
      return;
    }
    std::string key = connectionKey(*packet);
    auto now = clock::now();
    auto it = connections.find(key);
    if (it != connections.end()) {
      ++counters.retransmissions;
      if (!it->second.outcome) {
        it->second.packets.emplace_back(id, mark);
        ++held;
        return;
      }
      if (now - it->second.decidedAt < options.decidedFor) {
        FlowOutcome o = *it->second.outcome;
        lock.unlock();
        verdict(id, mark, o);
        return;
      }
      connections.erase(it);
    }
    // A flow the rules decide is decided here, at once (the engine's lock is not taken under ours).
    lock.unlock();
    if (auto outcome = engine->outcomeWithoutProvider(*flowOf(*packet, uid, true))) {
      lock.lock();
      Connection& c = connections[key];
      c.outcome = *outcome;
      c.decidedAt = now;
      ++counters.flows;
      ++(*outcome == FlowOutcome::Drop ? counters.dropped : counters.allowed);
      lock.unlock();
      verdict(id, mark, *outcome);
      return;
    }
    lock.lock();
    if (!admit(key, uid, id, mark)) {
      lock.unlock();
      later(id);
      return;
    }
    lock.unlock();
    // Where the kernel names connecting processes, the socket and the record of its connect are two
    // questions to the kernel, asked here (no file is read, nothing waits).
    std::optional<Lookup> found;
    if (index) {
      if (auto socket = owners.findSocket(*packet, false)) {
        found = Lookup{socket, socket->cookie ? index->lookup(socket->cookie) : std::nullopt};
        if (askAtOnce(*packet, key, uid, found->owner)) return;
      }
    }
    submit(*packet, key, uid, true, std::move(found));
  }

  // The socket of a judged first packet and the kernel's record of its connect.
  struct Lookup {
    std::optional<SocketInfo> socket;
    std::optional<ConnectOwner> owner;
  };

  static Run runOf(const ConnectOwner& o) { return {o.pid, o.startTime, o.execId}; }

  // A connect that its process alone holds, of a run whose program is known to carry no trusted
  // signature, is credited to that process with no identifier and put to a provider that answers
  // at once, from the queue's thread: no hand-off, no file read. False, asking nothing, otherwise.
  bool askAtOnce(const TcpPacket& p, const std::string& key, uint32_t uid, const std::optional<ConnectOwner>& owner) {
    if (!owner || owner->shared || !engine->providerAnswersAtOnce()) return false;
    {
      std::lock_guard lock(mu);
      auto run = std::find_if(unsignedRuns.begin(), unsignedRuns.end(),
                              [&](const UnsignedRun& r) { return r.run == runOf(*owner); });
      if (run == unsignedRuns.end()) return false;
      // An ended process is nobody's (as the kernel's record is credited off this thread).
      pollfd ended{run->process.get(), POLLIN, 0};
      if (::poll(&ended, 1, 0) != 0) {
        unsignedRuns.erase(run);
        return false;
      }
      if (auto it = connections.find(key); it != connections.end() && !it->second.outcome) {
        it->second.pid = owner->pid;
        it->second.startTime = owner->startTime;
      }
      ++counters.indexed;
      ++counters.atOnce;
    }
    auto flow = flowOf(p, uid, true);
    flow->pid = owner->pid;
    engine->submit(flow, settler(key));
    return true;
  }

  // The run's program carries no trusted signature (the latest first, at most kUnsignedRuns). Its
  // process's descriptor is taken while that process is the one of the record's start.
  void rememberUnsigned(const ConnectOwner& owner) {
    auto process = proc::openProcessDescriptor(owner.pid);
    if (!process || proc::ProcFs(options.procRoot).startTime(owner.pid) != std::optional<uint64_t>(owner.startTime))
      return;
    std::lock_guard lock(mu);
    Run run = runOf(owner);
    std::erase_if(unsignedRuns, [&](const UnsignedRun& r) { return r.run == run; });
    unsignedRuns.push_front({run, std::move(process)});
    if (unsignedRuns.size() > kUnsignedRuns) unsignedRuns.pop_back();
  }

  FilterEngine::OutcomeHandler settler(const std::string& key) {
    std::weak_ptr<Impl> weak = weak_from_this();
    return [weak, key](FlowOutcome outcome) {
      if (auto self = weak.lock()) self->settle(key, outcome);
    };
  }

  // An unreadable packet's flow has its addresses (when its IP header was whole) but no ports and
  // no process.
  static FilterFlowRef flowOf(const TcpPacket& p, uint32_t uid, bool readable) {
    auto flow = std::make_shared<FilterFlow>();
    if (uid != kNoUser) flow->uid = uid_t(uid);
    flow->protocol = FlowProtocol::TCP;
    flow->direction = FlowDirection::Outbound;
    auto port = [readable](uint16_t n) { return readable ? std::to_string(n) : std::string(); };
    flow->remoteEndpoint = {p.family ? p.destinationText() : std::string(), port(p.destinationPort)};
    flow->localEndpoint = {p.family ? p.sourceText() : std::string(), port(p.sourcePort)};
    return flow;
  }

  // Finding the process and checking its signature reads files: off the queue thread. found: what
  // the queue's thread learnt of the socket already.
  void submit(const TcpPacket& p, const std::string& key, uint32_t uid, bool readable,
              std::optional<Lookup> found = std::nullopt) {
    std::weak_ptr<Impl> weak = weak_from_this();
    dispatch::Queue::global().async([weak, p, key, uid, readable, found = std::move(found)] {
      if (auto self = weak.lock()) self->judge(p, key, uid, readable, found);
    });
  }

  void judge(const TcpPacket& p, const std::string& key, uint32_t uid, bool readable, std::optional<Lookup> found) {
    auto flow = flowOf(p, uid, readable);
    // The rules were looked at when the packet came (a readable one's); the engine looks again.
    if (!readable) {
      engine->submit(flow, settler(key));
      return;
    }
    if (!found) {
      if (auto socket = owners.findSocket(p))
        found = Lookup{socket, index && socket->cookie ? index->lookup(socket->cookie) : std::nullopt};
    }
    if (found && found->socket) {
      const auto& owner = found->owner;
      auto credit = creditConnect(*found->socket, owner, owners, identity, index.get(), options.procRoot);
      flow->pid = credit.holder.pid;
      flow->sourceAppIdentifier = credit.holder.identifier;
      if (credit.unsignedProgram && owner && !owner->shared && credit.holder.pid == owner->pid)
        rememberUnsigned(*owner);
      std::lock_guard lock(mu);
      ++(!owner ? counters.unseen : credit.scanned ? counters.scanned : counters.indexed);
      if (auto it = connections.find(key); credit.startTime && it != connections.end() && !it->second.outcome) {
        it->second.pid = credit.holder.pid;
        it->second.startTime = *credit.startTime;
      }
    }
    engine->submit(flow, settler(key));
  }

  // A flow's outcome, from whichever thread settles it: its connection's held packets get their
  // verdict at once.
  void settle(const std::string& key, FlowOutcome outcome) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      auto it = connections.find(key);
      // Decided already (its process ended, or a late second answer).
      if (it == connections.end() || it->second.outcome) return;
      out.swap(it->second.packets);
      decided(it->second, out.size());
      it->second.outcome = outcome;
      it->second.decidedAt = clock::now();
      ++(outcome == FlowOutcome::Drop ? counters.dropped : counters.allowed);
      ++giving;
    }
    for (auto& [id, mark] : out) verdict(id, mark, outcome);
    std::lock_guard lock(mu);
    if (--giving == 0) given.notify_all();
  }

  // Forgets connections decided long ago.
  void forgetDecided() {
    std::lock_guard lock(mu);
    auto now = clock::now();
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->second.outcome && now - it->second.decidedAt >= options.decidedFor)
        it = connections.erase(it);
      else
        ++it;
    }
  }

  // Drops the waiting connections whose process has ended: nobody is left to use them.
  void dropOrphans() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    {
      std::lock_guard lock(mu);
      proc::ProcFs fs(options.procRoot);
      auto now = clock::now();
      for (auto& [key, c] : connections) {
        if (c.outcome || c.pid <= 0 || fs.startTime(c.pid) == std::optional<uint64_t>(c.startTime)) continue;
        out.insert(out.end(), c.packets.begin(), c.packets.end());
        decided(c, c.packets.size());
        c.packets.clear();
        c.outcome = FlowOutcome::Drop;
        c.decidedAt = now;
        ++counters.dropped;
        ++counters.orphaned;
      }
    }
    for (auto& [id, mark] : out) verdict(id, mark, FlowOutcome::Drop);
  }

  // The kernel's count of the packets it dropped because the queue, or the queue's socket, was
  // full: a burst of them is logged once.
  void lookAtKernelDrops() {
    std::ifstream in(options.procRoot + "/net/netfilter/nfnetlink_queue");
    unsigned number = 0, portId = 0, total = 0, mode = 0, range = 0;
    uint64_t full = 0, socketFull = 0;
    std::string rest;
    while (in >> number >> portId >> total >> mode >> range >> full >> socketFull) {
      std::getline(in, rest);
      if (number != options.queueNumber) continue;
      uint64_t dropped = full + socketFull;
      std::lock_guard lock(mu);
      if (dropped > kernelDropped) {
        counters.queueFull += dropped - kernelDropped;
        if (!kernelBurst)
          AG_LOG_PLAIN("netfilter: the kernel's queue was full; %llu first packets wait for their retries",
                       (unsigned long long)(dropped - kernelDropped));
        kernelBurst = true;
      } else {
        kernelBurst = false;
      }
      kernelDropped = dropped;
      return;
    }
  }

  void run() {
    int fd = nfq_fd(handle);
    // Each message of the queue's socket is one packet's (at most 64 KiB with its copied bytes):
    // those waiting are taken kBatch at a time, in one system call, which returns at once with what
    // there is (a lone packet costs no second call that finds nothing).
    constexpr unsigned kBatch = 16;
    constexpr size_t kRoom = 0x10000;
    std::vector<char> buf(kBatch * kRoom);
    iovec slots[kBatch];
    mmsghdr messages[kBatch];
    auto lastOrphanCheck = std::chrono::steady_clock::now();
    while (!stopping.load()) {
      if (auto now = std::chrono::steady_clock::now(); now - lastOrphanCheck >= std::chrono::seconds(1)) {
        lastOrphanCheck = now;
        dropOrphans();
        forgetDecided();
        lookAtKernelDrops();
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      int r = ::poll(fds, 2, 1000);
      if (r < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        uint64_t v;
        (void)!::read(wake, &v, sizeof v);
      }
      if (fds[0].revents & POLLIN) {
        for (int batch = 0; batch < 4; ++batch) {
          for (unsigned i = 0; i < kBatch; ++i) {
            slots[i] = {buf.data() + i * kRoom, kRoom};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &slots[i];
            messages[i].msg_hdr.msg_iovlen = 1;
          }
          int n = ::recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
          if (n < 0 && errno == ENOBUFS) {
            // The kernel could not hand some packets over: it dropped them, and they are sent again.
            AG_LOG_PLAIN("netfilter: the queue's socket overflowed; first packets wait for their retries");
            continue;
          }
          if (n <= 0) break;
          for (int i = 0; i < n; ++i) {
            if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) {
              AG_LOG_PLAIN("netfilter: a message of %u bytes did not fit its room; dropped", messages[i].msg_len);
              continue;
            }
            nfq_handle_packet(handle, static_cast<char*>(slots[i].iov_base), int(messages[i].msg_len));
          }
          if (unsigned(n) < kBatch) break;
        }
      }
    }
  }

  static int callback(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void* data) {
    auto* self = static_cast<Impl*>(data);
    nfqnl_msg_packet_hdr* h = nfq_get_msg_packet_hdr(nfa);
    if (!h) return 0;
    unsigned char* payload = nullptr;
    int len = nfq_get_payload(nfa, &payload);
    uint32_t uid = kNoUser;
    if (!nfq_get_uid(nfa, &uid)) uid = kNoUser;
    self->onPacket(ntohl(h->packet_id), nfq_get_nfmark(nfa), uid, payload, len > 0 ? size_t(len) : 0);
    return 0;
  }

  Status openQueue() {
    handle = nfq_open();
    if (!handle) return Error::withDescription("NSPOSIXErrorDomain", errno, "cannot open the netfilter queue");
    nfq_bind_pf(handle, AF_INET);
    nfq_bind_pf(handle, AF_INET6);
    queue = nfq_create_queue(handle, options.queueNumber, &Impl::callback, this);
    if (!queue)
      return Error::withDescription("NSPOSIXErrorDomain", errno ? errno : EBUSY,
                                    "cannot bind netfilter queue " + std::to_string(options.queueNumber));
    // The headers are enough: the first packet of a connection carries no payload worth reading
    // (a Fast Open one may carry data; it is not copied).
    if (nfq_set_mode(queue, NFQNL_COPY_PACKET, kCopyRange) < 0)
      return Error::withDescription("NSPOSIXErrorDomain", errno, "cannot set the queue's copy mode");
    nfq_set_queue_maxlen(queue, options.maxQueueLength);
    // Not failing open: a first packet that finds the queue full is dropped, and sent again.
    if (nfq_set_queue_flags(queue, NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_UID_GID, NFQA_CFG_F_UID_GID) < 0)
      return Error::withDescription("NSPOSIXErrorDomain", errno, "the kernel's queue cannot name packets' users");
    int size = 4 << 20;
    ::setsockopt(nfq_fd(handle), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    int on = 1;
    ::setsockopt(nfq_fd(handle), SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return Error("NSPOSIXErrorDomain", errno);
    return {};
  }

  Status installRules() {
    ruleLockFile = ruleLockPath(options);
    auto lock = takeRuleLock(ruleLockFile);
    if (!lock) return lock.error();
    ruleLock = lock.value();
    std::vector<std::pair<std::string, bool>> wanted = {{"iptables-restore", false}};
    if (options.ipv6) wanted.emplace_back("ip6tables-restore", true);
    for (auto& [name, v6] : wanted) {
      std::string program = findProgram(name);
      if (program.empty()) {
        if (v6) continue;
        return Error::withDescription("NSPOSIXErrorDomain", ENOENT, name + " is not installed");
      }
      std::string removal = ruleScript(options, false, v6);
      // Rules an earlier run could not remove (it was killed with its keeper) go first.
      for (int i = 0; i < 8 && restore(program, removal); ++i) {
      }
      if (auto s = restore(program, ruleScript(options, true, v6)); !s) {
        if (v6) {
          AG_LOG_PLAIN("netfilter: no IPv6 rules: %@", s.error().localizedDescription());
          continue;
        }
        return s;
      }
      installed.emplace_back(program, removal);
      std::string save = findProgram(v6 ? "ip6tables-save" : "iptables-save");
      if (!save.empty()) families.push_back({save, program, ruleScript(options, true, v6), removal});
    }
    return keeper.start(installed, ruleLock, ruleLockFile);
  }

  void bumpRestored() {
    std::lock_guard lock(mu);
    ++counters.rulesRestored;
  }

  // Every ruleCheckInterval: rules someone removed (another program, a keeper of an earlier run)
  // are put back.
  void watchRules() {
    std::unique_lock lock(stopMu);
    while (!ruleWatchCv.wait_for(lock, options.ruleCheckInterval, [&] { return stopping.load(); })) {
      for (auto& f : families) {
        auto saved = proc::runCommand({f.save, "-t", "filter"}, kRestoreTimeout);
        if (!saved || !saved->succeeded()) continue;
        auto state = rulesState(saved->standardOutput, options.chain);
        if (state == RulesState::InPlace) continue;
        if (state == RulesState::JumpDisplaced) {
          // In one transaction, so that no packet meets the table without the jump.
          AG_LOG_PLAIN("netfilter: a rule was put ahead of the jump to %s; putting the jump first again", options.chain);
          if (auto s = restore(f.restore, jumpFirstScript(options)); !s)
            AG_LOG_PLAIN("netfilter: putting the jump first: %@", s.error().localizedDescription());
          else
            bumpRestored();
          continue;
        }
        AG_LOG_PLAIN("netfilter: the rules of %s were missing; putting them back", options.chain);
        (void)restore(f.restore, f.removal);
        if (auto s = restore(f.restore, f.install); !s)
          AG_LOG_PLAIN("netfilter: putting the rules back: %@", s.error().localizedDescription());
        else
          bumpRestored();
      }
    }
  }

  void removeRules() {
    for (auto& [program, removal] : installed)
      if (auto s = restore(program, removal); !s)
        AG_LOG_PLAIN("netfilter: removing the rules: %@", s.error().localizedDescription());
    installed.clear();
    keeper.release();
  }

  void stop() {
    {
      std::lock_guard guard(stopMu);
      if (stopped) return;
      stopped = true;
      stopping = true;
    }
    ruleWatchCv.notify_all();
    if (ruleWatch.joinable()) ruleWatch.join();
    std::lock_guard guard(stopMu);
    if (!installed.empty()) removeRules();
    if (ruleLock >= 0) {
      ::unlink(ruleLockFile.c_str());  // still held: the next run takes a new file (see takeRuleLock)
      ::close(ruleLock);
    }
    ruleLock = -1;
    {
      std::lock_guard lock(mu);
      if (wake >= 0) wakeUp();
    }
    if (thread.joinable()) thread.join();
    // What is still held passes; flows settled from now on have no packets to give a verdict.
    {
      std::unique_lock lock(mu);
      closed = true;
      for (auto& [key, c] : connections)
        for (auto& [id, mark] : c.packets) verdict(id, mark, FlowOutcome::Allow);
      connections.clear();
      // Verdicts a settling thread is giving reach the queue before it closes.
      given.wait(lock, [&] { return giving == 0; });
    }
    {
      std::lock_guard lock(verdictMu);
      if (queue) nfq_destroy_queue(queue);
      queue = nullptr;
      if (handle) nfq_close(handle);
      handle = nullptr;
    }
    std::lock_guard lock(mu);
    if (wake >= 0) ::close(wake);
    wake = -1;
  }
};

std::string NetfilterFlowSource::ruleScript(const NetfilterOptions& o, bool install, bool ipv6) {
  (void)ipv6;
  const std::string jump = jumpRule(o);
  std::string s = "*filter\n";
  if (install) {
    s += ":" + o.chain + " - [0:0]\n";
    s += "-I " + jump + "\n";
    s += "-A " + o.chain + " -p tcp -m mark --mark " + hex(o.dropMark) + "/" + hex(o.dropMark) +
         " -j REJECT --reject-with tcp-reset\n";
    s += "-A " + o.chain + " -m mark --mark " + hex(o.passMark) + "/" + hex(o.passMark) + " -j RETURN\n";
    s += "-A " + o.chain + " -p tcp -j NFQUEUE --queue-num " + std::to_string(o.queueNumber) + " --queue-bypass\n";
  } else {
    s += "-D " + jump + "\n";
    s += "-F " + o.chain + "\n";
    s += "-X " + o.chain + "\n";
  }
  return s + "COMMIT\n";
}

std::optional<std::string> NetfilterFlowSource::unavailableReason() {
  if (::geteuid() != 0) return std::string("the packet filter needs root");
  if (findProgram("iptables-restore").empty()) return std::string("iptables-restore is not installed");
  std::ifstream targets("/proc/net/ip_tables_targets");
  std::string line;
  bool nfqueue = false;
  while (std::getline(targets, line))
    if (line == "NFQUEUE") nfqueue = true;
  if (!nfqueue) return std::string("the kernel has no NFQUEUE target");
  return std::nullopt;
}

Result<std::unique_ptr<NetfilterFlowSource>> NetfilterFlowSource::start(std::shared_ptr<FilterEngine> engine,
                                                                        NetfilterOptions options) {
  if (options.chain.empty() || options.chain.size() > 28 ||
      options.chain.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") !=
          std::string::npos ||
      (options.dropMark & options.passMark) || !options.dropMark || !options.passMark)
    return Error::withDescription(kFilterErrorDomain, kFilterErrorConfigurationInvalid, "invalid netfilter options");
  if (options.identity.procRoot == "/proc") options.identity.procRoot = options.procRoot;
  auto impl = std::make_shared<Impl>(std::move(engine), std::move(options));
  // Before the rules: every connect they queue is then one the kernel program saw.
  if (impl->options.connectIndex) {
    if (auto index = ConnectIndex::open())
      impl->index = std::move(index.value());
    else
      AG_LOG_PLAIN("netfilter: the kernel cannot name connecting processes here (%@); finding them by their descriptors",
                   index.error().localizedDescription());
  }
  if (auto s = impl->openQueue(); !s) {
    impl->stop();
    return s.error();
  }
  if (auto s = impl->installRules(); !s) {
    impl->stop();
    return s.error();
  }
  impl->thread = std::thread([p = impl.get()] { p->run(); });
  impl->ruleWatch = std::thread([p = impl.get()] { p->watchRules(); });
  return std::unique_ptr<NetfilterFlowSource>(new NetfilterFlowSource(std::move(impl)));
}

NetfilterFlowSource::NetfilterFlowSource(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
NetfilterFlowSource::~NetfilterFlowSource() { stop(); }
void NetfilterFlowSource::stop() { impl_->stop(); }

NetfilterCounters NetfilterFlowSource::counters() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counters;
}

}  // namespace platform::netfilter

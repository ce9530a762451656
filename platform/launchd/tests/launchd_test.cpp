/*
 * Runs the supervisor and launchctl as real processes and checks what they do to real jobs. The
 * fixture gives each of its tests a fresh root directory and a supervisor of its own; the tests
 * write job plists there, run launchctl against them and compare exit statuses, listed pids and
 * the supervisor's error output. Jobs are mostly shell scripts that report their pid through a
 * FIFO, and since opening a FIFO blocks until the other end is opened too, a test learns of a
 * start without sleeping. The parser test is the exception: it calls parseJob directly and needs
 * no supervisor.
 */
#include "aegiron_build_paths.h"
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "platform/launchd/Launchd.h"
#include "platform/plist/Plist.h"
#include "platform/root/Root.h"
#include "platform/testing/Testing.h"
#include "platform/xpc/Connection.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

// status is the exit code, or -1 when a signal ended the program.
struct Run {
  int status = -1;
  std::string out;
};

// Runs a program with the test's environment and captures its standard output.
Run run(std::vector<std::string> argv) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard output is redirected; error messages go to the test's own standard error and are
  // not in Run::out.
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  // The pointers lead into the strings of argv, which is taken by value and so outlives the spawn.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // While this process holds a write end, read() would never report end of file and the loop below
  // would not finish.
  close(p[1]);
  Run r;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
  // The output is drained before the wait on purpose: a child with more to say than the pipe holds
  // would block in write() and never exit if it were waited for first.
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The pid launchctl list shows for a label, or 0 ("-"), or -1 (not listed).
long listedPid(const std::string& label) {
  std::istringstream in(run({LAUNCHCTL, "list"}).out);
  std::string line;
  while (std::getline(in, line)) {
    // The first tab ends the pid and the last one starts the label, so "412\t0\ttest.sleeper"
    // gives "412" and "test.sleeper". The label is compared whole; one that merely contains the
    // wanted text does not match.
    auto tab = line.find('\t'), tab2 = line.rfind('\t');
    if (tab == std::string::npos || line.substr(tab2 + 1) != label) continue;
    std::string pid = line.substr(0, tab);
    return pid == "-" ? 0 : std::stol(pid);
  }
  return -1;
}

// SetUp must finish before launchctl is run: root directory first, then the environment that
// points at it, then the supervisor, then its ready message. TearDown goes the other way, ending
// the supervisor before its directory is deleted.
class LaunchdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes that run at the same time apart; remove_all clears what an
    // earlier process with the same pid may have left.
    dir = fs::temp_directory_path() / ("launchd-test-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(root::under(dir.string(), "/Library/LaunchDaemons"));
    scoped = std::make_unique<root::ScopedRoot>(dir.string());
    // The variable reaches the supervisor and launchctl, which are spawned with environ; the
    // ScopedRoot object exists in this process alone.
    setenv("AEGIRON_ROOT", dir.c_str(), 1);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    errPath = (dir / "aglaunchd.err").string();
    // Kept in a file so that said() can read it at any moment while the supervisor runs.
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::string launchd = AGLAUNCHD;
    // Two tests sit these waits out in full: the silent clients wait for the control timeout, the
    // job that ignores SIGTERM for the grace period. Arrays rather than literals, because argv
    // takes non-const char pointers.
    char a1[] = "--control-timeout", a2[] = "1000", a3[] = "--term-grace", a4[] = "300";
    char* argv[] = {launchd.data(), a1, a2, a3, a4, nullptr};
    ASSERT_EQ(posix_spawn(&supervisor, AGLAUNCHD, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // With the write end closed here, a supervisor that dies before it is ready makes the read
    // below return 0 and fail, not hang.
    close(out[1]);
    char ready[32] = {};
    // Blocks until the supervisor first writes something. A failed ASSERT in SetUp skips the test
    // body, but TearDown still runs.
    ASSERT_GT(read(out[0], ready, sizeof ready - 1), 0);  // "aglaunchd: ready"
    close(out[0]);
  }
  void TearDown() override {
    // -1 means that SetUp stopped before the spawn or that the test has already ended the
    // supervisor. The check matters, as kill(-1, ...) signals each process this user may signal.
    if (supervisor > 0) {
      kill(supervisor, SIGTERM);
      waitpid(supervisor, nullptr, 0);
    }
    scoped.reset();
    fs::remove_all(dir);
  }
  // Writes a job plist at the system path /Library/LaunchDaemons/<label>.plist.
  std::string writeJob(const std::string& label, Dictionary extra) {
    Dictionary d{{"Label", label}};
    for (auto& [k, v] : extra) d.set(k, v);
    std::string system = "/Library/LaunchDaemons/" + label + ".plist";
    // The file is written below the test root, but the caller gets the system path, which is what
    // launchctl expects.
    EXPECT_TRUE(plist::writeFile(root::path(system), Value(d), plist::Format::Xml).ok());
    return system;
  }
  // What the supervisor has written on its standard error so far.
  std::string said() const {
    // Opened anew on each call, so that it shows what has been added since the last one; a missing
    // file gives an empty string.
    std::ifstream in(errPath);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::path dir;
  std::string errPath;
  pid_t supervisor = -1;
  std::unique_ptr<root::ScopedRoot> scoped;
};

TEST_F(LaunchdTest, AMachServiceJobStartsOnItsFirstConnectionAndStopsOnUnload) {
  // Without RunAtLoad, loading alone starts nothing; the first message to test.peer.svc does.
  std::string plist = writeJob("test.peer.job", {{"ProgramArguments", Array{Value(XPC_TEST_PEER), Value("test.peer.svc"), Value("--forever")}},
                                                 {"MachServices", Dictionary{{"test.peer.svc", true}}}});
  EXPECT_EQ(run({LAUNCHCTL, "load", "-w", plist}).status, launchd::kOk);
  EXPECT_EQ(listedPid("test.peer.job"), 0);  // loaded, not running
  EXPECT_NE(run({LAUNCHCTL, "load", plist}).status, 0);  // already loaded

  auto c = xpc::Connection::toService("test.peer.svc", {.privileged = true});
  c->setRemoteInterface(xpc::Interface("T", {{"testConnectionWithReply:", {}, true}}));
  c->resume();
  std::string reply;
  // The call is synchronous, so the reply is set before the next line looks at it.
  c->synchronousRemoteObjectProxy().call("testConnectionWithReply:", {}, [&](const Array& r) { reply = *r.at(0).asString(); });
  EXPECT_EQ(reply, "OK");
  long pid = listedPid("test.peer.job");
  EXPECT_GT(pid, 0);

  EXPECT_EQ(run({LAUNCHCTL, "unload", plist}).status, launchd::kOk);
  EXPECT_EQ(listedPid("test.peer.job"), -1);
  // Signal 0 only asks whether the pid exists. There is no retry, so unload must not answer before
  // the process is reaped: a zombie would still count as present.
  EXPECT_NE(kill(pid_t(pid), 0), 0);  // the job's process is gone
  EXPECT_EQ(run({LAUNCHCTL, "unload", plist}).status, launchd::kNoSuchJob);
  c->invalidate();
}

TEST_F(LaunchdTest, RunAtLoadKeepAliveAndTheDisabledSet) {
  // The job announces each of its starts by writing its pid into a FIFO that the test reads.
  std::string fifo = (dir / "started").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The shell writes its own pid and then execs sleep, which keeps that pid, so the number read
  // from the FIFO is the one launchctl lists. The short ThrottleInterval keeps the restart after
  // the kill quick.
  std::string plist = writeJob("test.sleeper", {{"ProgramArguments", Array{Value("/bin/sh"), Value("-c"),
                                                    Value("echo $$ > '" + fifo + "'; exec sleep 60")}},
                                                {"RunAtLoad", true},
                                                {"KeepAlive", true},
                                                {"ThrottleInterval", 0.05}});
  // Opening the FIFO waits for the job's write, and the job's write waits for this open, so
  // neither side can miss the other.
  auto nextStart = [&] {
    std::ifstream in(fifo);
    long pid = 0;
    in >> pid;
    return pid;
  };
  ASSERT_EQ(run({LAUNCHCTL, "load", plist}).status, launchd::kOk);
  long first = nextStart();
  ASSERT_GT(first, 0);
  EXPECT_EQ(listedPid("test.sleeper"), first);
  kill(pid_t(first), SIGKILL);
  long second = nextStart();  // KeepAlive starts it again
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);

  // With -w the unload also marks the job Disabled. The plain load after it is refused for that
  // reason, and load -w clears the mark and loads.
  EXPECT_EQ(run({LAUNCHCTL, "unload", "-w", plist}).status, launchd::kOk);
  EXPECT_EQ(run({LAUNCHCTL, "load", plist}).status, launchd::kDisabled);
  EXPECT_EQ(run({LAUNCHCTL, "load", "-w", plist}).status, launchd::kOk);
  // Nobody reads the FIFO after the last load, so remove can meet a job still blocked in its echo,
  // and has to stop that one as well.
  EXPECT_EQ(run({LAUNCHCTL, "remove", "test.sleeper"}).status, launchd::kOk);
  EXPECT_EQ(run({LAUNCHCTL, "remove", "test.sleeper"}).status, launchd::kNoSuchJob);

  // Bad requests.
  EXPECT_EQ(run({LAUNCHCTL, "load", "/Library/LaunchDaemons/missing.plist"}).status, launchd::kNoSuchFile);
  EXPECT_EQ(run({LAUNCHCTL, "load", "relative.plist"}).status, launchd::kInvalid);
  EXPECT_EQ(run({LAUNCHCTL, "frobnicate"}).status, launchd::kInvalid);
  // A key without a value: the file exists, so this tests the refusal of its content, not of its
  // path.
  std::ofstream(root::path("/Library/LaunchDaemons/bad.plist")) << "<plist><dict><key>Label</key></dict></plist>";
  EXPECT_NE(run({LAUNCHCTL, "load", "/Library/LaunchDaemons/bad.plist"}).status, 0);
}

// Reads the pids a job writes into a FIFO, one line per start.
struct PidFifo {
  std::string path;
  explicit PidFifo(const fs::path& dir, const std::string& name) : path((dir / name).string()) {
    // The FIFO has to exist before the job is loaded, or the shell's redirection would create an
    // ordinary file in its place.
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
  }
  // Blocks until a job writes, then reads to end of file, which comes when the echo closes the
  // FIFO. A line "412 413" gives {412, 413}.
  std::vector<long> next() {
    std::ifstream in(path);
    std::vector<long> pids;
    long pid;
    while (in >> pid) pids.push_back(pid);
    return pids;
  }
};

// Asks again and again for up to 20 seconds. Only ESRCH counts as gone, since a failure such as
// EPERM means that the process exists.
bool gone(long pid) {
  // A process of ours that ended may be a zombie for an instant; it is gone once kill() says so.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < until;)
    if (kill(pid_t(pid), 0) != 0 && errno == ESRCH) return true;
  return false;
}

TEST_F(LaunchdTest, UnloadAndShutdownStopTheJobsWholeProcessGroup) {
  PidFifo started(dir, "started");
  // The leader leaves a child in its group; the second job ignores SIGTERM.
  std::string plist = writeJob("test.group", {{"ProgramArguments", Array{Value("/bin/sh"), Value("-c"),
                                                  Value("sleep 300 & echo $$ $! > '" + started.path + "'; exec sleep 300")}},
                                              {"RunAtLoad", true}});
  ASSERT_EQ(run({LAUNCHCTL, "load", plist}).status, launchd::kOk);
  auto pids = started.next();
  // The shell's pid and that of its background sleep, in this order.
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(run({LAUNCHCTL, "unload", plist}).status, launchd::kOk);
  EXPECT_TRUE(gone(pids[0]));
  EXPECT_TRUE(gone(pids[1]));  // not only the leader

  // An ignored signal stays ignored across exec, so the sleep that replaces the shell does not
  // react to SIGTERM either and only SIGKILL ends it.
  std::string stubborn = writeJob("test.stubborn", {{"ProgramArguments", Array{Value("/bin/sh"), Value("-c"),
                                                       Value("trap '' TERM; echo $$ > '" + started.path + "'; exec sleep 300")}},
                                                    {"RunAtLoad", true}});
  ASSERT_EQ(run({LAUNCHCTL, "load", stubborn}).status, launchd::kOk);
  auto leader = started.next();
  ASSERT_EQ(leader.size(), 1u);
  // The supervisor's own end waits for its jobs: TERM, the grace period, KILL.
  kill(supervisor, SIGTERM);
  waitpid(supervisor, nullptr, 0);
  // The supervisor is reaped already; this keeps TearDown from signalling a pid that may belong to
  // another process by then.
  supervisor = -1;
  EXPECT_NE(kill(pid_t(leader[0]), 0), 0);
}

// A kickstart restarts a job in place: it stays loaded, the running instance and its group are
// stopped, the new one runs by the plist as it is now and at once, whatever the throttle says.
TEST_F(LaunchdTest, KickstartRestartsAJobInPlaceByItsPlistAsItIsNow) {
  PidFifo started(dir, "kicked");
  // Each call overwrites the same plist and changes only the word the job echoes. The running job
  // does not notice, so the word tells which plist an instance was started from. With a
  // ThrottleInterval of 600, a kickstart that obeyed it would leave the reader waiting.
  auto job = [&](const std::string& word) {
    return writeJob("test.kicked", {{"ProgramArguments", Array{Value("/bin/sh"), Value("-c"),
                                        Value("sleep 300 & echo $$ $! " + word + " > '" + started.path + "'; exec sleep 300")}},
                                    {"RunAtLoad", true},
                                    {"KeepAlive", true},
                                    {"ThrottleInterval", 600.0}});
  };
  auto line = [&] {
    std::ifstream in(started.path);
    std::string text;
    std::getline(in, text);
    return text;
  };
  std::string plist = job("first");
  ASSERT_EQ(run({LAUNCHCTL, "load", plist}).status, launchd::kOk);
  std::istringstream first(line());
  long leader = 0, child = 0;
  std::string word;
  first >> leader >> child >> word;
  EXPECT_EQ(word, "first");

  job("second");
  std::string second;
  // The new instance blocks in its echo until somebody reads, so the reader runs beside kickstart
  // and the test does not depend on which of them finishes first.
  std::thread reader([&] { second = line(); });
  EXPECT_EQ(run({LAUNCHCTL, "kickstart", "-k", "system/test.kicked"}).status, launchd::kOk);
  // The thread writes to second, which must not be read before this join.
  reader.join();
  EXPECT_TRUE(gone(leader));
  EXPECT_TRUE(gone(child));
  std::istringstream now(second);
  long newLeader = 0;
  // Overwrites child, so the old child's end had to be checked before this.
  now >> newLeader >> child >> word;
  EXPECT_EQ(word, "second");
  EXPECT_EQ(listedPid("test.kicked"), newLeader);

  // Without -k a running job is left running; a job that is not loaded, or a malformed target, is
  // an error.
  EXPECT_EQ(run({LAUNCHCTL, "kickstart", "system/test.kicked"}).status, launchd::kOk);
  // The same pid as before shows that nothing was restarted.
  EXPECT_EQ(listedPid("test.kicked"), newLeader);
  EXPECT_EQ(run({LAUNCHCTL, "kickstart", "-k", "system/test.missing"}).status, launchd::kNoSuchJob);
  EXPECT_EQ(run({LAUNCHCTL, "kickstart", "test.kicked"}).status, launchd::kInvalid);
  EXPECT_EQ(run({LAUNCHCTL, "unload", plist}).status, launchd::kOk);
  EXPECT_TRUE(gone(newLeader));
}

TEST_F(LaunchdTest, SilentControlClientsHoldNobodyAndLoseTheirConnection) {
  auto connectRaw = [] {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and the last byte is left out of the copy, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, launchd::controlSocketPath().c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  // Each sends the first byte of a request and nothing more.
  std::vector<int> silent;
  for (int i = 0; i < 24; ++i) {
    silent.push_back(connectRaw());
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program.
    ASSERT_EQ(send(silent.back(), "\0", 1, MSG_NOSIGNAL), 1);
  }
  auto listed = std::async(std::launch::async, [] { return run({LAUNCHCTL, "list"}); });
  // With 24 silent clients connected, an ordinary request still has to be answered within this
  // time.
  ASSERT_EQ(listed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(listed.get().status, launchd::kOk);
  // Past the request deadline the supervisor hangs up on them.
  char b;
  // Blocks until the supervisor closes its end; 0 is an orderly close, while an error would give
  // -1.
  EXPECT_EQ(recv(silent[0], &b, 1, 0), 0);
  for (int fd : silent) close(fd);
}

// The attack: one ordinary user keeps 70 silent connections to the control socket (connecting again
// as soon as one is dropped), and root's requests are still answered every time; so they are
// while many users each hold their share.
TEST_F(LaunchdTest, SilentConnectionsOfOtherUsersNeverCrowdOutRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  // Other users need search permission on the directory to reach anything below it.
  fs::permissions(dir, fs::perms(0755));
  // First one user with 70 connections, then 20 users with 6 each, 120 together.
  for (int users : {1, 20}) {
    SCOPED_TRACE(users);
    std::atomic<bool> stop{false};
    std::atomic<int> held{0};
    std::vector<std::thread> attackers;
    for (int u = 0; u < users; ++u) {
      // uid and count are captured by value because u changes while the threads start. The raw
      // system calls change the ids of the calling thread only, where the C library's wrappers
      // would change those of the whole process. The group goes first, since a thread that has
      // given up root may no longer change it.
      attackers.emplace_back([&, uid = uid_t(1234 + u), count = users == 1 ? 70 : 6] {
        // This thread alone runs as the user.
        if (::syscall(SYS_setresgid, -1, uid, -1) != 0 || ::syscall(SYS_setresuid, -1, uid, -1) != 0) return;
        auto connectOne = [] {
          int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_un addr{};
          addr.sun_family = AF_UNIX;
          std::strncpy(addr.sun_path, launchd::controlSocketPath().c_str(), sizeof addr.sun_path - 1);
          if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            return -1;
          }
          return fd;
        };
        std::vector<pollfd> fds;
        // A refused connection is stored as -1, an entry that poll() skips.
        for (int i = 0; i < count; ++i) fds.push_back({connectOne(), POLLIN, 0});
        // Counted only after this user's connections have been attempted; the main thread sends
        // its requests once the count reaches users.
        ++held;
        while (!stop) {
          poll(fds.data(), fds.size(), 20);
          for (auto& p : fds) {
            // A connection with no event is still held and is left alone. One that was dropped, or
            // never made, is tried again in each round.
            if (p.fd >= 0 && !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (p.fd >= 0) close(p.fd);
            p.fd = connectOne();
            p.revents = 0;
          }
        }
        for (auto& p : fds)
          if (p.fd >= 0) close(p.fd);
      });
    }
    while (held < users) std::this_thread::yield();
    for (int i = 0; i < 5; ++i) {
      auto listed = run({LAUNCHCTL, "list"});
      EXPECT_EQ(listed.status, launchd::kOk) << listed.out;
    }
    stop = true;
    // The threads use stop and held by reference, so they must end before this round's variables
    // do.
    for (auto& t : attackers) t.join();
  }
}

TEST_F(LaunchdTest, ACrashingJobBacksOffAndItsSocketsAreMeantForItAlone) {
  PidFifo started(dir, "env");
  std::string plist = writeJob("test.env", {{"ProgramArguments", Array{Value("/bin/sh"), Value("-c"),
                                                Value("echo $$ \"$AG_LAUNCHD_SOCKETS\" > '" + started.path + "'; exit 3")}},
                                            {"RunAtLoad", true},
                                            {"KeepAlive", true},
                                            {"ThrottleInterval", 0.05},
                                            {"MachServices", Dictionary{{"test.env.svc", true}}}});
  ASSERT_EQ(run({LAUNCHCTL, "load", plist}).status, launchd::kOk);
  {
    std::ifstream in(started.path);
    long pid = 0;
    std::string sockets;
    in >> pid >> sockets;
    // For pid 412 the text is "for=412;test.env.svc=3", so a process can compare the pid with its
    // own and tell whether the sockets are meant for it.
    EXPECT_EQ(sockets, "for=" + std::to_string(pid) + ";test.env.svc=3");
  }
  // It keeps exiting at once: the interval between starts doubles.
  std::string shown;
  // From 0.05 the interval goes to 0.1, 0.2 and 0.4, three doublings. A start cannot get past its
  // echo without a reader, so each round opens the FIFO once and then looks at the listing.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < until;) {
    std::ifstream(started.path).ignore();  // let it start again
    shown = run({LAUNCHCTL, "list", "test.env"}).out;
    if (shown.find("\"ThrottleInterval\" = 0.4") != std::string::npos) break;
  }
  EXPECT_NE(shown.find("\"ThrottleInterval\" = 0.4"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"LastExitStatus\" = 3;"), std::string::npos) << shown;
  EXPECT_EQ(run({LAUNCHCTL, "remove", "test.env"}).status, launchd::kOk);
}

// The table holds the rules: a label is required and may not contain a slash, there must be a
// Program or ProgramArguments, arguments are strings, a service name like "../x" is refused, and
// ThrottleInterval is a number that is not negative.
TEST(LaunchdJob, PlistsAreCheckedKeyByKey) {
  struct Case {
    Dictionary plist;
    bool ok;
  } cases[] = {
      {{{"Label", "a"}, {"Program", "/bin/true"}}, true},
      {{{"Label", "a"}, {"ProgramArguments", Array{Value("/bin/echo"), Value("x")}}}, true},
      {{{"Program", "/bin/true"}}, false},
      {{{"Label", "a/b"}, {"Program", "/bin/true"}}, false},
      {{{"Label", "a"}}, false},
      {{{"Label", "a"}, {"ProgramArguments", Array{Value(1)}}}, false},
      {{{"Label", "a"}, {"Program", "/bin/true"}, {"MachServices", Dictionary{{"../x", true}}}}, false},
      {{{"Label", "a"}, {"Program", "/bin/true"}, {"ThrottleInterval", 2.5}}, true},
      {{{"Label", "a"}, {"Program", "/bin/true"}, {"ThrottleInterval", "soon"}}, false},
      {{{"Label", "a"}, {"Program", "/bin/true"}, {"ThrottleInterval", -1}}, false},
  };
  for (auto& c : cases) EXPECT_EQ(launchd::parseJob(Value(c.plist)).ok(), c.ok) << Value(c.plist).description();
  auto job = launchd::parseJob(Value(Dictionary{{"Label", "j"},
                                                {"ProgramArguments", Array{Value("/bin/x"), Value("y")}},
                                                {"MachServices", Dictionary{{"s1", true}, {"s2", false}}},
                                                {"RunAtLoad", true}}));
  ASSERT_TRUE(job.ok());
  // There is no Program key here, so the program comes from the first of the ProgramArguments.
  EXPECT_EQ(job->program, "/bin/x");
  // s2 is present but false, and so is not among the job's services.
  EXPECT_EQ(job->machServices, std::vector<std::string>{"s1"});
  EXPECT_TRUE(job->runAtLoad);
}

}  // namespace

// A job's end is never silent: each exit is logged with its status, each death by a signal with the
// signal's name.
TEST_F(LaunchdTest, EveryExitOfAJobIsLoggedWithItsStatusOrSignal) {
  struct Case {
    const char* label;
    const char* script;
    std::string line;
  } cases[] = {
      {"test.exit7", "exit 7", "exited with status 7"},
      {"test.segv", "kill -SEGV $$", "was killed by signal 11 (SIGSEGV)"},
      {"test.abrt", "kill -ABRT $$", "was killed by signal 6 (SIGABRT)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // One FIFO for each label, because mkfifo fails on a path that exists.
    PidFifo started(dir, c.label);
    std::string plist = writeJob(c.label, {{"ProgramArguments", Array{Value("/bin/sh"), Value("-c"),
                                              Value(std::string("echo $$ > '") + started.path + "'; " + c.script)}},
                                          {"RunAtLoad", true}});
    ASSERT_EQ(run({LAUNCHCTL, "load", plist}).status, launchd::kOk);
    long pid = 0;
    std::ifstream(started.path) >> pid;
    ASSERT_GT(pid, 0);
    // For the first case and pid 412: "aglaunchd: job test.exit7 (pid 412) exited with status 7".
    const std::string expected =
        std::string("aglaunchd: job ") + c.label + " (pid " + std::to_string(pid) + ") " + c.line;
    // The FIFO only proves that the job started; its end is logged some time later, so the log is
    // polled.
    EXPECT_TRUE(platform::testing::eventually([&] { return said().find(expected) != std::string::npos; }))
        << expected << "\n" << said();
    // Succeeds although the process has ended: without KeepAlive the job is not restarted, but it
    // stays loaded until removed.
    EXPECT_EQ(run({LAUNCHCTL, "remove", c.label}).status, launchd::kOk);
  }
}

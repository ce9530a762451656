#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "platform/launchd/Launchd.h"
#include "platform/plist/Plist.h"
#include "platform/root/Root.h"
#include "platform/xpc/Connection.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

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
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  Run r;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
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
    auto tab = line.find('\t'), tab2 = line.rfind('\t');
    if (tab == std::string::npos || line.substr(tab2 + 1) != label) continue;
    std::string pid = line.substr(0, tab);
    return pid == "-" ? 0 : std::stol(pid);
  }
  return -1;
}

class LaunchdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("launchd-test-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "Library/LaunchDaemons");
    scoped = std::make_unique<root::ScopedRoot>(dir.string());
    setenv("AEGIRON_ROOT", dir.c_str(), 1);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char a0[] = AGLAUNCHD;
    char* argv[] = {a0, nullptr};
    ASSERT_EQ(posix_spawn(&supervisor, AGLAUNCHD, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    char ready[32] = {};
    ASSERT_GT(read(out[0], ready, sizeof ready - 1), 0);  // "aglaunchd: ready"
    close(out[0]);
  }
  void TearDown() override {
    kill(supervisor, SIGTERM);
    waitpid(supervisor, nullptr, 0);
    scoped.reset();
    fs::remove_all(dir);
  }
  // Writes a job plist at the system path /Library/LaunchDaemons/<label>.plist.
  std::string writeJob(const std::string& label, Dictionary extra) {
    Dictionary d{{"Label", label}};
    for (auto& [k, v] : extra) d.set(k, v);
    std::string system = "/Library/LaunchDaemons/" + label + ".plist";
    EXPECT_TRUE(plist::writeFile(root::path(system), Value(d), plist::Format::Xml).ok());
    return system;
  }
  fs::path dir;
  pid_t supervisor = -1;
  std::unique_ptr<root::ScopedRoot> scoped;
};

TEST_F(LaunchdTest, AMachServiceJobStartsOnItsFirstConnectionAndStopsOnUnload) {
  std::string plist = writeJob("test.peer.job", {{"ProgramArguments", Array{Value(XPC_TEST_PEER), Value("test.peer.svc"), Value("--forever")}},
                                                 {"MachServices", Dictionary{{"test.peer.svc", true}}}});
  EXPECT_EQ(run({LAUNCHCTL, "load", "-w", plist}).status, launchd::kOk);
  EXPECT_EQ(listedPid("test.peer.job"), 0);  // loaded, not running
  EXPECT_NE(run({LAUNCHCTL, "load", plist}).status, 0);  // already loaded

  auto c = xpc::Connection::toService("test.peer.svc", {.privileged = true});
  c->setRemoteInterface(xpc::Interface("T", {{"testConnectionWithReply:", {}, true}}));
  c->resume();
  std::string reply;
  c->synchronousRemoteObjectProxy().call("testConnectionWithReply:", {}, [&](const Array& r) { reply = *r.at(0).asString(); });
  EXPECT_EQ(reply, "OK");
  long pid = listedPid("test.peer.job");
  EXPECT_GT(pid, 0);

  EXPECT_EQ(run({LAUNCHCTL, "unload", plist}).status, launchd::kOk);
  EXPECT_EQ(listedPid("test.peer.job"), -1);
  EXPECT_NE(kill(pid_t(pid), 0), 0);  // the job's process is gone
  EXPECT_EQ(run({LAUNCHCTL, "unload", plist}).status, launchd::kNoSuchJob);
  c->invalidate();
}

TEST_F(LaunchdTest, RunAtLoadKeepAliveAndTheDisabledSet) {
  // The job announces each of its starts by writing its pid into a FIFO that the test reads.
  std::string fifo = (dir / "started").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string plist = writeJob("test.sleeper", {{"ProgramArguments", Array{Value("/bin/sh"), Value("-c"),
                                                    Value("echo $$ > '" + fifo + "'; exec sleep 60")}},
                                                {"RunAtLoad", true},
                                                {"KeepAlive", true}});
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

  EXPECT_EQ(run({LAUNCHCTL, "unload", "-w", plist}).status, launchd::kOk);
  EXPECT_EQ(run({LAUNCHCTL, "load", plist}).status, launchd::kDisabled);
  EXPECT_EQ(run({LAUNCHCTL, "load", "-w", plist}).status, launchd::kOk);
  EXPECT_EQ(run({LAUNCHCTL, "remove", "test.sleeper"}).status, launchd::kOk);
  EXPECT_EQ(run({LAUNCHCTL, "remove", "test.sleeper"}).status, launchd::kNoSuchJob);

  // Bad requests.
  EXPECT_EQ(run({LAUNCHCTL, "load", "/Library/LaunchDaemons/missing.plist"}).status, launchd::kNoSuchFile);
  EXPECT_EQ(run({LAUNCHCTL, "load", "relative.plist"}).status, launchd::kInvalid);
  EXPECT_EQ(run({LAUNCHCTL, "frobnicate"}).status, launchd::kInvalid);
  std::ofstream(root::path("/Library/LaunchDaemons/bad.plist")) << "<plist><dict><key>Label</key></dict></plist>";
  EXPECT_NE(run({LAUNCHCTL, "load", "/Library/LaunchDaemons/bad.plist"}).status, 0);
}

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
  };
  for (auto& c : cases) EXPECT_EQ(launchd::parseJob(Value(c.plist)).ok(), c.ok) << Value(c.plist).description();
  auto job = launchd::parseJob(Value(Dictionary{{"Label", "j"},
                                                {"ProgramArguments", Array{Value("/bin/x"), Value("y")}},
                                                {"MachServices", Dictionary{{"s1", true}, {"s2", false}}},
                                                {"RunAtLoad", true}}));
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->program, "/bin/x");
  EXPECT_EQ(job->machServices, std::vector<std::string>{"s1"});
  EXPECT_TRUE(job->runAtLoad);
}

}  // namespace

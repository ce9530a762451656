/*
 * Tests DistributedNotificationCenter through real datagram sockets in a temporary folder,
 * checking what observers receive, what stays in the folder and what post() reports. The fixture
 * moves the platform root to that folder, so the default centre and the raw sockets some tests
 * bind meet in one place. Deliveries go to the main queue unless an observer names another, so
 * most receiving tests run the main run loop until something has arrived. The last two tests start
 * a helper program to cover delivery between processes.
 */
#include "aegiron_build_paths.h"
#include "platform/notify/DistributedNotificationCenter.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/plist/Plist.h"
#include "platform/root/Root.h"
#include "platform/runloop/RunLoop.h"
#include "platform/testing/TempFolder.h"

namespace platform::notify {
namespace {

namespace fs = std::filesystem;

// A guard against a hang, not a wait: the loop returns as soon as the notification is in.
clock::TimePoint guard() { return clock::now() + std::chrono::seconds(20); }

// A folder that cannot be opened gives an empty list: with the error code, the iterator starts at
// its end instead of throwing. Every entry is listed, socket or not.
std::vector<std::string> socketsIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
  return names;
}

// The caller owns the descriptor. Closing it does not remove the socket's file, which the
// stale-socket test relies on.
int bindDatagram(const std::string& path) {
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  return s;
}

class DistributedNotifications : public ::testing::Test {
 protected:
  void SetUp() override {
    rootDir = platform::testing::makeTempFolder("distnote-test");
    // TearDown() still runs after a failure here, with scopedRoot null.
    ASSERT_FALSE(rootDir.empty());
    scopedRoot = std::make_unique<root::ScopedRoot>(rootDir);
    // Resolved under the root just set, so it must follow scopedRoot. This only computes the path;
    // nothing is created yet.
    folder = root::runPath("distnote");
  }
  void TearDown() override {
    scopedRoot.reset();
    fs::remove_all(rootDir);
  }

  std::string rootDir, folder;
  std::unique_ptr<root::ScopedRoot> scopedRoot;
  // Built with the fixture, before SetUp() sets the root, so the tests need it to work out its
  // default folder later than in its constructor. It is also destroyed after TearDown(), which is
  // why tests remove their own observers.
  DistributedNotificationCenter center;  // on the default folder of the root
};

TEST_F(DistributedNotifications, DeliveredOnTheMainQueueWithTheKernelsSender) {
  std::vector<DistributedNotification> got;
  auto token = center.addObserver("UpgradeFinishedNotify", [&](const DistributedNotification& n) {
    EXPECT_TRUE(dispatch::Queue::main().isCurrent());
    got.push_back(n);
  });
  ASSERT_TRUE(token.ok()) << token.error().description();
  EXPECT_EQ(center.folder(), folder);
  EXPECT_EQ(socketsIn(folder).size(), 1u);
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // The mask keeps the sticky bit along with the permissions: 01777 lets every user add a socket
  // but not remove another user's.
  EXPECT_EQ(st.st_mode & 07777, 01777u);

  // Posted first, so if it were wrongly matched it would show up in got ahead of the expected one.
  ASSERT_TRUE(center.post("Unobserved").ok());
  // Binary property lists read such integers back as int64_t, so the value starts as one for the
  // comparison of the whole dictionary below.
  Dictionary info{{Value("AGAppDeleteInterruptedReasonKey"), Value(int64_t(2))}};
  ASSERT_TRUE(center.post("UpgradeFinishedNotify", Value("0"), info).ok());
  ASSERT_TRUE(runloop::RunLoop::main().runUntil([&] { return !got.empty(); }, guard()));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "UpgradeFinishedNotify");
  EXPECT_EQ(got[0].object, Value("0"));
  EXPECT_EQ(got[0].userInfo, info);
  EXPECT_EQ(got[0].senderPid, getpid());
  EXPECT_EQ(got[0].senderUid, getuid());

  center.removeObserver(*token);
  EXPECT_TRUE(socketsIn(folder).empty());  // the last observer takes the socket away
}

TEST_F(DistributedNotifications, SenderUidFilterDropsOtherUsers) {
  std::vector<std::string> got;
  DistributedNotificationCenter::ObserverOptions onlyOther;
  // Any uid but ours will do: run as uid 1000, this filter accepts 1001 only.
  onlyOther.senderUid = getuid() + 1;
  auto filtered = center.addObserver("DeleteDeviceNotify",
                                     [&](const DistributedNotification&) { got.push_back("filtered"); }, onlyOther);
  DistributedNotificationCenter::ObserverOptions onlyUs;
  onlyUs.senderUid = getuid();
  auto ours = center.addObserver("DeleteDeviceNotify",
                                 [&](const DistributedNotification&) { got.push_back("ours"); }, onlyUs);
  ASSERT_TRUE(filtered.ok() && ours.ok());
  ASSERT_TRUE(center.post("DeleteDeviceNotify").ok());
  // Both deliveries would be queued together, the filtered one first.
  ASSERT_TRUE(runloop::RunLoop::main().runUntil([&] { return !got.empty(); }, guard()));
  EXPECT_EQ(got, (std::vector<std::string>{"ours"}));
  center.removeObserver(*filtered);
  center.removeObserver(*ours);
}

TEST_F(DistributedNotifications, ForgedAndMalformedDatagramsAreNotBelieved) {
  std::vector<DistributedNotification> got;
  // The empty name matches every notification, so a bad datagram that got through would be
  // recorded whatever its name.
  auto token = center.addObserver("", [&](const DistributedNotification& n) { got.push_back(n); });
  ASSERT_TRUE(token.ok());
  auto sockets = socketsIn(folder);
  ASSERT_EQ(sockets.size(), 1u);
  // The only entry is the observer's own socket, so bytes can be sent to it directly, without the
  // checks post() makes.
  std::string target = folder + "/" + sockets[0];

  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, target.c_str(), sizeof addr.sun_path - 1);
  // A failed ASSERT leaves only the lambda, not the test.
  auto sendRaw = [&](const Data& bytes) {
    ASSERT_EQ(sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
              ssize_t(bytes.size()));
  };
  // Ten bytes: the right magic, but far below the 41 (8 magic, 1 object, 32 trailer) that the
  // reader needs at least.
  sendRaw(Data{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xff, 0x01});  // truncated
  // This and the next two decode properly but have the wrong shape: a root that is no dictionary,
  // an empty name, and a userInfo that is no dictionary.
  sendRaw(*plist::encodeBinary(Value(Array{Value("not a dictionary")})));
  sendRaw(*plist::encodeBinary(Value(Dictionary{{Value("name"), Value("")}})));
  sendRaw(*plist::encodeBinary(
      Value(Dictionary{{Value("name"), Value("x")}, {Value("userInfo"), Value("not a dictionary")}})));
  // A well-formed one that claims to come from root's pid 1.
  sendRaw(*plist::encodeBinary(Value(Dictionary{{Value("name"), Value("forged")},
                                                {Value("senderPid"), Value(int64_t(1))},
                                                {Value("senderUid"), Value(int64_t(getuid() + 1))}})));
  // Datagrams already sent stay queued at the receiver after the sender closes.
  close(s);
  ASSERT_TRUE(runloop::RunLoop::main().runUntil([&] { return !got.empty(); }, guard()));
  // Datagrams arrive in the order sent and the well-formed one went last, so the four before it
  // have been dropped by now, not merely delayed.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "forged");
  EXPECT_EQ(got[0].senderPid, getpid());  // the kernel's word, not the datagram's
  EXPECT_EQ(got[0].senderUid, getuid());
  center.removeObserver(*token);
}

TEST_F(DistributedNotifications, StaleSocketsGoAndLinksAreNotFollowed) {
  ASSERT_EQ(fs::create_directories(folder), true);
  // A socket whose process died without removing it.
  std::string stale = folder + "/999999-dead.sock";
  // Closing the descriptor leaves a file that no process is bound to, so sending to it is refused.
  close(bindDatagram(stale));
  // A planted link to a socket elsewhere, and a plain file.
  std::string elsewhere = rootDir + "/elsewhere.sock";
  int victim = bindDatagram(elsewhere);
  ASSERT_EQ(symlink(elsewhere.c_str(), (folder + "/planted.sock").c_str()), 0);
  { std::FILE* f = std::fopen((folder + "/file.sock").c_str(), "w"); std::fclose(f); }

  ASSERT_TRUE(center.post("Anything", Value("1")).ok());
  // symlink_status looks at the entry itself and does not follow a link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
  EXPECT_TRUE(fs::is_symlink(folder + "/planted.sock"));  // left alone
  EXPECT_TRUE(fs::exists(folder + "/file.sock"));
  char buf[16];
  // MSG_DONTWAIT makes an empty queue fail with EAGAIN instead of blocking the test.
  EXPECT_EQ(recv(victim, buf, sizeof buf, MSG_DONTWAIT), -1);  // nothing reached it
  EXPECT_EQ(errno, EAGAIN);
  close(victim);
}

TEST_F(DistributedNotifications, PostRefusesWhatCannotBeSent) {
  struct Case {
    const char* what;
    std::string name;
    Value object;
    int64_t code;
  };
  // An object that offers only a class name, so there is nothing to write it as in a property
  // list.
  struct Opaque : Object {
    std::string className() const override { return "Opaque"; }
  };
  std::vector<Case> cases = {
      {"empty name", "", Value(), kInvalidNotification},
      {"object without plist form", "n", Value(std::make_shared<Opaque>()), kInvalidNotification},
      {"over the datagram size", "n", Value(Data(DistributedNotificationCenter::kMaxDatagram + 1, 0)), kTooLarge},
  };
  for (auto& c : cases) {
    auto status = center.post(c.name, c.object);
    ASSERT_FALSE(status.ok()) << c.what;
    EXPECT_EQ(status.error().domain, kDistributedErrorDomain) << c.what;
    EXPECT_EQ(status.error().code, c.code) << c.what;
  }
  EXPECT_TRUE(center.post("nobody listens").ok());  // no folder yet: nothing to do
}

// Sockets that anybody bound in the folder and never read: a post does not wait for them.
TEST_F(DistributedNotifications, FullReceiversDoNotHoldAPost) {
  std::vector<DistributedNotification> got;
  auto token = center.addObserver("AGAppDidDeleteNotification", [&](const DistributedNotification& n) { got.push_back(n); });
  ASSERT_TRUE(token.ok());
  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) {
    int s = bindDatagram(folder + "/silent-" + std::to_string(i) + ".sock");
    silent.push_back(s);
    int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = folder + "/silent-" + std::to_string(i) + ".sock";
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    char byte = 0;
    // Fills the receiver's queue one byte at a time until a send would block. The queued bytes
    // outlive the filler socket.
    while (sendto(filler, &byte, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 1) {
    }
    close(filler);
  }
  // A guard, not a measure: before, each full receiver held the post for a second.
  auto done = std::make_shared<std::promise<bool>>();
  // Detached, so a post that hangs fails the timed wait below instead of blocking a join. The
  // shared promise stays alive for the thread even if the test has returned.
  std::thread([this, done] { done->set_value(center.post("AGAppDidDeleteNotification").ok()); }).detach();
  auto f = done->get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  ASSERT_TRUE(runloop::RunLoop::main().runUntil([&] { return !got.empty(); }, guard()));
  center.removeObserver(*token);
  for (int s : silent) close(s);
}

// Removal from another thread: once removeObserver() returns, the observer is not running and is
// not called for notifications that had arrived already.
TEST_F(DistributedNotifications, RemovedObserversAreNeverCalledAfterwards) {
  auto queue = dispatch::Queue::serial("observer");
  std::atomic<int> late{0};
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> removed{false};
    std::atomic<int> calls{0};
    DistributedNotificationCenter::ObserverOptions options;
    options.queue = queue;
    auto token = center.addObserver("Ping", [&](const DistributedNotification&) {
      ++calls;
      // The empty asm keeps the compiler from dropping the loop, which stretches the call so that
      // a removal can fall in the middle of it.
      for (int spin = 0; spin < 200; ++spin) asm volatile("" ::: "memory");
      // removed is set only after removeObserver() has returned, so a call that sees it true ran
      // too long or started too late.
      if (removed) ++late;
    }, options);
    ASSERT_TRUE(token.ok());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(center.post("Ping").ok());
    // Odd rounds wait for a first call, so the removal meets running or queued deliveries; even
    // rounds remove at once, perhaps before anything has arrived.
    if (round % 2) {
      while (calls.load() == 0) std::this_thread::yield();
    }
    center.removeObserver(*token);
    removed = true;
    // The queue is serial, so this empty block runs after everything queued earlier. It must
    // finish before the round ends, because the handler refers to the round's locals.
    queue.sync([] {});  // whatever was queued for it has had its turn
  }
  EXPECT_EQ(late.load(), 0);
}

// A helper process: the other end of the notifications.
struct Helper {
  pid_t pid = -1;
  std::FILE* out = nullptr;

  void start(std::vector<std::string> args) {
    // Built before fork: the child of a threaded process only calls async-signal-safe functions.
    std::vector<char*> argv{const_cast<char*>(NOTIFY_HELPER)};
    // The pointers lead into args, which is held by value and stays unchanged until execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The helper's standard output becomes the pipe; both original descriptors can then be
      // closed.
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execv(NOTIFY_HELPER, argv.data());
      // Reached only if execv fails. _exit skips exit handlers and the stdio buffers copied from
      // the parent, and wait() then returns 127.
      _exit(127);
    }
    // While the parent held a write end, reading would never come to an end of file after the
    // helper exits.
    close(fds[1]);
    out = fdopen(fds[0], "r");
  }
  // Returns an empty string at end of file as well as for an empty line. Text past 511 characters
  // comes with the next call.
  std::string line() {
    char buf[512];
    if (!std::fgets(buf, sizeof buf, out)) return {};
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Closes the pipe only after the exit, so the helper can still write its last line. A helper
  // ended by a signal gives -1.
  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    if (out) std::fclose(out);
    out = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(DistributedNotifications, AnotherProcessObservesOurPost) {
  Helper helper;
  // The folder is passed explicitly because the scoped root applies to this process, not to the
  // helper.
  helper.start({"observe", folder, "DeleteDeviceNotify"});
  // A post reaches only sockets that exist at that moment, so posting before this line could leave
  // the helper waiting.
  ASSERT_EQ(helper.line(), "ready");  // its socket is bound
  Dictionary info{{Value("from"), Value("test")}};
  ASSERT_TRUE(center.post("DeleteDeviceNotify", Value("42"), info).ok());
  EXPECT_EQ(helper.line(), "got DeleteDeviceNotify 42 test " + std::to_string(getpid()) + " " +
                               std::to_string(getuid()));
  EXPECT_EQ(helper.wait(), 0);
}

TEST_F(DistributedNotifications, WeObserveAnotherProcesssPost) {
  std::vector<DistributedNotification> got;
  // Added before the helper starts, so that our socket is there when it posts.
  auto token = center.addObserver("UpgradeFinishedNotify", [&](const DistributedNotification& n) { got.push_back(n); });
  ASSERT_TRUE(token.ok());
  Helper helper;
  helper.start({"post", folder, "UpgradeFinishedNotify", "0"});
  pid_t helperPid = helper.pid;
  // The helper has posted and exited by now; its datagram waits in our socket, and the sender's
  // pid is still reported below.
  EXPECT_EQ(helper.wait(), 0);
  ASSERT_TRUE(runloop::RunLoop::main().runUntil([&] { return !got.empty(); }, guard()));
  EXPECT_EQ(got[0].object, Value("0"));
  EXPECT_EQ(got[0].userInfo["from"], Value("helper"));
  EXPECT_EQ(got[0].senderPid, helperPid);
  center.removeObserver(*token);
}

}  // namespace
}  // namespace platform::notify

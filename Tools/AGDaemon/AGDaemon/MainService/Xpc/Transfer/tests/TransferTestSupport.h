// A temporary root laid out for the relay service's tests, the service with recording
// collaborators, and small file helpers. Runs as root (the tests give files to other users).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "Tools/AGDaemon/AGDaemon/Common/AGFakeLaunchd.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Kext/AGFakeKernelModules.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/AGXpcTransferService.h"
#include "platform/log/Log.h"
#include "platform/proc/FakeProcesses.h"
#include "platform/root/Root.h"
#include "platform/testing/ExpectEachFieldRequired.h"
#include "platform/testing/TempFolder.h"
#include "platform/workspace/Workspace.h"

namespace transfer_test {

namespace stdfs = std::filesystem;

// Plain numbers are enough here, since chown by number needs no account behind it; neither is 0,
// so files given to these users can be told from root's.
inline constexpr uid_t kAlice = 1234;
inline constexpr uid_t kBob = 1235;

// Equality covers all three fields, so comparing whole lists checks payload and recipient too. The
// connection a reply went to is not held here and has to be checked through replies.
struct Sent {
  uint64_t id;
  platform::Value payload;
  uint64_t to;
  bool operator==(const Sent& o) const { return id == o.id && payload == o.payload && to == o.to; }
};

// The three kinds of message all land in sent, which keeps their order across kinds; replies and
// relayedFor hold only what sent has no room for.
class RecordingSender : public AGMessageSender {
 public:
  void sendMessageData(const platform::Value& payload, uint64_t id, uint64_t to) override {
    std::lock_guard lock(mu);
    sent.push_back({id, payload, to});
  }
  void replyMessageData(const platform::Value& payload, uint64_t id, uint64_t to, uint64_t connection) override {
    std::lock_guard lock(mu);
    sent.push_back({id, payload, to});
    replies.push_back({id, connection});
  }
  void relayMessageData(const platform::Value& payload, uint64_t id, uint64_t to, const AGRelayedSender& requester) override {
    std::lock_guard lock(mu);
    sent.push_back({id, payload, to});
    relayedFor.push_back(requester);
  }
  // Empties sent as it returns it, so a second call gives only what was sent in between. replies
  // and relayedFor are left alone and keep growing through a test.
  std::vector<Sent> take() {
    std::lock_guard lock(mu);
    return std::exchange(sent, {});
  }
  std::mutex mu;
  std::vector<Sent> sent;
  std::vector<std::pair<uint64_t, uint64_t>> replies;  // id, connection
  std::vector<AGRelayedSender> relayedFor;             // who each relayed message was passed on for
};

class TransferTest : public ::testing::Test {
 protected:
  // The service is made last because environment() hands it the root and the fakes as they are at
  // that moment.
  void SetUp() override {
    // The mode set next lets users other than the folder's owner pass through it to the homes
    // below.
    root = platform::testing::makeTempFolder("agtransfer");
    ::chmod(root.c_str(), 0755);
    scoped = std::make_unique<platform::root::ScopedRoot>(root);
    home = platform::root::under(root, "/Users/alice");
    bobHome = platform::root::under(root, "/Users/bob");
    mkdir(home, kAlice);
    mkdir(bobHome, kBob);
    service = std::make_unique<AGXpcTransferService>(environment());
  }
  void TearDown() override {
    // The service goes first, while the root it was given still stands; the folder is removed only
    // once nothing here uses it.
    service.reset();
    scoped.reset();
    stdfs::remove_all(root);
  }

  // The lambdas read the fixture when they are called, so a test may change appRunning, storedHome
  // or signedFiles after SetUp. The pointers to launchd, kernelModules and processes are handed
  // over once: change the objects they point to, since putting a new object in the fixture's
  // member would not reach the service.
  AGTransferEnvironment environment() {
    AGTransferEnvironment env;
    env.sender = &sender;
    env.root = root;
    env.daemonUid = 0;
    env.launchd = launchd;
    env.uninstallApp = [this] { calls.push_back("uninstallApp"); };
    env.kernelModules = kernelModules;
    env.isAppRunning = [this] { return appRunning; };
    env.userHomeDir = [this] { return storedHome; };
    env.setUserHomeDir = [this](const std::string& h) { storedHome = h; };
    env.reportButtonClick = [this](int64_t id) { calls.push_back("report " + std::to_string(id)); };
    env.exitProcess = [this](int status) { calls.push_back("exit " + std::to_string(status)); };
    // A file counts as signed when signedFiles holds its path, a bar and the identifier, so
    // "/a/tool|com.x" signs /a/tool for com.x and for no other identifier.
    env.isMakerSigned = [this](const std::string& path, const std::string& id) {
      return signedFiles.count(path + "|" + id) > 0;
    };
    // Error 1 means no bundle at the path or another identifier, error 2 an executable that is not
    // in signedFiles. The entry must name the executable inside the bundle; the bundle's own path
    // is not enough.
    env.verifyAppBundle = [this](const std::string& path) -> platform::Status {
      auto bundle = platform::workspace::Bundle::atPath(path);
      if (!bundle || bundle->bundleIdentifier() != "com.veltrano.Aegiron") return platform::Error("test", 1);
      if (!signedFiles.count(bundle->executablePath() + "|com.veltrano.Aegiron")) return platform::Error("test", 2);
      return {};
    };
    env.swVers = [] { return std::string("ProductName:\tTest\n"); };
    env.hardwareProfileXml = [] { return std::string("<plist/>"); };
    env.processes = processes;
    return env;
  }

  // Files, owned by uid (root by default).
  void mkdir(const std::string& path, uid_t owner = 0, mode_t mode = 0755) {
    // Missing parents are made too, but only the last folder gets the owner and mode. A failed
    // ASSERT ends this helper alone, and the calling test runs on.
    stdfs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  void write(const std::string& path, const std::string& text, uid_t owner = 0, mode_t mode = 0644) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // owner and mode change.
    std::ofstream(path, std::ios::trunc) << text;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    // Set after chown, because a change of owner may clear the set-id bits.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  // A missing file reads as an empty string, the same as an empty one; use exists to tell them
  // apart.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Looks at the link itself, so a dangling symbolic link exists. An error while looking gives
  // false and does not throw.
  static bool exists(const std::string& path) {
    std::error_code ec;
    return stdfs::exists(stdfs::symlink_status(path, ec));
  }
  // Gives a link's own owner, not its target's. A missing path gives uid_t(-1), which cannot be
  // mistaken for root's 0.
  static uid_t ownerOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
  }
  // The mask drops the file type and keeps the set-id and sticky bits: 0100644 becomes 0644.
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
  }
  // Delivers a message as the peer described by the sender fields; with senderUid unset that is
  // root. With senderUid at kBob and senderIsAdministrator false, the identity is user 1235 with
  // just senderGroups. The groups are copied first, so the administrators' group does not pile up
  // in the fixture over several sends.
  void send(uint64_t id, const platform::Value& payload, uint64_t from = 2) {
    std::vector<gid_t> groups = senderGroups;
    if (senderIsAdministrator) groups.push_back(AGAdministratorsGroup());
    auto identity = AGPeerIdentity::ofUser(senderUid.value_or(0), senderUid.value_or(0), groups);
    identity.connectionId = senderConnection;
    service->didReceiveMessageId(id, payload, from, identity);
  }

  std::string root, home, bobHome;
  std::unique_ptr<platform::root::ScopedRoot> scoped;
  RecordingSender sender;
  std::mutex mu;
  // Declared ahead of launchd and kernelModules, which keep its address, so it is destroyed after
  // the fixture lets go of them.
  std::vector<std::string> calls;
  // launchd and the kernel modules record their requests in calls, in order with the others.
  std::shared_ptr<AGFakeLaunchd> launchd = std::make_shared<AGFakeLaunchd>(&calls);
  std::shared_ptr<AGFakeKernelModules> kernelModules = std::make_shared<AGFakeKernelModules>(&calls);
  bool appRunning = false;
  std::optional<std::string> storedHome;
  std::set<std::string> signedFiles;
  std::shared_ptr<platform::proc::FakeProcesses> processes = std::make_shared<platform::proc::FakeProcesses>(100);
  std::optional<uid_t> senderUid;
  std::vector<gid_t> senderGroups;
  uint64_t senderConnection = 0;
  bool senderIsAdministrator = true;  // a member of the administrators' group (root always is an administrator)
  // The signals sent to the process table after the first `mark` of them.
  std::vector<platform::proc::FakeProcesses::Signal> signalsSince(size_t mark) const {
    // The min keeps a mark beyond the end from running past it: of 5 signals, mark 3 leaves the
    // last 2 and mark 9 leaves none.
    auto sent = processes->signalsSent();
    sent.erase(sent.begin(), sent.begin() + std::min(mark, sent.size()));
    return sent;
  }
  platform::log::Capture log;
  // Declared last so that it is destroyed before the members its environment points into, even
  // when TearDown has not reset it.
  std::unique_ptr<AGXpcTransferService> service;
};

using platform::testing::expectEachFieldRequired;

}  // namespace transfer_test

// Two ordinary users and root on one machine, against the real daemon: each user's quarantine is
// her own, the actions on the system or on another user's processes are root's and the
// administrators', the home folder is the console user's to name, the monitor's role is the
// console user's monitor's, and while the device is bound only root or an administrator (one of
// the users in the administrators' group) has the filter switched off.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <set>

#include "frameworks/AGCommon/AGFoundVirusMessage.h"
#include "frameworks/AGCommon/AGHandleQuarantineFileMessage.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGPCMCommonManager.h"
#include "frameworks/AGCommon/AGCleanFailure.h"
#include "frameworks/AGCommon/AGQuarantineFileMessage.h"
#include "frameworks/AGCommon/AGScanCriticalError.h"
#include "frameworks/AGCommon/AGScanningFileMessage.h"
#include "frameworks/AGCommon/AGTrojanScanTask.h"
#include "frameworks/AGCommon/AGVirusScanLogMessage.h"
#include "frameworks/AGCommon/AGXpcInterface.h"
#include "peers/AGMonitor/support/PeerSupport.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/fs/FileSystem.h"
#include "platform/xpc/Listener.h"
#include "platform/plist/Plist.h"
#include "platform/proc/ProcFs.h"
#include "platform/root/Root.h"
#include "tests/integration/DaemonFixture.h"
#include "tests/integration/SystemTestSupport.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstall.h"

using integration::ClientProcess;
using integration::ClientSpec;
using integration::DaemonFixture;
using platform::Dictionary;
using platform::Value;
using namespace integration::system;

namespace {

const std::string kMarked = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

class MultiUser : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(fx.root().c_str(), 0755);
    mkdirAs(fx.path("/Users"));
    for (auto [name, uid] : {std::pair{"alice", kAlice}, std::pair{"bob", kBob}}) {
      mkdirAs(fx.path(std::string("/Users/") + name), uid);
      for (const char* sub : {"/Documents", "/Downloads", "/Desktop"})
        mkdirAs(fx.path(std::string("/Users/") + name + sub), uid);
    }
    mkdirAs(fx.path("/Applications"));
    setConsoleUser(fx, kAlice);
  }
  void start() {
    ASSERT_TRUE(fx.startDaemon());
    ASSERT_TRUE(log().waitForLine(", 0 could not be"));
  }
  integration::LogWatcher& log() { return fx.daemonLog(); }
  std::string home(const std::string& user) const { return fx.path("/Users/" + user); }
  size_t count(const std::string& text) {
    size_t n = 0;
    for (auto& l : log().messages()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string said() {
    std::string all;
    for (auto& l : log().messages()) all += l + "\n";
    return all;
  }
  std::unique_ptr<ClientProcess> client(ClientSpec spec, std::optional<uid_t> uid, std::vector<gid_t> groups = {}) {
    spec.uid = uid;
    spec.groups = std::move(groups);
    auto c = fx.startClient(spec);
    EXPECT_EQ(c->test(), "OK");
    return c;
  }
  std::unique_ptr<ClientProcess> app(std::optional<uid_t> uid, std::vector<gid_t> groups = {}) {
    return client(ClientSpec::app(), uid, std::move(groups));
  }
  // Sends from c and waits for the daemon's refusal of it.
  void expectRefused(ClientProcess& c, uint64_t id, const Value& payload, uid_t uid) {
    const std::string line = "refused: message " + std::to_string(id) + " from user " + std::to_string(uid);
    size_t before = count(line);
    c.send(id, payload);
    EXPECT_TRUE(log().waitFor([&](auto&) { return count(line) > before; })) << line << "\n" << said();
  }
  // The paths of the quarantine list the application gets for 200.
  std::set<std::string> listOf(ClientProcess& c) {
    c.send(kAGMsgQuarantineList, Value(kAGEmptyMessage));
    auto m = c.waitForMessage(kAGMsgQuarantineListReply);
    std::set<std::string> paths;
    if (!m || !m->msgData.asArray()) {
      ADD_FAILURE() << "no list";
      return paths;
    }
    for (const auto& e : *m->msgData.asArray())
      if (auto f = e.objectAs<AGQuarantineFileMessage>()) paths.insert(f->origPath);
    return paths;
  }
  // The error codes of the per-file replies to a 202 or 203 of one file.
  int64_t answerTo(ClientProcess& c, uint64_t id, const std::string& path) {
    auto m = std::make_shared<AGQuarantineFileMessage>();
    m->origPath = path;
    m->origMd5 = md5s.at(path);
    c.send(id, Value(platform::Array{Value(std::shared_ptr<const AGQuarantineFileMessage>(m))}));
    auto reply = c.waitForMessage(id == kAGMsgQuarantineDelete ? kAGMsgQuarantineDeleteResult
                                                               : kAGMsgQuarantineRestoreResult);
    auto h = reply ? reply->msgData.objectAs<AGHandleQuarantineFileMessage>() : nullptr;
    EXPECT_TRUE(c.waitForMessage(id == kAGMsgQuarantineDelete ? kAGMsgQuarantineDeleteFinished
                                                              : kAGMsgQuarantineRestoreFinished));
    return h ? h->errorCode : -1;
  }
  // Writes a marked file as its user and waits until real-time protection has quarantined it.
  void quarantined(ClientProcess& monitor, const std::string& path, uid_t owner) {
    writeAs(path, kMarked, owner);
    auto m = monitor.waitForMessage(kAGMsgMonitorFoundVirus);
    auto d = m ? m->msgData.objectAs<AGFoundVirusMessage>() : nullptr;
    ASSERT_TRUE(d) << path << "\n" << said();
    ASSERT_EQ(d->virusFilePath, path);
    ASSERT_TRUE(d->handleSuc);
    md5s[path] = d->virusFileMd5;
    ASSERT_FALSE(stdfs::exists(path));
  }

  DaemonFixture fx;
  std::map<std::string, std::string> md5s;
};

// Real-time protection quarantines a file of each user. Bob sees and acts on his own rows only;
// Alice lists, restores and deletes her own; root sees everyone's.
TEST_F(MultiUser, EachUsersQuarantineIsHerOwn) {
  start();
  auto monitor = client(ClientSpec::monitor(), kAlice);
  const std::string a1 = home("alice") + "/Downloads/a1.com", a2 = home("alice") + "/Documents/a2.com";
  const std::string b1 = home("bob") + "/Downloads/b1.com";
  quarantined(*monitor, a1, kAlice);
  quarantined(*monitor, a2, kAlice);
  quarantined(*monitor, b1, kBob);

  // Alice's monitor cannot have Bob's file restored.
  auto detection = std::make_shared<AGFoundVirusMessage>();
  detection->virusFilePath = b1;
  detection->virusFileMd5 = md5s.at(b1);
  monitor->send(kAGMsgMonitorRestoreFile, Value(std::shared_ptr<const AGFoundVirusMessage>(detection)));
  ASSERT_TRUE(log().waitForLine("restore file failed, file path = " + b1)) << said();
  EXPECT_FALSE(stdfs::exists(b1));

  auto root = app(std::nullopt);
  EXPECT_EQ(listOf(*root), (std::set<std::string>{a1, a2, b1}));

  // Alice's application connects last: the replies to Bob's requests still go to his alone.
  auto bob = app(kBob);
  auto alice = app(kAlice);
  EXPECT_EQ(listOf(*bob), std::set<std::string>{b1});
  EXPECT_EQ(answerTo(*bob, kAGMsgQuarantineRestore, a1), AGHandleQuarantineFileMessage::kFailure);
  EXPECT_EQ(answerTo(*bob, kAGMsgQuarantineDelete, a2), AGHandleQuarantineFileMessage::kFailure);
  EXPECT_FALSE(stdfs::exists(a1));
  bob->send(kAGMsgQuarantineRestoreAll, Value(kAGEmptyMessage));
  ASSERT_TRUE(log().waitForLine("restore all finished: 1 of 1 restored")) << said();
  EXPECT_EQ(readFile(b1), kMarked);
  EXPECT_EQ(ownerOf(b1), kBob);
  EXPECT_FALSE(stdfs::exists(a1));
  EXPECT_TRUE(listOf(*bob).empty());
  for (uint64_t id : {kAGMsgQuarantineListReply, kAGMsgQuarantineDeleteResult, kAGMsgQuarantineRestoreResult})
    for (const auto& m : alice->messages()) EXPECT_NE(m.msgId, id);

  EXPECT_EQ(listOf(*alice), (std::set<std::string>{a1, a2}));
  EXPECT_EQ(answerTo(*alice, kAGMsgQuarantineRestore, a1), AGHandleQuarantineFileMessage::kSuccess);
  EXPECT_EQ(readFile(a1), kMarked);
  EXPECT_EQ(ownerOf(a1), kAlice);
  EXPECT_EQ(answerTo(*alice, kAGMsgQuarantineDelete, a2), AGHandleQuarantineFileMessage::kSuccess);
  EXPECT_TRUE(listOf(*alice).empty());
  EXPECT_TRUE(listOf(*root).empty());
}

// Unloading the daemon, forgetting the team user and opening the packet-capture devices are for
// root and administrators; a kill reaches only the sender's own processes.
TEST_F(MultiUser, SystemActionsAreForRootAndAdministrators) {
  const std::string userInfo = fx.path("/Library/Application Support/Aegiron/AGCommon/userinfo.plist");
  stdfs::create_directories(stdfs::path(userInfo).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(userInfo, Value(Dictionary{{"userName", "team"}}),
                                         platform::plist::Format::Xml)
                  .ok());
  mkdirAs(fx.path("/dev"));
  ASSERT_EQ(::mknod(fx.path("/dev/bpf0").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  // A program of the product, run by root, by Bob and by Alice.
  const std::string helper = fx.path("/Applications/Aegiron.app/Contents/MacOS/AegironHelper");
  copyProgram(probeExecutable(), helper);
  auto run = [&](std::optional<uid_t> uid) {
    auto child = spawn(fx.root(), helper, {"post", "AegironHelperStarted"}, uid);
    EXPECT_EQ(firstLine(*child), "posted");
    return child;
  };
  auto rootsHelper = run(std::nullopt), bobsHelper = run(kBob), alicesHelper = run(kAlice);
  start();

  auto alice = app(kAlice);
  // The watch that keeps the team's monitor running is not the console user's to stop or start.
  expectRefused(*alice, kAGMsgStopWatchMonitor, Value(kAGEmptyMessage), kAlice);
  expectRefused(*alice, kAGMsgStartWatchMonitor, Value(kAGEmptyMessage), kAlice);
  EXPECT_EQ(count("recevied msg, stop monitor app") + count("recevied msg, start monitor app"), 0u);
  expectRefused(*alice, kAGMsgUnloadDaemon, Value(kAGEmptyMessage), kAlice);
  expectRefused(*alice, kAGMsgDeviceDeleted, Value(kAGEmptyMessage), kAlice);
  expectRefused(*alice, kAGMsgPacketCaptureReadable, Value(kAGEmptyMessage), kAlice);
  auto kill = [&](ClientProcess& c, const platform::proc::Child& target) {
    c.send(kAGMsgKillProcess, Value(Dictionary{{"pid", int64_t(target.pid())}, {"path", "AegironHelper"}}));
  };
  for (auto* target : {rootsHelper.get(), bobsHelper.get()}) {
    size_t before = count("the process is not the sender's own");
    kill(*alice, *target);
    ASSERT_TRUE(log().waitFor([&](auto&) { return count("the process is not the sender's own") > before; }));
  }
  kill(*alice, *alicesHelper);
  auto alicesEnd = alicesHelper->waitForExit(std::chrono::steady_clock::now() + integration::kWait);
  ASSERT_TRUE(alicesEnd);
  EXPECT_EQ(alicesEnd->reason, platform::proc::Termination::Reason::UncaughtSignal);
  EXPECT_EQ(alicesEnd->status, SIGKILL);
  EXPECT_EQ(alice->test(), "OK");
  EXPECT_EQ(count("exit daemon"), 0u);
  EXPECT_TRUE(stdfs::exists(userInfo));
  struct stat st {};
  ASSERT_EQ(::stat(fx.path("/dev/bpf0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(platform::proc::ProcFs().startTime(rootsHelper->pid()));
  EXPECT_TRUE(platform::proc::ProcFs().startTime(bobsHelper->pid()));
  alice->stop();

  // An administrator opens the devices and stops Bob's program; root forgets the team user.
  auto admin = app(kBob, {AGAdministratorsGroup()});
  admin->send(kAGMsgStopWatchMonitor, Value(kAGEmptyMessage));
  ASSERT_TRUE(log().waitForLine("recevied msg, stop monitor app")) << said();
  admin->send(kAGMsgStartWatchMonitor, Value(kAGEmptyMessage));
  ASSERT_TRUE(log().waitForLine("recevied msg, start monitor app")) << said();
  admin->send(kAGMsgPacketCaptureReadable, Value(kAGEmptyMessage));
  ASSERT_TRUE(log().waitForLine("chmod result = 0")) << said();
  ASSERT_EQ(::stat(fx.path("/dev/bpf0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  kill(*admin, *rootsHelper);
  auto rootsEnd = rootsHelper->waitForExit(std::chrono::steady_clock::now() + integration::kWait);
  ASSERT_TRUE(rootsEnd);
  EXPECT_EQ(rootsEnd->status, SIGKILL);
  admin->stop();
  auto root = app(std::nullopt);
  root->send(kAGMsgDeviceDeleted, Value(kAGEmptyMessage));
  ASSERT_TRUE(log().waitForLine("recevied msg, device delete"));
  EXPECT_TRUE(waitUntil([&] { return !stdfs::exists(userInfo); }));
  bobsHelper->kill();
  bobsHelper->waitForExit();
}

// The home folder the daemon keeps is the console user's to name (or root's): Bob's is refused.
TEST_F(MultiUser, OnlyTheConsoleUserNamesTheHomeFolder) {
  start();
  auto bob = app(kBob);
  expectRefused(*bob, kAGMsgUserHomePath, Value(home("bob")), kBob);
  EXPECT_EQ(count("home path: " + home("bob")), 0u);
  bob->stop();
  auto alice = app(kAlice);
  alice->send(kAGMsgUserHomePath, Value(home("alice")));
  EXPECT_TRUE(log().waitForLine("home path: " + home("alice")));
}

// Node 4 is the console user's monitor: Bob's is refused the role and hears no detection, a second
// monitor of Alice's takes the role only once the first is gone.
TEST_F(MultiUser, TheMonitorsRoleIsTheConsoleUsersMonitors) {
  start();
  const std::string refusedLine = "is refused the monitor's role";
  auto first = client(ClientSpec::monitor(), kAlice);
  auto bobs = client(ClientSpec::monitor(), kBob);
  EXPECT_TRUE(log().waitForLine("the monitor of user " + std::to_string(kBob) + " (pid " +
                                std::to_string(bobs->pid()) + ") is refused the monitor's role: it is not the console user's"));
  auto second = client(ClientSpec::monitor(), kAlice);
  EXPECT_TRUE(log().waitForLine("(pid " + std::to_string(second->pid()) +
                                ") is refused the monitor's role: the user's monitor connected before is still there"));
  // Bob's monitor cannot answer as node 4.
  size_t dropped = count("may not speak as node 4");
  bobs->send(kAGMsgMonitorAliveQuery, Value(kAGEmptyMessage));
  EXPECT_TRUE(log().waitFor([&](auto&) { return count("may not speak as node 4") > dropped; }));

  const std::string marked = home("alice") + "/Downloads/m.com";
  writeAs(marked, kMarked, kAlice);
  auto d = first->waitForMessage(kAGMsgMonitorFoundVirus);
  ASSERT_TRUE(d);
  for (auto* other : {bobs.get(), second.get()})
    for (const auto& m : other->messages()) EXPECT_NE(m.msgId, uint64_t(kAGMsgMonitorFoundVirus));

  // Once the first has gone, a new monitor of Alice's takes the role (the daemon may take a moment
  // to see the first one's connection end: a monitor refused meanwhile just tries again).
  first->stop();
  second->stop();
  std::unique_ptr<ClientProcess> next;
  ASSERT_TRUE(waitUntil([&] {
    size_t before = count(refusedLine);
    next = client(ClientSpec::monitor(), kAlice);
    if (count(refusedLine) == before) return true;
    next->stop();
    return false;
  }));
  writeAs(home("alice") + "/Downloads/n.com", kMarked, kAlice);
  EXPECT_TRUE(next->waitForMessage(kAGMsgMonitorFoundVirus)) << said();
}

}  // namespace

namespace {

// Parental control passes between the console user's application and monitor only: Bob's
// application may not switch Alice's filter, and the monitor's answer goes to the application that
// asked even when Bob's connected later.
TEST_F(MultiUser, ParentalControlIsBetweenTheConsoleUsersApplicationAndMonitor) {
  start();
  auto monitor = client(ClientSpec::monitor(), kAlice);
  auto alice = app(kAlice);
  auto bob = app(kBob);
  expectRefused(*bob, kAGMsgPCFilterSwitch, Value(false), kBob);
  alice->send(kAGMsgPCComputerTime, Value(kAGEmptyMessage));
  ASSERT_TRUE(monitor->waitForMessage(kAGMsgPCComputerTime));
  const Value week(Dictionary{{"2026-12-17", int64_t(3600)}});
  monitor->send(kAGMsgPCComputerTime, week);
  auto answer = alice->waitForMessage(kAGMsgPCComputerTime);
  ASSERT_TRUE(answer) << said();
  EXPECT_EQ(answer->msgData, week);
  for (const auto& m : bob->messages()) EXPECT_NE(m.msgId, uint64_t(kAGMsgPCComputerTime));
  for (const auto& m : monitor->messages()) EXPECT_NE(m.msgId, uint64_t(kAGMsgPCFilterSwitch));
}

// The filter switch reaches the console user's monitor with who asked for it, as the daemon judged
// the sender by its connection: Alice, Alice in the administrators' group, root. The same keys
// written by Alice herself into her envelope change nothing, and the bridge's other messages carry
// no requester.
TEST_F(MultiUser, TheFilterSwitchReachesTheMonitorWithWhoAskedForIt) {
  start();
  auto monitor = client(ClientSpec::monitor(), kAlice);
  struct Case {
    const char* who;
    std::optional<uid_t> uid;
    std::vector<gid_t> groups;
    AGRelayedSender expected;
  } cases[] = {
      {"an ordinary user", kAlice, {}, {kAlice, false}},
      {"an administrator", kAlice, {AGAdministratorsGroup()}, {kAlice, true}},
      {"root", std::nullopt, {}, {0, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    auto sender = app(c.uid, c.groups);
    sender->send(kAGMsgPCFilterSwitch, Value(false));
    auto m = monitor->waitForMessage(kAGMsgPCFilterSwitch);
    ASSERT_TRUE(m) << said();
    EXPECT_EQ(m->msgData, Value(false));
    EXPECT_EQ(m->relayedSender, c.expected);
    sender->stop();
  }
  auto alice = app(kAlice);
  alice->sendRaw(AGArchiveEnvelope(kAGMsgPCFilterSwitch, Value(false), kAGNodeApp, AGRelayedSender{0, true}).value());
  auto forged = monitor->waitForMessage(kAGMsgPCFilterSwitch);
  ASSERT_TRUE(forged) << said();
  EXPECT_EQ(forged->relayedSender, (AGRelayedSender{kAlice, false}));
  alice->send(kAGMsgPCFilterStatus, Value(kAGEmptyMessage));
  auto status = monitor->waitForMessage(kAGMsgPCFilterStatus);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->relayedSender);
}

// The whole way, with the monitor's stand-in running as Alice's monitor while the device is bound:
// her NO is refused as the monitor always refused it; the same NO from her as a member of the
// administrators' group switches the filter off.
TEST_F(MultiUser, WhileBoundAnAdministratorSwitchesTheFilterOffAndAnOrdinaryUserCannot) {
  ASSERT_TRUE(platform::defaults::UserDefaults::atPath(AGPCMCommonManager::defaultPath())
                  ->set(AGPCMCommonManager::kEnabledKey, Value(true))
                  .ok());  // bound
  ASSERT_EQ(::chmod(AGPCMCommonManager::defaultPath().c_str(), 0644), 0);  // read by every user's monitor
  mkdirAs(fx.path("/Users/" + std::to_string(kAlice)), kAlice);  // the monitor's own state, by uid
  mkdirAs(peer::folderFor("AGMonitor"), kAlice);
  start();
  const std::string exe = fx.installBundle("/Applications/Aegiron.app/Contents/Library/LoginItems/AGMonitor.app",
                                           "com.veltrano.Aegiron.monitor", "AGMonitor", monitorStandin());
  integration::LogWatcher record(peer::recordPathFor("AGMonitor"));
  auto monitor = spawn(fx.root(), exe, {"AGAppRunningNormal"}, kAlice);
  ASSERT_TRUE(monitor);
  struct Ends {
    std::shared_ptr<platform::proc::Child> child;
    ~Ends() {
      child->terminate();
      child->waitForExit();
    }
  } ends{monitor};
  ASSERT_TRUE(record.waitForLine("daemon OK")) << said();

  struct Case {
    const char* who;
    std::vector<gid_t> groups;
    bool switchedOff;
  } cases[] = {
      {"an ordinary user", {}, false},
      {"an administrator", {AGAdministratorsGroup()}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    auto alice = app(kAlice, c.groups);
    alice->send(kAGMsgPCFilterSwitch, Value(true));
    auto on = alice->waitForMessage(kAGMsgPCFilterSwitch);
    ASSERT_TRUE(on) << said();
    EXPECT_EQ(on->msgData, Value(kAGEmptyMessage));
    alice->send(kAGMsgPCFilterSwitch, Value(false));
    auto off = alice->waitForMessage(kAGMsgPCFilterSwitch);
    ASSERT_TRUE(off) << said();
    if (c.switchedOff) {
      EXPECT_EQ(off->msgData, Value(kAGEmptyMessage));
    } else {
      auto refused = off->msgData.objectAs<platform::ErrorObject>();
      ASSERT_TRUE(refused) << off->msgData.description();
      EXPECT_EQ(refused->error.domain, "AGMonitorParentalControlErrorDomain");
      EXPECT_EQ(refused->error.code, 1);
    }
    alice->send(kAGMsgPCFilterStatus, Value(kAGEmptyMessage));
    auto status = alice->waitForMessage(kAGMsgPCFilterStatus);
    ASSERT_TRUE(status) << said();
    EXPECT_EQ(status->msgData["isEnabled"], Value(!c.switchedOff));
    alice->stop();
  }
}

// A listener at the daemon's socket whose end the kernel gives to a user: listen() runs with that
// effective user on the calling thread alone (credentials are per thread below the C library), and
// the socket is open to everyone, as the daemon's is. It answers the connection test and sends
// envelopes to the newest client.
class ListenerOf {
 public:
  explicit ListenerOf(uid_t uid) {
    const std::string path = platform::xpc::socketPathForService(kAGDaemonServiceName);
    EXPECT_TRUE(platform::fs::createDirectories(platform::fs::deletingLastPathComponent(path)).ok());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(::syscall(SYS_setresuid, -1, uid, -1), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    EXPECT_EQ(::syscall(SYS_setresuid, -1, 0, -1), 0);
    listener_ = std::make_shared<platform::xpc::Listener>(kAGDaemonServiceName, fd, false);
    listener_->setDelegate([this](const std::shared_ptr<platform::xpc::Connection>& connection) {
      connection->setExportedInterface(agXpcInterface());
      connection->setRemoteInterface(agXpcInterface());
      connection->setExportedObject(std::make_shared<Answering>());
      connection->resume();
      std::lock_guard lock(mu_);
      newest_ = connection;
      return true;
    });
    listener_->resume();
  }
  ~ListenerOf() { listener_->invalidate(); }
  void send(const platform::Data& envelope) {
    std::lock_guard lock(mu_);
    ASSERT_TRUE(newest_);
    newest_->remoteObjectProxy().call(kAGSelSendData, {Value(envelope)});
  }

 private:
  struct Answering : platform::xpc::ExportedObject {
    void invoke(const std::string& selector, const platform::Array&, platform::xpc::Reply reply) override {
      if (reply) reply(selector == kAGSelTestConnection ? platform::Array{Value(kAGTestConnectionReply)} : platform::Array{});
    }
  };
  std::shared_ptr<platform::xpc::Listener> listener_;
  std::mutex mu_;
  std::shared_ptr<platform::xpc::Connection> newest_;
};

// Who asked for a message counts only from a root peer: Bob listening at the daemon's socket (which
// his own monitor still reaches) cannot tell it that root asked to switch the filter off.
TEST_F(MultiUser, OnlyARootPeerSaysWhoAskedForAMessage) {
  const auto envelope =
      AGArchiveEnvelope(kAGMsgPCFilterSwitch, Value(false), kAGNodeMonitor, AGRelayedSender{0, true}).value();
  for (uid_t listening : {uid_t(0), kBob}) {
    SCOPED_TRACE(listening);
    ListenerOf listener(listening);
    auto monitor = client(ClientSpec::monitor(), kBob);
    listener.send(envelope);
    auto m = monitor->waitForMessage(kAGMsgPCFilterSwitch);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->msgData, Value(false));
    if (listening == 0) {
      EXPECT_EQ(m->relayedSender, (AGRelayedSender{0, true}));
    } else {
      EXPECT_FALSE(m->relayedSender);
    }
    monitor->stop();
  }
}

}  // namespace

namespace {

std::shared_ptr<const AGTrojanScanTask> chosenPaths(const std::string& path) {
  auto t = std::make_shared<AGTrojanScanTask>();
  t->scanType = 2;
  t->scanPaths = {path};
  return t;
}

// The task a scan message is about (none for a 165, which carries no task).
std::shared_ptr<const AGTrojanScanTask> taskOf(const testclient::ReceivedMessage& m) {
  if (auto t = m.msgData.objectAs<AGTrojanScanTask>()) return t;
  if (auto f = m.msgData.objectAs<AGScanningFileMessage>()) return f->scanTask;
  if (auto v = m.msgData.objectAs<AGFoundVirusMessage>()) return v->scanTask;
  return nullptr;
}

bool isScanReply(uint64_t id) { return (id >= kAGMsgScanTaskAccepted && id <= kAGMsgScanTaskFinished) || id == kAGMsgScanFolders; }

// Each scan's messages go to the application that asked for it, whoever connected later: two
// applications of Alice's each hear their own task alone, Bob's (connected last) hears neither,
// and Bob cannot have Alice's detection quarantined, while she can.
TEST_F(MultiUser, ScanRepliesGoToTheApplicationThatAsked) {
  const std::string first = home("alice") + "/scan-one", second = home("alice") + "/scan-two";
  for (const auto& dir : {first, second}) mkdirAs(dir, kAlice);
  const std::string marked = first + "/m.com";
  writeAs(marked, kMarked, kAlice);
  writeAs(first + "/notes.txt", "nothing", kAlice);
  writeAs(second + "/report.txt", "nothing either", kAlice);
  start();
  auto one = app(kAlice), two = app(kAlice), bob = app(kBob);
  const auto taskOne = chosenPaths(first), taskTwo = chosenPaths(second);
  one->send(kAGMsgScanTask, Value(taskOne));
  two->send(kAGMsgScanTask, Value(taskTwo));
  ASSERT_TRUE(one->waitForMessage(kAGMsgScanTaskFinished)) << said();
  ASSERT_TRUE(two->waitForMessage(kAGMsgScanTaskFinished)) << said();
  // A round trip on Bob's connection: whatever the daemon sent him before has arrived.
  bob->send(kAGMsgScanLogList, Value(kAGEmptyMessage));
  ASSERT_TRUE(bob->waitForMessage(kAGMsgScanLogListReply));
  for (const auto& m : bob->messages()) EXPECT_FALSE(isScanReply(m.msgId)) << m.msgId;

  std::shared_ptr<const AGFoundVirusMessage> detection;
  for (auto [client, own] : {std::pair{one.get(), taskOne}, std::pair{two.get(), taskTwo}}) {
    std::multiset<uint64_t> ids;
    for (const auto& m : client->messages()) {
      if (!isScanReply(m.msgId)) continue;
      ids.insert(m.msgId);
      if (auto t = taskOf(m)) { EXPECT_TRUE(t->isEqualToTrojanScanTask(*own)) << m.msgId; }
      if (auto d = m.msgData.objectAs<AGFoundVirusMessage>()) detection = d;
    }
    EXPECT_EQ(ids.count(kAGMsgScanTaskAccepted), 1u);
    EXPECT_EQ(ids.count(kAGMsgScanTaskFinished), 1u);
    EXPECT_GE(ids.count(kAGMsgScanFolders), 1u);
    EXPECT_EQ(ids.count(kAGMsgScanningFile), client == one.get() ? 2u : 1u);
    EXPECT_EQ(ids.count(kAGMsgFoundVirus), client == one.get() ? 1u : 0u);
  }
  ASSERT_TRUE(detection);
  ASSERT_EQ(detection->virusFilePath, marked);

  // Bob's clean of Alice's detection is refused and names the file; it stays where it is.
  const Value clean(platform::Array{Value(detection)});
  bob->send(kAGMsgCleanVirus, clean);
  auto refused = bob->waitForMessage(kAGMsgCleanFinished);
  ASSERT_TRUE(refused) << said();
  ASSERT_TRUE(refused->msgData.asArray() && refused->msgData.asArray()->size() == 1u) << refused->msgData.description();
  EXPECT_EQ((*refused->msgData.asArray())[0][kAGCleanFailureCodeKey].int64Value(), kAGCleanFailureNotPermitted);
  EXPECT_EQ(readFile(marked), kMarked);
  for (const auto& m : bob->messages()) EXPECT_NE(m.msgId, uint64_t(kAGMsgCleanProgress));

  one->send(kAGMsgCleanVirus, clean);
  ASSERT_TRUE(one->waitForMessage(kAGMsgCleanProgress)) << said();
  EXPECT_FALSE(stdfs::exists(marked));
  EXPECT_EQ(listOf(*one), std::set<std::string>{marked});
}

}  // namespace

// The scan history is the storing user's: Bob's application never lists Alice's scans, and root's
// lists everyone's.
TEST_F(MultiUser, EachUsersScanHistoryIsHerOwn) {
  start();
  auto alice = app(kAlice), bob = app(kBob), root = app(std::nullopt);
  auto store = [](ClientProcess& c, uint64_t files) {
    auto m = std::make_shared<AGVirusScanLogMessage>();
    m->scanFileNum = files;
    m->scanBeginTime = platform::Date::fromUnix(1000 + double(files));
    c.send(kAGMsgScanLogSave, Value(std::shared_ptr<const AGVirusScanLogMessage>(m)));
  };
  auto history = [](ClientProcess& c) {
    c.send(kAGMsgScanLogList, Value(kAGEmptyMessage));
    auto m = c.waitForMessage(kAGMsgScanLogListReply);
    std::set<uint64_t> files;
    if (!m || !m->msgData.asArray()) {
      ADD_FAILURE() << "no history";
      return files;
    }
    for (const auto& e : *m->msgData.asArray())
      if (auto s = e.objectAs<AGVirusScanLogMessage>()) files.insert(s->scanFileNum);
    return files;
  };
  store(*alice, 11);
  store(*bob, 22);
  // Each connection's messages are taken in order: her list comes after her save.
  EXPECT_EQ(history(*alice), (std::set<uint64_t>{11}));
  EXPECT_EQ(history(*bob), (std::set<uint64_t>{22}));
  EXPECT_EQ(history(*root), (std::set<uint64_t>{11, 22}));
}

namespace {

// A chosen-location scan of a folder the asking user may not read, or of one that is gone, fails
// with its reason instead of ending as a clean scan of nothing; inside a folder she may read, the
// folders she may not are named at the end as not scanned, never passed over in silence.
TEST_F(MultiUser, AChosenFolderTheUserMayNotReadFailsAndUnreadableFoldersInsideAreNamed) {
  const std::string secret = home("alice") + "/private";
  mkdirAs(secret, kAlice, 0700);
  writeAs(secret + "/m.com", kMarked, kAlice);
  const std::string shared = home("bob") + "/shared";
  mkdirAs(shared, kBob);
  writeAs(shared + "/m.com", kMarked, kBob);
  mkdirAs(shared + "/alices", kAlice, 0700);
  writeAs(shared + "/alices/m.com", kMarked, kAlice);
  start();
  auto bob = app(kBob);
  struct Case {
    std::string root;
    std::string reason;
  } cases[] = {
      {secret, secret + ": Permission denied"},
      {secret + "/gone", secret + "/gone: Permission denied"},  // not even whether it is there
      {home("bob") + "/gone", home("bob") + "/gone: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    bob->send(kAGMsgScanTask, Value(chosenPaths(c.root)));
    auto end = bob->waitForMessage(kAGMsgScanTaskFinished);
    ASSERT_TRUE(end) << said();
    auto error = end->msgData.objectAs<AGScanCriticalError>();
    ASSERT_TRUE(error && error->criticalError) << end->msgData.description();
    EXPECT_EQ(error->criticalError->code, 6);  // the root cannot be read
    const std::string* reason = error->criticalError->userInfo["NSLocalizedDescription"].asString();
    ASSERT_TRUE(reason);
    EXPECT_NE(reason->find(c.reason), std::string::npos) << *reason;
    for (const auto& m : bob->messages()) EXPECT_NE(m.msgId, uint64_t(kAGMsgScanningFile));
  }
  EXPECT_TRUE(stdfs::exists(secret + "/m.com"));

  bob->send(kAGMsgScanTask, Value(chosenPaths(shared)));
  auto end = bob->waitForMessage(kAGMsgScanTaskFinished);
  ASSERT_TRUE(end) << said();
  auto error = end->msgData.objectAs<AGScanCriticalError>();
  ASSERT_TRUE(error && error->criticalError) << end->msgData.description();
  EXPECT_EQ(error->criticalError->code, 5);  // folders not scanned
  EXPECT_EQ(error->criticalError->userInfo["AGUnreadableFolderCount"].int64Value(), 1);
  const platform::Array* folders = error->criticalError->userInfo["AGUnreadableFolders"].asArray();
  ASSERT_TRUE(folders && folders->size() == 1u);
  EXPECT_EQ(*folders->at(0).asString(), platform::root::systemPath(shared + "/alices"));
  std::set<std::string> found;
  for (const auto& m : bob->messages())
    if (auto d = m.msgData.objectAs<AGFoundVirusMessage>(); d && m.msgId == kAGMsgFoundVirus) found.insert(d->virusFilePath);
  EXPECT_EQ(found, std::set<std::string>{shared + "/m.com"});
}

}  // namespace

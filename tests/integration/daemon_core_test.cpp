// The daemon core across processes: admission of signed clients, envelopes reaching handlers,
// routing of the daemon's messages by node, and the two modes of the daemon's entry.
#include "aegiron_build_paths.h"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "frameworks/AGCommon/AGMessageEnvelope.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGTrojanScanTask.h"
#include "frameworks/AGCommon/AGXpcInterface.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/codesign/SecTask.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/xpc/Listener.h"
#include "tests/integration/DaemonFixture.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGDaemonXpcManager.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGServiceDelegate.h"

using integration::ClientSpec;
using integration::DaemonFixture;
using integration::Signer;
using platform::Value;

namespace {

size_t countContaining(const std::vector<std::string>& lines, const std::string& text) {
  return size_t(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

bool hasLine(const std::vector<std::string>& lines, const std::string& exact) {
  return std::find(lines.begin(), lines.end(), exact) != lines.end();
}

// A handler that records what a client sends the daemon's service it stands for.
class RecordingHandler : public AGXpcMessageHandleDelegate {
 public:
  struct Message {
    uint64_t id;
    Value data;
    uint64_t from;
    uid_t sender;
  };
  explicit RecordingHandler(AGMessageOwner owner = AGMessageOwner::ScanServer) : owner_(owner) {}
  AGMessageOwner messageOwner() const override { return owner_; }
  void didReceiveMessageId(uint64_t id, const Value& data, uint64_t from, const AGPeerIdentity& sender) override {
    std::lock_guard lock(mu_);
    messages_.push_back({id, data, from, sender.uid()});
    cv_.notify_all();
  }
  std::optional<Message> waitFor(uint64_t id) {
    std::unique_lock lock(mu_);
    std::optional<Message> found;
    cv_.wait_for(lock, integration::kWait, [&] {
      for (auto& m : messages_)
        if (m.id == id) {
          found = m;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<Message> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  AGMessageOwner owner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
};

// The daemon's listener, admission, table and exported service inside the test process.
struct InProcessDaemon {
  explicit InProcessDaemon(std::shared_ptr<platform::codesign::CodeSigning> codeSigning =
                               std::make_shared<platform::codesign::SystemCodeSigning>())
      : delegate(manager, service, std::move(codeSigning)) {
    start();
  }
  AGDaemonXpcManager manager;
  std::shared_ptr<AGXpcService> service = std::make_shared<AGXpcService>();
  AGServiceDelegate delegate;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::shared_ptr<platform::xpc::Listener> listener;

  void start() {
    service->addMessageHandlerDeleagte(handler);
    auto l = platform::xpc::Listener::forService(kAGDaemonServiceName);
    if (!l) throw std::runtime_error(l.error().description());
    listener = l.value();
    listener->setDelegate([this](const std::shared_ptr<platform::xpc::Connection>& c) {
      return delegate.shouldAcceptNewConnection(listener.get(), c);
    });
    listener->resume();
  }
  ~InProcessDaemon() { listener->invalidate(); }
};

std::shared_ptr<AGTrojanScanTask> sampleTask() {
  auto task = std::make_shared<AGTrojanScanTask>();
  task->scanType = 2;
  task->scanPaths = {"/Users/a/Downloads", "/tmp/x y"};
  task->needDelete = true;
  return task;
}

}  // namespace

// --- the real daemon ------------------------------------------------------------------------------

TEST(DaemonService, RefusesAnUnsignedClientWithTheRefusalLinesAndAdmitsTheSignedApplication) {
  DaemonFixture fx;
  ASSERT_TRUE(fx.startDaemon());

  auto stranger = fx.startClient(ClientSpec::unsignedApp());
  EXPECT_NE(stranger->test(), "OK");
  auto& log = fx.daemonLog();
  ASSERT_TRUE(log.waitForLine(" pid is " + std::to_string(stranger->pid())));

  auto token = platform::codesign::auditTokenForPid(stranger->pid());
  ASSERT_TRUE(token.ok());
  const std::string task = "<SecTask pid=" + std::to_string(stranger->pid()) + " exe=" + stranger->executable() + ">";
  auto lines = log.messages();
  EXPECT_EQ(countContaining(lines, "taskRef = "), 1u);
  EXPECT_EQ(countContaining(lines, "taskRef = " + task), 1u);
  EXPECT_EQ(countContaining(lines, "SecTaskValidateForRequirement1 retCheck: -67062"), 1u);
  EXPECT_TRUE(hasLine(lines, "daemon SecTaskValidateForRequirement2 retCheck: -67062"));
  EXPECT_TRUE(hasLine(lines, "xpc SecTaskValidateForRequirement error:task " + task + " , token:" + token->words()));
  EXPECT_EQ(countContaining(lines, "-[AGServiceDelegate listener:shouldAcceptNewConnection:] pid is " +
                                       std::to_string(stranger->pid()) + ", name is Aegiron, path is " +
                                       stranger->executable()),
            1u);
  // Never admitted: no admission line, no process-name lookup for the table.
  EXPECT_EQ(countContaining(lines, "listener = "), 0u);
  EXPECT_EQ(countContaining(lines, "connectProcName"), 0u);

  auto app = fx.startClient(ClientSpec::app());
  EXPECT_EQ(app->test(), "OK");
  ASSERT_TRUE(log.waitForLine("connectProcName = Aegiron"));
  lines = log.messages();
  EXPECT_EQ(countContaining(lines, "listener = "), 1u);
}

TEST(DaemonService, StartedWithAnOpenUmaskItLeavesNothingOthersCanWrite) {
  DaemonFixture fx;
  // The folder above the support folder made open (as a start under umask 000 made it before).
  const std::string above = std::filesystem::path(fx.path("/Library/Application Support/Aegiron")).parent_path();
  std::filesystem::create_directories(above);
  ASSERT_EQ(::chmod(above.c_str(), 0777), 0);
  mode_t previous = ::umask(0);
  bool started = fx.startDaemon();
  ::umask(previous);
  ASSERT_TRUE(started);
  auto app = fx.startClient(ClientSpec::app());
  ASSERT_EQ(app->test(), "OK");
  app->send(kAGMsgQuarantineList, Value("xpc_empty_message"));
  ASSERT_TRUE(app->waitForMessage(kAGMsgQuarantineListReply));
  app->send(kAGMsgScanLogList, Value("xpc_empty_message"));
  ASSERT_TRUE(app->waitForMessage(kAGMsgScanLogListReply));
  for (const std::string& place : {above, fx.path("/Library/Application Support/Aegiron"),
                                   fx.path("/Library/Application Support/Aegiron/AGQuarantineManager.db"),
                                   fx.path("/Library/Application Support/Aegiron/AGLogManager.db"),
                                   fx.path("/Library/Logs/Aegiron/AGDaemon.log")}) {
    SCOPED_TRACE(place);
    struct stat st {};
    ASSERT_EQ(::stat(place.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0022, 0u) << std::oct << (st.st_mode & 07777);
  }
}

// A part that cannot start does not keep the others from running: here the quarantine store,
// whose database file belongs to another user, is named in the log with the reason; the daemon
// still admits the application, and the scan log and the quarantine's list (which answers from no
// rows) still reply.
TEST(DaemonService, APartThatCannotStartIsNamedInTheLogAndTheOthersRun) {
  DaemonFixture fx;
  const std::string database = fx.path("/Library/Application Support/Aegiron/AGQuarantineManager.db");
  std::filesystem::create_directories(std::filesystem::path(database).parent_path());
  std::ofstream(database) << "";
  ASSERT_EQ(::chown(database.c_str(), 4321, 4321), 0);
  ASSERT_TRUE(fx.startDaemon());
  auto& log = fx.daemonLog();
  ASSERT_TRUE(log.waitForLine("daemon part quarantine store did not start: the quarantine database did not open: "
                              "the quarantine database is refused"));
  auto app = fx.startClient(ClientSpec::app());
  ASSERT_EQ(app->test(), "OK");
  app->send(kAGMsgScanLogList, Value("xpc_empty_message"));
  EXPECT_TRUE(app->waitForMessage(kAGMsgScanLogListReply));
  app->send(kAGMsgQuarantineList, Value("xpc_empty_message"));
  auto list = app->waitForMessage(kAGMsgQuarantineListReply);
  ASSERT_TRUE(list);
  ASSERT_TRUE(list->msgData.asArray());
  EXPECT_TRUE(list->msgData.asArray()->empty());
  for (const std::string part : {"listener", "scan log"})
    EXPECT_EQ(countContaining(log.messages(), "daemon part " + part + " did not start"), 0u) << part;
}

TEST(DaemonService, TheArgumentsChooseTheMode) {
  struct Case {
    std::vector<std::string> args;
    bool install;
  };
  const Case cases[] = {
      {{"AGDaemonRuningInstallApp", "6.1.0", "/Users/someone", "/tmp/Aegiron.app"}, true},
      {{"AGDaemonRuningInstallApp", "6.1.0", "/Users/someone"}, false},  // one missing
      {{"SomethingElse", "6.1.0", "/Users/someone", "/tmp/Aegiron.app"}, false},
      {{"AGDaemonRuningInstallApp", "6.1.0", "/Users/someone", "/tmp/Aegiron.app", "extra"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    DaemonFixture fx;
    if (!c.install) {
      ASSERT_TRUE(fx.startDaemon(c.args));
      auto app = fx.startClient(ClientSpec::app());
      EXPECT_EQ(app->test(), "OK");
      continue;
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> objects;
    platform::notify::DistributedNotificationCenter center(fx.path("/var/run/distnote"));
    platform::notify::DistributedNotificationCenter::ObserverOptions options;
    options.queue = platform::dispatch::Queue::serial("test.upgrade-finished");
    auto token = center.addObserver(
        "UpgradeFinishedNotify",
        [&](const platform::notify::DistributedNotification& n) {
          std::lock_guard lock(mu);
          objects.push_back(n.object.isString() ? *n.object.asString() : n.object.description());
          cv.notify_all();
        },
        options);
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(fx.runDaemonToExit(c.args), 0);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, integration::kWait, [&] { return !objects.empty(); }));
    // No bundle at the path: the upgrade's failure code is posted as a decimal string.
    EXPECT_EQ(objects, std::vector<std::string>{"9"});
    lock.unlock();
    EXPECT_TRUE(fx.daemonLog("AGDaemonRuningInstallApp").waitForLine("update result = 9"));
    center.removeObserver(token.value());
  }
}

// The attack: an ordinary user starts the signed application with a library preloaded that takes
// its loader variable out of the environment the process shows. The daemon looks at what the
// process has mapped, finds the user's library, and refuses it.
TEST(DaemonService, APreloadedLibraryThatHidesItselfIsFoundInThePeersMappings) {
  constexpr uid_t kUser = 1234;
  DaemonFixture fx;
  ASSERT_TRUE(fx.startDaemon());
  const std::string folder = fx.path("/Users/alice/lib");
  std::filesystem::create_directories(folder);
  const std::string library = folder + "/libhide.so";
  std::filesystem::copy_file(AG_HIDING_PRELOAD, library);
  ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown(library.c_str(), kUser, kUser), 0);
  ClientSpec spec = ClientSpec::app();
  spec.uid = kUser;
  spec.environment = {"LD_PRELOAD=" + library};
  auto injected = fx.startClient(spec);
  // The premise: nothing in its environment tells of the library any more.
  std::ifstream environ("/proc/" + std::to_string(injected->pid()) + "/environ");
  std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
  ASSERT_EQ(text.find("LD_PRELOAD="), std::string::npos);
  ASSERT_NE(text.find("XX_PRELOAD="), std::string::npos);
  EXPECT_NE(injected->test(), "OK");
  auto& log = fx.daemonLog();
  EXPECT_TRUE(log.waitForLine("SecTaskValidateForRequirement1 retCheck: -67063"));
  // The same program of the same user without it is admitted.
  spec.environment.clear();
  auto plain = fx.startClient(spec);
  EXPECT_EQ(plain->test(), "OK");
}

// The attack: a program of the user's traces the signed application from its exec on, writes a
// return over the call that would make it non-dumpable, and lets it run on untraced before it
// connects; admitted, it could hand its connection to any program of the user. Nothing but the
// written page tells: it has no tracer and no loader variable, and maps only its own file and
// root's libraries. The daemon finds the page among the peer's pages and refuses it; traced and let
// go unchanged, the same program is admitted.
TEST(DaemonService, AClientWrittenIntoByItsTracerBeforeItRanIsRefused) {
  DaemonFixture fx;
  ASSERT_TRUE(fx.startDaemon());
  struct Case {
    const char* what;
    std::vector<std::string> tracerArguments;
    bool admitted;
  } cases[] = {
      {"its protection call patched out", {"--patch", "_ZN8platform4proc14protectProcessEv"}, false},
      {"traced and let go unchanged", {}, true},
  };
  auto& log = fx.daemonLog();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientSpec spec = ClientSpec::app();
    spec.uid = 1234;  // an ordinary user
    spec.launcher = {AG_TRACE_PATCHER};
    spec.launcher.insert(spec.launcher.end(), c.tracerArguments.begin(), c.tracerArguments.end());
    spec.launcher.push_back("--");
    auto client = fx.startClient(spec);
    auto traced = client->waitForLine("traced ");
    ASSERT_TRUE(traced);
    const pid_t pid = pid_t(std::stol(traced->substr(7)));
    auto procfs = platform::proc::ProcFs();
    ASSERT_EQ(procfs.tracerPid(pid), 0);
    // The premise: the patched client stayed dumpable, the other one made itself non-dumpable.
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.admitted ? 0u : 1234u) << "a non-dumpable process's entries belong to root";
    if (c.admitted) {
      EXPECT_EQ(client->test(), "OK");
    } else {
      EXPECT_NE(client->test(), "OK");
      EXPECT_TRUE(log.waitForLine("were written in the process"));
      EXPECT_TRUE(log.waitForLine("SecTaskValidateForRequirement1 retCheck: -67063"));
    }
  }
}

// The attack: a user's huge sparse program, with a signature taken from a genuine one, touched
// before each connection so that no digest of it is ever reused. It is refused by its size before
// a byte of it is read, every time, and another user's client is admitted meanwhile.
TEST(DaemonService, AHugeProgramTouchedBeforeEachConnectionIsRefusedUnread) {
  constexpr uid_t kUser = 1234;
  DaemonFixture fx;
  ASSERT_TRUE(fx.startDaemon());
  const std::string genuine = fx.installClient(ClientSpec::app());
  const std::string folder = fx.path("/Users/alice/big");
  std::filesystem::create_directories(folder);
  const std::string big = folder + "/Aegiron";
  std::filesystem::copy_file(genuine, big);
  std::filesystem::copy_file(genuine + platform::codesign::kSignatureSuffix, big + platform::codesign::kSignatureSuffix);
  std::filesystem::resize_file(big, uint64_t(500) << 20);
  for (const std::string& p : {folder, big, big + platform::codesign::kSignatureSuffix})
    ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
  ClientSpec spec = ClientSpec::app();
  spec.uid = kUser;
  auto& log = fx.daemonLog();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
    auto attacker = fx.runClient(big, spec);
    EXPECT_NE(attacker->test(), "OK");
    EXPECT_TRUE(log.waitForLine("SecTaskValidateForRequirement1 retCheck: -67064"));
    auto other = fx.startClient(ClientSpec::monitor());
    EXPECT_EQ(other->test(), "OK");
  }
  EXPECT_EQ(countContaining(log.messages(), "SecTaskValidateForRequirement1 retCheck: -67061"), 0u);
}

// The product's services will not run with code the loader took from a variable before main.
TEST(DaemonService, TheDaemonAndTheHelperRefuseToRunWithALoaderVariable) {
  DaemonFixture fx;
  const std::string bin = std::filesystem::path(DaemonFixture::daemonExecutable()).parent_path().string();
  struct Case {
    std::string program, log, socket;
  } cases[] = {
      {DaemonFixture::daemonExecutable(), fx.daemonLogPath(), fx.path("/var/run/xpc/com.veltrano.Aegiron.daemon.sock")},
      {bin + "/AGDaemonHelper", fx.path("/Library/Logs/AGDaemonHelper.log"),
       fx.path("/var/run/xpc/com.veltrano.Aegiron.helper.sock")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    platform::proc::SpawnOptions options;
    options.path = c.program;
    options.argv = {c.program};
    options.environment = fx.environment();
    options.environment->push_back("LD_BIND_NOW=1");
    options.stdinMode = platform::proc::Stdio::Null;
    auto child = platform::proc::Child::spawn(std::move(options));
    ASSERT_TRUE(child.ok());
    auto ended = child.value()->waitForExit(std::chrono::steady_clock::now() + integration::kWait);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->exited() && ended->status == 0);
    integration::LogWatcher log(c.log);
    EXPECT_TRUE(log.waitForLine("refusing to run: started with the loader variable LD_BIND_NOW=1"));
    EXPECT_FALSE(std::filesystem::exists(c.socket)) << "it never listened";
  }
}

// --- admission, envelopes and routing with the daemon core in this process ------------------------

TEST(DaemonCore, AdmissionByTheTwoRequirements) {
  struct Case {
    const char* what;
    ClientSpec spec;
    bool admitted;
  };
  const Case cases[] = {
      {"the application signed by the maker", ClientSpec::app(), true},
      {"the monitor: the maker's certificate admits an identifier outside R2", ClientSpec::monitor(), true},
      {"another developer under the vendor's anchor with the application's identifier",
       {"Aegiron", "com.veltrano.Aegiron", Signer::Foreign, 2}, false},
      {"another developer with the helper's identifier", {"Aegiron", "com.veltrano.Aegiron.helper", Signer::Foreign, 2},
       false},
      {"a copy of the maker's certificate under an untrusted root", {"Aegiron", "com.veltrano.Aegiron", Signer::RogueMaker, 2},
       false},
      {"no signature", ClientSpec::unsignedApp(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonFixture fx;
    platform::log::Capture capture;
    InProcessDaemon daemon;
    auto client = fx.startClient(c.spec);
    EXPECT_EQ(client->test() == "OK", c.admitted);
    EXPECT_EQ(daemon.manager.connectionCount(), c.admitted ? 1u : 0u);
    if (!c.admitted) {
      EXPECT_TRUE(capture.contains("xpc SecTaskValidateForRequirement error:task "));
      EXPECT_TRUE(capture.contains(" pid is " + std::to_string(client->pid())));
    }
  }
}

TEST(DaemonCore, AnUnavailableValidationServiceRefusesEveryClient) {
  DaemonFixture fx;
  platform::log::Capture capture;
  InProcessDaemon daemon(nullptr);  // no validation service
  auto app = fx.startClient(ClientSpec::app());
  EXPECT_NE(app->test(), "OK");
  EXPECT_TRUE(capture.contains("SecTaskValidateForRequirement1 retCheck: -1"));
  EXPECT_TRUE(capture.contains("daemon SecTaskValidateForRequirement2 retCheck: -1"));
  EXPECT_EQ(daemon.manager.connectionCount(), 0u);
}

TEST(DaemonCore, AnEnvelopeReachesTheHandlersWithItsIdPayloadAndNode) {
  DaemonFixture fx;
  InProcessDaemon daemon;
  auto second = std::make_shared<RecordingHandler>();
  daemon.service->addMessageHandlerDeleagte(second);
  auto app = fx.startClient(ClientSpec::app());
  ASSERT_EQ(app->test(), "OK");
  app->send(100, Value(sampleTask()));
  for (auto* h : {daemon.handler.get(), second.get()}) {
    auto m = h->waitFor(100);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->from, 2u);
    EXPECT_EQ(m->sender, ::geteuid());
    auto task = m->data.objectAs<AGTrojanScanTask>();
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->isEqualToTrojanScanTask(*sampleTask()));
  }
}

TEST(DaemonCore, AClientMaySpeakOnlyAsTheNodesOfItsSigningIdentifier) {
  DaemonFixture fx;
  platform::log::Capture capture;
  InProcessDaemon daemon;
  auto scanLog = std::make_shared<RecordingHandler>(AGMessageOwner::ScanLog);
  auto realTime = std::make_shared<RecordingHandler>(AGMessageOwner::RealTimeProtection);
  auto relay = std::make_shared<RecordingHandler>(AGMessageOwner::Relay);
  for (auto& h : {scanLog, realTime, relay}) daemon.service->addMessageHandlerDeleagte(h);
  auto app = fx.startClient(ClientSpec::app());
  auto monitor = fx.startClient(ClientSpec::monitor());
  ASSERT_EQ(app->test(), "OK");
  ASSERT_EQ(monitor->test(), "OK");
  // Each connection's messages are handled in order, so when the last one arrives the earlier
  // ones have been decided.
  app->send(704, Value(true), 4);   // the application posing as the monitor
  app->send(300, Value("xpc_empty_message"), 3);
  monitor->send(700, Value(true), 2);  // the monitor posing as the application
  monitor->send(403, Value("xpc_empty_message"), 4);
  ASSERT_TRUE(scanLog->waitFor(300));
  ASSERT_TRUE(realTime->waitFor(403));
  std::vector<uint64_t> ids;
  for (auto& h : {scanLog, realTime, relay, daemon.handler})
    for (auto& m : h->messages()) ids.push_back(m.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{300, 403}));
  EXPECT_TRUE(capture.contains("drop message 704: Aegiron (com.veltrano.Aegiron) may not speak as node 4"));
  EXPECT_TRUE(capture.contains("drop message 700: AGMonitor (com.veltrano.Aegiron.monitor) may not speak as node 2"));
}

TEST(DaemonCore, MessagesAreRoutedByTheProcessNamedForTheNode) {
  DaemonFixture fx;
  InProcessDaemon daemon;
  auto app = fx.startClient(ClientSpec::app());
  auto monitor = fx.startClient(ClientSpec::monitor());
  auto updater = fx.startClient(ClientSpec::updater());
  for (auto* c : {app.get(), monitor.get(), updater.get()}) ASSERT_EQ(c->test(), "OK");

  daemon.manager.sendMessageData(Value(sampleTask()), 402, 4);
  daemon.manager.sendMessageData(Value("AGUpdateAppRuningAppUpgrade"), 502, 5);
  daemon.manager.sendMessageData(Value("xpc_empty_message"), 301, 3);
  daemon.manager.sendMessageData(Value("xpc_empty_message"), 162, 7);  // any other node: the application

  auto toMonitor = monitor->waitForMessage(402);
  ASSERT_TRUE(toMonitor);
  EXPECT_EQ(toMonitor->fromNode, 4u);
  ASSERT_TRUE(toMonitor->msgData.objectAs<AGTrojanScanTask>());
  auto toUpdater = updater->waitForMessage(502);
  ASSERT_TRUE(toUpdater);
  EXPECT_EQ(toUpdater->msgData, Value("AGUpdateAppRuningAppUpgrade"));
  // One connection's messages arrive in order: when the application has the last one, it has had
  // every message meant for it.
  ASSERT_TRUE(app->waitForMessage(162));
  std::vector<std::pair<uint64_t, uint64_t>> atApp;
  for (auto& m : app->messages()) atApp.emplace_back(m.msgId, m.fromNode);
  EXPECT_EQ(atApp, (std::vector<std::pair<uint64_t, uint64_t>>{{301, 3}, {162, 7}}));
  EXPECT_EQ(monitor->messages().size(), 1u);
  EXPECT_EQ(updater->messages().size(), 1u);
}

TEST(DaemonCore, ConnectionsAreRoutedByTheirSigningIdentifierNotTheirName) {
  DaemonFixture fx;
  platform::log::Capture capture;
  InProcessDaemon daemon;
  auto monitor = fx.startClient(ClientSpec::monitor());
  ASSERT_EQ(monitor->test(), "OK");
  // The signed application copied under the monitor's name, another program of the maker under
  // that name, and the application under a name of its own (the newest application connection).
  ClientSpec posing = ClientSpec::app();
  posing.processName = "AGMonitor";
  auto impostor = fx.startClient(posing);
  ASSERT_EQ(impostor->test(), "OK");
  ClientSpec otherTool{"AGMonitor", "com.veltrano.tool", Signer::Maker, 2};
  auto tool = fx.startClient(otherTool);
  ASSERT_EQ(tool->test(), "OK");
  ClientSpec renamed = ClientSpec::app();
  renamed.processName = "AegironRenamed";
  auto app = fx.startClient(renamed);
  ASSERT_EQ(app->test(), "OK");

  daemon.manager.sendMessageData(Value(sampleTask()), 402, 4);
  daemon.manager.sendMessageData(Value("xpc_empty_message"), 162, 2);
  ASSERT_TRUE(monitor->waitForMessage(402));
  ASSERT_TRUE(app->waitForMessage(162));
  EXPECT_EQ(daemon.manager.connectionForProcName("AGMonitor")->processIdentifier(), monitor->pid());
  EXPECT_EQ(daemon.manager.connectionForProcName("Aegiron")->processIdentifier(), app->pid());
  EXPECT_FALSE(daemon.manager.connectionForProcName("AegironRenamed"));
  EXPECT_TRUE(impostor->messages().empty());
  EXPECT_TRUE(tool->messages().empty());
  EXPECT_TRUE(capture.contains("AGMonitor is not entered under a program's name: its signing identifier is "
                               "unknown"));
}

TEST(DaemonCore, TheLaterConnectionOfAProcessNameWins) {
  DaemonFixture fx;
  InProcessDaemon daemon;
  auto first = fx.startClient(ClientSpec::app());
  ASSERT_EQ(first->test(), "OK");
  auto second = fx.startClient(ClientSpec::app());
  ASSERT_EQ(second->test(), "OK");
  EXPECT_EQ(daemon.manager.connectionCount(), 1u);
  EXPECT_EQ(daemon.manager.connectionForProcName("Aegiron")->processIdentifier(), second->pid());

  daemon.manager.sendMessageData(Value("xpc_empty_message"), 162, 2);
  ASSERT_TRUE(second->waitForMessage(162));
  EXPECT_TRUE(first->messages().empty());
}

TEST(DaemonCore, WithNoConnectionASendIsDroppedAfterOneLine) {
  DaemonFixture fx;
  platform::log::Capture capture;
  InProcessDaemon daemon;
  daemon.manager.sendMessageData(Value("xpc_empty_message"), 162, 2);
  EXPECT_EQ(countContaining(capture.lines(), "connection is nil"), 1u);
}

TEST(DaemonCore, ASendToAClientThatExitedIsLoggedAndDropped) {
  DaemonFixture fx;
  platform::log::Capture capture;
  InProcessDaemon daemon;
  auto app = fx.startClient(ClientSpec::app());
  ASSERT_EQ(app->test(), "OK");
  auto connection = daemon.manager.connectionForProcName("Aegiron");
  ASSERT_TRUE(connection);
  std::mutex mu;
  std::condition_variable cv;
  bool invalidated = false;
  connection->setInvalidationHandler([&] {
    std::lock_guard lock(mu);
    invalidated = true;
    cv.notify_all();
  });
  app->stop();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, integration::kWait, [&] { return invalidated; }));
  }
  daemon.manager.sendMessageData(Value("xpc_empty_message"), 162, 2);
  EXPECT_TRUE(capture.contains("error = "));
  EXPECT_EQ(daemon.manager.connectionCount(), 1u);  // entries are never removed
}

// The extension's logic on synthetic flows: its rules, which flows it puts to the monitor, the
// monitor's answers, and the link with the monitor over real XPC sockets under a test root (the
// monitor's half of the link runs in this process, its signature scripted).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "Tools/AGMonitor/AGNetworkFilterExtension/AGNetworkFilterConnection.h"
#include "Tools/AGMonitor/AGNetworkFilterExtension/AGNetworkFilterDataProvider.h"
#include "Tools/AGMonitor/AGNetworkFilterExtension/AGNetworkFilterFlow.h"
#include "Tools/AGMonitor/AGNetworkFilterExtension/AGNetworkFilterInterfaces.h"
#include "Tools/AGMonitor/AGNetworkFilterExtension/AGNetworkFilterLog.h"
#include "platform/app/ConsoleUser.h"
#include "platform/codesign/FakeCodeSigning.h"
#include "platform/netfilter/FilterEngine.h"
#include "platform/plist/Plist.h"
#include "platform/proc/Child.h"
#include "platform/root/Root.h"
#include "platform/testing/Testing.h"

using namespace platform::netfilter;
using platform::Array;
using platform::Dictionary;
using platform::Value;
namespace stdfs = std::filesystem;

namespace {

// An upper limit, used up only by a failure: each wait ends as soon as its condition holds. The
// check that a flow stays paused uses a much shorter wait of its own.
constexpr auto kWait = std::chrono::seconds(20);

// Builds a chain of one certificate, with the team in the leaf's organisational unit (OU), where
// the team of a signature is read from. The anchor has a default so that a test can vary it alone.
platform::codesign::SigningInfo signedAs(const std::string& identifier, const std::string& team,
                                         platform::codesign::AnchorKind anchor = platform::codesign::AnchorKind::Vendor) {
  platform::codesign::SigningInfo info;
  info.identifier = identifier;
  platform::codesign::CertificateInfo leaf;
  leaf.subject = {{"OU", team}, {"CN", "Developer ID Application: " + team}};
  info.chain = {leaf};
  info.anchor = anchor;
  return info;
}

// The monitor's judge: answers from a table of remote addresses, or holds the question.
class Judge final : public platform::xpc::ExportedObject {
 public:
  // Guards asked and held, which grow as questions arrive while the test thread is counting them.
  // Tests set risky, dropEvery and hang without it, so they do that before submitting the flows
  // that depend on them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Dictionary> asked;
  std::set<std::string> risky;
  bool dropEvery = false;
  bool hang = false;
  // Replies put aside while hang is set, oldest first. A test answers a question late by calling
  // one of them, and then has to remove it.
  std::vector<platform::xpc::Reply> held;

  // Records the question before choosing how to answer, so a hung question is counted too. The
  // question and its held reply are stored under one lock: a test that has seen the count reach n
  // and then takes mu finds that reply in held.
  void invoke(const std::string& selector, const Array& args, platform::xpc::Reply reply) override {
    ASSERT_EQ(selector, kAGFilterFlowSelector);
    std::unique_lock lock(mu);
    asked.push_back(*args[0].asDictionary());
    cv.notify_all();
    if (hang) {
      held.push_back(std::move(reply));
      return;
    }
    bool drop = dropEvery || risky.count(*args[0]["remoteAddress"].asString()) > 0;
    // Replying runs code outside this class, which should not find mu locked.
    lock.unlock();
    reply(Array{Value(drop)});
  }
  size_t count() {
    std::lock_guard lock(mu);
    return asked.size();
  }
  // Waits for a total since the judge was created, not for n further questions. A question that
  // came before the call counts, so a test expecting the third one passes 3.
  bool waitForQuestions(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return asked.size() >= n; });
  }
};

// Fixture for both ends of the link. A flow goes from decide() to the engine, the provider, the
// extension's connection and over the socket to a Judge, whose answer comes back the same way as
// the flow's outcome. SetUp prepares only files and signatures: a test calls startExtension()
// first, then registerMonitor(), so that it can change the bundle before anything reads it.
class Extension : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: socket paths under it must fit a socket address.
    static int n = 0;
    // The process id keeps parallel runs apart, and the counter keeps apart the tests of one run.
    dir = stdfs::temp_directory_path() / ("agfx-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    stdfs::remove_all(dir);
    stdfs::create_directories(dir / "root/var/run/xpc");
    root = std::make_unique<platform::root::ScopedRoot>((dir / "root").string());
    bundle = (dir / "Ext.systemextension").string();
    stdfs::create_directories(bundle + "/Contents/Resources");
    writeInfo(true);
    codeSigning = std::make_shared<platform::codesign::FakeCodeSigning>();
    // The monitor's half runs in this very process, so the extension looks up this pid when it
    // checks its peer. Tests script another signature for the same pid to play an impostor.
    codeSigning->setSigning(::getpid(), signedAs(kAGNetworkFilterMonitorIdentifier, kAGNetworkFilterTeamIdentifier));
    // The log is shared by the whole process; entries left by an earlier test could satisfy
    // logged() in this one.
    AGNetworkFilterLogClear();
  }
  // Takes things down from the flows inwards: the engine stops before the links it asks through
  // are cut, and the scoped root ends before its directory is deleted. The null checks serve tests
  // that never call startExtension().
  void TearDown() override {
    if (engine) engine->stop(StopReason::UserInitiated);
    for (auto& m : monitors) m->invalidateConnection();
    if (extension) {
      extension->invalidateConnection();
      // Null when the bundle names no service.
      if (auto l = extension->listener()) l->invalidate();
    }
    root.reset();
    stdfs::remove_all(dir);
  }
  // Writes the bundle's Info.plist, replacing an earlier one. The service name holds the process
  // id, so two test runs at once do not meet on one name. Calling it with false matters only
  // before startExtension(), which reads the bundle.
  void writeInfo(bool withService) {
    Dictionary ne{{"NEProviderClasses", Value(Dictionary{{"filter-data", "AGNetworkFilterDataProvider"}})}};
    if (withService) ne.set(Value("NEMachServiceName"), Value("test.filter." + std::to_string(::getpid())));
    ASSERT_TRUE(platform::plist::writeFile(bundle + "/Contents/Info.plist",
                                           Value(Dictionary{{"CFBundleIdentifier", kAGNetworkFilterExtensionIdentifier},
                                                            {"NetworkExtension", Value(ne)}}),
                                           platform::plist::Format::Xml)
                    .ok());
  }
  std::string whitelistPath() const { return bundle + "/Contents/Resources/AGNetworkFilterWhitelist"; }

  // The extension's listener, provider and engine.
  void startExtension() {
    // The extension's connection comes first because the provider is handed it and puts its
    // questions through it. It shares codeSigning with the fixture, so a signature changed later
    // applies to the next registration.
    extension = AGNetworkFilterConnection::create(codeSigning);
    extension->initilization(bundle);
    provider = std::make_shared<AGNetworkFilterDataProvider>(bundle, extension);
    FilterEngineOptions options;
    options.resolver = std::make_shared<StaticHostResolver>();
    engine = FilterEngine::create(provider, options);
    std::promise<std::optional<platform::Error>> started;
    // The promise turns the engine's callback into a blocking call, so flows can be submitted as
    // soon as this function returns. A failed assertion below leaves only this function, not the
    // test that called it.
    engine->start([&](std::optional<platform::Error> e) { started.set_value(e); });
    auto error = started.get_future().get();
    ASSERT_FALSE(error) << error->description();
  }
  // A monitor's half of the link, registered with the extension.
  std::shared_ptr<Judge> registerMonitor(bool expected = true) {
    auto judge = std::make_shared<Judge>();
    // This half gets no code signing source; the scripted one belongs to the extension's half,
    // which does the admitting.
    auto monitor = AGNetworkFilterConnection::create(nullptr);
    // Kept in order of registration, refused ones included, so that tests can cut a chosen link
    // (monitors[0] is the first, back() the latest) and TearDown can cut the rest.
    monitors.push_back(monitor);
    std::promise<bool> done;
    monitor->registerFlowFilterHandler(judge, bundle, [&](bool ok) { done.set_value(ok); });
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(f.get(), expected);
    return judge;
  }
  // Submits a flow from source to address (of user uid) and waits for its outcome.
  FlowOutcome decide(const std::string& source, const std::string& address = "203.0.113.5",
                     FlowProtocol protocol = FlowProtocol::TCP, std::optional<uid_t> uid = uid_t(0)) {
    // A new flow for each call: company and product are cached on the flow object, so a reused one
    // would keep the first identifier's values.
    auto flow = std::make_shared<FilterFlow>();
    flow->uid = uid;
    flow->sourceAppIdentifier = source;
    flow->remoteEndpoint = {address, "443"};
    flow->protocol = protocol;
    std::promise<FlowOutcome> outcome;
    engine->submit(flow, [&](FlowOutcome o) { outcome.set_value(o); });
    auto f = outcome.get_future();
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready) << source;
    return f.get();
  }
  // Looks for an entry of exactly this type whose message contains the text. Tests can therefore
  // leave out the variable end of a message, such as the error after "Failed to filter with
  // monitor: ".
  bool logged(AGLogType type, const std::string& text) {
    for (auto& [t, m] : AGNetworkFilterLogEntries())
      if (t == type && m.find(text) != std::string::npos) return true;
    return false;
  }

  stdfs::path dir;
  std::unique_ptr<platform::root::ScopedRoot> root;
  std::string bundle;
  // Shared with the extension's connection, so tests can change what it sees while it runs.
  std::shared_ptr<platform::codesign::FakeCodeSigning> codeSigning;
  std::shared_ptr<AGNetworkFilterConnection> extension;
  std::vector<std::shared_ptr<AGNetworkFilterConnection>> monitors;
  std::shared_ptr<AGNetworkFilterDataProvider> provider;
  std::shared_ptr<FilterEngine> engine;
};

TEST_F(Extension, RulesAreTheBuiltInHostsTheWhitelistsNonEmptyLinesAndUdp) {
  std::ofstream(whitelistPath()) << "one.example\n\n\ntwo.example\nlast.example";
  // Building the settings needs the bundle only, so no connection is given.
  AGNetworkFilterDataProvider p(bundle, nullptr);
  auto settings = p.buildSettings();
  ASSERT_TRUE(settings);
  std::vector<std::string> hosts;
  for (auto& r : settings->rules) {
    EXPECT_EQ(r.action, FilterAction::Allow);
    EXPECT_EQ(r.networkRule.remoteEndpoint.port, "0");
    hosts.push_back(r.networkRule.remoteEndpoint.hostname);
  }
  std::vector<std::string> expected = AGNetworkFilterDataProvider::builtInHosts();
  ASSERT_EQ(expected.size(), 6u);
  // The empty name at the end is the host of the UDP rule, which comes after the hosts. In all
  // that makes 6 built-in + 3 listed + 1 UDP = 10 rules.
  for (const char* h : {"one.example", "two.example", "last.example", ""}) expected.push_back(h);
  EXPECT_EQ(hosts, expected) << "empty lines add nothing; a last line without a newline counts";
  EXPECT_EQ(settings->rules.back().networkRule.protocol, FlowProtocol::UDP);
  EXPECT_EQ(settings->rules.front().networkRule.protocol, FlowProtocol::Any);
  EXPECT_EQ(settings->defaultAction, FilterAction::FilterData);

  // Without the resource: the built-in hosts and UDP.
  stdfs::remove(whitelistPath());
  ASSERT_TRUE(p.buildSettings());
  // 6 built-in hosts + 1 UDP rule. A missing whitelist is no error, and since the same provider
  // gave 10 rules before, the file is read again on each call.
  EXPECT_EQ(p.buildSettings()->rules.size(), 7u);
}

TEST_F(Extension, AWhitelistThatCannotBeReadFailsTheStartAndAppliesNothing) {
  for (int bad = 0; bad < 2; ++bad) {
    // Clears the directory left by the first pass, which would stop the second from creating a
    // file of that name.
    stdfs::remove_all(whitelistPath());
    // The second file is invalid because the byte 0xC3 opens a two-byte UTF-8 sequence and needs a
    // byte from 0x80 to 0xBF after it, while "(" is 0x28.
    if (bad == 0)
      stdfs::create_directory(whitelistPath());  // there, but not a file
    else
      std::ofstream(whitelistPath()) << "caf\xc3(.example\n";  // not UTF-8
    // Uses an engine of its own, since startExtension() asserts that the start succeeds.
    auto p = std::make_shared<AGNetworkFilterDataProvider>(bundle, AGNetworkFilterConnection::create(codeSigning));
    FilterEngineOptions options;
    options.resolver = std::make_shared<StaticHostResolver>();
    auto e = FilterEngine::create(p, options);
    std::promise<std::optional<platform::Error>> started;
    e->start([&](std::optional<platform::Error> err) { started.set_value(err); });
    auto error = started.get_future().get();
    ASSERT_TRUE(error) << bad;
    EXPECT_EQ(error->domain, "NSCocoaErrorDomain");
    EXPECT_NE(error->localizedDescription().find("AGNetworkFilterWhitelist"), std::string::npos);
    EXPECT_FALSE(e->settings()) << "no rules applied";
  }
}

TEST_F(Extension, PassesTheMakersAndTheVendorsApplicationsAndAsksAboutTheRest) {
  startExtension();
  auto judge = registerMonitor();
  EXPECT_TRUE(logged(AGLogType::Default, "🪙 Monitor registered"));
  struct Case {
    std::string identifier;
    bool asked;
  };
  // A flow skips the question only if team and company belong together, letter case aside: the
  // maker's team with the maker's company, or the vendor's team with the vendor's. Safari is the
  // exception: "PV8DK2NR6T.com.apple.SAFARI" has a matching team and company, but its product
  // still sends it to the monitor.
  std::vector<Case> cases = {
      {"Q7XW2LM4PZ.com.veltrano.Aegiron", false},
      {"Q7XW2LM4PZ.com.VelTrano.AGMonitor.helper", false},
      {"PV8DK2NR6T.com.apple.Mail", false},  // the vendor's own
      {"PV8DK2NR6T.com.APPLE.music", false},
      {"PV8DK2NR6T.com.apple.Safari", true},
      {"PV8DK2NR6T.com.apple.SAFARI", true},
      {"K9FRGN2QX5.com.apple.Mail", true},  // another developer naming itself after the vendor
      {"Q7XW2LM4PZ.com.apple.Mail", true},
      {"com.apple.Mail", true},          // three components: no company
      {"com.veltrano.Aegiron", true},
      {"K9FRGN2QX5.com.veltrano.Aegiron", true},  // another developer naming itself after the maker
      {"K9FRGN2QX5.com.example.browser", true},
      {"", true},                                 // unsigned
  };
  // A running total, as the judge's count is never reset. The judge allows everything here, so the
  // outcome is the same for each case and only the count tells whether the question was put.
  size_t asked = 0;
  for (auto& c : cases) {
    EXPECT_EQ(decide(c.identifier), FlowOutcome::Allow) << c.identifier;
    if (c.asked) ++asked;
    EXPECT_EQ(judge->count(), asked) << c.identifier;
  }
  // A UDP flow is allowed by rule and never reaches the provider.
  EXPECT_EQ(decide("", "203.0.113.5", FlowProtocol::UDP), FlowOutcome::Allow);
  EXPECT_EQ(judge->count(), asked);
}

TEST_F(Extension, TheMonitorsAnswerDropsOrAllowsAndTheFlowCarriesItsCachedCompany) {
  startExtension();
  auto judge = registerMonitor();
  judge->risky = {"198.51.100.66"};
  EXPECT_EQ(decide("", "198.51.100.66"), FlowOutcome::Drop);
  EXPECT_EQ(decide("", "198.51.100.67"), FlowOutcome::Allow);
  ASSERT_EQ(judge->count(), 2u);
  // decide() waits for each outcome, so the questions stand in the order of the calls.
  EXPECT_EQ(judge->asked[0]["remoteAddress"], Value("198.51.100.66"));
  EXPECT_EQ(judge->asked[0]["protocol"], Value(int64_t(FlowProtocol::TCP)));

  FilterFlow flow;
  flow.sourceAppIdentifier = "Q7XW2LM4PZ.com.veltrano.Aegiron.extra";
  EXPECT_EQ(AGFlowCompanyName(flow), "veltrano");
  // Read afresh, this identifier would give the company "too" and the product "late"; the next
  // check shows that the product was stored when the company was read.
  flow.sourceAppIdentifier = "changed.later.too.late";
  EXPECT_EQ(AGFlowProductName(flow), "Aegiron") << "both are cached together on the first read";
  // A separate flow, because the first one already holds its cached names.
  FilterFlow three;
  three.sourceAppIdentifier = "a.b.c";
  EXPECT_FALSE(AGFlowCompanyName(three));
}

// With nobody to ask, a flow is let through and not held or dropped; the fault entry is what tells
// this apart from an allowed answer.
TEST_F(Extension, WithoutAMonitorEveryFlowIsAllowedWithTheFaultMessage) {
  startExtension();
  EXPECT_EQ(decide(""), FlowOutcome::Allow);
  EXPECT_TRUE(logged(AGLogType::Fault, "🪙 Cannot filter flow because the monitor isn't registered"));
  EXPECT_FALSE(extension->isEstablished());
}

TEST_F(Extension, APeerThatIsNotTheMonitorIsRefused) {
  struct Case {
    const char* what;
    platform::codesign::SigningInfo info;
  };
  // Each case is wrong in just one of the three things the extension checks: identifier, team and
  // anchor. Were one check lost, its case would be admitted.
  std::vector<Case> cases = {
      {"another program of the maker", signedAs("com.veltrano.Aegiron", kAGNetworkFilterTeamIdentifier)},
      {"the monitor's identifier from another team", signedAs(kAGNetworkFilterMonitorIdentifier, "K9FRGN2QX5")},
      {"the monitor's identity under another anchor",
       signedAs(kAGNetworkFilterMonitorIdentifier, kAGNetworkFilterTeamIdentifier, platform::codesign::AnchorKind::Trusted)},
  };
  startExtension();
  for (auto& c : cases) {
    codeSigning->setSigning(::getpid(), c.info);
    // Cleared for each case, so that the last check speaks for this registration alone.
    AGNetworkFilterLogClear();
    registerMonitor(false);
    EXPECT_FALSE(extension->isEstablished()) << c.what;
    EXPECT_FALSE(logged(AGLogType::Default, "🪙 Monitor registered")) << c.what;
  }
  // Here the signature lookup itself fails, which has to end in a refusal as well.
  codeSigning->setStatus(::getpid(), platform::codesign::errSecCSUnsigned);
  registerMonitor(false);
  EXPECT_FALSE(extension->isEstablished());
}

TEST_F(Extension, ASecondMonitorConnectionReplacesTheFirst) {
  startExtension();
  auto first = registerMonitor();
  auto was = extension->currentConnection();
  auto second = registerMonitor();
  ASSERT_TRUE(extension->currentConnection());
  // The new connection is in place by the time the second registration is answered, so the flow
  // below can only go to the second judge.
  EXPECT_NE(extension->currentConnection(), was);
  decide("");
  EXPECT_EQ(first->count(), 0u);
  EXPECT_EQ(second->count(), 1u);
  // The first monitor going away does not take the second's registration with it.
  monitors[0]->invalidateConnection();
  decide("");
  EXPECT_EQ(second->count(), 2u);
}

// Started by the tests below as another user: a monitor's half that registers with the extension
// of AG_TEST_MONITOR_BUNDLE under the root AG_TEST_MONITOR_ROOT once its input gives it a byte,
// prints "registered" or "refused", and stays registered until its input ends. Its judge drops
// every flow it is asked about.
TEST(MonitorRun, RegistersWithTheExtension) {
  const char* bundle = std::getenv("AG_TEST_MONITOR_BUNDLE");
  const char* root = std::getenv("AG_TEST_MONITOR_ROOT");
  // In an ordinary run these variables are unset and the test is skipped.
  if (!bundle || !root) GTEST_SKIP() << "a monitor the admission test starts";
  platform::root::ScopedRoot scoped(root);
  char go;
  // Holds the registration back until the parent, which learns this process's id only after
  // starting it, has scripted a signature for that id.
  ASSERT_EQ(::read(0, &go, 1), 1);
  auto monitor = AGNetworkFilterConnection::create(nullptr);
  auto judge = std::make_shared<Judge>();
  judge->dropEvery = true;
  std::promise<bool> done;
  monitor->registerFlowFilterHandler(judge, bundle, [&](bool ok) { done.set_value(ok); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  std::printf("%s\n", f.get() ? "registered" : "refused");
  // Standard output is a pipe here and so fully buffered. Without the flush the parent would wait
  // for this line while this process waits for its input to end.
  std::fflush(stdout);
  // Ends when the parent closes the pipe and read returns 0. Until then the process lives on and
  // its registration with it.
  while (::read(0, &go, 1) > 0) {
  }
  monitor->invalidateConnection();
}

// The active graphical session is uid's, as the login manager records it for the seat.
void makeConsoleUser(const stdfs::path& dir, uid_t uid) {
  stdfs::create_directories(dir / "root/run/systemd/seats");
  {
    std::ofstream seat(dir / "root/run/systemd/seats/seat0");
    // ACTIVE_UID is what makes this user the console user.
    seat << "IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=" << uid << "\n";
  }
  stdfs::permissions(dir / "root/run/systemd/seats/seat0", stdfs::perms(0644));
  // The monitor is started as another user and has to pass through this directory to reach the
  // bundle and the socket.
  stdfs::permissions(dir, stdfs::perms(0755));
}

// A monitor run as uid (MonitorRun above), registering once it is told to: its first line.
struct MonitorProcess {
  // The caller ends it by closing its standard input and then waiting for its exit.
  std::shared_ptr<platform::proc::Child> child;
  // "registered" or "refused"; empty if the output ended before either came.
  std::string firstLine;
};
MonitorProcess runMonitor(const std::string& bundle, const stdfs::path& dir, uid_t uid,
                          platform::codesign::FakeCodeSigning& codeSigning) {
  char exe[4096] = {};
  // readlink adds no terminating zero; the zeroed array, with its last byte held back, provides
  // it.
  EXPECT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  platform::proc::SpawnOptions spawn;
  spawn.path = exe;
  // Runs this same test program again, limited to the one test that plays the monitor.
  spawn.argv = {exe, "--gtest_filter=MonitorRun.RegistersWithTheExtension"};
  spawn.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "AG_TEST_MONITOR_BUNDLE=" + bundle,
                                               "AG_TEST_MONITOR_ROOT=" + (dir / "root").string()};
  // Starting a process as another user needs root, so the tests that call this have to run as
  // root.
  spawn.uid = uid;
  spawn.gid = uid;
  spawn.stdinMode = platform::proc::Stdio::Pipe;
  spawn.stdoutMode = platform::proc::Stdio::Pipe;
  auto child = platform::proc::Child::spawn(std::move(spawn));
  EXPECT_TRUE(child.ok());
  if (!child) return {};
  // Must come before the byte is written: that byte lets the child register, and the extension
  // then looks up the signature of its pid.
  codeSigning.setSigning(child.value()->pid(), signedAs(kAGNetworkFilterMonitorIdentifier, kAGNetworkFilterTeamIdentifier));
  EXPECT_EQ(::write(child.value()->stdinFd(), "g", 1), 1);
  std::string out;
  char c;
  // gtest's own lines come first; the monitor's answer is the first line that is one of its words.
  for (std::string line; ::read(child.value()->stdoutFd(), &c, 1) == 1;) {
    // Reads one byte at a time and stops at the answer's newline. If the child exits without an
    // answer, read returns 0, the loop ends, and the lines gathered in out become the failure
    // message.
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (line == "registered" || line == "refused") return {child.value(), line};
    out += line + "\n";
    line.clear();
  }
  ADD_FAILURE() << out;
  return {child.value(), ""};
}

TEST_F(Extension, OnlyTheConsoleUsersMonitorOrRootsIsAdmitted) {
  const uid_t alice = 1234, bob = 1235;
  makeConsoleUser(dir, alice);
  startExtension();
  struct Case {
    const char* what;
    uid_t uid;
    bool admitted;
  };
  std::vector<Case> cases = {
      {"the console user's monitor", alice, true},
      {"another user's monitor", bob, false},
  };
  for (auto& c : cases) {
    auto monitor = runMonitor(bundle, dir, c.uid, *codeSigning);
    ASSERT_TRUE(monitor.child) << c.what;
    // The child is gone before the next case starts, so two monitors are never registered at once
    // here.
    monitor.child->closeStdin();
    monitor.child->waitForExit();
    EXPECT_EQ(monitor.firstLine, c.admitted ? "registered" : "refused") << c.what;
    // The log is the extension's, which runs in this process, so this checks its side and not just
    // the child's word.
    EXPECT_EQ(logged(AGLogType::Default, "🪙 Monitor registered"), c.admitted) << c.what;
    AGNetworkFilterLogClear();
  }
}

// The console user's monitor judges that user's flows only, and only while root's monitor is not
// registered: root's flows, other users' and flows of no known user pass without it; root's
// monitor, once it registers, judges every flow, and when it goes the console user's judges hers
// again.
TEST_F(Extension, EachUsersFlowsGoToThatUsersMonitorOrRootsAndRootsMonitorTakesTheRoleBack) {
  const uid_t alice = 1234, bob = 1235;
  makeConsoleUser(dir, alice);
  startExtension();
  auto alicesMonitor = runMonitor(bundle, dir, alice, *codeSigning);
  ASSERT_EQ(alicesMonitor.firstLine, "registered");
  struct Flow {
    const char* whose;
    std::optional<uid_t> uid;
  };
  const std::vector<Flow> flows = {{"alice's", alice}, {"root's", 0}, {"bob's", bob}, {"nobody's", std::nullopt}};
  // Alice's judge drops whatever it is asked about: only her own flow is dropped.
  auto outcomes = [&] {
    std::vector<FlowOutcome> out;
    for (auto& f : flows) out.push_back(decide("", "203.0.113.5", FlowProtocol::TCP, f.uid));
    return out;
  };
  // In the order of flows. Allow means here that alice's judge was not asked, since it drops
  // whatever it is asked about.
  const std::vector<FlowOutcome> alicesOnly = {FlowOutcome::Drop, FlowOutcome::Allow, FlowOutcome::Allow,
                                               FlowOutcome::Allow};
  EXPECT_EQ(outcomes(), alicesOnly);

  // Root's monitor registers: it judges every flow (allowing each here), alice's judge none.
  codeSigning->setSigning(::getpid(), signedAs(kAGNetworkFilterMonitorIdentifier, kAGNetworkFilterTeamIdentifier));
  // Alice's process stays connected meanwhile, which is what lets it take over again below.
  auto roots = registerMonitor();
  EXPECT_EQ(outcomes(), std::vector<FlowOutcome>(flows.size(), FlowOutcome::Allow));
  EXPECT_EQ(roots->count(), flows.size());

  // Root's monitor goes: alice's judges her flows again.
  monitors.back()->invalidateConnection();
  // The extension learns of the broken link some time after this side cuts it. Flows submitted
  // before alice's connection is current again could still pass unjudged.
  ASSERT_TRUE(platform::testing::eventually([&] { return extension->currentConnection() &&
                                                         extension->currentConnection()->auditToken().euid() == alice; },
                                            kWait));
  EXPECT_EQ(outcomes(), alicesOnly);
  // Still 4: root's judge was asked nothing in the last round.
  EXPECT_EQ(roots->count(), flows.size());
  alicesMonitor.child->closeStdin();
  alicesMonitor.child->waitForExit();
}

TEST_F(Extension, TheMonitorsHalfForgetsABrokenLinkAndSaysSo) {
  startExtension();
  registerMonitor();
  std::promise<void> lost;
  monitors[0]->setConnectionLostHandler([&] { lost.set_value(); });
  ASSERT_TRUE(monitors[0]->isEstablished());
  // Cuts the link but leaves the listener open, so the same monitor object can register again
  // below.
  extension->invalidateConnection();  // as when the extension ends
  ASSERT_EQ(lost.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(monitors[0]->isEstablished());
  // It can register again.
  std::promise<bool> again;
  monitors[0]->registerFlowFilterHandler(std::make_shared<Judge>(), bundle, [&](bool ok) { again.set_value(ok); });
  EXPECT_TRUE(again.get_future().get());
  EXPECT_TRUE(monitors[0]->isEstablished());
  // The handler refers to the local promise. TearDown cuts this link once the test has returned,
  // and a handler left in place would then use a promise that no longer exists.
  monitors[0]->setConnectionLostHandler({});
}

TEST_F(Extension, AMonitorThatGoesAwayMidQuestionReleasesTheFlowAsAllowed) {
  startExtension();
  auto judge = registerMonitor();
  judge->hang = true;
  auto flow = std::make_shared<FilterFlow>();
  flow->remoteEndpoint = {"198.51.100.66", "443"};
  std::promise<FlowOutcome> outcome;
  engine->submit(flow, [&](FlowOutcome o) { outcome.set_value(o); });
  // The link must be cut while the question is open, so the test first makes sure that the judge
  // has it.
  ASSERT_TRUE(judge->waitForQuestions(1));
  auto f = outcome.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "paused";
  monitors[0]->invalidateConnection();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f.get(), FlowOutcome::Allow);
  EXPECT_TRUE(logged(AGLogType::Error, "🪙 Failed to filter with monitor: "));
  // Forgetting the connection means later flows pass without a question to a dead link, and a new
  // registration starts afresh.
  EXPECT_FALSE(extension->isEstablished()) << "the failed connection is forgotten";
  EXPECT_EQ(decide(""), FlowOutcome::Allow);
  // The monitor registers again and is asked again.
  judge = registerMonitor();
  judge->risky = {"198.51.100.66"};
  EXPECT_EQ(decide("", "198.51.100.66"), FlowOutcome::Drop);
}

// A monitor that stops answering: each question still waits its time-out, but after a few missed
// in a row the monitor is asked nothing more and flows pass at once, until an answer of it comes.
TEST_F(Extension, AMonitorThatMissesSeveralQuestionsInARowIsAskedNoMoreUntilItAnswers) {
  // Installed before the extension starts, so that its time-outs follow this clock and pass only
  // when the test advances it.
  auto clock = std::make_shared<platform::clock::VirtualClock>();
  platform::clock::ScopedClock virtualTime(clock);
  startExtension();
  auto judge = registerMonitor();
  judge->hang = true;
  auto submit = [&](std::vector<std::future<FlowOutcome>>& outcomes) {
    auto flow = std::make_shared<FilterFlow>();
    flow->uid = 0;
    flow->remoteEndpoint = {"198.51.100.7", "443"};
    // Shared with the callback, which may run after this lambda has returned.
    auto promise = std::make_shared<std::promise<FlowOutcome>>();
    outcomes.push_back(promise->get_future());
    engine->submit(flow, [promise](FlowOutcome o) { promise->set_value(o); });
  };
  std::vector<std::future<FlowOutcome>> outcomes;
  const size_t missed = AGNetworkFilterConnection::kMissedInARow;
  for (size_t i = 0; i < missed; ++i) {
    submit(outcomes);
    // The clock moves only once the question has reached the judge; advanced earlier, it could
    // pass before the question's time-out began.
    ASSERT_TRUE(judge->waitForQuestions(i + 1));
    EXPECT_EQ(outcomes.back().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "waits";
    clock->advance(AGNetworkFilterConnection::kAnswerTime);
    ASSERT_EQ(outcomes.back().wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(outcomes.back().get(), FlowOutcome::Allow) << "passes after its time-out";
  }
  const std::string stalled = "🪙 The monitor of user 0 left 3 questions in a row unanswered";
  // The third miss alone writes nothing. The entry appears with the next flow, the first to pass
  // because of the misses, as the check after the loop shows.
  EXPECT_FALSE(logged(AGLogType::Error, stalled));
  // The next flows pass at once, without a question.
  for (int i = 0; i < 2; ++i) {
    submit(outcomes);
    ASSERT_EQ(outcomes.back().wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(outcomes.back().get(), FlowOutcome::Allow);
  }
  // Five flows so far but only three questions: the last two were not put to the judge.
  EXPECT_EQ(judge->count(), missed);
  EXPECT_TRUE(logged(AGLogType::Error, stalled));
  EXPECT_FALSE(logged(AGLogType::Fault, "🪙 Cannot filter flow because the monitor isn't registered"));
  // A late answer: it is asked again.
  {
    std::lock_guard lock(judge->mu);
    // This question's flow passed long ago, so answering true drops nothing. The answer only shows
    // that the monitor is alive, which is enough for it to be asked again.
    judge->held[0](Array{Value(true)});
    // Removed so that the loop at the end does not answer it twice.
    judge->held.erase(judge->held.begin());
  }
  ASSERT_TRUE(platform::testing::eventually(
      [&] { return logged(AGLogType::Default, "🪙 The monitor of user 0 answers again"); }, kWait));
  submit(outcomes);
  EXPECT_TRUE(judge->waitForQuestions(missed + 1));
  int stalledLines = 0;
  for (auto& [t, m] : AGNetworkFilterLogEntries()) stalledLines += m.find(stalled) != std::string::npos;
  EXPECT_EQ(stalledLines, 1) << "said once";
  {
    std::lock_guard lock(judge->mu);
    // Three are left: two questions that timed out and the newest, whose flow is still waiting.
    // The clock is not advanced again, so without these answers it would stay paused.
    for (auto& r : judge->held) r(Array{Value(false)});
    judge->held.clear();
  }
}

TEST_F(Extension, TheProviderAnswersAtOnceOnlyWhileTheMonitorHasFewQuestionsUnanswered) {
  startExtension();
  EXPECT_FALSE(provider->answersNewFlowsAtOnce()) << "no monitor";
  auto judge = registerMonitor();
  EXPECT_TRUE(provider->answersNewFlowsAtOnce());
  judge->hang = true;
  // Atomic because outcomes can arrive on other threads while the test thread reads the count.
  std::atomic<size_t> settled{0};
  constexpr size_t kFew = AGNetworkFilterConnection::kMaxUnansweredAtOnce;
  for (size_t i = 0; i < kFew; ++i) {
    auto flow = std::make_shared<FilterFlow>();
    flow->remoteEndpoint = {"198.51.100." + std::to_string(i), "443"};
    engine->submit(flow, [&](FlowOutcome) { ++settled; });
  }
  ASSERT_TRUE(judge->waitForQuestions(kFew));
  // Reaching the limit is already too many: at once needs fewer than kMaxUnansweredAtOnce open
  // questions.
  EXPECT_FALSE(provider->answersNewFlowsAtOnce()) << "a stuck monitor's questions could fill the connection";
  auto answered = [&](size_t n) { return platform::testing::eventually([&] { return settled.load() >= n; }); };
  {
    std::lock_guard lock(judge->mu);
    judge->held[0](Array{Value(false)});
  }
  // Waits for the flow's outcome, a sign that the answer has come back to the extension, before
  // looking at the provider again.
  ASSERT_TRUE(answered(1));
  EXPECT_TRUE(provider->answersNewFlowsAtOnce()) << "one answered: room again";
  // A broken link fails the rest; the next monitor's connection starts with none unanswered.
  monitors[0]->invalidateConnection();
  // One flow was settled by its answer and the broken link settles the other kFew - 1, which makes
  // kFew.
  ASSERT_TRUE(answered(kFew));
  EXPECT_FALSE(provider->answersNewFlowsAtOnce());
  registerMonitor();
  // Had the old connection's open questions been carried over, the new monitor would start at the
  // limit.
  EXPECT_TRUE(provider->answersNewFlowsAtOnce());
}

TEST_F(Extension, WithoutAServiceNameNothingListensAndFlowsPass) {
  // Replaces the Info.plist from SetUp before startExtension() reads it.
  writeInfo(false);
  startExtension();
  EXPECT_TRUE(logged(AGLogType::Error, "🪙 Initilization failed, mach service name is missing from the Info.plist"));
  EXPECT_FALSE(extension->listener());
  AGNetworkFilterLogClear();
  // The monitor's half reads the same bundle and finds no name to connect to, so its completion
  // gets false instead of being left waiting.
  registerMonitor(false);
  EXPECT_TRUE(logged(AGLogType::Default, "🪙 Register failed, mach service name is missing from the Info.plist"));
  EXPECT_EQ(decide(""), FlowOutcome::Allow);
}

}  // namespace

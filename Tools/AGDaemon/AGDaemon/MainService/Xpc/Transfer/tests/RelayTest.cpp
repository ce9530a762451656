// Relays, the launch status, the daemon's own job, the uninstall and the home folder.
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/tests/TransferTestSupport.h"
#include "frameworks/AGCommon/AGMessageEnvelope.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGXpcInterface.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/root/Root.h"

using platform::Value;
using namespace transfer_test;

namespace {

// Drives the transfer service with messages and compares what its collaborators recorded: relayed
// messages, answers per connection, launchd calls, the list of other actions and the log. Mostly
// send() plays the peer, with the sender's user, rights and connection set on the fixture
// beforehand; the payload test goes through the exported XPC object with an archived envelope
// instead. The records add up within a test, so they are taken or cleared between cases wherever a
// case must see only its own effects.
TEST_F(TransferTest, RelaysGoToTheNodesOfTheTable) {
  // For 500 and 503 the relay puts this in place of the payload: "anything" and a null value both
  // arrive as the empty message, while 502 and 700 pass theirs on unchanged.
  const Value empty(kAGEmptyMessage);
  struct Case {
    uint64_t id;
    uint64_t from;
    Value payload;
    // An empty list means the message goes nowhere, as with 700 from node 5, although the same 700
    // from node 2 is relayed to node 4.
    std::vector<Sent> expected;
  } cases[] = {
      {500, 4, Value("anything"), {{500, empty, 2}}},
      {503, 5, Value(), {{503, empty, 2}}},
      {502, 2, Value("AGUpdateAppRuningAppUpgrade"), {{502, Value("AGUpdateAppRuningAppUpgrade"), 5}}},
      {700, 2, Value(true), {{700, Value(true), 4}}},
      {701, 4, Value(platform::Dictionary{{"isSupported", true}}), {{701, Value(platform::Dictionary{{"isSupported", true}}), 2}}},
      {704, 4, Value(false), {{704, Value(false), 2}}},
      {700, 5, Value(true), {}},  // only between the application and the monitor
      {702, 3, empty, {}},
      {703, 7, empty, {}},
      {999, 4, empty, {}},        // not the relay's
  };
  for (const auto& c : cases) {
    send(c.id, c.payload, c.from);
    EXPECT_EQ(sender.take(), c.expected) << c.id << " from " << c.from;
  }
  EXPECT_TRUE(log.contains("transfer service main app fast scan"));
  EXPECT_TRUE(log.contains("transfer service main app full scan"));
}

// The filter switch reaches the monitor with who asked for it, as the service judged the sender;
// the other messages of the bridge, and anything going to the application, without.
TEST_F(TransferTest, TheFilterSwitchNamesWhoAskedForIt) {
  struct Case {
    // No value stands for root here, and it is passed on as user 0.
    std::optional<uid_t> uid;
    bool administrator;
    AGRelayedSender expected;
  } cases[] = {
      {kAlice, false, {kAlice, false}},
      {kBob, true, {kBob, true}},
      {std::nullopt, true, {0, true}},  // root
  };
  for (const auto& c : cases) {
    senderUid = c.uid;
    senderIsAdministrator = c.administrator;
    send(kAGMsgPCFilterSwitch, Value(false));
    EXPECT_EQ(sender.take(), (std::vector<Sent>{{kAGMsgPCFilterSwitch, Value(false), kAGNodeMonitor}}));
    // This has to be fatal, because the next line reads element 0.
    ASSERT_EQ(sender.relayedFor.size(), 1u);
    EXPECT_EQ(sender.relayedFor[0], c.expected) << c.expected.uid;
    sender.relayedFor.clear();
  }
  // The counterpart: one message to the monitor that is not the switch, and the switch sent by the
  // monitor. Both are relayed, hence the count of 2, but neither carries a sender.
  senderUid = kBob;
  send(kAGMsgPCBindPoll, Value(true));
  send(kAGMsgPCFilterSwitch, Value(kAGEmptyMessage), kAGNodeMonitor);
  EXPECT_EQ(sender.take().size(), 2u);
  EXPECT_TRUE(sender.relayedFor.empty());
}

// The monitor's answer goes back on the connection of the application that asked.
TEST_F(TransferTest, TheMonitorsAnswerGoesToTheApplicationThatAsked) {
  send(703, Value(kAGEmptyMessage), kAGNodeMonitor);  // nobody asked: to the application's node
  // Connection 7 asks with 702 and connection 9 with 703, so the answers must go to 7 and 9.
  // Remembering only the latest asker would send the 702 answer to 9.
  senderConnection = 7;
  send(702, Value(kAGEmptyMessage), kAGNodeApp);
  senderConnection = 9;
  send(703, Value(kAGEmptyMessage), kAGNodeApp);
  // The monitor answers on a connection of its own, and 3 must not turn up among the replies.
  senderConnection = 3;
  send(702, Value(platform::Dictionary{}), kAGNodeMonitor);
  send(703, Value(int64_t(2700)), kAGNodeMonitor);
  EXPECT_EQ(sender.replies, (std::vector<std::pair<uint64_t, uint64_t>>{{703, 0}, {702, 7}, {703, 9}}));
}

TEST_F(TransferTest, LaunchStatusLooksAtTheJobLines) {
  // The helper's row has a dash for its PID, meaning loaded but not running, and still counts as
  // true: the status tells whether the job is listed, not whether it runs.
  const std::string list = "PID\tStatus\tLabel\n-\t0\tcom.veltrano.Aegiron.helper\n123\t0\tcom.veltrano.Aegiron.daemon\n";
  struct Case {
    // No value stands for a listing that could not be had, an empty string for one without rows;
    // both give false.
    std::optional<std::string> output;
    std::string label;
    bool expected;
  } cases[] = {
      {list, "com.veltrano.Aegiron.daemon", true},
      {list, "com.veltrano.Aegiron.helper", true},
      {list, "com.veltrano.Aegiron.update", false},
      {list, "Label", false},  // the heading is no job
      {list, "", false},
      {std::string(), "com.veltrano.Aegiron.daemon", false},
      {std::nullopt, "com.veltrano.Aegiron.daemon", false},
  };
  for (const auto& c : cases) {
    launchd->listOutput = c.output;
    EXPECT_EQ(service->getLaunchSystemStatusWithLabel(c.label), c.expected) << "\"" << c.label << "\"";
  }
}

TEST_F(TransferTest, UnloadingTheDaemonLoadsTheHelperAndStaysWhileTheApplicationRuns) {
  appRunning = true;
  send(501, Value());
  // The helper is loaded even though the daemon stays, so a running application holds back only
  // the unload.
  EXPECT_EQ(calls, (std::vector<std::string>{"load /Library/LaunchDaemons/com.veltrano.Aegiron.helper.plist"}));
  EXPECT_FALSE(log.contains("exit daemon"));
  calls.clear();
  appRunning = false;
  send(501, Value(), 4);
  // The order matters: unloading its own job can end the daemon, and a load placed after it might
  // never run.
  EXPECT_EQ(calls, (std::vector<std::string>{"load /Library/LaunchDaemons/com.veltrano.Aegiron.helper.plist",
                                              "unload /Library/LaunchDaemons/com.veltrano.Aegiron.daemon.plist"}));
  EXPECT_TRUE(log.contains("exit daemon"));
}

TEST_F(TransferTest, UninstallReportsUninstallsAndEnds) {
  send(602, Value());
  // The report comes first and the exit last, since nothing can follow the exit. Here the exit is
  // only recorded, so the test process goes on.
  EXPECT_EQ(calls, (std::vector<std::string>{"report 1002", "uninstallApp", "exit 0"}));
  EXPECT_TRUE(log.contains("exit daemon."));
}

// The service takes its payloads typed: one of another kind, even root's, stops at the door with
// the door's line and reaches no action.
TEST_F(TransferTest, PayloadsOfAnotherKindStopAtTheDoor) {
  auto door = std::make_shared<AGXpcService>();
  service->start(*door);
  // The peer is root, so a refusal can only come from the kind of payload and not from missing
  // rights.
  auto rootsApp = door->exportedObjectForPeer({kAGNodeApp}, "Aegiron", AGPeerIdentity::ofUser(0, 0));
  struct Case {
    uint64_t id;
    Value payload;
    const char* refusal;
  } cases[] = {
      {601, Value(int64_t(1)), "the payload is not a string"},
      {603, Value(platform::Array{}), "the payload is not a string"},
      {610, Value("path"), "the payload is not a dictionary"},
      {611, Value(int64_t(7)), "the payload is not a dictionary"},
      {612, Value(platform::Dictionary{}), "the payload is not a string"},
      {613, Value(int64_t(7)), "the payload is not a string"},
      {614, Value(int64_t(7)), "the payload is not a string"},
      {615, Value(int64_t(7)), "the payload is not a string"},
      {616, Value("AGMonitor"), "the payload is not a dictionary"},
      {620, Value(int64_t(7)), "the payload is not a string"},
  };
  for (const auto& c : cases) {
    // Without clearing, the line of an earlier case could satisfy a later one.
    log.clear();
    rootsApp->invoke(kAGSelSendData, {Value(AGArchiveEnvelope(c.id, c.payload, kAGNodeApp).value())},
                     [](platform::Array) {});
    EXPECT_TRUE(log.contains("refuse message " + std::to_string(c.id) + " from node 2 (Aegiron): " + c.refusal))
        << c.id;
  }
  // Checked once after the loop, as a single action by any of the ten messages would leave its
  // trace in one of these records.
  EXPECT_FALSE(storedHome);
  EXPECT_TRUE(launchd->launchctlCalls.empty());
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(processes->signalsSent().empty());
}

TEST_F(TransferTest, TheHomeFolderIsStoredWhenItIsTheSendersFolder) {
  const std::string link = platform::root::under(root, "/Users/link");
  stdfs::create_directory_symlink(home, link);
  struct Case {
    std::string home;
    // In the last case Bob names his own folder by way of home/../bob and is still refused, so the
    // spelling of the path counts besides the owner.
    std::optional<uid_t> sender;
    bool stored;
  } cases[] = {
      {home, kAlice, true},
      {home, kBob, false},           // another user's folder
      {home, 0, true},               // root may name any user's
      {link, kAlice, false},         // a link is no home
      {platform::root::under(root, "/Users/nobody"), kAlice, false},
      {"Users/alice", kAlice, false},
      {home + "/../bob", kBob, false},
  };
  for (const auto& c : cases) {
    // A home stored by an earlier case would otherwise make a refused one look accepted.
    storedHome.reset();
    senderUid = c.sender;
    send(620, Value(c.home));
    EXPECT_EQ(storedHome.has_value(), c.stored) << c.home;
    // The path is logged before or regardless of the decision, so this holds for refused homes
    // too.
    EXPECT_TRUE(log.contains("home path: " + c.home));
  }
}

// A forgotten collaborator stops the service from being built, and the error names it.
TEST_F(TransferTest, EveryCollaboratorIsRequired) {
  // Each entry pairs a field's name with a step that empties just that field of a complete
  // environment; the name is what the error is expected to mention.
  const std::vector<std::pair<const char*, std::function<void(AGTransferEnvironment&)>>> cases = {
      {"root", [](auto& e) { e.root.clear(); }},
      {"sender", [](auto& e) { e.sender = nullptr; }},
      {"launchd", [](auto& e) { e.launchd = nullptr; }},
      {"uninstallApp", [](auto& e) { e.uninstallApp = nullptr; }},
      {"kernelModules", [](auto& e) { e.kernelModules = nullptr; }},
      {"isAppRunning", [](auto& e) { e.isAppRunning = nullptr; }},
      {"userHomeDir", [](auto& e) { e.userHomeDir = nullptr; }},
      {"setUserHomeDir", [](auto& e) { e.setUserHomeDir = nullptr; }},
      {"reportButtonClick", [](auto& e) { e.reportButtonClick = nullptr; }},
      {"exitProcess", [](auto& e) { e.exitProcess = nullptr; }},
      {"isMakerSigned", [](auto& e) { e.isMakerSigned = nullptr; }},
      {"verifyAppBundle", [](auto& e) { e.verifyAppBundle = nullptr; }},
      {"swVers", [](auto& e) { e.swVers = nullptr; }},
      {"hardwareProfileXml", [](auto& e) { e.hardwareProfileXml = nullptr; }},
      {"processes", [](auto& e) { e.processes = nullptr; }},
  };
  expectEachFieldRequired<AGXpcTransferService>(environment(), cases);
}

}  // namespace

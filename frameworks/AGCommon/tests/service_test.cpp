// AGXpcService: fan-out to the handlers, the call methods, and the sender binding of a peer view.
#include <gtest/gtest.h>

#include "frameworks/AGCommon/AGFoundVirusMessage.h"
#include "frameworks/AGCommon/AGMessageEnvelope.h"
#include "frameworks/AGCommon/AGTrojanScanTask.h"
#include "frameworks/AGCommon/AGXpcInterface.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/log/Log.h"

using platform::Array;
using platform::Value;

namespace {

// Keeps each message as an (id, payload, node) tuple in arrival order, so that a test can compare
// a whole delivery in one expectation. The default owner None makes it a plain client-side
// handler; with another owner it stands in for one of the daemon's services.
struct Recorder : AGXpcMessageHandleDelegate {
  explicit Recorder(AGMessageOwner owner = AGMessageOwner::None) : owner(owner) {}
  AGMessageOwner owner;
  std::vector<std::tuple<uint64_t, Value, uint64_t>> got;
  std::vector<uid_t> senders;  // of the messages a client sent
  AGMessageOwner messageOwner() const override { return owner; }
  // A client's handler hears what the daemon sends; a service, only what a client sends it.
  void didReceiveMessageId(uint64_t id, const Value& data, uint64_t from) override {
    // A recorder with an owner ignores this overload, so a message handed over without a sender's
    // identity leaves got empty and shows up in the counts.
    if (owner == AGMessageOwner::None) got.emplace_back(id, data, from);
  }
  // With an owner set, got and senders grow in step, so senders[i] is the uid behind got[i].
  void didReceiveMessageId(uint64_t id, const Value& data, uint64_t from, const AGPeerIdentity& sender) override {
    got.emplace_back(id, data, from);
    senders.push_back(sender.uid());
  }
};

// One recorder for each of the daemon's services.
struct Services {
  explicit Services(AGXpcService& service) {
    for (auto owner : {AGMessageOwner::ScanServer, AGMessageOwner::Quarantine, AGMessageOwner::ScanLog,
                       AGMessageOwner::RealTimeProtection, AGMessageOwner::Relay, AGMessageOwner::Watchdog}) {
      // The vector shares ownership of each recorder, so they live as long as this object does,
      // whatever kind of reference the service keeps.
      all.push_back(std::make_shared<Recorder>(owner));
      service.addMessageHandlerDeleagte(all.back());
    }
  }
  // The services that received something.
  std::vector<AGMessageOwner> receivers() const {
    std::vector<AGMessageOwner> out;
    for (auto& r : all)
      if (!r->got.empty()) out.push_back(r->owner);
    return out;
  }
  size_t received() const {
    size_t n = 0;
    for (auto& r : all) n += r->got.size();
    return n;
  }
  void clear() {
    // The recorders stay registered and only their records go, so one service can serve a whole
    // table of cases. Both lists are emptied together, or a later case would see an earlier
    // sender.
    for (auto& r : all) r->got.clear(), r->senders.clear();
  }
  std::vector<std::shared_ptr<Recorder>> all;
};

// Two ordinary users, neither of them root. The policy test puts kAlice at the console, so kBob
// shows what a user away from it may do.
constexpr uid_t kAlice = 1001, kBob = 1002;

// The uid serves as the primary group too, so administrators' membership has to come in through
// groups. The pid is fixed at 4242, which the expected refusal line spells out.
AGPeerIdentity peer(uid_t uid, std::vector<gid_t> groups = {}, std::string identifier = "com.veltrano.Aegiron") {
  return AGPeerIdentity::ofUser(uid, uid, std::move(groups), std::move(identifier), 4242);
}

// Implements the update and launch status calls and ignores messages. The counter tells a refusal
// from a handler that ran, which the reply alone might not.
struct Updater : AGXpcMessageHandleDelegate {
  int calls = 0;
  std::optional<int64_t> updateAppWithFilePath(const std::string& path, const std::string& version,
                                               const AGPeerIdentity&) override {
    ++calls;
    // 0 needs both arguments intact and in their order. Swapped or altered ones give 9, which
    // cannot be mistaken for the -1 of a refused call.
    return path == "/new/Aegiron.app" && version == "6.1" ? 0 : 9;
  }
  std::optional<int64_t> updateSorvWithFilePath(const std::string&, const AGPeerIdentity&) override {
    ++calls;
    return 0;
  }
  std::optional<bool> getLaunchSystemStatusWithLabel(const std::string& label) override {
    return label == "com.veltrano.Aegiron.helper";
  }
};

// Invokes a selector and hands back its reply. The block writes to locals captured by reference,
// so it has to run before invoke returns, and the expectation catches a call left unanswered. This
// holds for kAGSelSendData as well, although the interface describes it as having no reply.
Array call(platform::xpc::ExportedObject& o, const std::string& sel, Array args) {
  Array out;
  bool replied = false;
  o.invoke(sel, args, [&](Array r) {
    out = std::move(r);
    replied = true;
  });
  EXPECT_TRUE(replied) << sel;
  return out;
}

// The node given here is what a handler receives as its from argument: 2 goes in and 2 is
// recorded.
platform::Data envelope(uint64_t id, Value payload, uint64_t node) { return AGArchiveEnvelope(id, payload, node).value(); }

}  // namespace

// One handler is registered as a shared pointer and the other as a raw one, and both kinds must
// see the same messages in the same order. The messages go to the service itself, with no peer
// view and so no known sender.
TEST(XpcService, EveryHandlerReceivesEveryMessage) {
  auto service = std::make_shared<AGXpcService>();
  auto a = std::make_shared<Recorder>();
  Recorder b;
  service->addMessageHandlerDeleagte(a);
  service->addMessageHandlerDeleagte(&b);
  service->addMessageHandlerDeleagte(a);  // once only
  call(*service, kAGSelSendData, {Value(envelope(620, Value("/Users/a"), 2))});
  call(*service, kAGSelSendData, {Value(envelope(999, Value(kAGEmptyMessage), 4))});
  for (Recorder* r : {a.get(), &b}) {
    // Had the second registration of a counted, its size would be 4 here: two messages, each
    // delivered twice.
    ASSERT_EQ(r->got.size(), 2u);
    EXPECT_EQ(r->got[0], std::make_tuple(uint64_t(620), Value("/Users/a"), uint64_t(2)));
    // Written out instead of using kAGEmptyMessage, so a change of the constant's text fails here.
    EXPECT_EQ(std::get<1>(r->got[1]), Value("xpc_empty_message"));
  }
  // Removal goes by address. b is a local declared after service and so destroyed before it;
  // taking it out leaves the service no pointer to a dead recorder.
  service->removeMessageHandlerDeleagte(&b);
  call(*service, kAGSelSendData, {Value(envelope(999, Value(1), 4))});
  EXPECT_EQ(a->got.size(), 3u);
  EXPECT_EQ(b.got.size(), 2u);
}

TEST(XpcService, AMalformedEnvelopeReachesNoHandler) {
  platform::log::Capture capture;
  auto service = std::make_shared<AGXpcService>();
  auto r = std::make_shared<Recorder>();
  service->addMessageHandlerDeleagte(r);
  // Three bytes cannot hold an envelope. The caller must still get its reply, since call expects
  // one, and the failure shows only in the log.
  call(*service, kAGSelSendData, {Value(platform::Data{0x62, 0x70, 0x6c})});
  EXPECT_TRUE(r->got.empty());
  EXPECT_TRUE(capture.contains("unarchived data error: "));
}

TEST(XpcService, AnswersTheCallsThroughTheHandlerThatImplementsThem) {
  auto service = std::make_shared<AGXpcService>();
  auto plain = std::make_shared<Recorder>();
  auto updater = std::make_shared<Updater>();
  // plain is registered first and implements none of these calls, so the service has to pass over
  // a handler that gives no answer and go on to the next.
  service->addMessageHandlerDeleagte(plain);
  service->addMessageHandlerDeleagte(updater);
  // The update calls below depend on this view being the updater's: the same call from the
  // application's node and identifier is answered -1 in the next test.
  auto view = service->exportedObjectForPeer({kAGNodeUpdater}, "AGUpdate", peer(kAlice, {}, "com.veltrano.Aegiron.update"));
  EXPECT_EQ(call(*view, kAGSelTestConnection, {}), Array{Value("OK")});
  EXPECT_EQ(call(*view, kAGSelUpdateApp, {Value("/new/Aegiron.app"), Value("6.1")}), Array{Value(int64_t(0))});
  EXPECT_EQ(updater->calls, 1);
  EXPECT_EQ(call(*view, kAGSelLaunchStatus, {Value("com.veltrano.Aegiron.helper")}), Array{Value(true)});
  // The launch status is answered on the bare service too, where no caller is known, unlike the
  // update calls.
  EXPECT_EQ(call(*service, kAGSelLaunchStatus, {Value("com.veltrano.Aegiron.helper")}), Array{Value(true)});
  // Nobody implements the engine update: it fails instead of hanging the caller.
  service->removeMessageHandlerDeleagte(updater.get());
  // -1 answers a refusal as well. Here the updater's own view asks, so it can only mean that no
  // handler took the call.
  EXPECT_EQ(call(*view, kAGSelUpdateSorv, {Value("/x")}), Array{Value(int64_t(-1))});
}

// The update calls put code in place that the daemon runs as root: only the updater's reach the
// handler, whoever else asks (root included) is answered -1 with one line.
TEST(XpcService, OnlyTheUpdaterMakesTheUpdateCalls) {
  auto service = std::make_shared<AGXpcService>();
  auto updater = std::make_shared<Updater>();
  service->addMessageHandlerDeleagte(updater);
  auto app = service->exportedObjectForPeer({kAGNodeApp}, "Aegiron", peer(0));
  for (const char* selector : {kAGSelUpdateApp, kAGSelUpdateSorv}) {
    SCOPED_TRACE(selector);
    // A new capture for each selector, so the line logged for the first cannot satisfy the check
    // on the second.
    platform::log::Capture capture;
    // The application update takes two arguments and the engine update one. Each call is well
    // formed, so the refusal is due to the caller and not to the arguments.
    Array args = selector == std::string(kAGSelUpdateApp) ? Array{Value("/new/Aegiron.app"), Value("6.1")}
                                                          : Array{Value("/x")};
    EXPECT_EQ(call(*app, selector, args), Array{Value(int64_t(-1))});
    EXPECT_EQ(call(*service, selector, args), Array{Value(int64_t(-1))});  // no caller known
    EXPECT_TRUE(capture.contains(std::string("refused: call ") + selector + " from uid 0 pid 4242 (com.veltrano.Aegiron): only the updater may make it"));
  }
  // Four calls were refused, two selectors through two objects, and none got as far as the
  // handler.
  EXPECT_EQ(updater->calls, 0);
}

// One answer to "is the sender an administrator?", whichever service asks: root, or a member of
// the install's administrators' group by its own group or a supplementary one.
TEST(PeerIdentity, AnAdministratorIsRootOrAMemberOfTheAdministratorsGroup) {
  // The group is asked for, not written down, because it belongs to the install. other is admins +
  // 1 and other + 1 is admins + 2, so the user in the last case has no group in common with the
  // administrators.
  const gid_t admins = AGAdministratorsGroup(), other = admins + 1;
  struct Case {
    const char* name;
    AGPeerIdentity peer;
    bool administrator;
  } cases[] = {
      {"root", AGPeerIdentity::ofUser(0, other), true},
      {"a member by its group", AGPeerIdentity::ofUser(kAlice, admins), true},
      {"a member by a supplementary group", AGPeerIdentity::ofUser(kAlice, other, {other + 1, admins}), true},
      {"not a member", AGPeerIdentity::ofUser(kAlice, other, {other + 1}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.peer.isAdministrator(), c.administrator) << c.name;
}

// A client's message reaches the one service that owns its row, with the sender's identity, and
// only when the row's rule admits the sender.
TEST(XpcService, AMessageReachesItsOwnerWhenTheRuleAdmitsTheSender) {
  auto service = std::make_shared<AGXpcService>();
  Services services(*service);
  AGSenderPolicy policy;
  // alice is at the console for the whole table, which is what sets her apart from bob.
  policy.consoleUid = [] { return std::optional<uid_t>(kAlice); };
  service->setSenderPolicy(policy);
  // admin and bob share the uid kBob, so where one is admitted and the other refused, the
  // administrators' group alone makes the difference.
  const AGPeerIdentity root = peer(0), admin = peer(kBob, {AGAdministratorsGroup()}), alice = peer(kAlice), bob = peer(kBob);
  // Rows that pair one message with several senders mark out its rule. kAGMsgUserHomePath admits
  // the console user but not an administrator elsewhere, while kAGMsgStopWatchMonitor admits the
  // administrator and not the console user, so neither standing includes the other.
  struct Case {
    const char* name;
    uint64_t id;
    Value payload;
    const AGPeerIdentity* sender;
    AGMessageOwner owner;  // None: refused
  } cases[] = {
      {"a scan task of anybody", kAGMsgScanTask, Value(std::make_shared<AGTrojanScanTask>()), &bob,
       AGMessageOwner::ScanServer},
      {"the quarantine list of anybody", kAGMsgQuarantineList, Value(kAGEmptyMessage), &bob, AGMessageOwner::Quarantine},
      {"a restore of all of anybody", kAGMsgQuarantineRestoreAll, Value(kAGEmptyMessage), &bob,
       AGMessageOwner::Quarantine},
      {"the history", kAGMsgScanLogList, Value(kAGEmptyMessage), &bob, AGMessageOwner::ScanLog},
      {"a kill of anybody", kAGMsgKillProcess, Value(platform::Dictionary{}), &bob, AGMessageOwner::Relay},
      {"the daemon unloaded by a user", kAGMsgUnloadDaemon, Value(kAGEmptyMessage), &bob, AGMessageOwner::None},
      {"the daemon unloaded by the console user", kAGMsgUnloadDaemon, Value(kAGEmptyMessage), &alice,
       AGMessageOwner::None},
      {"the daemon unloaded by an administrator", kAGMsgUnloadDaemon, Value(kAGEmptyMessage), &admin,
       AGMessageOwner::Relay},
      {"the daemon unloaded by root", kAGMsgUnloadDaemon, Value(kAGEmptyMessage), &root, AGMessageOwner::Relay},
      {"the team user forgotten by a user", kAGMsgDeviceDeleted, Value(kAGEmptyMessage), &alice, AGMessageOwner::None},
      {"the team user forgotten by root", kAGMsgDeviceDeleted, Value(kAGEmptyMessage), &root, AGMessageOwner::Watchdog},
      {"capture devices opened by a user", kAGMsgPacketCaptureReadable, Value(kAGEmptyMessage), &alice,
       AGMessageOwner::None},
      {"capture devices opened by an administrator", kAGMsgPacketCaptureReadable, Value(kAGEmptyMessage), &admin,
       AGMessageOwner::Relay},
      {"a home of another user than the console's", kAGMsgUserHomePath, Value("/Users/bob"), &bob, AGMessageOwner::None},
      {"a home of an administrator not at the console", kAGMsgUserHomePath, Value("/Users/bob"), &admin,
       AGMessageOwner::None},
      {"the console user's home", kAGMsgUserHomePath, Value("/Users/alice"), &alice, AGMessageOwner::Relay},
      {"a home from root", kAGMsgUserHomePath, Value("/Users/alice"), &root, AGMessageOwner::Relay},
      {"the watch stopped by a user", kAGMsgStopWatchMonitor, Value(kAGEmptyMessage), &bob, AGMessageOwner::None},
      {"the watch stopped by the console user", kAGMsgStopWatchMonitor, Value(kAGEmptyMessage), &alice,
       AGMessageOwner::None},
      {"the watch started by a user", kAGMsgStartWatchMonitor, Value(kAGEmptyMessage), &bob, AGMessageOwner::None},
      {"the watch stopped by an administrator", kAGMsgStopWatchMonitor, Value(kAGEmptyMessage), &admin,
       AGMessageOwner::Watchdog},
      {"the watch started by root", kAGMsgStartWatchMonitor, Value(kAGEmptyMessage), &root, AGMessageOwner::Watchdog},
      {"a clean of anybody, on her own files", kAGMsgCleanVirus, Value(platform::Array{}), &bob,
       AGMessageOwner::Quarantine},
  };
  // The sender is bound when the view is made and is not part of the envelope, so each case needs
  // a view of its own.
  auto app = [&](const AGPeerIdentity& p) { return service->exportedObjectForPeer({kAGNodeApp}, "Aegiron", p); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::Capture capture;
    // Recorders and capture both start empty, so the counts that follow belong to this one
    // message.
    services.clear();
    call(*app(*c.sender), kAGSelSendData, {Value(envelope(c.id, c.payload, kAGNodeApp))});
    if (c.owner == AGMessageOwner::None) {
      EXPECT_EQ(services.received(), 0u);
      // A refusal logs one line, no more. ASSERT stops the test here when there is none, before
      // lines()[0] would read past the end.
      ASSERT_EQ(capture.lines().size(), 1u);
      EXPECT_NE(capture.lines()[0].find("refused: message " + std::to_string(c.id) + " from user " +
                                        std::to_string(c.sender->uid())),
                std::string::npos)
          << capture.lines()[0];
      continue;
    }
    EXPECT_EQ(services.receivers(), std::vector<AGMessageOwner>{c.owner});
    // receivers lists an owner once however many messages it got, so only this count would show a
    // message delivered twice.
    EXPECT_EQ(services.received(), 1u);
    // The service must be told the identity bound to the view: for bob's scan task, senders holds
    // 1002 and nothing else.
    for (auto& r : services.all)
      if (r->owner == c.owner) { EXPECT_EQ(r->senders, std::vector<uid_t>{c.sender->uid()}); }
  }
  // Without a policy nobody is at the console; an administrator is one all the same.
  auto bare = std::make_shared<AGXpcService>();
  Services unjudged(*bare);
  call(*bare->exportedObjectForPeer({kAGNodeApp}, "Aegiron", admin), kAGSelSendData,
       {Value(envelope(kAGMsgUnloadDaemon, Value(kAGEmptyMessage), kAGNodeApp))});
  call(*bare->exportedObjectForPeer({kAGNodeApp}, "Aegiron", alice), kAGSelSendData,
       {Value(envelope(kAGMsgUserHomePath, Value("/Users/alice"), kAGNodeApp))});
  EXPECT_EQ(unjudged.receivers(), std::vector<AGMessageOwner>{AGMessageOwner::Relay});
  // Relay owns both messages, so the list of receivers would look the same had both arrived. The
  // count of 1 shows that alice's home path, admitted above while the policy had her at the
  // console, was dropped here.
  EXPECT_EQ(unjudged.received(), 1u);
}

// Every message a client may send has a service that owns it, and every row's owner takes it.
TEST(MessageTable, EveryMessageAClientSendsHasAnOwner) {
  for (const auto& row : AGMessageTable()) {
    SCOPED_TRACE(row.id);
    // The equality checks both directions: a row open to some sender but without an owner fails,
    // and so does a row that has an owner but admits nobody.
    EXPECT_EQ(row.senders == kAGFromNobody, row.owner == AGMessageOwner::None);
  }
}

TEST(XpcInterface, BothProtocolsDescribeTheirMethods) {
  const auto& i = agXpcInterface();
  // ASSERT and not EXPECT, because the next lines dereference what find returns.
  ASSERT_TRUE(i.find(kAGSelSendData));
  EXPECT_FALSE(i.find(kAGSelSendData)->hasReply);
  EXPECT_TRUE(i.find(kAGSelSendData)->accepts({Value(platform::Data{1})}));
  // The argument's type is checked and not just the count: one argument of text is turned down
  // where one of data is accepted.
  EXPECT_FALSE(i.find(kAGSelSendData)->accepts({Value("text")}));
  EXPECT_TRUE(i.find(kAGSelUpdateApp)->accepts({Value("/p"), Value("1.0")}));
  // The count makes a method added to the protocol, or taken from it, fail here until this test is
  // brought up to date.
  EXPECT_EQ(i.methods().size(), 5u);
  EXPECT_TRUE(agHelperXpcInterface().find(kAGSelTestConnection));
  // The two protocols share the connection test, but messages cannot be sent through the helper's.
  EXPECT_FALSE(agHelperXpcInterface().find(kAGSelSendData));
}

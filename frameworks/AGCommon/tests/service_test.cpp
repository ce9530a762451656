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

struct Recorder : AGXpcMessageHandleDelegate {
  std::vector<std::tuple<uint64_t, Value, uint64_t>> got;
  void didReceiveMessageId(uint64_t id, const Value& data, uint64_t from) override { got.emplace_back(id, data, from); }
};

struct Updater : AGXpcMessageHandleDelegate {
  int calls = 0;
  std::optional<int64_t> updateAppWithFilePath(const std::string& path, const std::string& version) override {
    ++calls;
    return path == "/new/Aegiron.app" && version == "6.1" ? 0 : 9;
  }
  std::optional<bool> getLaunchSystemStatusWithLabel(const std::string& label) override {
    return label == "com.veltrano.Aegiron.helper";
  }
};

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

platform::Data envelope(uint64_t id, Value payload, uint64_t node) { return AGArchiveEnvelope(id, payload, node).value(); }

}  // namespace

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
    ASSERT_EQ(r->got.size(), 2u);
    EXPECT_EQ(r->got[0], std::make_tuple(uint64_t(620), Value("/Users/a"), uint64_t(2)));
    EXPECT_EQ(std::get<1>(r->got[1]), Value("xpc_empty_message"));
  }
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
  call(*service, kAGSelSendData, {Value(platform::Data{0x62, 0x70, 0x6c})});
  EXPECT_TRUE(r->got.empty());
  EXPECT_TRUE(capture.contains("unarchived data error: "));
}

TEST(XpcService, AnswersTheCallsThroughTheHandlerThatImplementsThem) {
  auto service = std::make_shared<AGXpcService>();
  auto plain = std::make_shared<Recorder>();
  auto updater = std::make_shared<Updater>();
  service->addMessageHandlerDeleagte(plain);
  service->addMessageHandlerDeleagte(updater);
  EXPECT_EQ(call(*service, kAGSelTestConnection, {}), Array{Value("OK")});
  EXPECT_EQ(call(*service, kAGSelUpdateApp, {Value("/new/Aegiron.app"), Value("6.1")}), Array{Value(int64_t(0))});
  EXPECT_EQ(updater->calls, 1);
  EXPECT_EQ(call(*service, kAGSelLaunchStatus, {Value("com.veltrano.Aegiron.helper")}), Array{Value(true)});
  // Nobody implements the engine update: it fails instead of hanging the caller.
  EXPECT_EQ(call(*service, kAGSelUpdateSorv, {Value("/x")}), Array{Value(int64_t(-1))});
}

TEST(XpcService, APeerViewDropsEnvelopesOfOtherNodes) {
  platform::log::Capture capture;
  auto service = std::make_shared<AGXpcService>();
  auto r = std::make_shared<Recorder>();
  service->addMessageHandlerDeleagte(r);
  auto monitor = service->exportedObjectForPeer({kAGNodeMonitor}, "AGMonitor (com.veltrano.Aegiron.monitor)");
  auto nobody = service->exportedObjectForPeer({}, "x (com.veltrano.Aegiron.helper)");
  call(*monitor, kAGSelSendData, {Value(envelope(704, Value(true), 2))});
  call(*monitor, kAGSelSendData, {Value(envelope(999, Value(kAGEmptyMessage), 4))});
  call(*nobody, kAGSelSendData, {Value(envelope(999, Value(kAGEmptyMessage), 4))});
  ASSERT_EQ(r->got.size(), 1u);
  EXPECT_EQ(std::get<0>(r->got[0]), 999u);
  EXPECT_TRUE(capture.contains("drop message 704: AGMonitor (com.veltrano.Aegiron.monitor) may not speak as node 2"));
  // testConnectionWithReply: works on every view.
  EXPECT_EQ(call(*nobody, kAGSelTestConnection, {}), Array{Value("OK")});
}

// The message table decides what is delivered: the row's senders on a peer view (the daemon's side
// of a connection), the row's payload kind everywhere, and nothing without a row.
TEST(XpcService, TheMessageTableDecidesWhatReachesTheHandlers) {
  auto service = std::make_shared<AGXpcService>();
  auto r = std::make_shared<Recorder>();
  service->addMessageHandlerDeleagte(r);
  auto app = service->exportedObjectForPeer({kAGNodeApp, kAGNodeAppScanLog}, "Aegiron (com.veltrano.Aegiron)");
  auto monitor = service->exportedObjectForPeer({kAGNodeMonitor}, "AGMonitor (com.veltrano.Aegiron.monitor)");
  const Value task(std::make_shared<AGTrojanScanTask>());
  const Value found(std::make_shared<AGFoundVirusMessage>());
  struct Case {
    const char* name;
    platform::xpc::ExportedObject* through;
    uint64_t id;
    Value payload;
    uint64_t node;
    const char* refusal;  // null: delivered
  } cases[] = {
      {"a scan task from the application", app.get(), kAGMsgScanTask, task, kAGNodeApp, nullptr},
      {"the history asked for by the history window", app.get(), kAGMsgScanLogList, Value(kAGEmptyMessage),
       kAGNodeAppScanLog, nullptr},
      {"a restore of the monitor's sent by the application", app.get(), kAGMsgMonitorRestoreFile, found, kAGNodeApp,
       "the node may not send it"},
      {"a scan task sent by the monitor", monitor.get(), kAGMsgScanTask, task, kAGNodeMonitor,
       "the node may not send it"},
      {"a message only the daemon sends", app.get(), kAGMsgFoundVirus, found, kAGNodeApp, "the node may not send it"},
      {"a scan task that is no task", app.get(), kAGMsgScanTask, Value("task"), kAGNodeApp,
       "the payload is of another class"},
      {"a path that is no string", app.get(), kAGMsgDeletePath, Value(int64_t(1)), kAGNodeApp,
       "the payload is not a string"},
      {"a list that is no array", app.get(), kAGMsgCleanVirus, found, kAGNodeApp, "the payload is not an array"},
      {"a launch job that is no dictionary", monitor.get(), kAGMsgEnableLaunchJob, Value("job"), kAGNodeMonitor,
       "the payload is not a dictionary"},
      {"a reserved message", app.get(), kAGMsgScanShowPath, Value("/p"), kAGNodeApp, "the message is reserved"},
      {"an id without a row", app.get(), 153, Value(kAGEmptyMessage), kAGNodeApp, "no such message"},
      // The plain object is the clients' side: the daemon writes the receiver's node there, and the
      // clients' handlers judge what it sends; only the id is.
      {"a detection at a client", service.get(), kAGMsgFoundVirus, found, kAGNodeApp, nullptr},
      {"a payload of another class at a client", service.get(), kAGMsgFoundVirus, task, kAGNodeApp, nullptr},
      {"an id without a row at a client", service.get(), 153, Value(kAGEmptyMessage), kAGNodeApp, "no such message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::Capture capture;
    r->got.clear();
    call(*c.through, kAGSelSendData, {Value(envelope(c.id, c.payload, c.node))});
    if (!c.refusal) {
      ASSERT_EQ(r->got.size(), 1u);
      EXPECT_EQ(std::get<0>(r->got[0]), c.id);
      EXPECT_TRUE(capture.lines().empty());
      continue;
    }
    EXPECT_TRUE(r->got.empty());
    // One line for the refusal, naming the message, its node and why.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find("refuse message " + std::to_string(c.id) + " from node " +
                                      std::to_string(c.node)),
              std::string::npos)
        << capture.lines()[0];
    EXPECT_NE(capture.lines()[0].find(c.refusal), std::string::npos) << capture.lines()[0];
  }
}

TEST(XpcInterface, BothProtocolsDescribeTheirMethods) {
  const auto& i = agXpcInterface();
  ASSERT_TRUE(i.find(kAGSelSendData));
  EXPECT_FALSE(i.find(kAGSelSendData)->hasReply);
  EXPECT_TRUE(i.find(kAGSelSendData)->accepts({Value(platform::Data{1})}));
  EXPECT_FALSE(i.find(kAGSelSendData)->accepts({Value("text")}));
  EXPECT_TRUE(i.find(kAGSelUpdateApp)->accepts({Value("/p"), Value("1.0")}));
  EXPECT_EQ(i.methods().size(), 5u);
  EXPECT_TRUE(agHelperXpcInterface().find(kAGSelTestConnection));
  EXPECT_FALSE(agHelperXpcInterface().find(kAGSelSendData));
}

// AGXpcService: fan-out to the handlers, the call methods, and the sender binding of a peer view.
#include <gtest/gtest.h>

#include "frameworks/AGCommon/AGMessageEnvelope.h"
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
  call(*service, kAGSelSendData, {Value(envelope(1, Value(1), 2))});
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

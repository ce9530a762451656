#include "peers/AGMonitor/AGMonitorStandin.h"

#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGPCMCommonManager.h"
#include "platform/clock/Clock.h"

using platform::Dictionary;
using platform::Value;

AGMonitorStandin::AGMonitorStandin(testclient::TestClient& client, peer::Recorder& recorder,
                                   platform::dispatch::Queue queue)
    : client_(client), recorder_(recorder), queue_(std::move(queue)), filter_(recorder_, queue_) {}

void AGMonitorStandin::answer(uint64_t id, const Value& payload) {
  Dictionary script = peer::readScript(kAGMonitorProgram);
  if (const platform::Array* silent = script["silent"].asArray())
    for (auto& s : *silent)
      if (s.asUInt64() == id) return;
  if (auto sent = client_.send(id, payload); !sent) recorder_.record("error " + sent.error().description());
  else recorder_.record("answer " + std::to_string(id) + " " + payload.description());
}

void AGMonitorStandin::handle(const testclient::ReceivedMessage& m) {
  recorder_.record("msg " + std::to_string(m.msgId) + " " + std::to_string(m.fromNode) + " " + m.msgData.description());
  Dictionary script = peer::readScript(kAGMonitorProgram);
  const Dictionary* entry = script[std::to_string(m.msgId)].asDictionary();
  Dictionary none;
  if (!entry) entry = &none;
  const Value& reply = (*entry)["reply"];
  switch (m.msgId) {
    case kAGMsgPCFilterSwitch:
      if (const Dictionary* e = (*entry)["error"].asDictionary()) {
        std::string domain = (*e)["domain"].asString() ? *(*e)["domain"].asString() : std::string("NEFilterErrorDomain");
        answer(m.msgId, Value(std::make_shared<platform::ErrorObject>(platform::Error(domain, (*e)["code"].int64Value()))));
      } else if (m.msgData.boolValue() && AGMonitorFilter::shipsExtension()) {
        uint64_t id = m.msgId;
        filter_.enable([this, id](std::optional<platform::Error> error) {
          answer(id, error ? Value(std::make_shared<platform::ErrorObject>(*error)) : Value(kAGEmptyMessage));
        });
      } else {
        if (!m.msgData.boolValue() && AGMonitorFilter::shipsExtension()) filter_.disable();
        answer(m.msgId, Value(kAGEmptyMessage));
      }
      break;
    case kAGMsgPCFilterStatus:
      answer(m.msgId, reply.isNull() ? Value(Dictionary{{"isSupported", true},
                                                         {"isEnabled", filter_.isEnabled()},
                                                         {"totalFilterCount", filter_.totalFilterCount()}})
                                     : reply);
      break;
    case kAGMsgPCComputerTime: answer(m.msgId, reply.isNull() ? Value(Dictionary{}) : reply); break;
    case kAGMsgPCRestInterval: answer(m.msgId, reply.isNull() ? Value(int64_t(0)) : reply); break;
    case kAGMsgPCBindPoll: {
      polling_ = m.msgData.boolValue();
      uint64_t generation = ++pollGeneration_;
      auto after = (*entry)["after"].asDouble();
      if (!polling_ || !after) break;
      bool bound = reply.boolValue();
      queue_.after(platform::clock::seconds(*after), [this, generation, bound] {
        if (!polling_ || generation != pollGeneration_) return;
        answer(kAGMsgPCBindPoll, Value(bound));
        if (!bound) polling_ = false;
      });
      break;
    }
    default: break;  // 166, 167, 402 and anything else: recorded only
  }
}

void AGMonitorStandin::command(const Dictionary& info, peer::ExitLatch& latch) {
  const std::string* name = info["command"].asString();
  if (!name) return;
  recorder_.record("command " + *name);
  AGPCMCommonManager state;
  if (*name == "bind") {
    const Dictionary* bind = info["bindInfo"].asDictionary();
    (void)state.setState(true, AGPCMBindInfo::fromDictionary(bind ? *bind : Dictionary{}));
  } else if (*name == "unbind") {
    (void)state.setState(false, std::nullopt);
  } else if (*name == "send") {
    if (auto id = info["id"].asUInt64()) answer(*id, info["payload"].isNull() ? Value(kAGEmptyMessage) : info["payload"]);
  } else if (*name == "exit") {
    latch.requestExit(0);
  }
}

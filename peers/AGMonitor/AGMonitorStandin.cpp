/*
 * Records incoming messages and test commands, hands the parental-control ones to the state
 * object, and sends what that object answers through answer(), which consults the script first.
 * The constructor is where the filter and the state are joined: switching goes from state to
 * filter, dropped flows count from filter to state. The callbacks capture a bare this, so the
 * object must stay where it was built for as long as they can run.
 */
#include "peers/AGMonitor/AGMonitorStandin.h"

#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGPCMCommonManager.h"

using platform::Dictionary;
using platform::Value;

namespace {

// Fields not set here keep their defaults, so usage is counted in 60-second ticks and bind polling
// runs every 2 seconds for up to 300 unless the script says otherwise.
AGMonitorParentalControl::Options parentalControlOptions(platform::dispatch::Queue queue,
                                                         AGMonitorParentalControl::Answer answer) {
  AGMonitorParentalControl::Options options;
  options.queue = std::move(queue);
  options.answer = std::move(answer);
  return options;
}

}  // namespace

AGMonitorStandin::AGMonitorStandin(testclient::TestClient& client, peer::Recorder& recorder,
                                   platform::dispatch::Queue queue)
    : client_(client),
      recorder_(recorder),
      queue_(queue),
      filter_(recorder_, queue_),
      parentalControl_(parentalControlOptions(queue, [this](uint64_t id, const Value& payload) { answer(id, payload); })) {
  // Without a shipped extension no hook is installed, and a switched-on filter then counts as
  // working.
  if (AGMonitorFilter::shipsExtension()) {
    parentalControl_.setFilterActivation(
        [this](bool enable, std::function<void(std::optional<platform::Error>)> done) {
          // Switching off cannot be refused here, so done is called at once with no error;
          // switching on hands done to the filter, which reports the outcome.
          if (!enable) {
            filter_.disable();
            done(std::nullopt);
            return;
          }
          filter_.enable(std::move(done));
        });
    // Needs no hop to the queue, because raiseFilterCount may be called from any thread.
    filter_.onDrop([this] { parentalControl_.raiseFilterCount(); });
    parentalControl_.setFilterWorking([this] { return filter_.isEnabled(); });
  }
  // Comes last so that the hooks are in place before the state starts working on its own.
  parentalControl_.start();
}

void AGMonitorStandin::answer(uint64_t id, const Value& payload) {
  // Read afresh for each answer. With 701 in "silent", a request leaves its "msg 701" line but is
  // neither answered nor given an "answer" line.
  Dictionary script = peer::readScript(kAGMonitorProgram);
  if (const platform::Array* silent = script["silent"].asArray())
    for (auto& s : *silent)
      if (s.asUInt64() == id) return;
  if (auto sent = client_.send(id, payload); !sent) recorder_.record("error " + sent.error().description());
  else recorder_.record("answer " + std::to_string(id) + " " + payload.description());
}

void AGMonitorStandin::handle(const testclient::ReceivedMessage& m) {
  recorder_.record("msg " + std::to_string(m.msgId) + " " + std::to_string(m.fromNode) + " " + m.msgData.description());
  switch (m.msgId) {
    case kAGMsgPCFilterSwitch:
    case kAGMsgPCFilterStatus:
    case kAGMsgPCComputerTime:
    case kAGMsgPCRestInterval:
    case kAGMsgPCBindPoll: parentalControl_.handle(m.msgId, m.msgData, m.relayedSender); break;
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
    // Goes through answer(), so "silent" holds back these messages too. A missing id sends
    // nothing, and a missing payload becomes the empty message.
    if (auto id = info["id"].asUInt64()) answer(*id, info["payload"].isNull() ? Value(kAGEmptyMessage) : info["payload"]);
  } else if (*name == "exit") {
    latch.requestExit(0);
  } else {
    (void)parentalControl_.command(*name, info);
  }
}

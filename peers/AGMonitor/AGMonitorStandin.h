// The monitor login item's stand-in (node 4): a headless program that speaks to the daemon as the
// monitor and answers the parental-control bridge (700-704) from its script.
//
// Answers (each sent as the same id to node 2 through the daemon's relay), by the script's entry
// of the id (script file, peers/AGMonitor/support/PeerSupport.h):
//   700 (a boolean)  {"error": {"domain", "code"}} answers with that error object; otherwise, when
//                    the monitor's bundle ships the filter extension, YES turns the content filter
//                    on (AGMonitorFilter.h) and NO off, and the answer is "xpc_empty_message", or
//                    the filter's activation error; a monitor without the extension (a bare
//                    stand-in) answers "xpc_empty_message"
//   701              {"reply": {...}}, by default {"isSupported": YES, "isEnabled": <the filter
//                    is on>, "totalFilterCount": <flows the filter dropped>}
//   702              {"reply": {day key -> seconds}}, by default an empty dictionary
//   703              {"reply": seconds}, by default 0 (the reminder is off)
//   704 (a boolean)  YES turns the binding poll on: "after" seconds later (platform clock) it answers
//                    704 with "reply" (YES bound, NO timed out) unless polling was turned off
//                    meanwhile; without "after" it never answers. NO turns polling off. An answer
//                    NO also turns it off.
// An id listed in the script's "silent" array gets no answer. 166, 167 and 402 are recorded only.
//
// Test commands ("AGMonitorTestCommand"): {"command": "bind", "bindInfo": {...}} and
// {"command": "unbind"} change the parental-control state (and post its two notifications);
// {"command": "exit"} ends the program. It also ends on "MonitorNeedExitNotify", posting
// "MonitorExitNotification" as it goes, and records "didScriptGrantingNotification".
//
// Thread-safety: everything runs on the stand-in's serial queue.
#pragma once

#include <memory>
#include <string>

#include "peers/AGMonitor/AGMonitorFilter.h"
#include "peers/AGMonitor/support/PeerSupport.h"
#include "peers/testclient/TestClient.h"

inline constexpr const char* kAGMonitorProgram = "AGMonitor";
inline constexpr const char* kAGMonitorExitNotification = "MonitorExitNotification";

class AGMonitorStandin {
 public:
  AGMonitorStandin(testclient::TestClient& client, peer::Recorder& recorder, platform::dispatch::Queue queue);
  void handle(const testclient::ReceivedMessage& message);
  void command(const platform::Dictionary& info, peer::ExitLatch& latch);

 private:
  void answer(uint64_t id, const platform::Value& payload);
  testclient::TestClient& client_;
  peer::Recorder& recorder_;
  platform::dispatch::Queue queue_;
  AGMonitorFilter filter_;
  bool polling_ = false;
  uint64_t pollGeneration_ = 0;
};

// The monitor login item's stand-in (node 4): a headless program that speaks to the daemon as the
// monitor and answers the parental-control bridge (700-704) from a state of its own
// (AGMonitorParentalControl.h, which also says how its script can override the answers). When the
// monitor's bundle ships the filter extension, 700 YES also turns the content filter on
// (AGMonitorFilter.h) and NO off, and its activation error, if any, is the answer; every flow the
// filter drops counts into 701's "totalFilterCount".
//
// An id listed in the script's "silent" array gets no answer. 166, 167 and 402 are recorded only.
//
// Test commands ("AGMonitorTestCommand"): {"command": "bind", "bindInfo": {...}} and
// {"command": "unbind"} change the parental-control state (and post its two notifications);
// {"command": "send", "id", "payload"} sends a message of its own to the application;
// {"command": "exit"} ends the program; the parental-control side's own ("usage", "restInterval",
// "filtered"). It also ends on "MonitorNeedExitNotify" from root, posting "MonitorExitNotification"
// as it goes, and records "didScriptGrantingNotification" from root or its own user; either from
// anybody else is recorded as "ignored <name> from uid <uid>" and has no effect.
//
// Thread-safety: everything runs on the stand-in's serial queue.
#pragma once

#include <memory>
#include <string>

#include "peers/AGMonitor/AGMonitorFilter.h"
#include "peers/AGMonitor/AGMonitorParentalControl.h"
#include "peers/AGMonitor/support/PeerSupport.h"
#include "peers/testclient/TestClient.h"

inline constexpr const char* kAGMonitorProgram = "AGMonitor";
inline constexpr const char* kAGMonitorExitNotification = "MonitorExitNotification";

class AGMonitorStandin {
 public:
  AGMonitorStandin(testclient::TestClient& client, peer::Recorder& recorder, platform::dispatch::Queue queue);
  void handle(const testclient::ReceivedMessage& message);
  void command(const platform::Dictionary& info, peer::ExitLatch& latch);
  // The state behind 700-704 (the filter half switches and counts through it).
  AGMonitorParentalControl& parentalControl() { return parentalControl_; }

 private:
  void answer(uint64_t id, const platform::Value& payload);
  testclient::TestClient& client_;
  peer::Recorder& recorder_;
  platform::dispatch::Queue queue_;
  AGMonitorFilter filter_;
  AGMonitorParentalControl parentalControl_;
};

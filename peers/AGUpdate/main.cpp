// AGUpdate: the update login item's stand-in (node 5), a headless program.
//
//   AGUpdate AGUpdateAppRuningAppUpgrade | AGUpdateAppRuningSorvUpgrade
//
// It records its launch and every envelope the daemon passes on to it (message 502 with its launch
// word), speaking to the daemon as the updater, and on a test command ("AGUpdateTestCommand")
// posts one of its distributed notifications: {"command": "post", "name": "AppUpgradingNotification"
// | "AppUpdateFailedNotification" | "UpgradeSorvFinishedNotification"}, or ends
// ({"command": "exit"}, SIGTERM). Record and commands: peers/AGMonitor/support/PeerSupport.h.
#include <set>
#include <string>

#include "frameworks/AGCommon/AGMessageIds.h"
#include "peers/AGMonitor/support/PeerSupport.h"
#include "peers/testclient/TestClient.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/proc/Usage.h"

namespace {

constexpr const char* kProgram = "AGUpdate";

}  // namespace

int main(int argc, char** argv) {
  if (platform::proc::printUsageIfAsked(argc, argv,
                                        "usage: AGUpdate AGUpdateAppRuningAppUpgrade | AGUpdateAppRuningSorvUpgrade\n"
                                        "The update login item's stand-in (node 5), a headless program.\n"))
    return 0;
  peer::ExitLatch latch;
  peer::Recorder recorder(kProgram);
  peer::beginProgram(argc, argv, latch, recorder);

  auto queue = platform::dispatch::Queue::serial("AGUpdate");
  testclient::TestClient client(kAGNodeUpdater);
  client.setOnMessage([&](const testclient::ReceivedMessage& m) {
    recorder.record("msg " + std::to_string(m.msgId) + " " + std::to_string(m.fromNode) + " " + m.msgData.description());
  });
  peer::CommandListener commands(kProgram, queue, [&](const platform::Dictionary& info) {
    const std::string* name = info["command"].asString();
    if (!name) return;
    recorder.record("command " + *name);
    if (*name == "exit") {
      latch.requestExit(0);
    } else if (*name == "post") {
      static const std::set<std::string> allowed = {"AppUpgradingNotification", "AppUpdateFailedNotification",
                                                    "UpgradeSorvFinishedNotification"};
      const std::string* notification = info["name"].asString();
      if (!notification || !allowed.count(*notification)) return;
      auto posted = platform::notify::DistributedNotificationCenter::defaultCenter().post(*notification);
      recorder.record(posted ? "posted " + *notification : "error " + posted.error().description());
    }
  });

  peer::greetDaemon(client, recorder);
  int status = latch.wait();
  queue.sync([] {});
  recorder.record("exit");
  return status;
}

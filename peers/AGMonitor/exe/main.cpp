// AGMonitor: the monitor login item's stand-in (see AGMonitorStandin.h).
//
//   AGMonitor [AGAppRunningNormal]
#include <string>

#include "frameworks/AGCommon/AGMessageIds.h"
#include "peers/AGMonitor/AGMonitorStandin.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/proc/Usage.h"

int main(int argc, char** argv) {
  if (platform::proc::printUsageIfAsked(argc, argv,
                                        "usage: AGMonitor [AGAppRunningNormal]\n"
                                        "The monitor login item's stand-in (node 4), a headless program.\n"))
    return 0;
  peer::ExitLatch latch;
  peer::Recorder recorder(kAGMonitorProgram);
  peer::beginProgram(argc, argv, latch, recorder);

  auto queue = platform::dispatch::Queue::serial("AGMonitor");
  testclient::TestClient client(kAGNodeMonitor);
  AGMonitorStandin monitor(client, recorder, queue);
  client.setOnMessage([&](const testclient::ReceivedMessage& m) { queue.async([&monitor, m] { monitor.handle(m); }); });
  peer::CommandListener commands(kAGMonitorProgram, queue,
                                 [&](const platform::Dictionary& info) { monitor.command(info, latch); });

  auto& center = platform::notify::DistributedNotificationCenter::defaultCenter();
  platform::notify::DistributedNotificationCenter::ObserverOptions options;
  options.queue = queue;
  auto exitToken = center.addObserver("MonitorNeedExitNotify", [&](const auto&) { latch.requestExit(0); }, options);
  auto grantToken = center.addObserver(
      "didScriptGrantingNotification", [&](const auto&) { recorder.record("notification didScriptGrantingNotification"); },
      options);

  peer::greetDaemon(client, recorder);

  int status = latch.wait();
  if (exitToken) center.removeObserver(exitToken.value());
  if (grantToken) center.removeObserver(grantToken.value());
  (void)center.post(kAGMonitorExitNotification);
  queue.sync([] {});
  recorder.record("exit");
  return status;
}

// AGMonitor: the monitor login item's stand-in (see AGMonitorStandin.h).
//
//   AGMonitor [AGAppRunningNormal]
#include <unistd.h>

#include <string>

#include "frameworks/AGCommon/AGMessageIds.h"
#include "peers/AGMonitor/AGMonitorStandin.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/proc/Usage.h"

int main(int argc, char** argv) {
  // Handled before the recorder and the connection exist, so asking for usage leaves no trace in
  // the record.
  if (platform::proc::printUsageIfAsked(argc, argv,
                                        "usage: AGMonitor [AGAppRunningNormal]\n"
                                        "The monitor login item's stand-in (node 4), a headless program.\n"))
    return 0;
  peer::ExitLatch latch;
  peer::Recorder recorder(kAGMonitorProgram);
  // Must precede the queue and the client: threads they start inherit the signal mask set here,
  // and a refused start ends before any connection is made.
  peer::beginProgram(argc, argv, latch, recorder);

  auto queue = platform::dispatch::Queue::serial("AGMonitor");
  testclient::TestClient client(kAGNodeMonitor);
  AGMonitorStandin monitor(client, recorder, queue);
  // The message is copied into the block because it is handled later on the queue, after this
  // callback may have returned.
  client.setOnMessage([&](const testclient::ReceivedMessage& m) { queue.async([&monitor, m] { monitor.handle(m); }); });
  peer::CommandListener commands(kAGMonitorProgram, queue,
                                 [&](const platform::Dictionary& info) { monitor.command(info, latch); });

  // Ending the monitor stops the content filter's judge: only root asks for it. The hint that the
  // application was granted script permission counts from root or the monitor's own user.
  auto& center = platform::notify::DistributedNotificationCenter::defaultCenter();
  platform::notify::DistributedNotificationCenter::ObserverOptions options;
  options.queue = queue;
  const uid_t self = ::getuid();
  // Records a refused sender and passes the verdict on. If uid 501 posts MonitorNeedExitNotify,
  // the record gets "ignored MonitorNeedExitNotify from uid 501" and the latch stays untouched.
  auto obeyed = [&recorder](const platform::notify::DistributedNotification& n, bool trusted) {
    if (!trusted) recorder.record("ignored " + n.name + " from uid " + std::to_string(n.senderUid));
    return trusted;
  };
  auto exitToken = center.addObserver(
      "MonitorNeedExitNotify",
      [&](const platform::notify::DistributedNotification& n) {
        if (obeyed(n, n.senderUid == 0)) latch.requestExit(0);
      },
      options);
  auto grantToken = center.addObserver(
      "didScriptGrantingNotification",
      [&](const platform::notify::DistributedNotification& n) {
        if (obeyed(n, n.senderUid == 0 || n.senderUid == self))
          recorder.record("notification didScriptGrantingNotification");
      },
      options);

  // Sent once the message handler and observers are set, so whatever the daemon sends after this
  // first contact finds them ready.
  peer::greetDaemon(client, recorder);

  int status = latch.wait();
  if (exitToken) center.removeObserver(exitToken.value());
  if (grantToken) center.removeObserver(grantToken.value());
  (void)center.post(kAGMonitorExitNotification);
  // An empty block on a serial queue returns only after the blocks queued before it have run, so
  // their record lines come before "exit" and they no longer use the locals of main.
  queue.sync([] {});
  recorder.record("exit");
  return status;
}

#include "Tools/AGDaemon/AGDaemon/HelperTool/AGHelperMain.h"

#include <signal.h>
#include <sys/stat.h>

#include <memory>

#include "frameworks/AGCommon/AGXpcInterface.h"
#include "platform/log/Log.h"
#include "platform/proc/Protect.h"
#include "platform/proc/Usage.h"
#include "platform/xpc/Listener.h"
#include "Tools/AGDaemon/AGDaemon/Common/AGCmdHelper.h"
#include "Tools/AGDaemon/AGDaemon/Common/AGLaunchdPaths.h"
#include "Tools/AGDaemon/AGDaemon/HelperTool/AGHelperActivity.h"
#include "Tools/AGDaemon/AGDaemon/HelperTool/AGHelperLog.h"
#include "Tools/AGDaemon/AGDaemon/HelperTool/AGHelperServiceDelegate.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGUpgradeJournal.h"

int AGHelperMain(int argc, char** argv) {
  if (platform::proc::printUsageIfAsked(
          argc, argv,
          "usage: AGDaemonHelper\n"
          "The product's privileged helper: the supervisor (aglaunchd) starts it, as root, on the first\n"
          "connection to its service; it loads the daemon's job and installs, upgrades and uninstalls.\n"))
    return 0;
  ::umask(022);
  // No other process of this user reaches into the helper.
  platform::proc::protectProcess();
  // A client that goes away mid-reply must not end the helper.
  ::signal(SIGPIPE, SIG_IGN);
  AG_LOG("%s, entry...", "main");
  redirctNSLog();
  // Code the loader took from a variable ran before main: a helper started so is not the product's.
  if (auto variable = platform::proc::loaderVariableIn()) {
    AG_LOG("refusing to run: started with the loader variable %@", *variable);
    AG_LOG_PLAIN("%s, exit...", "main");
    return 0;
  }

  static AGHelperActivity activity;
  AGHelperServiceDelegate& delegate = AGHelperServiceDelegate::sharedManager();
  delegate.setActivity(&activity);
  auto listener = platform::xpc::Listener::forService(kAGHelperServiceName);
  if (listener) {
    std::weak_ptr<platform::xpc::Listener> weak = *listener;
    (*listener)->setDelegate([weak, &delegate](const std::shared_ptr<platform::xpc::Connection>& connection) {
      auto l = weak.lock();
      return delegate.shouldAcceptNewConnection(l.get(), connection);
    });
    (*listener)->resume();
  } else {
    AG_LOG("cannot listen on %s: %@", kAGHelperServiceName, listener.error());
  }

  // An upgrade whose install mode ended half way is finished (or rolled back) before the daemon's
  // job is loaded; one still in progress is awaited a while.
  if (AGRecoverUpgrade(AGUpgradeFinisher::Helper, kAGHelperUpgradeWait) == AGUpgradeRecovery::InProgress)
    AG_LOG("an upgrade is in progress; its install mode loads the daemon's job");
  loadPlist(kAGDaemonPlistPath);

  // The connection that made launchd start this run is answered before the process goes: the
  // grace runs from here.
  if (listener) {
    activity.touch();
    activity.waitUntilIdle();
  }
  AG_LOG_PLAIN("%s, exit...", "main");
  return 0;
}

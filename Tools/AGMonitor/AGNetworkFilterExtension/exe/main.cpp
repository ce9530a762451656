// AGNetworkFilterExtension: the content-filter system extension. Started by the service supervisor
// once the monitor has activated it; runs as root until it is unloaded.
#include "Tools/AGMonitor/AGNetworkFilterExtension/AGNetworkFilterConnection.h"
#include "Tools/AGMonitor/AGNetworkFilterExtension/AGNetworkFilterDataProvider.h"
#include "platform/dispatch/Queue.h"
#include "platform/netfilter/SystemExtension.h"
#include "platform/proc/Protect.h"
#include "platform/proc/Usage.h"
#include "platform/runloop/RunLoop.h"

int main(int argc, char** argv) {
  if (platform::proc::printUsageIfAsked(
          argc, argv,
          "usage: AGNetworkFilterExtension\n"
          "The product's content filter: judges new outgoing TCP connections through a netfilter queue.\n"
          "Activated through the supervisor (aglaunchd) as root.\n"))
    return 0;
  platform::proc::protectProcess();
  // The tests' Info.plist gives this same name under NEProviderClasses, so renaming it here means
  // renaming it there. The factory is registered before system extension mode starts, and builds
  // the provider only when called.
  platform::netfilter::registerProviderClass("AGNetworkFilterDataProvider",
                                             [] { return std::make_shared<AGNetworkFilterDataProvider>(); });
  platform::netfilter::NEProvider::startSystemExtensionMode();
  // Sets up the listener monitors register with; a bundle without a service name gets none, and
  // flows then pass unjudged.
  AGNetworkFilterConnection::defaultConnection().initilization();
  auto& loop = platform::runloop::RunLoop::main();
  // run() occupies this thread, so the loop has to be made the main queue's driver beforehand.
  loop.installAsMainQueueDriver();
  loop.run();
  return 0;
}

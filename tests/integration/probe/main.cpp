// integration_probe: a small program the integration tests install under the root.
//
//   integration_probe                 stands in for a login item started by the daemon: writes
//                                     "<pid> <uid>" to "<R>/var/run/probe/<pid>" and waits to be
//                                     killed
//   integration_probe post <name>     posts the distributed notification <name>, prints "posted" and
//                                     stays until its input ends (so that the receiver can still
//                                     look at the process that posted)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/root/Root.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "post") == 0) {
    auto posted = platform::notify::DistributedNotificationCenter::defaultCenter().post(argv[2]);
    std::printf("%s\n", posted ? "posted" : ("error " + posted.error().description()).c_str());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return posted ? 0 : 1;
  }
  std::string record = platform::root::runPath("probe/" + std::to_string(::getpid()));
  {
    std::ofstream out(record + ".tmp");
    out << ::getpid() << " " << ::getuid() << "\n";
  }
  ::rename((record + ".tmp").c_str(), record.c_str());
  for (;;) ::pause();
}

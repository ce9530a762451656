// integration_probe: a poster of distributed notifications the integration tests install under the
// root (signed or not) and run as a user.
//
//   integration_probe post <name>     posts the distributed notification <name>, prints "posted" and
//                                     stays until its input ends (so that the receiver can still
//                                     look at the process that posted)
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/notify/DistributedNotificationCenter.h"

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "post") != 0) {
    std::fprintf(stderr, "usage: integration_probe post <name>\n");
    return 2;
  }
  auto posted = platform::notify::DistributedNotificationCenter::defaultCenter().post(argv[2]);
  std::printf("%s\n", posted ? "posted" : ("error " + posted.error().description()).c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return posted ? 0 : 1;
}

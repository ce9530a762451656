// Helper process for the distributed-notification tests.
//   post <folder> <name> <object>       posts one notification (userInfo {"from": "helper"})
//   observe <folder> <name>             prints "ready", waits for one notification on the main run
//                                       loop and prints "got <name> <object> <from> <pid> <uid>"
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/runloop/RunLoop.h"

using platform::notify::DistributedNotification;
using platform::notify::DistributedNotificationCenter;

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "post") == 0) {
    DistributedNotificationCenter center(argv[2]);
    platform::Dictionary info{{platform::Value("from"), platform::Value("helper")}};
    auto status = center.post(argv[3], platform::Value(argv[4]), info);
    if (!status) {
      std::fprintf(stderr, "post failed: %s\n", status.error().description().c_str());
      return 1;
    }
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "observe") == 0) {
    DistributedNotificationCenter center(argv[2]);
    bool got = false;
    std::string line;
    auto token = center.addObserver(argv[3], [&](const DistributedNotification& n) {
      const std::string* object = n.object.asString();
      const std::string* from = n.userInfo["from"].asString();
      line = "got " + n.name + " " + (object ? *object : "-") + " " + (from ? *from : "-") + " " +
             std::to_string(n.senderPid) + " " + std::to_string(n.senderUid);
      got = true;
    });
    if (!token) {
      std::fprintf(stderr, "observe failed: %s\n", token.error().description().c_str());
      return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    platform::runloop::RunLoop::main().runUntil([&] { return got; });
    center.removeObserver(*token);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return 0;
  }
  std::fprintf(stderr, "usage: %s post <folder> <name> <object> | observe <folder> <name>\n", argv[0]);
  return 2;
}

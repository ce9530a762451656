// integration_probe: a poster of distributed notifications the integration tests install under the
// root (signed or not) and run as a user.
//
//   integration_probe post <name> [<key>=<value>...]
//                                     posts the distributed notification <name> (with the pairs as
//                                     its user info, strings), prints "posted" and stays until its
//                                     input ends (so that the receiver can still look at the
//                                     process that posted)
//   integration_probe connect-unix <path> <count>
//                                     connects to the stream socket <count> times, one after the
//                                     other, each time waiting until the other end closes; prints
//                                     "closed <count>" (a program the daemon refuses, again and again)
//   integration_probe connect <ipv4> <port>
//                                     connects over TCP and prints "connected <ms>" or
//                                     "failed <errno> <ms>" (a program whose connections the
//                                     content filter judges)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/proc/Protect.h"

int main(int argc, char** argv) {
  // Signed as one of the product's programs, it starts as they do: no other process of its user may
  // reach into it.
  platform::proc::protectProcess();
  if (argc == 4 && std::strcmp(argv[1], "connect") == 0) {
    auto start = std::chrono::steady_clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(std::atoi(argv[3])));
    inet_pton(AF_INET, argv[2], &a.sin_addr);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int err = rc == 0 ? 0 : errno;
    long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    if (err == 0)
      std::printf("connected %ld\n", ms);
    else
      std::printf("failed %d %ld\n", err, ms);
    ::close(fd);
    return err == 0 ? 0 : 1;
  }
  if (argc == 4 && std::strcmp(argv[1], "connect-unix") == 0) {
    int count = std::atoi(argv[3]), closed = 0;
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, argv[2], sizeof a.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        char c;
        while (::read(fd, &c, 1) > 0) {
        }
        ++closed;
      }
      ::close(fd);
    }
    std::printf("closed %d\n", closed);
    return 0;
  }
  if (argc < 3 || std::strcmp(argv[1], "post") != 0) {
    std::fprintf(stderr, "usage: integration_probe post <name> [<key>=<value>...]\n");
    return 2;
  }
  platform::Dictionary info;
  for (int i = 3; i < argc; ++i) {
    std::string pair = argv[i];
    size_t eq = pair.find('=');
    if (eq != std::string::npos) info.set(pair.substr(0, eq), pair.substr(eq + 1));
  }
  auto posted = platform::notify::DistributedNotificationCenter::defaultCenter().post(argv[2], {}, info);
  std::printf("%s\n", posted ? "posted" : ("error " + posted.error().description()).c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return posted ? 0 : 1;
}

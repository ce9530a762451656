// A service for the connection tests, run as a separate process:
//   xpc_test_peer <service> [--forever]
//   xpc_test_peer --echo-on-fd <fd>   on a connection another process made: reads the hello,
//                                     echoes it, sends a call, and exits 0 when the listener
//                                     hangs up without answering (1 when it answers)
// Exports "testConnectionWithReply:" (reply "OK"), "echo:withReply:" (replies with its argument),
// "sendData:" (answers by calling "sendData:" back on the caller's connection with the same bytes)
// and "exitNow" (ends the process at once, replies pending).
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <string>

#include "platform/xpc/Listener.h"
#include "platform/xpc/Wire.h"
#include "platform/xpc/tests/TestInterface.h"

using namespace platform;
using namespace platform::xpc;

namespace {

class Peer final : public ExportedObject {
 public:
  explicit Peer(std::weak_ptr<Connection> c) : connection_(std::move(c)) {}
  void invoke(const std::string& selector, const Array& args, Reply reply) override {
    if (selector == "testConnectionWithReply:") reply({Value("OK")});
    else if (selector == "echo:withReply:") reply({args[0]});
    else if (selector == "sendData:") {
      if (auto c = connection_.lock()) c->remoteObjectProxy().call("sendData:", {args[0]});
    } else if (selector == "exitNow") {
      _exit(3);
    }
  }

 private:
  std::weak_ptr<Connection> connection_;
};

}  // namespace

// The handshake done by a process that is not the one that connected.
int echoOnFd(int fd) {
  FrameReader reader;
  uint8_t buf[4096];
  auto nextFrame = [&]() -> std::optional<Frame> {
    for (;;) {
      if (auto f = reader.next()) return f->ok() ? std::optional<Frame>(f->value()) : std::nullopt;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      reader.append(buf, size_t(n));
    }
  };
  auto hello = nextFrame();
  if (!hello || hello->type != Frame::Type::Hello) return 2;
  Frame echo;
  echo.type = Frame::Type::Echo;
  echo.nonce = hello->nonce;
  Frame call;
  call.selector = "testConnectionWithReply:";
  call.seq = 1;
  for (const Frame& f : {echo, call}) {
    auto bytes = encodeFrame(f);
    // A listener that already hung up refuses the rest: that is the answer looked for.
    if (::send(fd, bytes->data(), bytes->size(), MSG_NOSIGNAL) != ssize_t(bytes->size())) return nextFrame() ? 1 : 0;
  }
  return nextFrame() ? 1 : 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  if (std::string(argv[1]) == "--echo-on-fd" && argc > 2) return echoOnFd(std::atoi(argv[2]));
  auto listener = Listener::forService(argv[1]);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().localizedDescription().c_str());
    return 1;
  }
  (*listener)->setDelegate([](const std::shared_ptr<Connection>& c) {
    c->setExportedInterface(testInterface());
    c->setRemoteInterface(testInterface());
    c->setExportedObject(std::make_shared<Peer>(c));
    c->resume();
    return true;
  });
  (*listener)->resume();
  std::printf("ready\n");
  std::fflush(stdout);
  // Serve until killed, or until standard input closes (unless "--forever" is given, as under
  // the supervisor, whose jobs read from /dev/null).
  if (argc > 2 && std::string(argv[2]) == "--forever") {
    for (;;) ::pause();
  }
  char buf[16];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

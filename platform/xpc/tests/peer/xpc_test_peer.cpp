// A service for the connection tests, run as a separate process:
//   xpc_test_peer <service> [--forever]
//   xpc_test_peer --echo-on-fd <fd>   on a connection another process made: reads the hello,
//                                     echoes it, sends a call, and exits 0 when the listener
//                                     hangs up without answering (1 when it answers)
//   xpc_test_peer --namespace-attack <socket> <uid> <program>
//                                     as uid, in a user and a pid namespace of its own: its first
//                                     process connects to the socket and then executes program
//                                     (keeping the socket), while a second one does the handshake,
//                                     naming the first as the sender of its echo, and calls the
//                                     service. Prints the first process's pid (as the caller's
//                                     namespace numbers it), then "answered" or "refused"; prints
//                                     "unsupported" when the namespaces cannot be made.
//   xpc_test_peer --burst <service> <count> <when>
//                                     connects to the service, sends count calls of sendData:
//                                     (burstPayload) and calls exit(0) at once: from main before
//                                     the handshake ("unconnected") or after an answer
//                                     ("after-reply"), or from the reply block of a call, on the
//                                     connection's queue ("in-reply") or, promised quick, on the
//                                     I/O thread ("in-quick-reply")
// Exports "testConnectionWithReply:" (reply "OK"), "echo:withReply:" (replies with its argument),
// "sendData:" (answers by calling "sendData:" back on the caller's connection with the same bytes)
// and "exitNow" (ends the process at once, replies pending).
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Reads the frames of a connection one by one; none at its end.
class Frames {
 public:
  explicit Frames(int fd) : fd_(fd) {}
  std::optional<Frame> next() {
    for (;;) {
      if (auto f = reader_.next()) return f->ok() ? std::optional<Frame>(f->value()) : std::nullopt;
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n <= 0) return std::nullopt;
      reader_.append(buf_, size_t(n));
    }
  }

 private:
  int fd_;
  FrameReader reader_;
  uint8_t buf_[4096];
};

// The handshake done by a process that is not the one that connected.
int echoOnFd(int fd) {
  Frames frames(fd);
  auto nextFrame = [&] { return frames.next(); };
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

namespace {

bool writeFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  return ok;
}

// The handshake with the sender of the echo named as pid (credentials this process may forge in
// the namespace it owns), then one call: 'A' when it is answered, 'R' when the service hangs up.
char forgedEcho(int fd, pid_t pid) {
  Frames frames(fd);
  auto nextFrame = [&] { return frames.next(); };
  auto hello = nextFrame();
  if (!hello || hello->type != Frame::Type::Hello) return 'R';
  Frame echo;
  echo.type = Frame::Type::Echo;
  echo.nonce = hello->nonce;
  auto bytes = encodeFrame(echo);
  iovec iov{bytes->data(), bytes->size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof(ucred));
  ucred cred{pid, ::getuid(), ::getgid()};
  std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
  if (::sendmsg(fd, &msg, MSG_NOSIGNAL) != ssize_t(bytes->size())) return 'F';
  Frame call;
  call.selector = "testConnectionWithReply:";
  call.seq = 1;
  auto callBytes = encodeFrame(call);
  if (::send(fd, callBytes->data(), callBytes->size(), MSG_NOSIGNAL) != ssize_t(callBytes->size())) return 'R';
  auto reply = nextFrame();
  return reply && reply->type == Frame::Type::Reply ? 'A' : 'R';
}

int namespaceAttack(const std::string& socketPath, uid_t uid, const char* program) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) return 20;
  // Changing ids made the process non-dumpable, which would close its own /proc files to it.
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
    std::printf("unsupported\n");
    return 0;
  }
  const std::string map = std::to_string(uid) + " " + std::to_string(uid) + " 1\n";
  if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", map) ||
      !writeFile("/proc/self/gid_map", map)) {
    std::printf("unsupported\n");
    return 0;
  }
  int report[2];
  if (::pipe(report) != 0) return 21;
  pid_t first = ::fork();
  if (first == 0) {
    // Pid 1 of the new namespace: connects, leaves the socket to its child, runs the program.
    ::close(report[0]);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(22);
    pid_t talker = ::fork();
    if (talker == 0) {
      char r = forgedEcho(s, 1);
      (void)::write(report[1], &r, 1);
      ::_exit(0);
    }
    ::close(report[1]);
    ::execl(program, program, "30", static_cast<char*>(nullptr));
    ::_exit(23);
  }
  ::close(report[1]);
  if (first < 0) return 24;
  std::printf("%d\n", int(first));
  std::fflush(stdout);
  char r = 'R';
  if (::read(report[0], &r, 1) != 1) r = 'R';
  std::printf("%s\n", r == 'A' ? "answered" : r == 'R' ? "refused" : "failed");
  std::fflush(stdout);
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  return 0;
}

int burst(const std::string& service, uint32_t count, const std::string& when) {
  auto c = Connection::toService(service, {.privileged = true});
  c->setRemoteInterface(when == "in-quick-reply" ? quickTestInterface() : testInterface());
  c->resume();
  auto sendAndExit = [c, count] {
    auto proxy = c->remoteObjectProxy();
    for (uint32_t i = 0; i < count; ++i) proxy.call("sendData:", {Value(burstPayload(i))});
    std::exit(0);
  };
  if (when == "unconnected") sendAndExit();
  if (when == "after-reply") {
    c->synchronousRemoteObjectProxy().call("testConnectionWithReply:", {}, [](const Array&) {});
    sendAndExit();
  }
  c->remoteObjectProxy().call("testConnectionWithReply:", {}, [sendAndExit](const Array&) { sendAndExit(); });
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  if (std::string(argv[1]) == "--burst" && argc > 4) return burst(argv[2], uint32_t(std::atoi(argv[3])), argv[4]);
  if (std::string(argv[1]) == "--echo-on-fd" && argc > 2) return echoOnFd(std::atoi(argv[2]));
  if (std::string(argv[1]) == "--namespace-attack" && argc > 4)
    return namespaceAttack(argv[2], uid_t(std::atoi(argv[3])), argv[4]);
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

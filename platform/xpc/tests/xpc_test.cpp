#include "aegiron_build_paths.h"
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "platform/clock/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/log/Log.h"
#include "platform/proc/Child.h"
#include "platform/root/Root.h"
#include "platform/runloop/RunLoop.h"
#include "platform/testing/Testing.h"
#include "platform/xpc/FakeConnection.h"
#include "platform/xpc/Listener.h"
#include "platform/xpc/Wire.h"
#include "platform/xpc/tests/TestInterface.h"

using namespace platform;
using namespace platform::xpc;
namespace sfs = std::filesystem;

namespace {

constexpr auto kGuard = std::chrono::seconds(20);  // only reached when something is broken

Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }

// A service process started from the test.
struct PeerProcess {
  pid_t pid = -1;
  int control = -1;  // its standard input; closing it ends the peer

  explicit PeerProcess(const std::string& service) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string exe = XPC_TEST_PEER, svc = service;
    char* argv[] = {exe.data(), svc.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    control = in[1];
    char buf[6] = {};
    EXPECT_EQ(read(out[0], buf, 6), 6);  // "ready\n"
    close(out[0]);
  }
  void kill() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (control >= 0) close(control);
    control = -1;
  }
  ~PeerProcess() { kill(); }
};

// Collects what a client connection receives.
class Inbox final : public ExportedObject {
 public:
  void invoke(const std::string& selector, const Array& args, Reply) override {
    std::lock_guard lock(mu_);
    if (selector == "sendData:") received_.push_back(*args[0].asData());
    cv_.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return received_.size() >= n; });
  }
  std::vector<Data> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Data> received_;
};

class XpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the sockets' paths below it must fit a socket address.
    static int tests = 0;
    dir = sfs::temp_directory_path() / ("xpc-test-" + std::to_string(getpid()) + "-" + std::to_string(++tests));
    sfs::remove_all(dir);
    sfs::create_directories(dir);
    root = std::make_unique<root::ScopedRoot>(dir.string());
    setenv("AEGIRON_ROOT", dir.c_str(), 1);  // for the peer processes
  }
  void TearDown() override {
    root.reset();
    sfs::remove_all(dir);
  }
  std::shared_ptr<Connection> client(const std::string& service, std::shared_ptr<Inbox> inbox = nullptr) {
    auto c = Connection::toService(service, {.privileged = true});
    c->setRemoteInterface(testInterface());
    c->setExportedInterface(testInterface());
    if (inbox) c->setExportedObject(inbox);
    c->resume();
    return c;
  }
  void callsKeepTheirOrder(const Interface& iface);
  void quickCallsAndAnswersRunOnTheThreadThatReadThem(bool byObject);
  sfs::path dir;
  std::unique_ptr<root::ScopedRoot> root;
};

// Frames are written from their entries without a dictionary made of them: the bytes are those of
// the dictionary {t, seq, ...} as a message, for every kind of frame, and they read back.
TEST(XpcWire, FramesAreTheirDictionaryAsAMessage) {
  struct Case { Frame frame; Dictionary dictionary; };
  Frame call, reply, error, hello;
  call.seq = 7;
  call.selector = "sendData:withReply:";
  call.args = {Value(Data(300, 1)), Value("text"), Value(Array{1, 2})};
  reply.type = Frame::Type::Reply;
  reply.seq = 7;
  reply.args = {Value(Dictionary{{"k", "v"}})};
  error.type = Frame::Type::Error;
  error.seq = 9;
  error.code = -3;
  hello.type = Frame::Type::Hello;
  hello.nonce = Data(kNonceSize, 5);
  Case cases[] = {
      {call, {{"t", "call"}, {"seq", uint64_t(7)}, {"sel", call.selector}, {"args", call.args}}},
      {reply, {{"t", "reply"}, {"seq", uint64_t(7)}, {"args", reply.args}}},
      {error, {{"t", "error"}, {"seq", uint64_t(9)}, {"code", int64_t(-3)}}},
      {hello, {{"t", "hello"}, {"seq", uint64_t(0)}, {"nonce", hello.nonce}}},
  };
  for (const Case& c : cases) {
    auto bytes = encodeFrame(c.frame);
    ASSERT_TRUE(bytes);
    auto message = encodeMessage(Value(c.dictionary));
    ASSERT_TRUE(message);
    EXPECT_EQ(*bytes, *message) << Value(c.dictionary).description();
    auto back = decodeFrameBody(bytes->data() + 4, bytes->size() - 4);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, c.frame.type);
    EXPECT_EQ(back->seq, c.frame.seq);
    EXPECT_EQ(back->args, c.frame.args);
  }
  Frame bad = call;
  bad.args = {Value()};  // null has no property-list form
  EXPECT_FALSE(encodeFrame(bad));
  EXPECT_FALSE(encodeFrame(call, 64));  // over the limit
}

TEST_F(XpcTest, RepliesAndBothDirectionsBetweenTwoProcesses) {
  PeerProcess peer("test.peer");
  auto inbox = std::make_shared<Inbox>();
  auto c = client("test.peer", inbox);

  std::promise<std::string> ok;
  c->remoteObjectProxy([&](const Error& e) { ok.set_value("error " + std::to_string(e.code)); })
      .call("testConnectionWithReply:", {}, [&](const Array& r) { ok.set_value(*r.at(0).asString()); });
  auto f = ok.get_future();
  ASSERT_EQ(f.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(f.get(), "OK");
  EXPECT_EQ(c->processIdentifier(), peer.pid);
  EXPECT_EQ(c->auditToken().pid(), peer.pid);

  // sendData: in order, answered by the peer calling back on the same connection.
  auto proxy = c->remoteObjectProxy();
  for (int i = 0; i < 200; ++i) proxy.call("sendData:", {Value(bytes("m" + std::to_string(i)))});
  ASSERT_TRUE(inbox->waitFor(200));
  auto got = inbox->received();
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[size_t(i)], bytes("m" + std::to_string(i)));

  // A synchronous proxy returns with the reply on the calling thread.
  std::string echoed;
  c->synchronousRemoteObjectProxy().call("echo:withReply:", {Value("ping")},
                                         [&](const Array& r) { echoed = *r.at(0).asString(); });
  EXPECT_EQ(echoed, "ping");
}

TEST_F(XpcTest, ServerDeathInterruptsAndTheNextSendReconnects) {
  auto peer = std::make_unique<PeerProcess>("test.restart");
  auto c = client("test.restart");
  auto interrupted = std::make_shared<std::promise<void>>();
  auto interruptions = std::make_shared<std::atomic<int>>(0);
  c->setInterruptionHandler([interrupted, interruptions] {
    if ((*interruptions)++ == 0) interrupted->set_value();
  });

  std::promise<int64_t> failed;
  c->remoteObjectProxy([&](const Error& e) { failed.set_value(e.code); })
      .call("exitNow", {}, [&](const Array&) { failed.set_value(0); });
  auto ff = failed.get_future();
  ASSERT_EQ(ff.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(ff.get(), kConnectionInterrupted);
  ASSERT_EQ(interrupted->get_future().wait_for(kGuard), std::future_status::ready);
  EXPECT_FALSE(c->isInvalidated());
  peer->kill();

  // With nobody listening, a synchronous call fails instead of hanging.
  int64_t code = 0;
  c->synchronousRemoteObjectProxy([&](const Error& e) { code = e.code; })
      .call("testConnectionWithReply:", {}, [&](const Array&) { code = -1; });
  EXPECT_EQ(code, kConnectionInterrupted);

  // A restarted service is reached by the next send on the same connection.
  peer = std::make_unique<PeerProcess>("test.restart");
  std::string reply;
  c->synchronousRemoteObjectProxy([&](const Error& e) { reply = "error " + std::to_string(e.code); })
      .call("testConnectionWithReply:", {}, [&](const Array& r) { reply = *r.at(0).asString(); });
  EXPECT_EQ(reply, "OK");
  EXPECT_EQ(*interruptions, 1);
  c->invalidate();
}

TEST_F(XpcTest, InvalidationAndRefusalsEndConnections) {
  auto listener = Listener::forService("test.local");
  ASSERT_TRUE(listener.ok()) << listener.error().localizedDescription();
  std::atomic<int> accepted{0};
  (*listener)->setDelegate([&](const std::shared_ptr<Connection>& conn) {
    if (accepted++ == 0) return false;  // refuse the first peer
    conn->setExportedInterface(testInterface());
    struct Ok final : ExportedObject {
      void invoke(const std::string&, const Array&, Reply reply) override { reply({Value("OK")}); }
    };
    conn->setExportedObject(std::make_shared<Ok>());
    conn->resume();
    return true;
  });
  (*listener)->resume();

  auto refused = client("test.local");
  int64_t code = 0;
  refused->synchronousRemoteObjectProxy([&](const Error& e) { code = e.code; })
      .call("testConnectionWithReply:", {}, [&](const Array&) { code = -1; });
  EXPECT_EQ(code, kConnectionInterrupted);

  auto c = client("test.local");
  std::string reply;
  c->synchronousRemoteObjectProxy().call("testConnectionWithReply:", {}, [&](const Array& r) { reply = *r.at(0).asString(); });
  EXPECT_EQ(reply, "OK");

  // A method the remote interface does not have never leaves the process.
  code = 0;
  c->synchronousRemoteObjectProxy([&](const Error& e) { code = e.code; }).call("noSuchMethod", {});
  EXPECT_EQ(code, kReplyInvalid);

  std::promise<void> invalidated;
  c->setInvalidationHandler([&] { invalidated.set_value(); });
  c->invalidate();
  ASSERT_EQ(invalidated.get_future().wait_for(kGuard), std::future_status::ready);
  bool ranAtOnce = false;
  c->remoteObjectProxy([&](const Error& e) { ranAtOnce = e.code == kConnectionInvalid; });
  EXPECT_TRUE(ranAtOnce);

  // A second listener on a live service is refused.
  EXPECT_FALSE(Listener::forService("test.local").ok());
  (*listener)->invalidate();
}

TEST_F(XpcTest, AHostileFrameClosesOnlyItsConnection) {
  PeerProcess peer("test.hostile");
  auto good = client("test.hostile");
  std::string reply;
  good->synchronousRemoteObjectProxy().call("echo:withReply:", {Value("a")}, [&](const Array& r) { reply = *r.at(0).asString(); });
  ASSERT_EQ(reply, "a");

  struct Raw {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ~Raw() { close(fd); }
  };
  auto connectRaw = [&](Raw& raw) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = socketPathForService("test.hostile");
    std::strcpy(addr.sun_path, path.c_str());
    return connect(raw.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  };
  const std::string hostile[] = {
      std::string("\xff\xff\xff\xff", 4),            // length far over the limit
      std::string("\x00\x00\x00\x00", 4),            // empty frame
      std::string("\x00\x00\x00\x05hello", 9),       // not a property list
  };
  for (auto& h : hostile) {
    Raw raw;
    ASSERT_TRUE(connectRaw(raw));
    ASSERT_EQ(send(raw.fd, h.data(), h.size(), MSG_NOSIGNAL), ssize_t(h.size()));
    // The service hangs up on it (after its hello, when it was quicker than the bytes).
    char b[256];
    ssize_t n;
    while ((n = recv(raw.fd, b, sizeof b, 0)) > 0) {
    }
    EXPECT_EQ(n, 0);
  }
  reply.clear();
  good->synchronousRemoteObjectProxy().call("echo:withReply:", {Value("b")}, [&](const Array& r) { reply = *r.at(0).asString(); });
  EXPECT_EQ(reply, "b");
}

// A raw socket to a service, for peers that do not speak through Connection.
struct Raw {
  int fd = -1;
  explicit Raw(const std::string& service) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socketPathForService(service).c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Raw() { close(fd); }
  void sendFrame(Frame f) {
    auto b = encodeFrame(std::move(f));
    ASSERT_EQ(::send(fd, b->data(), b->size(), MSG_NOSIGNAL), ssize_t(b->size()));
  }
  // The next frame, or nothing at the end of the stream (or after the guard).
  std::optional<Frame> nextFrame() {
    for (;;) {
      if (auto f = reader.next()) return f->ok() ? std::optional<Frame>(f->value()) : std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return std::nullopt;
      uint8_t buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      reader.append(buf, size_t(n));
    }
  }
  // Reads the hello and echoes it, as a client does.
  void handshake() {
    auto hello = nextFrame();
    ASSERT_TRUE(hello && hello->type == Frame::Type::Hello);
    Frame echo;
    echo.type = Frame::Type::Echo;
    echo.nonce = hello->nonce;
    sendFrame(echo);
  }
  bool endsWithoutAnswer() {
    while (auto f = nextFrame())
      if (f->type != Frame::Type::Hello) return false;
    return true;
  }
  FrameReader reader;
};

Frame callFrame(const std::string& selector, uint64_t seq, Array args = {}) {
  Frame f;
  f.selector = selector;
  f.seq = seq;
  f.args = std::move(args);
  return f;
}

// An in-process service that counts the calls it is given and answers them.
struct LocalService {
  struct Counting final : ExportedObject {
    std::atomic<int> calls{0};
    std::function<void(const std::string&, const Array&, Reply)> answer;
    std::set<std::string> atOnce;  // the selectors it says it answers at once
    void invoke(const std::string& selector, const Array& args, Reply reply) override {
      ++calls;
      if (answer) answer(selector, args, std::move(reply));
      else reply({Value("OK")});
    }
    bool answersAtOnce(const std::string& selector) const override { return atOnce.count(selector) != 0; }
  };
  std::shared_ptr<Listener> listener;
  std::shared_ptr<Counting> object = std::make_shared<Counting>();
  std::function<bool(const std::shared_ptr<Connection>&)> admit;
  std::mutex mu;
  std::vector<std::shared_ptr<Connection>> accepted;
  Interface iface = testInterface();

  explicit LocalService(const std::string& name, bool resume = true) {
    auto l = Listener::forService(name);
    EXPECT_TRUE(l.ok());
    listener = l.value();
    listener->setDelegate([this](const std::shared_ptr<Connection>& c) {
      if (admit && !admit(c)) return false;
      c->setExportedInterface(iface);
      c->setRemoteInterface(iface);
      c->setExportedObject(object);
      c->resume();
      std::lock_guard lock(mu);
      accepted.push_back(c);
      return true;
    });
    if (resume) listener->resume();
  }
  ~LocalService() { listener->invalidate(); }
  std::shared_ptr<Connection> last() {
    std::lock_guard lock(mu);
    return accepted.empty() ? nullptr : accepted.back();
  }
};

template <class Pred>
bool eventually(Pred pred) {
  return platform::testing::eventually(pred, kGuard);
}

TEST_F(XpcTest, AnInvalidatedConnectionLetsGoOfItsExportedObject) {
  // The service's object keeps the replies it owes, and so the connection each one answers on.
  struct Keeper final : ExportedObject {
    std::mutex mu;
    std::vector<Reply> owed;
    void invoke(const std::string&, const Array&, Reply reply) override {
      std::lock_guard lock(mu);
      owed.push_back(std::move(reply));
    }
    size_t count() {
      std::lock_guard lock(mu);
      return owed.size();
    }
  };
  auto made = Listener::forService("test.keeper");
  ASSERT_TRUE(made.ok());
  auto listener = made.value();
  std::mutex mu;
  std::weak_ptr<Keeper> kept;
  std::shared_ptr<Connection> server;
  std::atomic<bool> ended{false};
  listener->setDelegate([&](const std::shared_ptr<Connection>& c) {
    auto keeper = std::make_shared<Keeper>();
    c->setExportedInterface(testInterface());
    c->setRemoteInterface(testInterface());
    c->setExportedObject(keeper);
    c->setInvalidationHandler([&] { ended = true; });
    c->resume();
    std::lock_guard lock(mu);
    kept = keeper;
    server = c;
    return true;
  });
  listener->resume();
  auto c = client("test.keeper");
  c->remoteObjectProxy().call("testConnectionWithReply:", {}, [](const Array&) {});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    auto k = kept.lock();
    return k && k->count() == 1;
  }));
  c->invalidate();
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  {
    std::lock_guard lock(mu);
    server.reset();
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return kept.expired();
  })) << "the object and the reply it owes keep each other";
  listener->invalidate();
}

TEST_F(XpcTest, NothingSentBeforeTheEchoCounts) {
  LocalService svc("test.echo");
  platform::log::Capture log;
  {
    // Written before the hello could be read (as by a program before it execs a signed one).
    Raw early("test.echo");
    early.sendFrame(callFrame("testConnectionWithReply:", 1));
    EXPECT_TRUE(early.endsWithoutAnswer());
  }
  // A security event: it reaches the log, wherever the program sends its log.
  EXPECT_TRUE(eventually([&] { return log.contains("sent a frame before the handshake: dropping the connection"); }));
  {
    // The echo written by another process than the one that connected (a descriptor passed on).
    Raw passed("test.echo");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, passed.fd, 3);
    std::string exe = XPC_TEST_PEER;
    char a1[] = "--echo-on-fd", a2[] = "3";
    char* argv[] = {exe.data(), a1, a2, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;  // hung up on without an answer
  }
  EXPECT_EQ(svc.object->calls.load(), 0);
  // The process that connected, echoing first, is heard.
  Raw good("test.echo");
  good.handshake();
  good.sendFrame(callFrame("testConnectionWithReply:", 7));
  auto reply = good.nextFrame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, Frame::Type::Reply);
  EXPECT_EQ(reply->seq, 7u);
  EXPECT_EQ(svc.object->calls.load(), 1);
}

TEST_F(XpcTest, APeerThatRunsAnotherProgramWhileItIsAdmittedIsRefused) {
  int go[2], connected[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(connected), 0);
  std::string path = socketPathForService("test.exec");
  LocalService svc("test.exec", false);
  platform::log::Capture log;
  pid_t child = -1;
  svc.admit = [&](const std::shared_ptr<Connection>& c) {
    // The check passes for the program it sees; meanwhile the peer execs another one.
    std::string before = sfs::read_symlink("/proc/" + std::to_string(c->processIdentifier()) + "/exe");
    EXPECT_EQ(write(go[1], "g", 1), 1);
    eventually([&] {
      std::error_code ec;
      return sfs::read_symlink("/proc/" + std::to_string(c->processIdentifier()) + "/exe", ec) != before;
    });
    return true;
  };
  svc.listener->resume();  // with its delegate's check in place
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  char a0[] = "/bin/sleep", a1[] = "30";
  char* argv[] = {a0, a1, nullptr};
  child = fork();
  if (child == 0) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);  // kept across the exec
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
    char b;
    if (read(go[0], &b, 1) != 1) _exit(3);
    execv(a0, argv);
    _exit(4);
  }
  ASSERT_TRUE(eventually([&] { return svc.last() != nullptr; }));
  EXPECT_TRUE(eventually([&] { return svc.last()->isInvalidated(); }));
  EXPECT_TRUE(log.contains("ran another program while it was admitted to"));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  for (int fd : {go[0], go[1], connected[0], connected[1]}) close(fd);
}

// The attack: an ordinary user makes a user and a pid namespace of its own; in it, one process
// connects and becomes a program the service admits (exec keeps the pid), while another, holding
// the same socket, does the handshake and names the first as the sender of its echo (which a
// process may claim for the processes of a pid namespace it owns). The listener here is resumed
// only once the exec has happened, as a busy service would be.
TEST_F(XpcTest, APeerInNamespacesOfItsOwnIsRefusedWhateverItsEchoClaims) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the attacker as another user";
  sfs::permissions(dir, sfs::perms(0755));
  LocalService svc("test.ns", false);
  std::error_code ec;
  const std::string sleeper = sfs::canonical("/bin/sleep", ec).string();
  svc.admit = [&](const std::shared_ptr<Connection>& c) {
    // The program it runs now is one the service takes.
    return sfs::read_symlink("/proc/" + std::to_string(c->processIdentifier()) + "/exe", ec).string() == sleeper;
  };
  proc::SpawnOptions o;
  o.path = XPC_TEST_PEER;
  o.argv = {o.path, "--namespace-attack", socketPathForService("test.ns"), "1234", sleeper};
  o.stdoutMode = proc::Stdio::Pipe;
  auto attacker = proc::Child::spawn(std::move(o));
  ASSERT_TRUE(attacker.ok());
  auto line = [&] {
    std::string l;
    char c;
    while (::read((*attacker)->stdoutFd(), &c, 1) == 1 && c != '\n') l += c;
    return l;
  };
  std::string first = line();
  if (first == "unsupported") GTEST_SKIP() << "user namespaces are not available";
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(eventually([&] {
    return sfs::read_symlink("/proc/" + first + "/exe", ec).string() == sleeper;
  }));
  svc.listener->resume();
  EXPECT_EQ(line(), "refused");
  EXPECT_EQ(svc.object->calls.load(), 0);
  (*attacker)->waitForExit();
}

// Connects to a service from a thread that runs as uid (and gid) for the call: the kernel records
// that user as the peer. Only the calling thread changes its ids.
int connectAs(uid_t uid, const std::string& service) {
  int fd = -1;
  std::thread t([&] {
    if (::syscall(SYS_setresgid, -1, uid, -1) != 0 || ::syscall(SYS_setresuid, -1, uid, -1) != 0) return;
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socketPathForService(service).c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      fd = -1;
    }
  });
  t.join();
  return fd;
}

// A user whose admissions take long (a huge program to read, a stalled check) delays only itself:
// another user's peer is admitted meanwhile, one user's peers are admitted one at a time, and a
// user with too many connections waiting has the rest closed.
TEST_F(XpcTest, AdmissionsOfOneUserWaitForEachOtherOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  sfs::permissions(dir, sfs::perms(0755));
  LocalService svc("test.lanes", false);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::map<uid_t, int> inside, most, admitted;
  svc.admit = [&](const std::shared_ptr<Connection>& c) {
    const uid_t uid = c->effectiveUserIdentifier();
    std::unique_lock lock(mu);
    most[uid] = std::max(most[uid], ++inside[uid]);
    cv.notify_all();
    if (uid == 1234) cv.wait_for(lock, kGuard, [&] { return release; });
    --inside[uid];
    ++admitted[uid];
    cv.notify_all();
    return true;
  };
  // Every worker of the pool computes while the service takes the first user's connections, so all
  // of them are queued before the first is taken into admission (as on a busy machine).
  platform::log::Capture log;
  struct Spin {
    std::atomic<bool> on{true};
    std::atomic<int> running{0};
  };
  auto spin = std::make_shared<Spin>();
  struct StopSpinning {
    std::shared_ptr<Spin> s;
    ~StopSpinning() { s->on = false; }
  } stopSpinning{spin};
  const int workers = platform::testing::poolComputingWorkers();
  for (int i = 0; i < workers; ++i) {
    dispatch::Queue::global().async([spin] {
      ++spin->running;
      while (spin->on.load()) {
      }
      --spin->running;
    });
  }
  ASSERT_TRUE(eventually([&] { return spin->running.load() == workers; }));
  std::vector<int> fds;
  for (size_t i = 0; i < kMaxAdmissionsPerUser + 4; ++i) fds.push_back(connectAs(1234, "test.lanes"));
  svc.listener->resume();
  const bool refused = eventually([&] {
    size_t closed = 0;
    for (size_t i = 0; i < kMaxAdmissionsPerUser + 4; ++i) {
      char b;
      if (recv(fds[i], &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++closed;
    }
    return closed == 4;
  });
  spin->on = false;
  ASSERT_TRUE(refused);
  // A user who keeps connecting does not grow the log: her refusals are logged once.
  auto refusalLines = [&] {
    size_t n = 0;
    for (auto& l : log.lines()) n += l.find("connections waiting for admission to test.lanes") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return refusalLines() >= 1; }));
  EXPECT_EQ(refusalLines(), 1u);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kGuard, [&] { return inside[1234] == 1; }));
  }
  // Another user, and root, while the first user's admission is held.
  fds.push_back(connectAs(1235, "test.lanes"));
  fds.push_back(connectAs(0, "test.lanes"));
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, kGuard, [&] { return admitted[1235] == 1 && admitted[0] == 1; }));
    EXPECT_EQ(admitted[1234], 0);
    release = true;
    cv.notify_all();
  }
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, kGuard, [&] { return admitted[1234] == int(kMaxAdmissionsPerUser); }));
    EXPECT_EQ(most[1234], 1);
  }
  // The ones over the bound were closed without a hello.
  size_t closed = 0;
  for (size_t i = 0; i < kMaxAdmissionsPerUser + 4; ++i) {
    pollfd p{fds[i], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    char b;
    if (recv(fds[i], &b, 1, MSG_PEEK) == 0) ++closed;
  }
  EXPECT_EQ(closed, 4u);
  for (int fd : fds) close(fd);
}

TEST_F(XpcTest, ErrorHandlersMayAskTheConnectionAnything) {
  // Nobody listens: the synchronous call fails, and its handler uses the connection.
  auto lonely = client("test.nobody");
  auto done = std::make_shared<std::promise<std::string>>();
  std::thread([lonely, done] {
    std::string seen;
    lonely->synchronousRemoteObjectProxy([&](const Error&) {
      seen = lonely->description() + " " + std::to_string(lonely->processIdentifier());
    }).call("testConnectionWithReply:", {});
    lonely->invalidate();
    lonely->synchronousRemoteObjectProxy([&](const Error&) { seen += lonely->isInvalidated() ? " invalid" : ""; })
        .call("testConnectionWithReply:", {});
    done->set_value(seen);
  }).detach();
  auto f = done->get_future();
  ASSERT_EQ(f.wait_for(kGuard), std::future_status::ready);  // a guard against the deadlock
  EXPECT_NE(f.get().find(" invalid"), std::string::npos);
}

TEST_F(XpcTest, CallsAndRepliesThatCannotBeEncodedFailAtOnce) {
  LocalService svc("test.encode");
  svc.iface = Interface("Small", {{"echo:withReply:", {{}}, true}, {"testConnectionWithReply:", {}, true}}, 4096);
  svc.object->answer = [](const std::string&, const Array& args, Reply reply) {
    if (args.empty()) reply({Value()});  // a reply that has no property-list form
    else reply({args[0]});
  };
  auto c = Connection::toService("test.encode", {.privileged = true});
  c->setRemoteInterface(svc.iface);
  c->setExportedInterface(svc.iface);
  c->resume();
  struct Case {
    const char* what;
    std::string selector;
    Array args;
    int64_t code;
  } cases[] = {
      {"a null argument", "echo:withReply:", {Value()}, kMessageUnencodable},
      {"over the interface's limit", "echo:withReply:", {Value(Data(8192, 1))}, kMessageUnencodable},
      {"a reply the service cannot encode", "testConnectionWithReply:", {}, kMessageUnencodable},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto done = std::make_shared<std::promise<int64_t>>();
    std::thread([c, k, done] {
      int64_t code = 0;
      c->synchronousRemoteObjectProxy([&](const Error& e) { code = e.code; }).call(k.selector, k.args, [](const Array&) {});
      done->set_value(code);
    }).detach();
    auto f = done->get_future();
    ASSERT_EQ(f.wait_for(kGuard), std::future_status::ready);  // before: waited for ever
    EXPECT_EQ(f.get(), k.code);
  }
  std::string echoed;
  c->synchronousRemoteObjectProxy().call("echo:withReply:", {Value("fits")}, [&](const Array& r) { echoed = *r[0].asString(); });
  EXPECT_EQ(echoed, "fits");
  c->invalidate();
}

TEST_F(XpcTest, AHalfFrameOrAMissingEchoIsCutOffAtItsDeadline) {
  LocalService svc("test.deadline");
  auto vc = std::make_shared<clock::VirtualClock>();
  clock::ScopedClock scoped(vc);
  Raw half("test.deadline"), mute("test.deadline");
  half.handshake();
  auto frame = encodeFrame(callFrame("testConnectionWithReply:", 1));
  ASSERT_EQ(::send(half.fd, frame->data(), frame->size() / 2, MSG_NOSIGNAL), ssize_t(frame->size() / 2));
  ASSERT_TRUE(mute.nextFrame());  // the hello, never answered
  auto hungUp = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) return false;
    char b;
    return recv(fd, &b, 1, MSG_DONTWAIT) == 0;
  };
  bool halfGone = false, muteGone = false;
  for (auto until = std::chrono::steady_clock::now() + kGuard; std::chrono::steady_clock::now() < until && !(halfGone && muteGone);) {
    vc->advance(std::chrono::seconds(31));
    halfGone = halfGone || hungUp(half.fd);
    muteGone = muteGone || hungUp(mute.fd);
  }
  EXPECT_TRUE(halfGone);
  EXPECT_TRUE(muteGone);
  EXPECT_EQ(svc.object->calls.load(), 0);
}

TEST_F(XpcTest, AServiceStopsReadingAPeerItCannotKeepUpWith) {
  LocalService svc("test.flood");
  dispatch::Semaphore release;
  svc.object->answer = [release](const std::string&, const Array&, Reply reply) {
    release.wait();
    reply({Value("OK")});
  };
  Raw flood("test.flood");
  flood.handshake();
  fcntl(flood.fd, F_SETFL, fcntl(flood.fd, F_GETFL) | O_NONBLOCK);
  auto frame = encodeFrame(callFrame("echo:withReply:", 1, {Value(Data(16 << 10, 7))}));
  size_t written = 0;
  const size_t cap = size_t(64) << 20;
  while (written < cap) {
    ssize_t n = ::send(flood.fd, frame->data(), frame->size(), MSG_NOSIGNAL);
    if (n > 0) {
      written += size_t(n);
      if (size_t(n) < frame->size()) break;  // the socket is full in the middle of a frame
      continue;
    }
    pollfd p{flood.fd, POLLOUT, 0};
    if (poll(&p, 1, 300) <= 0) break;  // nothing taken any more
  }
  // What the service holds is bounded: its queue of taken frames and the socket's buffers.
  EXPECT_LT(written, size_t(32) << 20);
  for (int i = 0; i < 2000; ++i) release.signal();
}

// Reading stops when the queue is full in the middle of what one read took; the frames already
// read must still be delivered when the queue drains, even though the socket has nothing more.
// Calls read while the service is busy run once it is free: more than a connection queues (reading
// pauses and resumes), and also when the peer hung up meanwhile (before or after its end is seen).
TEST_F(XpcTest, FramesReadBeforeAPauseAreDeliveredOnResume) {
  LocalService svc("test.burst");
  dispatch::Semaphore gate;
  std::atomic<bool> first{true};
  svc.object->answer = [&](const std::string&, const Array&, Reply) {
    if (first.exchange(false)) gate.wait();
  };
  struct Case {
    int frames;  // 600: more than a connection queues, small enough for one read
    bool hangUp;
    bool endSeenFirst;  // fewer calls than a connection queues: all are read, then the end
  };
  const Case cases[] = {{600, false, false}, {600, true, false}, {100, true, true}};
  for (int round = 0; round < 6; ++round) {
    const Case& c = cases[round % 3];
    svc.object->calls = 0;
    first = true;
    Raw burst("test.burst");
    burst.handshake();
    // The first call alone, the service busy with it, then the others together.
    burst.sendFrame(callFrame("sendData:", 0, {Value(Data(1, uint8_t(0)))}));
    ASSERT_TRUE(eventually([&] { return svc.object->calls.load() >= 1; }));
    Data all;
    for (int i = 1; i < c.frames; ++i) {
      auto f = encodeFrame(callFrame("sendData:", 0, {Value(Data(1, uint8_t(i)))}));
      all.insert(all.end(), f->begin(), f->end());
    }
    ASSERT_LT(all.size(), size_t(64) << 10);
    ASSERT_EQ(::send(burst.fd, all.data(), all.size(), MSG_NOSIGNAL), ssize_t(all.size()));
    if (c.hangUp) {
      ::shutdown(burst.fd, SHUT_WR);
      if (c.endSeenFirst) { ASSERT_TRUE(eventually([&] { return svc.last()->isInvalidated(); })); }
    }
    gate.signal();
    ASSERT_TRUE(eventually([&] { return svc.object->calls.load() == c.frames; }))
        << "round " << round << (c.hangUp ? " (hang-up)" : "") << ": " << svc.object->calls.load() << " of " << c.frames;
  }
}

// Many rounds of a stream through real connections in both directions, the receiver always
// behind: the sender waits for room while the receiver pauses and resumes reading.
// Calls sent together go out in their order, in as many writes as their frames need; one that
// cannot be encoded fails alone.
TEST_F(XpcTest, CallsSentTogetherKeepTheirOrder) {
  LocalService svc("test.each");
  svc.iface = Interface("Small", {{"sendData:", {kDataArg}, false}, {"testConnectionWithReply:", {}, true}}, 4096);
  auto inbox = std::make_shared<Inbox>();
  auto c = client("test.each", inbox);
  c->synchronousRemoteObjectProxy().call("testConnectionWithReply:", {}, [](const Array&) {});
  ASSERT_TRUE(eventually([&] { return svc.last() != nullptr; }));
  std::atomic<int> errors{0};
  auto proxy = svc.last()->remoteObjectProxy([&](const Error& e) {
    if (e.code == kMessageUnencodable) ++errors;
  });
  std::vector<Array> calls;
  std::vector<Data> expected;
  for (int i = 0; i < 100; ++i) {
    if (i == 7) calls.push_back({Value(Data(8192, 1))});  // over the interface's limit
    Data d(size_t(50 + i * 3), uint8_t(i));  // together several times what one frame may hold
    expected.push_back(d);
    calls.push_back({Value(std::move(d))});
  }
  proxy.callEach("sendData:", std::move(calls));
  ASSERT_TRUE(inbox->waitFor(expected.size()));
  EXPECT_EQ(inbox->received(), expected);
  EXPECT_TRUE(eventually([&] { return errors.load() == 1; }));
  c->invalidate();
}

// Calls in the order they were sent, whichever way each was read: small data calls on the I/O
// thread, large ones and calls of other arguments by the decoder.
// A call handed to another holder of its socket: the service's own reply sends nothing, and the
// holder's answer reaches the caller as the reply, after the service has let go of the socket.
TEST_F(XpcTest, ACallAnsweredElsewhereGetsTheHoldersAnswer) {
  EXPECT_FALSE(currentCallReply().has_value()) << "no call runs here";
  LocalService svc("test.handed");
  std::mutex mu;  // the service's queue writes what the holder's thread reads
  std::optional<CallReply> handed;
  std::optional<CallReply> withoutReply;
  svc.object->answer = [&](const std::string& selector, const Array&, Reply reply) {
    if (selector == "sendData:") {
      std::lock_guard lock(mu);
      withoutReply = currentCallReply();
      return;
    }
    {
      std::lock_guard lock(mu);
      handed = currentCallReply();
    }
    answerCurrentCallElsewhere();
    reply({Value("from the service")});
  };
  auto c = Connection::toService("test.handed", {.privileged = true});
  c->setRemoteInterface(testInterface());
  c->resume();
  c->remoteObjectProxy().call("sendData:", {Value(Data(4, 1))});
  std::string answer;
  std::thread holder([&] {
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return handed.has_value();
    }));
    std::lock_guard lock(mu);
    ASSERT_TRUE(sendReplyOnSocket(handed->socket(), handed->seq(), {Value("from elsewhere")}).ok());
  });
  c->synchronousRemoteObjectProxy().call("echo:withReply:", {Value("x")},
                                         [&](const Array& r) { answer = r.empty() ? "" : r[0].description(); });
  holder.join();
  EXPECT_EQ(answer, "from elsewhere");
  std::lock_guard lock(mu);
  EXPECT_FALSE(withoutReply.has_value()) << "a call that expects no reply has none to hand over";
  c->invalidate();
}

class CallLog final : public ExportedObject {
 public:
  void invoke(const std::string& selector, const Array& args, Reply reply) override {
    std::lock_guard lock(mu_);
    if (selector == "sendData:") log_.push_back("data " + std::to_string(args[0].asData()->size()) + " " +
                                                std::to_string(args[0].asData()->front()));
    if (selector == "echo:withReply:") {
      log_.push_back("echo " + *args[0].asString());
      reply({args[0]});
    }
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> log_;
};

// Calls run by the I/O thread itself (quick ones) keep their order with those it hands to the
// queue and those the decoder reads.
TEST_F(XpcTest, CallsReadOnTheIoThreadAndByTheDecoderKeepTheirOrder) {
  for (const Interface& iface : {testInterface(), quickTestInterface()}) {
    SCOPED_TRACE(iface.name());
    callsKeepTheirOrder(iface);
  }
}

void XpcTest::callsKeepTheirOrder(const Interface& iface) {
  LocalService svc("test.order");
  svc.iface = iface;
  auto log = std::make_shared<CallLog>();
  auto c = Connection::toService("test.order", {.privileged = true});
  c->setRemoteInterface(iface);
  c->setExportedInterface(iface);
  c->setExportedObject(log);
  c->resume();
  c->synchronousRemoteObjectProxy().call("testConnectionWithReply:", {}, [](const Array&) {});
  ASSERT_TRUE(eventually([&] { return svc.last() != nullptr; }));
  auto proxy = svc.last()->remoteObjectProxy([](const Error&) {});
  std::vector<std::string> expected;
  std::atomic<int> replies{0};
  for (int i = 0; i < 600; ++i) {
    const uint8_t tag = uint8_t(i);
    if (i % 50 == 7) {
      proxy.call("echo:withReply:", {Value("e" + std::to_string(i))}, [&](const Array&) { ++replies; });
      expected.push_back("echo e" + std::to_string(i));
      continue;
    }
    // Now and then one over what the I/O thread reads itself, and runs of small ones after it.
    size_t size = i % 97 == 3 ? (size_t(70) << 10) + size_t(i) : size_t(40 + i % 13);
    proxy.call("sendData:", {Value(Data(size, tag))});
    expected.push_back("data " + std::to_string(size) + " " + std::to_string(tag));
  }
  ASSERT_TRUE(eventually([&] { return log->log().size() >= expected.size(); })) << log->log().size();
  EXPECT_EQ(log->log(), expected);
  EXPECT_TRUE(eventually([&] { return replies.load() == 12; }));
  c->invalidate();
}

// A synchronous caller reads its socket itself while it waits: the calls the peer sends before
// the answer still reach the connection's object, all of them and in order, and an answer that
// comes after a large call (decoded off the socket's reader) still ends the wait; so do answers
// of two callers waiting at once, whichever of them reads.
TEST_F(XpcTest, SynchronousCallersGetTheirAnswersAndWhatCameBeforeThem) {
  LocalService svc("test.syncread");
  std::mutex mu;
  std::vector<Data> sent;
  svc.object->answer = [&](const std::string& selector, const Array& args, Reply reply) {
    if (selector != "echo:withReply:") return reply({Value("OK")});
    auto proxy = svc.last()->remoteObjectProxy([](const Error& e) { ADD_FAILURE() << e.description(); });
    for (size_t size : {size_t(24), (size_t(70) << 10), size_t(40)}) {
      Data d(size, 0);
      std::lock_guard lock(mu);
      uint32_t n = uint32_t(sent.size());
      std::memcpy(d.data(), &n, sizeof n);
      sent.push_back(d);
      proxy.call("sendData:", {Value(std::move(d))});
    }
    reply({args[0]});
  };
  auto inbox = std::make_shared<Inbox>();
  auto c = client("test.syncread", inbox);
  auto callMany = [&](const std::string& tag, int n) {
    auto sync = c->synchronousRemoteObjectProxy([](const Error& e) { ADD_FAILURE() << e.description(); });
    for (int i = 0; i < n; ++i) {
      std::string answer;
      const std::string asked = tag + std::to_string(i);
      sync.call("echo:withReply:", {Value(asked)}, [&](const Array& r) { answer = *r.at(0).asString(); });
      EXPECT_EQ(answer, asked);
    }
  };
  callMany("alone ", 30);
  std::thread other([&] { callMany("other ", 30); });
  callMany("beside ", 30);
  other.join();
  ASSERT_TRUE(inbox->waitFor(90 * 3));
  std::lock_guard lock(mu);
  EXPECT_TRUE(inbox->received() == sent);
  c->invalidate();
}

// Calls and answers of methods promised quick run on the I/O thread that read them, as blocks of
// the connection's queue; other calls run on the queue's workers. The handler's promise is made by
// the method's interface, or by the exported object for itself on an interface that makes none.
TEST_F(XpcTest, QuickCallsAndAnswersRunOnTheThreadThatReadThem) {
  for (bool byObject : {false, true}) {
    SCOPED_TRACE(byObject ? "promised by the exported object" : "promised by the interface");
    quickCallsAndAnswersRunOnTheThreadThatReadThem(byObject);
  }
}

void XpcTest::quickCallsAndAnswersRunOnTheThreadThatReadThem(bool byObject) {
  std::promise<pid_t> ioTid;
  runloop::RunLoop::background().performBlock([&] { ioTid.set_value(pid_t(::syscall(SYS_gettid))); });
  const pid_t io = ioTid.get_future().get();
  LocalService svc(byObject ? "test.quick.object" : "test.quick");
  if (byObject) {
    // The interface promises nothing of the service's handler, but the replies are quick.
    svc.iface = Interface("ObjectQuickInterface", {{"testConnectionWithReply:", {}, true, false, true},
                                                   {"echo:withReply:", {{}}, true}});
    svc.object->atOnce = {"testConnectionWithReply:"};
  } else {
    svc.iface = quickTestInterface();
  }
  struct Seen {
    std::string selector;
    pid_t tid;
    bool onQueue;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  svc.object->answer = [&](const std::string& selector, const Array&, Reply reply) {
    bool onQueue = svc.last() && svc.last()->queue().isCurrent();
    {
      std::lock_guard lock(mu);
      seen.push_back({selector, pid_t(::syscall(SYS_gettid)), onQueue});
    }
    reply({Value("OK")});
  };
  auto c = Connection::toService(byObject ? "test.quick.object" : "test.quick", {.privileged = true});
  c->setRemoteInterface(svc.iface);
  c->resume();
  auto sync = c->synchronousRemoteObjectProxy([](const Error& e) { ADD_FAILURE() << e.description(); });
  // Quick calls first: each one is done with before the next is read, so the queue is idle for it
  // (but perhaps for the first, which may meet the admission's work). A call that runs on a worker
  // may answer before its block is over, so the quick call after it may find the queue busy.
  for (int i = 0; i < 5; ++i) sync.call("testConnectionWithReply:", {}, [](const Array&) {});
  for (int i = 0; i < 5; ++i) sync.call("echo:withReply:", {Value("x")}, [](const Array&) {});
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 10u);
    for (size_t i = 1; i < seen.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(seen[i].onQueue);
      if (seen[i].selector == "testConnectionWithReply:") EXPECT_EQ(seen[i].tid, io);
      else EXPECT_NE(seen[i].tid, io);
    }
  }
  // An answer promised quick reaches its reply block on the client's I/O thread, on its queue.
  std::promise<std::pair<pid_t, bool>> replied;
  c->remoteObjectProxy([](const Error& e) { ADD_FAILURE() << e.description(); })
      .call("testConnectionWithReply:", {}, [&](const Array&) {
        replied.set_value({pid_t(::syscall(SYS_gettid)), c->queue().isCurrent()});
      });
  auto [tid, onQueue] = replied.get_future().get();
  EXPECT_EQ(tid, io);
  EXPECT_TRUE(onQueue);
  c->invalidate();
}

TEST_F(XpcTest, AStreamUnderBackPressureArrivesWhole) {
  LocalService svc("test.stream");
  auto inbox = std::make_shared<Inbox>();
  auto c = client("test.stream", inbox);
  std::atomic<int> replies{0};
  svc.object->answer = [&](const std::string& selector, const Array& args, Reply reply) {
    if (selector == "echo:withReply:") reply({args[0]});
  };
  constexpr int kCalls = 20000;
  auto proxy = c->remoteObjectProxy([](const Error&) {});
  for (int i = 0; i < kCalls; ++i) {
    proxy.call("echo:withReply:", {Value(Data(size_t(64 + (i % 7) * 300), uint8_t(i)))},
               [&](const Array&) { ++replies; });
  }
  EXPECT_TRUE(eventually([&] { return replies.load() == kCalls; })) << replies.load() << " of " << kCalls;
  EXPECT_EQ(svc.object->calls.load(), kCalls);
}

// Calls sent in a burst to a peer that has not read yet (their writes left to the I/O thread), then
// the connection invalidated at once: every call reaches the peer, in order, then the end.
TEST_F(XpcTest, CallsSentJustBeforeAnInvalidationReachThePeer) {
  LocalService svc("test.tail");
  constexpr int kCalls = 64;  // few enough for the socket's buffer
  for (int round = 0; round < 20; ++round) {
    Raw peer("test.tail");
    peer.handshake();
    std::shared_ptr<Connection> conn;
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(svc.mu);
      if (svc.accepted.size() != size_t(round + 1)) return false;
      conn = svc.accepted.back();
      return true;
    }));
    auto proxy = conn->remoteObjectProxy();
    for (int i = 0; i < kCalls; ++i) proxy.call("sendData:", {Value(Data(size_t(40 + i), uint8_t(i)))});
    conn->invalidate();
    for (int i = 0; i < kCalls; ++i) {
      auto f = peer.nextFrame();
      ASSERT_TRUE(f) << "round " << round << ": call " << i << " of " << kCalls << " lost";
      ASSERT_EQ(f->selector, "sendData:");
      ASSERT_EQ(f->args.size(), 1u);
      const Data* d = f->args[0].asData();
      ASSERT_TRUE(d);
      EXPECT_EQ(*d, Data(size_t(40 + i), uint8_t(i))) << "round " << round << ": call " << i;
    }
    EXPECT_FALSE(peer.nextFrame());
  }
}

// A process that sends a burst of calls and exits at once (exit(0) from its main thread, before or
// after its handshake, or from a reply block on its connection's queue or on its I/O thread): every
// call of the burst arrives, in order.
TEST_F(XpcTest, ABurstSentJustBeforeAnExitArrivesWhole) {
  constexpr uint32_t kCalls = 20000;
  for (const char* when : {"unconnected", "after-reply", "in-reply", "in-quick-reply"}) {
    SCOPED_TRACE(when);
    const std::string service = std::string("test.exit.") + when;
    LocalService svc(service, false);  // resumed once it is set up
    if (std::string(when) == "in-quick-reply") svc.iface = quickTestInterface();
    std::mutex mu;
    std::vector<Data> got;
    svc.object->answer = [&](const std::string& selector, const Array& args, Reply reply) {
      if (selector != "sendData:") return reply({Value("OK")});
      std::lock_guard lock(mu);
      got.push_back(*args[0].asData());
    };
    svc.listener->resume();
    std::string exe = XPC_TEST_PEER, mode = "--burst", svcName = service, count = std::to_string(kCalls), w = when;
    char* argv[] = {exe.data(), mode.data(), svcName.data(), count.data(), w.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto received = [&] {
      std::lock_guard lock(mu);
      return got.size();
    };
    EXPECT_TRUE(eventually([&] { return received() == kCalls; })) << received() << " of " << kCalls;
    std::lock_guard lock(mu);
    for (uint32_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], burstPayload(i)) << "call " << i;
  }
}

// Counts this process's open descriptors.
size_t openDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

TEST_F(XpcTest, ConnectingAndLeavingLeaksNoDescriptors) {
  LocalService svc("test.fds");
  auto once = [&] {
    auto c = client("test.fds");
    std::string reply;
    c->synchronousRemoteObjectProxy().call("testConnectionWithReply:", {}, [&](const Array& r) { reply = *r[0].asString(); });
    EXPECT_EQ(reply, "OK");
    c->invalidate();
  };
  once();  // the first connection makes the loop's and the pool's own descriptors
  ASSERT_TRUE(eventually([&] { return svc.last() && svc.last()->isInvalidated(); }));
  const size_t before = openDescriptors();
  for (int i = 0; i < 100; ++i) once();
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= before; })) << openDescriptors() << " > " << before;
}

TEST_F(XpcTest, OutOfDescriptorsAPendingConnectionIsShedNotSpunOn) {
  LocalService svc("test.emfile");
  {
    // The threads that serve calls are started before the descriptors run out: the sanitizers'
    // own checks of a thread's first run need descriptors of their own.
    auto first = client("test.emfile");
    std::string reply;
    first->synchronousRemoteObjectProxy().call("testConnectionWithReply:", {}, [&](const Array& r) { reply = *r[0].asString(); });
    ASSERT_EQ(reply, "OK");
    first->invalidate();
  }
  Raw waiting("test.emfile");  // connected once the descriptors are gone
  close(waiting.fd);
  waiting.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  std::vector<int> filler;
  for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socketPathForService("test.emfile").c_str());
  ASSERT_EQ(connect(waiting.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The listener cannot take it, so it takes and closes it: the client sees its end at once.
  pollfd p{waiting.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  char b;
  EXPECT_EQ(recv(waiting.fd, &b, 1, 0), 0);
  for (int fd : filler) close(fd);
  auto c = client("test.emfile");
  std::string reply;
  c->synchronousRemoteObjectProxy().call("testConnectionWithReply:", {}, [&](const Array& r) { reply = *r[0].asString(); });
  EXPECT_EQ(reply, "OK");
  c->invalidate();
}

TEST_F(XpcTest, APrivilegedClientTalksOnlyToRootOrItsOwnUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  // The service runs as nobody, from a copy that nobody can read, in folders it may write.
  sfs::path copy = dir / "bin";
  sfs::create_directories(copy);
  sfs::copy_file(XPC_TEST_PEER, copy / "xpc_test_peer");
  sfs::create_directories(dir / "var/run/xpc");
  for (auto p : {dir, dir / "bin", dir / "var", dir / "var/run", dir / "var/run/xpc"}) chmod(p.c_str(), 0777);
  chmod((copy / "xpc_test_peer").c_str(), 0755);
  proc::SpawnOptions o;
  o.argv = {(copy / "xpc_test_peer").string(), "test.nobody.svc", "--forever"};
  o.uid = 65534;
  o.gid = 65534;
  o.stdoutMode = proc::Stdio::Pipe;
  auto peer = proc::Child::spawn(o);
  ASSERT_TRUE(peer.ok()) << peer.error().description();
  char ready[6];
  ASSERT_EQ(read((*peer)->stdoutFd(), ready, 6), 6);
  int64_t code = 0;
  client("test.nobody.svc")->synchronousRemoteObjectProxy([&](const Error& e) { code = e.code; })
      .call("testConnectionWithReply:", {}, [&](const Array&) { code = -1; });
  EXPECT_EQ(code, kConnectionInterrupted);
  auto plain = Connection::toService("test.nobody.svc");
  plain->setRemoteInterface(testInterface());
  plain->resume();
  std::string reply;
  plain->synchronousRemoteObjectProxy().call("testConnectionWithReply:", {}, [&](const Array& r) { reply = *r[0].asString(); });
  EXPECT_EQ(reply, "OK");
  plain->invalidate();
  (*peer)->kill();
  (*peer)->waitForExit();
}

TEST_F(XpcTest, TheSupervisorsSocketsAreTakenOnlyByTheirProcess) {
  auto adopt = [](pid_t forPid) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string v = "for=" + std::to_string(forPid) + ";test.adopt." + std::to_string(forPid) + "=" + std::to_string(s);
    setenv(kLaunchdSocketsVariable, v.c_str(), 1);
    auto l = Listener::forService("test.adopt." + std::to_string(forPid));
    EXPECT_EQ(getenv(kLaunchdSocketsVariable), nullptr);  // no program this one starts sees it
    bool adopted = l.ok() && (*l)->adopted();
    if (l.ok()) (*l)->invalidate();
    if (!adopted) close(s);
    return adopted;
  };
  EXPECT_FALSE(adopt(getpid() + 1));  // meant for another process (an ancestor, say)
  EXPECT_TRUE(adopt(getpid()));
}

TEST(XpcPair, ServicesTalkWithoutSockets) {
  auto [c, s] = makeConnectionPair("test.pair");
  struct Echo final : ExportedObject {
    void invoke(const std::string&, const Array& args, Reply reply) override { reply({args.empty() ? Value("OK") : args[0]}); }
  };
  s->setExportedInterface(testInterface());
  s->setExportedObject(std::make_shared<Echo>());
  s->resume();
  c->setRemoteInterface(testInterface());
  c->resume();
  std::string reply;
  c->synchronousRemoteObjectProxy().call("echo:withReply:", {Value("over memory")}, [&](const Array& r) { reply = *r[0].asString(); });
  EXPECT_EQ(reply, "over memory");
  EXPECT_EQ(s->processIdentifier(), getpid());
  int64_t code = 0;
  c->synchronousRemoteObjectProxy([&](const Error& e) { code = e.code; }).call("noSuchMethod", {});
  EXPECT_EQ(code, kReplyInvalid);
  s->invalidate();  // the client end is interrupted, as by a service that went away
  code = 0;
  c->synchronousRemoteObjectProxy([&](const Error& e) { code = e.code; }).call("testConnectionWithReply:", {});
  EXPECT_EQ(code, kConnectionInterrupted);
}

TEST(XpcWire, FramesRoundTripAndBadLengthsAreRefused) {
  Frame call;
  call.selector = "sendData:";
  call.seq = 7;
  call.args = {Value(Data{1, 2, 3})};
  auto bytes = encodeFrame(call);
  ASSERT_TRUE(bytes.ok());
  FrameReader r;
  // Byte by byte: a frame is only produced when complete.
  for (size_t i = 0; i + 1 < bytes->size(); ++i) {
    r.append(&(*bytes)[i], 1);
    EXPECT_FALSE(r.next().has_value());
  }
  r.append(&bytes->back(), 1);
  auto f = r.next();
  ASSERT_TRUE(f && f->ok());
  EXPECT_EQ(f->value().selector, "sendData:");
  EXPECT_EQ(f->value().seq, 7u);
  EXPECT_EQ(f->value().args, (Array{Value(Data{1, 2, 3})}));

  FrameReader small(16);
  small.append(bytes->data(), bytes->size());
  auto tooBig = small.next();
  ASSERT_TRUE(tooBig);
  EXPECT_FALSE(tooBig->ok());
}


// A length-prefixed body of n bytes of value b.
Data framed(size_t n, uint8_t b) {
  Data f{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  f.insert(f.end(), n, b);
  return f;
}

// The splitter's buffer grows with the frame it reads and comes back down once a large frame is
// handed out, also when part of the next frame came with it; a stream of small frames never
// grows it past the bound.
TEST(XpcWire, TheSplittersBufferShrinksBackAfterALargeFrame) {
  constexpr size_t kPiece = 65536;  // what one read of the socket takes
  struct Case {
    const char* what;
    std::vector<size_t> sizes;  // the frames, written one after the other
  };
  const Case cases[] = {
      {"one 4 MiB frame", {size_t(4) << 20}},
      {"4 MiB, then a frame that arrives in part with it", {size_t(4) << 20, 3000}},
      {"small frames", std::vector<size_t>(5000, 490)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Data stream;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      Data f = framed(c.sizes[i], uint8_t(i));
      stream.insert(stream.end(), f.begin(), f.end());
    }
    FrameSplitter splitter;
    size_t taken = 0, largest = 0;
    auto takeAll = [&] {
      const uint8_t* body;
      size_t size;
      bool bad = false;
      while (splitter.peek(body, size, bad)) {
        ASSERT_LT(taken, c.sizes.size());
        EXPECT_EQ(size, c.sizes[taken]);
        EXPECT_TRUE(size > 0 && body[0] == uint8_t(taken) && body[size - 1] == uint8_t(taken));
        splitter.skip();
        ++taken;
        if (c.sizes[taken - 1] > kKeptBufferBytes) {
          EXPECT_LE(splitter.capacity(), kKeptBufferBytes);
        }
      }
      EXPECT_FALSE(bad);
    };
    for (size_t at = 0; at < stream.size(); at += kPiece) {
      splitter.append(stream.data() + at, std::min(kPiece, stream.size() - at));
      takeAll();
      if (c.sizes.front() <= kKeptBufferBytes) largest = std::max(largest, splitter.capacity());
    }
    EXPECT_EQ(taken, c.sizes.size());
    EXPECT_LE(splitter.capacity(), kKeptBufferBytes);
    EXPECT_LE(largest, kKeptBufferBytes);
  }
}

// Once a 4 MiB message has gone each way, neither end's buffers hold on to room for it.
TEST_F(XpcTest, ALargeMessageLeavesNoLargeBuffersBehind) {
  if (!platform::testing::bytesInUse()) GTEST_SKIP() << "the allocator's counts are not known";
  LocalService svc("test.buffers");
  std::atomic<size_t> serviceGot{0};
  svc.object->answer = [&](const std::string& selector, const Array& args, Reply reply) {
    if (selector == "sendData:") serviceGot += args[0].asData()->size();
    else reply({Value("OK")});
  };
  // Counts what the client is sent, keeping none of it.
  struct Sizes final : ExportedObject {
    std::atomic<size_t> got{0};
    void invoke(const std::string&, const Array& args, Reply) override { got += args[0].asData()->size(); }
  };
  auto sizes = std::make_shared<Sizes>();
  auto c = Connection::toService("test.buffers", {.privileged = true});
  c->setRemoteInterface(testInterface());
  c->setExportedInterface(testInterface());
  c->setExportedObject(sizes);
  c->resume();
  std::string answer;
  c->synchronousRemoteObjectProxy().call("testConnectionWithReply:", {}, [&](const Array& r) {
    if (!r.empty() && r[0].isString()) answer = *r[0].asString();
  });
  ASSERT_EQ(answer, "OK");
  ASSERT_TRUE(eventually([&] { return svc.last() != nullptr; }));
  const size_t before = *platform::testing::bytesInUse();

  constexpr size_t kLarge = size_t(4) << 20;
  c->remoteObjectProxy().call("sendData:", {Value(Data(kLarge, 7))});
  svc.last()->remoteObjectProxy().call("sendData:", {Value(Data(kLarge, 9))});
  ASSERT_TRUE(eventually([&] { return serviceGot.load() == kLarge && sizes->got.load() == kLarge; }));
  // Both ends took the message and dropped it: what is left in use is far below one message.
  EXPECT_TRUE(eventually([&] { return *platform::testing::bytesInUse() < before + kLarge / 4; }))
      << (*platform::testing::bytesInUse() - before) << " bytes more in use than before the messages";
  c->invalidate();
}

}  // namespace

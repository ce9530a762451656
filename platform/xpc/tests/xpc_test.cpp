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
#include <mutex>

#include "platform/root/Root.h"
#include "platform/xpc/Listener.h"
#include "platform/xpc/Wire.h"
#include "platform/xpc/tests/TestInterface.h"

using namespace platform;
using namespace platform::xpc;
namespace fs = std::filesystem;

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
    dir = fs::temp_directory_path() / ("xpc-test-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    root = std::make_unique<root::ScopedRoot>(dir.string());
    setenv("AEGIRON_ROOT", dir.c_str(), 1);  // for the peer processes
  }
  void TearDown() override {
    root.reset();
    fs::remove_all(dir);
  }
  std::shared_ptr<Connection> client(const std::string& service, std::shared_ptr<Inbox> inbox = nullptr) {
    auto c = Connection::toService(service, {.privileged = true});
    c->setRemoteInterface(testInterface());
    c->setExportedInterface(testInterface());
    if (inbox) c->setExportedObject(inbox);
    c->resume();
    return c;
  }
  fs::path dir;
  std::unique_ptr<root::ScopedRoot> root;
};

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
    char b;
    EXPECT_EQ(recv(raw.fd, &b, 1, 0), 0);  // the service hangs up on it
  }
  reply.clear();
  good->synchronousRemoteObjectProxy().call("echo:withReply:", {Value("b")}, [&](const Array& r) { reply = *r.at(0).asString(); });
  EXPECT_EQ(reply, "b");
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

}  // namespace

/*
 * Drives AsyncSocket over loopback connections, mostly against a local HttpTestServer, and judges
 * it by the callbacks it makes. A test queues its connect, TLS start, writes and reads up front,
 * then spins the main run loop until a log shows the awaited events, since callbacks are posted
 * and arrive only while the loop runs. The fixture owns the log and the socket; tests that need
 * several connections replace both, log first. Time-out tests swap in a virtual clock, so
 * deadlines pass by advancing it and not by waiting.
 */
#include "platform/net/AsyncSocket/AsyncSocket.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/fs/FileSystem.h"
#include "platform/net/TlsTrust/TlsTrust.h"
#include "platform/net/testserver/HttpTestServer.h"
#include "platform/net/testserver/Spin.h"

namespace platform::net::testing {
namespace {

using Exchange = HttpTestServer::Exchange;

Data bytes(std::string_view s) { return Data(s.begin(), s.end()); }
std::string text(const Data& d) { return std::string(d.begin(), d.end()); }

// Turns callbacks into strings in arrival order, so that a test can compare a whole sequence at
// once, including events that should be absent.
struct SocketLog : AsyncSocketDelegate {
  std::vector<std::string> events;
  std::optional<Error> error;
  bool disconnected = false;
  bool offMainQueue = false;
  // Runs inside socketDidRead after the event is logged, so a test can queue the next read from
  // within the callback.
  std::function<void(AsyncSocket&, long)> onRead;

  // Latches a flag instead of failing on the spot; the flag stays set, and the test looks at it
  // once the exchange is over.
  void check() {
    if (!dispatch::Queue::main().isCurrent()) offMainQueue = true;
  }
  void socketDidConnect(AsyncSocket&, const std::string& host, uint16_t) override {
    check();
    events.push_back("connect " + host);
  }
  void socketDidSecure(AsyncSocket&) override { events.push_back("secure"); }
  void socketDidRead(AsyncSocket& s, const Data& d, long tag) override {
    check();
    events.push_back("read " + std::to_string(tag) + " " + text(d));
    if (onRead) onRead(s, tag);
  }
  void socketDidWrite(AsyncSocket&, long tag) override { events.push_back("wrote " + std::to_string(tag)); }
  void socketDidDisconnect(AsyncSocket&, const std::optional<Error>& e) override {
    check();
    events.push_back("disconnect");
    error = e;
    // Set last, so a test that waits for this flag finds the event and the error already stored.
    disconnected = true;
  }
};

class AsyncSocketTest : public ::testing::Test {
 protected:
  // The tests pass startTLS() settings without a caFile, so the default set here is what decides
  // whether the server's chain is trusted.
  void SetUp() override { tls::setDefaultCaFile(TestPki::caCert()); }
  void TearDown() override { tls::setDefaultCaFile({}); }

  // Must stay declared before the socket, whose initializer uses it. The socket takes only a weak
  // pointer, so this member is what keeps the delegate alive.
  std::shared_ptr<SocketLog> log = std::make_shared<SocketLog>();
  std::shared_ptr<AsyncSocket> socket = AsyncSocket::create(log);
};

// A server that answers every request with three lines in one write.
HttpTestServer::Handler threeLines = [](const HttpRequestRecord&, Exchange& ex) {
  // The reads of the first test split these 41 bytes: up to the first CRLF is 17 bytes, up to the
  // blank line is 21 more, and "abc" is the surplus left for the last read.
  ex.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
};

TEST_F(AsyncSocketTest, PlainAndTlsExchangesServeQueuedReadsInOrderWithSurplusKept) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    HttpTestServer server(HttpTestServer::Options::secure(tls), threeLines);
    log = std::make_shared<SocketLog>();
    socket = AsyncSocket::create(log);
    ASSERT_TRUE(socket->connect("localhost", server.port(), "", 5).ok());
    EXPECT_FALSE(socket->connect("localhost", server.port(), "", 5).ok());  // busy
    // Queued before the write, so the request goes out encrypted and "secure" is logged between
    // "connect" and "wrote".
    if (tls) socket->startTLS({});
    socket->write(bytes("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"), 5, 7);
    socket->readToData(bytes("\r\n"), 5, 1);
    socket->readToData(bytes("\r\n\r\n"), 5, 2);
    socket->readData(5, 3);
    ASSERT_TRUE(spinUntil([&] { return log->events.size() >= (tls ? 6u : 5u); }));
    std::vector<std::string> expected = {"connect localhost", "wrote 7", "read 1 HTTP/1.1 200 OK\r\n",
                                         "read 2 Content-Length: 3\r\n\r\n", "read 3 abc"};
    if (tls) expected.insert(expected.begin() + 1, "secure");
    EXPECT_EQ(log->events, expected);
    EXPECT_TRUE(socket->isConnected());
    socket->disconnect();
    socket->disconnect();
    // The disconnect is reported through the delegate queue, so the loop has to run before the log
    // shows it.
    ASSERT_TRUE(spinUntil([&] { return log->disconnected; }));
    EXPECT_FALSE(log->error);
    EXPECT_TRUE(socket->isDisconnected());
    EXPECT_FALSE(log->offMainQueue);
    EXPECT_EQ(server.protocolErrors(), 0);
  }
}

TEST_F(AsyncSocketTest, CertificateProblemsDisconnectWithTheirError) {
  struct Case {
    const char* name;
    std::string cert, key;
    std::string host;
    int code;
  } cases[] = {
      {"untrusted root", TestPki::untrustedServerCert(), TestPki::untrustedServerKey(), "localhost", kAsyncSocketErrorCertificateUntrusted},
      {"another host's certificate", TestPki::wrongHostCert(), TestPki::wrongHostKey(), "localhost", kAsyncSocketErrorHostNameMismatch},
      {"an IP address not in the certificate", TestPki::wrongHostCert(), TestPki::wrongHostKey(), "127.0.0.1", kAsyncSocketErrorHostNameMismatch},
  };
  // The peer name is left empty in each case, so the host given to connect() is the name verified,
  // even when it is an IP address.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(HttpTestServer::Options::secure(true, c.cert, c.key), threeLines);
    log = std::make_shared<SocketLog>();
    socket = AsyncSocket::create(log);
    ASSERT_TRUE(socket->connect(c.host, server.port(), "", 5).ok());
    socket->startTLS({});
    // Queued behind the handshake: when verification fails, the request must never reach the
    // server, which the request count of 0 confirms.
    socket->write(bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), 5, 1);
    socket->readData(5, 2);
    ASSERT_TRUE(spinUntil([&] { return log->disconnected; }));
    ASSERT_TRUE(log->error);
    EXPECT_EQ(log->error->domain, kAsyncSocketErrorDomain);
    EXPECT_EQ(log->error->code, c.code) << log->error->description();
    EXPECT_EQ(server.requestCount(), 0u);
  }
}

TEST_F(AsyncSocketTest, BindsToANamedInterfaceOrAnAddress) {
  HttpTestServer server(threeLines);
  for (std::string via : {"lo", "127.0.0.1"}) {
    SCOPED_TRACE(via);
    log = std::make_shared<SocketLog>();
    socket = AsyncSocket::create(log);
    ASSERT_TRUE(socket->connect("127.0.0.1", server.port(), via, 5).ok());
    socket->write(bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), 5, 1);
    // The delimiter is the end of the body, so one read returns the whole response and exactly
    // three events are expected: connect, wrote, read.
    socket->readToData(bytes("abc"), 5, 2);
    ASSERT_TRUE(spinUntil([&] { return log->events.size() == 3; }));
    EXPECT_EQ(log->events.back(), "read 2 HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
    socket->disconnect();
  }
  // Neither can be used: the first names no interface, and the second is an IPv6 address while the
  // target is IPv4. connect() still accepts the call, and the failure arrives as a lone disconnect
  // with no connect event before it.
  for (std::string via : {"no-such-if0", "::1"}) {
    SCOPED_TRACE(via);
    log = std::make_shared<SocketLog>();
    socket = AsyncSocket::create(log);
    ASSERT_TRUE(socket->connect("127.0.0.1", server.port(), via, 5).ok());
    ASSERT_TRUE(spinUntil([&] { return log->disconnected; }));
    ASSERT_TRUE(log->error);
    EXPECT_EQ(log->events, (std::vector<std::string>{"disconnect"}));
  }
}

TEST_F(AsyncSocketTest, RefusedConnectionsAndClosedPeersAreReported) {
  ASSERT_TRUE(socket->connect("127.0.0.1", unusedLoopbackPort(), "", 5).ok());
  ASSERT_TRUE(spinUntil([&] { return log->disconnected; }));
  EXPECT_EQ(log->error->domain, fs::kPosixErrorDomain);
  EXPECT_EQ(log->error->code, ECONNREFUSED);

  HttpTestServer server([](const HttpRequestRecord&, Exchange& ex) {
    ex.send("HTTP/1.1 200 OK\r\n\r\nbody until close");
    ex.close(true);
  });
  log = std::make_shared<SocketLog>();
  socket = AsyncSocket::create(log);
  // Each read queues another with the next tag, so a read is always waiting when the peer closes,
  // however many pieces the body arrives in.
  log->onRead = [](AsyncSocket& s, long tag) { s.readData(5, tag + 1); };
  ASSERT_TRUE(socket->connect("127.0.0.1", server.port(), "", 5).ok());
  socket->write(bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), 5, 0);
  socket->readToData(bytes("\r\n\r\n"), 5, 1);
  ASSERT_TRUE(spinUntil([&] { return log->disconnected; }));
  // Everything that arrived was read before the end was reported.
  std::string all;
  // Joins the data of the reads, since their number depends on how the bytes arrive. The search
  // starts at index 5, past "read ", so in "read 2 body" it finds the space at index 6 and keeps
  // "body".
  for (auto& e : log->events)
    if (e.rfind("read ", 0) == 0) all += e.substr(e.find(' ', 5) + 1);
  EXPECT_EQ(all, "HTTP/1.1 200 OK\r\n\r\nbody until close");
  EXPECT_EQ(log->error->code, kAsyncSocketErrorClosed);
}

TEST_F(AsyncSocketTest, ADetachedSocketCallsNothingMore) {
  HttpTestServer server([](const HttpRequestRecord& r, Exchange& ex) {
    if (ex.waitForRelease()) threeLines(r, ex);
  });
  ASSERT_TRUE(socket->connect("127.0.0.1", server.port(), "", 5).ok());
  socket->write(bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), 5, 1);
  socket->readData(5, 2);
  // The request has arrived but the handler is still held, so the read is pending when the
  // delegate is removed.
  ASSERT_TRUE(spinUntil([&] { return server.requestCount() == 1; }));
  socket->setDelegate({});
  server.release();
  spinBriefly();
  socket->disconnect();
  spinBriefly();
  // Connect and write events may have been logged before the detach; a read or a disconnect could
  // only have come after it.
  for (auto& e : log->events) EXPECT_TRUE(e.rfind("connect", 0) == 0 || e.rfind("wrote", 0) == 0) << e;
}

TEST_F(AsyncSocketTest, ADelimiterThatNeverComesIsBounded) {
  // 5000 bytes without a CRLF pair exceed the read's limit of 4096, so the read fails on size well
  // before its time-out matters.
  HttpTestServer server([](const HttpRequestRecord&, Exchange& ex) { ex.send(std::string(5000, 'x')); });
  ASSERT_TRUE(socket->connect("127.0.0.1", server.port(), "", 5).ok());
  socket->write(bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), 5, 1);
  socket->readToData(bytes("\r\n\r\n"), 5, 2, 4096);
  ASSERT_TRUE(spinUntil([&] { return log->disconnected; }));
  EXPECT_EQ(log->error->code, kAsyncSocketErrorReadMaxedOut);
}

// The clock member must stay declared before the scope that installs it. Base members are built
// first, so the fixture's socket already exists when the virtual clock takes over.
class VirtualClockSocketTest : public AsyncSocketTest {
 protected:
  std::shared_ptr<clock::VirtualClock> vc = std::make_shared<clock::VirtualClock>();
  clock::ScopedClock scoped{vc};
};

TEST_F(VirtualClockSocketTest, AReadWaitsForItsTimeOut) {
  HttpTestServer server([](const HttpRequestRecord&, Exchange& ex) { ex.waitForRelease(); });
  ASSERT_TRUE(socket->connect("127.0.0.1", server.port(), "", 5).ok());
  socket->write(bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), 5, 1);
  socket->readData(2.0, 2);
  // Two events mean connect and write are done, so the read is current and its time-out is running
  // before the clock is moved.
  ASSERT_TRUE(spinUntil([&] { return server.requestCount() == 1 && log->events.size() == 2; }));
  vc->advance(clock::seconds(1.9));
  // Gives the loop a turn at 1.9 s, where a time-out firing early would show; the next step brings
  // the total to 2.1 s, past the limit of 2.0.
  runloop::RunLoop::main().runUntil(clock::now());
  EXPECT_FALSE(log->disconnected);
  vc->advance(clock::seconds(0.2));
  ASSERT_TRUE(spinUntil([&] { return log->disconnected; }));
  EXPECT_EQ(log->error->code, kAsyncSocketErrorReadTimeout);
  server.release();
}

// The loop reaches the connect's deadline before it looks at the socket (it was held up, here by
// the clock moving on at once): the connection the kernel completed meanwhile is not timed out.
TEST_F(VirtualClockSocketTest, AConnectThatCompletedBeforeItsDeadlineWasLookedAtIsNotTimedOut) {
  HttpTestServer server(threeLines);
  ASSERT_TRUE(socket->connect("127.0.0.1", server.port(), "", 5).ok());
  // Passes the 5 s deadline before the test has spun the loop, so the deadline is already due when
  // the loop first looks at the socket.
  vc->advance(clock::seconds(6));
  socket->write(bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), 5, 1);
  socket->readToData(bytes("abc"), 0, 2);
  // Stops on either outcome, so a wrong time-out is reported at once by the check below.
  ASSERT_TRUE(spinUntil([&] { return log->disconnected || log->events.size() == 3; }));
  EXPECT_FALSE(log->disconnected) << (log->error ? log->error->description() : "");
  EXPECT_EQ(log->events.at(0), "connect 127.0.0.1");

  // One that did not complete still times out: a listener whose queue is full leaves it pending.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind() picks a free one, which getsockname() then writes back into
  // this address for both connects.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With a backlog of 0 Linux still queues one completed connection. This one takes that place and
  // is never accepted, so the next connect stays pending until its deadline.
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), len), 0);
  log = std::make_shared<SocketLog>();
  socket = AsyncSocket::create(log);
  ASSERT_TRUE(socket->connect("127.0.0.1", ntohs(a.sin_port), "", 5).ok());
  vc->advance(clock::seconds(6));
  ASSERT_TRUE(spinUntil([&] { return log->disconnected; }));
  EXPECT_EQ(log->error->code, kAsyncSocketErrorConnectTimeout);
  ::close(filler);
  ::close(listener);
}

}  // namespace
}  // namespace platform::net::testing

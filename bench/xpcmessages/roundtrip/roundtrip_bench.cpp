// One request and its reply through a real XPC connection, against the same bytes through a raw
// socket pair with a thread answering.
//   xpc_roundtrip_bench [round trips per round (default 20000)] [rounds (default 15)] [quick]
// XPC: the client calls testConnectionWithReply: on an asynchronous proxy and waits for the reply
// handler before the next call (and the same on a synchronous proxy); the service answers at once.
// With "quick" the method is declared with both ends returning at once (the handler and the reply
// block may run on the thread that read them), else as the daemon's interface declares it.
// Raw: the call frame XPC writes is written into a Unix stream socket pair; a thread reads it
// whole and writes the reply frame XPC writes; the caller reads that whole. Rounds alternate;
// each prints the microseconds per round trip of every side and the ratios, then the minimum,
// median and maximum of the rounds' ratios.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frameworks/AGCommon/AGXpcInterface.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"
#include "platform/xpc/Listener.h"
#include "platform/xpc/Wire.h"

using namespace platform;

namespace {

using clk = std::chrono::steady_clock;

double microsPer(clk::duration d, size_t n) { return std::chrono::duration<double, std::micro>(d).count() / double(n); }

class Answerer final : public xpc::ExportedObject {
 public:
  void invoke(const std::string& selector, const Array&, xpc::Reply reply) override {
    if (selector == kAGSelTestConnection) reply({Value(kAGTestConnectionReply)});
  }
};

// Waits for one reply at a time.
struct Turn {
  std::mutex m;
  std::condition_variable cv;
  size_t answered = 0;
};

double asyncRound(const std::shared_ptr<xpc::Connection>& client, size_t n) {
  Turn turn;
  auto proxy = client->remoteObjectProxy([](const Error& e) { std::fprintf(stderr, "call failed: %s\n", e.description().c_str()); });
  auto start = clk::now();
  for (size_t i = 0; i < n; ++i) {
    proxy.call(kAGSelTestConnection, {}, [&](const Array&) {
      std::lock_guard lock(turn.m);
      ++turn.answered;
      turn.cv.notify_one();
    });
    std::unique_lock lock(turn.m);
    if (!turn.cv.wait_for(lock, std::chrono::seconds(10), [&] { return turn.answered == i + 1; })) return 0;
  }
  return microsPer(clk::now() - start, n);
}

double syncRound(const std::shared_ptr<xpc::Connection>& client, size_t n) {
  auto proxy = client->synchronousRemoteObjectProxy();
  size_t answered = 0;
  auto start = clk::now();
  for (size_t i = 0; i < n; ++i) proxy.call(kAGSelTestConnection, {}, [&](const Array&) { ++answered; });
  if (answered != n) return 0;
  return microsPer(clk::now() - start, n);
}

bool readWhole(int fd, uint8_t* p, size_t size) {
  while (size > 0) {
    ssize_t r = ::read(fd, p, size);
    if (r <= 0) return false;
    p += r;
    size -= size_t(r);
  }
  return true;
}

bool writeWhole(int fd, const Data& d) {
  const uint8_t* p = d.data();
  size_t left = d.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w <= 0) return false;
    p += w;
    left -= size_t(w);
  }
  return true;
}

double rawRound(const Data& callFrame, const Data& replyFrame, size_t n) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  std::thread answerer([&] {
    std::vector<uint8_t> buf(callFrame.size());
    for (size_t i = 0; i < n; ++i)
      if (!readWhole(sv[1], buf.data(), buf.size()) || !writeWhole(sv[1], replyFrame)) break;
  });
  std::vector<uint8_t> buf(replyFrame.size());
  size_t answered = 0;
  auto start = clk::now();
  for (size_t i = 0; i < n; ++i) {
    if (!writeWhole(sv[0], callFrame) || !readWhole(sv[0], buf.data(), buf.size())) break;
    ++answered;
  }
  auto took = clk::now() - start;
  answerer.join();
  ::close(sv[0]);
  ::close(sv[1]);
  return answered == n ? microsPer(took, n) : 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void printSpread(const char* what, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("%s: min %.2f, median %.2f, max %.2f over %zu rounds\n", what, v.front(), median(v), v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? size_t(std::stoul(argv[1])) : 20000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 15;
  const bool quick = argc > 3 && std::string(argv[3]) == "quick";
  // The daemon's method as its interface declares it, or promised quick.
  const xpc::Interface iface("AGXpcInterface", {{kAGSelTestConnection, {}, true, quick, quick}});
  log::setEnabled(false);

  char tmpl[] = "/tmp/xpc-rtt-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  root::ScopedRoot scoped(dir);

  auto listener = xpc::Listener::forService("bench.roundtrip");
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().description().c_str());
    return 1;
  }
  auto answerer = std::make_shared<Answerer>();
  (*listener)->setDelegate([&](const std::shared_ptr<xpc::Connection>& c) {
    c->setExportedObject(answerer);
    c->setExportedInterface(iface);
    c->setRemoteInterface(iface);
    c->resume();
    return true;
  });
  (*listener)->resume();

  auto client = xpc::Connection::toService("bench.roundtrip", {.privileged = true});
  client->setExportedInterface(iface);
  client->setRemoteInterface(iface);
  client->resume();

  // The bytes XPC writes for the call and its reply.
  xpc::Frame call;
  call.selector = kAGSelTestConnection;
  call.seq = 1000;
  xpc::Frame reply;
  reply.type = xpc::Frame::Type::Reply;
  reply.seq = 1000;
  reply.args = {Value(kAGTestConnectionReply)};
  const Data callFrame = xpc::encodeFrame(call).value(), replyFrame = xpc::encodeFrame(reply).value();

  syncRound(client, 100);  // connected and warm
  std::vector<double> asyncUs, syncUs, rawUs, asyncRatios, syncRatios;
  for (int r = 0; r < rounds; ++r) {
    asyncUs.push_back(asyncRound(client, n));
    rawUs.push_back(rawRound(callFrame, replyFrame, n));
    syncUs.push_back(syncRound(client, n));
    if (rawUs.back() > 0) {
      asyncRatios.push_back(asyncUs.back() / rawUs.back());
      syncRatios.push_back(syncUs.back() / rawUs.back());
    }
    std::printf("round %2d: us per round trip: xpc async %.2f, xpc sync %.2f, raw %.2f; ratios %.2f, %.2f\n", r + 1,
                asyncUs.back(), syncUs.back(), rawUs.back(), asyncRatios.empty() ? 0 : asyncRatios.back(),
                syncRatios.empty() ? 0 : syncRatios.back());
  }
  std::printf("call frame %zu bytes, reply frame %zu bytes, %zu round trips per round, %d alternating rounds%s\n",
              callFrame.size(), replyFrame.size(), n, rounds, quick ? ", method promised quick" : "");
  printSpread("us per round trip, xpc async", asyncUs);
  printSpread("us per round trip, xpc sync ", syncUs);
  printSpread("us per round trip, raw      ", rawUs);
  printSpread("ratio xpc async/raw (lower is better)", asyncRatios);
  printSpread("ratio xpc sync/raw  (lower is better)", syncRatios);
  client->invalidate();
  (*listener)->invalidate();
  std::filesystem::remove_all(dir);
  return 0;
}

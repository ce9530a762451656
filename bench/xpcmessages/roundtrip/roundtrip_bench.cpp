// One request and its reply between two processes through a real XPC connection, against the same
// bytes ping-ponged between two processes over a raw socket pair.
//   xpc_roundtrip_bench [round trips per round (default 20000)] [rounds (default 15)] [quick]
// The service is a child process (forked before any thread starts) with a listener whose exported
// object answers at once. The client calls on an asynchronous proxy and waits for the reply
// handler before the next call:
// - "async": the method as the daemon's interface declares it (nothing promised quick);
// - "async, quick replies": the caller's reply block promised quick (the content filter's judged
//   flow: its reply block only hands the verdict on);
// - "sync": a synchronous proxy.
// With "quick" the service's handler is promised quick too (it may run on the thread that read it).
// Raw (the reference): the call frame XPC writes goes into a Unix stream socket pair whose other end
// is a second child process, a plain blocking loop that reads the frame whole and writes the reply
// frame XPC writes; the caller reads that whole. That is what an engineer would write for one
// request/reply channel between two processes: one wake-up on each side per round trip, nothing
// in between. Rounds alternate; each prints the microseconds per round trip of every side and
// their ratios to raw (time: above 1 means XPC is slower), then the minimum, median and maximum
// over the rounds.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench/common/Median.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"
#include "platform/xpc/Listener.h"
#include "platform/xpc/Wire.h"

using namespace platform;

namespace {

using clk = std::chrono::steady_clock;

// Two methods of the same frame size: the plain one and the one whose reply blocks are quick.
constexpr const char* kPing = "pingWithReply:";
constexpr const char* kPingQ = "pingQuickRply:";
constexpr const char* kPong = "OK";

double microsPer(clk::duration d, size_t n) { return std::chrono::duration<double, std::micro>(d).count() / double(n); }

class Answerer final : public xpc::ExportedObject {
 public:
  void invoke(const std::string&, const Array&, xpc::Reply reply) override { reply({Value(kPong)}); }
};

// Waits for one reply at a time.
struct Turn {
  std::mutex m;
  std::condition_variable cv;
  size_t answered = 0;
};

double asyncRound(const std::shared_ptr<xpc::Connection>& client, const char* selector, size_t n) {
  auto turn = std::make_shared<Turn>();
  auto proxy = client->remoteObjectProxy([](const Error& e) { std::fprintf(stderr, "call failed: %s\n", e.description().c_str()); });
  auto start = clk::now();
  for (size_t i = 0; i < n; ++i) {
    // Woken after the lock is let go (the block keeps the turn alive), as a caller that waits
    // well would do.
    proxy.call(selector, {}, [turn](const Array&) {
      {
        std::lock_guard lock(turn->m);
        ++turn->answered;
      }
      turn->cv.notify_one();
    });
    std::unique_lock lock(turn->m);
    if (!turn->cv.wait_for(lock, std::chrono::seconds(10), [&] { return turn->answered == i + 1; })) return 0;
  }
  return microsPer(clk::now() - start, n);
}

double syncRound(const std::shared_ptr<xpc::Connection>& client, size_t n) {
  auto proxy = client->synchronousRemoteObjectProxy();
  size_t answered = 0;
  auto start = clk::now();
  for (size_t i = 0; i < n; ++i) proxy.call(kPing, {}, [&](const Array&) { ++answered; });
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

double rawRound(int fd, const Data& callFrame, size_t replySize, size_t n) {
  std::vector<uint8_t> buf(replySize);
  auto start = clk::now();
  for (size_t i = 0; i < n; ++i)
    if (!writeWhole(fd, callFrame) || !readWhole(fd, buf.data(), buf.size())) return 0;
  return microsPer(clk::now() - start, n);
}

// The raw reference's other process: answers every call frame with the reply frame until the end.
[[noreturn]] void rawAnswerer(int fd, size_t callSize, const Data& replyFrame) {
  std::vector<uint8_t> buf(callSize);
  while (readWhole(fd, buf.data(), buf.size()) && writeWhole(fd, replyFrame)) {
  }
  ::_exit(0);
}

// The XPC service's process: listens, says so on `ready`, and serves until `control` ends.
[[noreturn]] void service(const xpc::Interface& iface, int ready, int control) {
  auto listener = xpc::Listener::forService("bench.roundtrip");
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().description().c_str());
    ::_exit(1);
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
  char byte = 1;
  if (::write(ready, &byte, 1) != 1) ::_exit(1);
  while (::read(control, &byte, 1) > 0) {
  }
  ::_exit(0);
}

struct Side {
  const char* name;
  std::vector<double> us, ratios;
};

void printSpread(const char* what, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("%s: min %.2f, median %.2f, max %.2f over %zu rounds\n", what, v.front(), bench::median(v), v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? size_t(std::stoul(argv[1])) : 20000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 15;
  const bool quick = argc > 3 && std::string(argv[3]) == "quick";
  const xpc::Interface iface("BenchPing", {{.selector = kPing, .arguments = {}, .hasReply = true, .quickHandler = quick},
                                           {.selector = kPingQ, .arguments = {}, .hasReply = true, .quickHandler = quick, .quickReplies = true}});
  log::setEnabled(false);

  char tmpl[] = "/tmp/xpc-rtt-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  root::ScopedRoot scoped(dir);

  // The bytes XPC writes for the call and its reply.
  xpc::Frame call;
  call.selector = kPing;
  call.seq = 1000;
  xpc::Frame reply;
  reply.type = xpc::Frame::Type::Reply;
  reply.seq = 1000;
  reply.args = {Value(kPong)};
  const Data callFrame = xpc::encodeFrame(call).value(), replyFrame = xpc::encodeFrame(reply).value();

  // Both children are forked before this process starts a thread.
  int raw[2], ready[2], control[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, raw) != 0 || ::pipe2(ready, O_CLOEXEC) != 0 ||
      ::pipe2(control, O_CLOEXEC) != 0)
    return 1;
  pid_t rawPid = ::fork();
  if (rawPid == 0) {
    ::close(raw[0]);
    rawAnswerer(raw[1], callFrame.size(), replyFrame);
  }
  ::close(raw[1]);
  pid_t servicePid = ::fork();
  if (servicePid == 0) {
    ::close(raw[0]);
    ::close(ready[0]);
    ::close(control[1]);
    service(iface, ready[1], control[0]);
  }
  ::close(ready[1]);
  ::close(control[0]);
  char byte;
  if (::read(ready[0], &byte, 1) != 1) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }

  auto client = xpc::Connection::toService("bench.roundtrip", {.privileged = true});
  client->setExportedInterface(iface);
  client->setRemoteInterface(iface);
  client->resume();

  syncRound(client, 100);  // connected and warm
  rawRound(raw[0], callFrame, replyFrame.size(), 100);
  std::vector<Side> sides = {{"async", {}, {}}, {"async, quick replies", {}, {}}, {"sync", {}, {}}};
  std::vector<double> rawUs;
  for (int r = 0; r < rounds; ++r) {
    sides[0].us.push_back(asyncRound(client, kPing, n));
    rawUs.push_back(rawRound(raw[0], callFrame, replyFrame.size(), n));
    sides[1].us.push_back(asyncRound(client, kPingQ, n));
    sides[2].us.push_back(syncRound(client, n));
    std::printf("round %2d: us per round trip: raw %.2f", r + 1, rawUs.back());
    for (auto& s : sides) {
      s.ratios.push_back(rawUs.back() > 0 ? s.us.back() / rawUs.back() : 0);
      std::printf("; %s %.2f (%.2f)", s.name, s.us.back(), s.ratios.back());
    }
    std::printf("\n");
  }
  std::printf("two processes, call frame %zu bytes, reply frame %zu bytes, %zu round trips per round, %d alternating rounds%s\n",
              callFrame.size(), replyFrame.size(), n, rounds, quick ? ", handler promised quick" : "");
  printSpread("us per round trip, raw (blocking loops)", rawUs);
  for (auto& s : sides) {
    std::string what = std::string("us per round trip, xpc ") + s.name;
    printSpread(what.c_str(), s.us);
  }
  for (auto& s : sides) {
    std::string what = std::string("ratio xpc ") + s.name + "/raw (time, lower is better)";
    printSpread(what.c_str(), s.ratios);
  }
  client->invalidate();
  ::close(control[1]);
  ::close(raw[0]);
  int status;
  ::waitpid(servicePid, &status, 0);
  ::waitpid(rawPid, &status, 0);
  std::filesystem::remove_all(dir);
  return 0;
}

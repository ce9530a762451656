// The content filter's cost on the real packet path, inside a private network namespace (the
// program runs itself again under `unshare --net`; it needs root):
//   connect/allowed   a loopback connect whose first packet the filter lets through by rule
//   connect/judged    a connect whose flow the provider pauses and another queue resumes (the
//                     shape of a monitor's answer, without the XPC hop)
//   bulk              64 MiB over an established connection
// each against the same work with no filter, measured in the same run, alternating rounds.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "platform/netfilter/FilterEngine.h"
#include "platform/netfilter/NetfilterFlowSource.h"
#include "platform/netfilter/testing/PrivateNetwork.h"
#include "platform/netfilter/testing/Sockets.h"

using namespace platform::netfilter;
using Clock = std::chrono::steady_clock;

namespace {

class Provider : public FilterDataProvider {
  platform::dispatch::Queue replies_ = platform::dispatch::Queue::serial("bench.replies");

 public:
  FilterSettings settings;
  void startFilter(FilterCompletion c) override { apply(settings, c); }
  void stopFilter(StopReason, std::function<void()> c) override { c(); }
  NewFlowVerdict handleNewFlow(const FilterFlowRef& flow) override {
    // Answered from another queue, as a monitor's reply arrives on its connection's queue.
    std::weak_ptr<FilterDataProvider> weak = weak_from_this();
    replies_.async([weak, flow] {
      if (auto self = weak.lock()) self->resumeFlow(flow, NewFlowVerdict::allowVerdict());
    });
    return NewFlowVerdict::pauseVerdict();
  }
};

struct Filter {
  std::shared_ptr<Provider> provider = std::make_shared<Provider>();
  std::shared_ptr<FilterEngine> engine;
  std::unique_ptr<NetfilterFlowSource> source;
  explicit Filter(bool allowByRule) {
    if (allowByRule) {
      FilterRule r;
      r.networkRule.remoteEndpoint = {"127.0.0.2", "0"};
      provider->settings.rules = {r};
    }
    FilterEngineOptions o;
    o.resolver = std::make_shared<StaticHostResolver>();
    engine = FilterEngine::create(provider, o);
    std::promise<void> started;
    engine->start([&](std::optional<platform::Error>) { started.set_value(); });
    started.get_future().get();
    auto s = NetfilterFlowSource::start(engine);
    if (!s) {
      std::fprintf(stderr, "cannot start the filter: %s\n", s.error().description().c_str());
      std::exit(1);
    }
    source = std::move(s.value());
  }
};

double connectMicros(netfilter_testing::Server& server, int n) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = netfilter_testing::connectTo("127.0.0.2", server.port);
    if (r.error) {
      std::fprintf(stderr, "connect failed: %d\n", r.error);
      std::exit(1);
    }
    ::close(r.fd);
    server.drain();
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

double bulkMillis(netfilter_testing::Server& server, size_t bytes) {
  auto c = netfilter_testing::connectTo("127.0.0.2", server.port);
  int flags = 0;
  (void)flags;
  int peer = ::accept(server.fd, nullptr, nullptr);
  std::thread sink([peer, bytes] {
    std::vector<char> buf(1 << 16);
    size_t got = 0;
    while (got < bytes) {
      ssize_t n = ::recv(peer, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += size_t(n);
    }
  });
  // Blocking sends on the connected socket.
  int fl = ::fcntl(c.fd, F_GETFL);
  ::fcntl(c.fd, F_SETFL, fl & ~O_NONBLOCK);
  std::vector<char> chunk(1 << 16, 'x');
  auto start = Clock::now();
  size_t sent = 0;
  while (sent < bytes) {
    ssize_t n = ::send(c.fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  sink.join();
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::close(c.fd);
  ::close(peer);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv(netfilter_testing::kPrivateNetworkVariable)) {
    if (auto why = NetfilterFlowSource::unavailableReason()) {
      std::printf("netfilter bench skipped: %s\n", why->c_str());
      return 0;
    }
    std::string self = argv[0];
    ::setenv(netfilter_testing::kPrivateNetworkVariable, "1", 1);
    std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("--net"), const_cast<char*>("--"),
                               self.data(), nullptr};
    ::execvp("unshare", args.data());
    std::perror("unshare");
    return 1;
  }
  (void)argc;
  netfilter_testing::bringLoopbackUp();
  netfilter_testing::Server server("127.0.0.2");
  constexpr int kConnects = 200, kRounds = 5;
  constexpr size_t kBytes = size_t(64) << 20;
  std::vector<double> off, allowed, judged, bulkOff, bulkOn;
  connectMicros(server, 50);  // warm up
  for (int round = 0; round < kRounds; ++round) {
    off.push_back(connectMicros(server, kConnects));
    bulkOff.push_back(bulkMillis(server, kBytes));
    {
      Filter f(true);
      connectMicros(server, 10);
      allowed.push_back(connectMicros(server, kConnects));
      bulkOn.push_back(bulkMillis(server, kBytes));
    }
    {
      Filter f(false);
      connectMicros(server, 10);
      judged.push_back(connectMicros(server, kConnects));
    }
  }
  double o = median(off), a = median(allowed), j = median(judged), bo = median(bulkOff), bn = median(bulkOn);
  std::printf("\n%-16s %14s %14s %8s\n", "path", "filter", "no filter", "ratio");
  std::printf("%-16s %11.1f us %11.1f us %8.2f   (+%.1f us per connect)\n", "connect/allowed", a, o, a / o, a - o);
  std::printf("%-16s %11.1f us %11.1f us %8.2f   (+%.1f us per connect)\n", "connect/judged", j, o, j / o, j - o);
  std::printf("%-16s %11.1f ms %11.1f ms %8.3f   (64 MiB, established)\n", "bulk", bn, bo, bn / bo);
  return 0;
}

// Small POSTs over kept-alive HTTPS through the request engine (DornURLSession and DornHttpRequest
// on the URL-loading system) against in-process libcurl (its multi interface, kept-alive
// connections) posting the same requests, both to the same loopback server in this run: one at a
// time on one connection, and six in flight on six connections. Each side runs many short rounds
// of 250 requests, the two taking turns (in the order AB, BA, AB...), after a warm-up round each,
// so that a busy moment of the shared machine falls on both sides alike. The server's threads run
// on a core of their own (the last one the process may use) and the client on the others. The
// median round of each side is printed with its requests per second, its latencies and the CPU the
// client spent (this process's, less the server's threads), and the ratio engine / libcurl in
// requests per second (above 1: the engine is faster), one per pair of rounds, as their median and
// spread beside its goal.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/common/CurlReference.h"
#include "bench/common/LoopbackServer.h"
#include "bench/common/RoundRatios.h"
#include "components/DornComponents/Http/DornHttpRequest.h"
#include "components/DornComponents/Http/DornURLSession.h"
#include "platform/net/TlsTrust/TlsTrust.h"
#include "platform/net/testserver/HttpTestServer.h"
#include "platform/runloop/RunLoop.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::NetRun;
using platform::net::testing::TestPki;

constexpr int kRequests = 1000;     // a profiling run's
constexpr int kRoundRequests = 250;  // a round's
constexpr int kRounds = 20;
constexpr double kGoal = 0.95;
const std::string kBody = "id=12345&payload=" + std::string(200, 'p');
// The engine's requests take their body as bytes of their own: each gets a copy of these, as an
// application hands over the body it built (libcurl posts kBody in place).
const platform::Data kBodyBytes(kBody.begin(), kBody.end());

struct Finisher : DornHttpRequestDelegate {
  void finished(DornHttpRequest*) {}
  void failed(DornHttpRequest*) {}
};

// The engine's side: one session (so its connections stay open from one run to the next), inFlight
// requests at a time.
class Engine {
 public:
  explicit Engine(int connections) {
    auto config = platform::net::UrlSessionConfiguration::defaultSessionConfiguration();
    config.httpMaximumConnectionsPerHost = connections;
    config.timeoutIntervalForRequest = 15;
    session_ = DornURLSession::sessionWithConfiguration(config);
  }
  ~Engine() {
    session_->invalidateAndCancel();
    platform::runloop::RunLoop::main().runUntil(platform::clock::now() + platform::clock::seconds(0.05));
  }

  NetRun run(const std::string& url, int inFlight, int requests) {
    NetRun result;
    int started = 0, ended = 0;
    std::function<void()> startOne = [&] {
      int i = started++;
      auto r = session_->requestWithURL(*platform::net::Url::parse(url + "/p" + std::to_string(i)));
      r->setRequestMethod("POST");
      r->setPostBody(kBodyBytes);
      r->setDelegate(finisher_);
      r->setDidFinishSelector(&Finisher::finished);
      r->setDidFailSelector(&Finisher::failed);
      auto t0 = Clock::now();
      std::weak_ptr<DornHttpRequest> weak = r;
      auto done = [&, t0, weak](bool ok) {
        result.latencies.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        auto req = weak.lock();
        if (!ok || !req || req->responseStatusCode() != 200) ++result.failures;
        ++ended;
        if (started < requests) startOne();
      };
      r->setCompletionBlock([done] { done(true); });
      r->setFailedBlock([done] { done(false); });
      r->startAsynchronous();
    };
    auto t0 = Clock::now();
    double cpu0 = bench::processCpuSeconds();
    for (int i = 0; i < inFlight; ++i) startOne();
    if (!platform::runloop::RunLoop::main().runUntil([&] { return ended == requests; },
                                                     platform::clock::now() + platform::clock::seconds(120)))
      result.failures += requests - ended;
    result.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    result.cpu = bench::processCpuSeconds() - cpu0;
    return result;
  }

 private:
  std::shared_ptr<DornURLSession> session_;
  std::shared_ptr<Finisher> finisher_ = std::make_shared<Finisher>();
};

void print(const char* name, const NetRun& r, int requests) {
  std::printf("  %-8s %8.0f req/s   p50 %7.3f ms   p99 %7.3f ms   client CPU %6.1f us/req   failures %d\n", name,
              requests / r.seconds, bench::percentile(r.latencies, 0.5) * 1e3, bench::percentile(r.latencies, 0.99) * 1e3,
              r.cpu / requests * 1e6, r.failures);
}

// The cores this process may run on, split: the loopback server's threads on the last one, the
// client (this thread and whatever it starts) on the others, so that each side of a round runs as it
// would against a remote server (answers come as the server makes them, never held back by a
// client that the server's threads pushed off its core) and both sides meet the same split. With
// one core, nothing is split.
struct CoreSplit {
  cpu_set_t server{}, client{};
  bool split = false;
  CoreSplit() {
    cpu_set_t all;
    CPU_ZERO(&all);
    if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2) return;
    int last = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &all)) last = c;
    CPU_ZERO(&server);
    CPU_SET(last, &server);
    client = all;
    CPU_CLR(last, &client);
    split = true;
  }
  // Threads inherit the affinity of the thread that makes them.
  void onServer() const {
    if (split) pthread_setaffinity_np(pthread_self(), sizeof server, &server);
  }
  void onClient() const {
    if (split) pthread_setaffinity_np(pthread_self(), sizeof client, &client);
  }
};

}  // namespace

// With --profile, only the engine's runs on one connection, for a profiler or strace to look at
// (--profile-libcurl: libcurl's); a number after it runs that many connections instead.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool profileOnly = mode == "--profile" || mode == "--profile-libcurl";
  const int profileConnections = profileOnly && argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  platform::net::tls::setDefaultCaFile(TestPki::caCert());
  CoreSplit cores;
  cores.onServer();
  bench::LoopbackServer server(TestPki::serverCert(), TestPki::serverKey(), [](std::string_view, std::string_view body) {
    return bench::LoopbackServer::Answer{body.size() == kBody.size() ? 200 : 400, "ok"};
  });
  cores.onClient();
  std::string url = server.url("");
  auto urlOf = [&](int i) { return url + "/p" + std::to_string(i); };
  int failures = 0;
  if (profileOnly) {
    std::printf("%d POSTs of %zu bytes over kept-alive HTTPS to a loopback server, %d at a time, four times\n", kRequests,
                kBody.size(), profileConnections);
    NetRun run;
    if (mode == "--profile") {
      Engine engine(profileConnections);
      for (int i = 0; i < 4; ++i) run = engine.run(url, profileConnections, kRequests);
      print("engine", run, kRequests);
    } else {
      bench::CurlMultiPoster curl(TestPki::caCert(), {"Expect:"}, profileConnections);
      for (int i = 0; i < 4; ++i) run = curl.run(kRequests, profileConnections, urlOf, kBody);
      print("libcurl", run, kRequests);
    }
    return run.failures ? 1 : 0;
  }
  std::printf("%d POSTs of %zu bytes per round over kept-alive HTTPS to a loopback server%s; %d rounds of each side, "
              "alternating\n", kRoundRequests, kBody.size(), cores.split ? " (its threads on a core of their own)" : "",
              kRounds);
  for (int connections : {1, 6}) {
    Engine engine(connections);
    bench::CurlMultiPoster curl(TestPki::caCert(), {"Expect:"}, connections);
    // Warm-up, a round of each: the connections, the TLS sessions, the handles and the allocator.
    engine.run(url, connections, kRoundRequests);
    curl.run(kRoundRequests, connections, urlOf, kBody);
    std::vector<NetRun> ours, reference;
    double serverCpu = 0;
    // The server's CPU is spent in this process too: a run's client CPU is what remains.
    auto clientSide = [&](auto&& body) {
      double server0 = server.cpuSeconds();
      NetRun run = body();
      double spent = server.cpuSeconds() - server0;
      run.cpu -= spent;
      serverCpu += spent;
      return run;
    };
    auto oursRound = [&] { ours.push_back(clientSide([&] { return engine.run(url, connections, kRoundRequests); })); };
    auto referenceRound = [&] {
      reference.push_back(clientSide([&] { return curl.run(kRoundRequests, connections, urlOf, kBody); }));
    };
    // Pairs in the order AB, BA, AB...: neither side always follows the other.
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        oursRound();
        referenceRound();
      } else {
        referenceRound();
        oursRound();
      }
    }
    for (auto& r : ours) failures += r.failures;
    for (auto& r : reference) failures += r.failures;
    std::vector<double> oursSeconds, referenceSeconds;  // by round, before the sort for the medians
    for (auto& r : ours) oursSeconds.push_back(r.seconds);
    for (auto& r : reference) referenceSeconds.push_back(r.seconds);
    auto ratio = bench::roundRatios(oursSeconds, referenceSeconds);
    const NetRun& e = bench::medianRun(ours);
    const NetRun& c = bench::medianRun(reference);
    std::printf("%d connection%s, %d in flight:\n", connections, connections == 1 ? "" : "s", connections);
    print("engine", e, kRoundRequests);
    print("libcurl", c, kRoundRequests);
    std::printf("  server CPU %.1f us/req over both sides' rounds\n", serverCpu / (2.0 * kRounds * kRoundRequests) * 1e6);
    std::printf("  ratio engine/libcurl (requests per second; median and spread of the rounds): %s   goal >= %.2fx\n",
                bench::describe(ratio).c_str(), kGoal);
  }
  std::printf("connections the server accepted: %d\n", server.connectionsAccepted());
  return failures ? 1 : 0;
}

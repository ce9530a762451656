// 1,000 small POSTs over keep-alive HTTPS through the request engine (DornURLSession and
// DornHttpRequest on the URL-loading system), against one curl process with --parallel on the same
// server, at the same number of connections. Prints requests per second, median and 99th
// percentile latency for both and the ratio engine / curl (higher is better for the engine).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "components/DornComponents/Http/DornHttpRequest.h"
#include "components/DornComponents/Http/DornURLSession.h"
#include "platform/net/TlsTrust/TlsTrust.h"
#include "platform/net/testserver/HttpTestServer.h"
#include "platform/runloop/RunLoop.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::net::testing::HttpRequestRecord;
using platform::net::testing::HttpTestServer;
using platform::net::testing::TestPki;

constexpr int kRequests = 1000;
constexpr int kConnections = 6;
const std::string kBody = "id=12345&payload=" + std::string(200, 'p');

struct Result {
  double seconds = 0;
  std::vector<double> latencies;  // seconds
  int failures = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

struct Finisher : DornHttpRequestDelegate {
  int done = 0;
  void finished(DornHttpRequest*) { ++done; }
  void failed(DornHttpRequest*) { ++done; }
};

Result runEngine(const std::string& url) {
  auto config = platform::net::UrlSessionConfiguration::defaultSessionConfiguration();
  config.httpMaximumConnectionsPerHost = kConnections;
  config.timeoutIntervalForRequest = 15;
  auto session = DornURLSession::sessionWithConfiguration(config);
  auto finisher = std::make_shared<Finisher>();
  Result result;
  int started = 0, ended = 0;
  std::function<void()> startOne = [&] {
    int i = started++;
    auto r = session->requestWithURL(*platform::net::Url::parse(url + "/p" + std::to_string(i)));
    r->setRequestMethod("POST");
    r->setPostBody(platform::Data(kBody.begin(), kBody.end()));
    r->setDelegate(finisher);
    r->setDidFinishSelector(&Finisher::finished);
    r->setDidFailSelector(&Finisher::failed);
    auto t0 = Clock::now();
    std::weak_ptr<DornHttpRequest> weak = r;
    auto done = [&, t0, weak](bool ok) {
      result.latencies.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      auto req = weak.lock();
      if (!ok || !req || req->responseStatusCode() != 200) ++result.failures;
      ++ended;
      if (started < kRequests) startOne();
    };
    r->setCompletionBlock([done] { done(true); });
    r->setFailedBlock([done] { done(false); });
    r->startAsynchronous();
  };
  auto t0 = Clock::now();
  for (int i = 0; i < kConnections; ++i) startOne();
  platform::runloop::RunLoop::main().runUntil([&] { return ended == kRequests; });
  result.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  session->invalidateAndCancel();
  platform::runloop::RunLoop::main().runUntil(platform::clock::now() + platform::clock::seconds(0.05));
  return result;
}

Result runCurl(const std::string& url) {
  char dir[] = "/tmp/httpbench-XXXXXX";
  std::string d = mkdtemp(dir);
  std::string times = d + "/times";
  std::string cmd = "curl --silent --no-progress-meter --parallel --parallel-max " + std::to_string(kConnections) + " --cacert '" +
                    TestPki::caCert() + "' --data-binary '" + kBody + "' --write-out '%{http_code} %{time_total}\\n' --output /dev/null '" +
                    url + "/p[0-" + std::to_string(kRequests - 1) + "]' > '" + times + "' 2>/dev/null";
  auto t0 = Clock::now();
  int rc = std::system(cmd.c_str());
  Result result;
  result.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::ifstream in(times);
  int code;
  double t;
  while (in >> code >> t) {
    result.latencies.push_back(t);
    if (code != 200) ++result.failures;
  }
  if (rc != 0 || result.latencies.size() != size_t(kRequests)) result.failures += kRequests - int(result.latencies.size());
  std::remove(times.c_str());
  rmdir(d.c_str());
  return result;
}

void print(const char* name, const Result& r) {
  std::printf("%-8s %8.0f req/s   p50 %7.3f ms   p99 %7.3f ms   failures %d\n", name, kRequests / r.seconds,
              percentile(r.latencies, 0.5) * 1e3, percentile(r.latencies, 0.99) * 1e3, r.failures);
}

}  // namespace

int main() {
  platform::net::tls::setDefaultCaFile(TestPki::caCert());
  HttpTestServer server(HttpTestServer::Options::secure(), [](const HttpRequestRecord& r, HttpTestServer::Exchange& ex) {
    ex.respond(r.body.size() == kBody.size() ? 200 : 400, "ok");
  });
  std::string url = server.url("", "localhost");
  // Best of three rounds each, interleaved, so both see the same machine.
  Result engine, curl;
  for (int round = 0; round < 3; ++round) {
    Result e = runEngine(url);
    Result c = runCurl(url);
    if (round == 0 || e.seconds < engine.seconds) engine = e;
    if (round == 0 || c.seconds < curl.seconds) curl = c;
  }
  std::printf("%d POSTs of %zu bytes over keep-alive HTTPS, %d connections\n", kRequests, kBody.size(), kConnections);
  print("engine", engine);
  print("curl", curl);
  std::printf("ratio engine/curl (requests per second): %.2fx\n", curl.seconds / engine.seconds);
  std::printf("connections the server accepted: %d\n", server.connectionsAccepted());
  return engine.failures || curl.failures ? 1 : 0;
}

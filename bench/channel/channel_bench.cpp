// The channel against the local test back end over HTTPS, the session already established:
// - 1,000 small commands one after the other, and with five in flight: envelopes per second and
//   median / 99th-percentile latency; beside them curl posting one such envelope 1,000 times over
//   one kept-alive connection (the back end's replay windows are off), i.e. the same server work
//   without the client;
// - the client's own CPU per envelope (encode, deflate, SM4-ECB, HMAC-SHA256 signature, Base64)
//   beside the same work done on 1,000 envelopes' bytes by OpenSSL's command-line tools
//   (`openssl enc -sm4-ecb`, `openssl dgst -hmac`, `openssl base64`) and gzip for deflate, their
//   start-up time subtracted; and our routines on the same batch for a primitive-to-primitive ratio.
#include "aegiron_build_paths.h"
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "channel/Core/ZULPelagonCenter.h"
#include "channel/SM/ZULSMCoder.h"
#include "channel/Standard/ZULPelagonStandardComponents.h"
#include "channel/Wire/PelagonHelper.h"
#include "channel/Wire/ZULPelagonSerialize.h"
#include "components/DornComponents/Foundation/DornDataEncoding.h"
#include "components/DornComponents/Foundation/DornHashHelper.h"
#include "peers/backend/testing/BackendServer.h"
#include "platform/root/Root.h"
#include "platform/runloop/RunLoop.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int kCommands = 1000;
const std::string kCADir = AEGIRON_TLS_TEST_CA_DIR;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// User and system CPU time of this process so far.
double cpuSeconds() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

struct Run {
  double seconds = 0;
  double cpu = 0;  // this process's CPU time during the run
  std::vector<double> latencies;
  int failures = 0;
};

struct Done : ZULPelagonDataDelegate {
  std::function<void(bool)> then;
  void pelagonDataDidFinish(ZULPelagonData&) override { then(true); }
  void pelagonDataDidFail(ZULPelagonData&, const platform::Error&) override { then(false); }
};

// kCommands commands, `inFlight` at a time; each is issued in its own main-loop turn, so each
// travels in its own envelope.
Run runChannel(ZULPelagonCenter& center, int inFlight) {
  Run run;
  int started = 0, ended = 0;
  std::vector<std::shared_ptr<Done>> owners;
  std::function<void()> startOne = [&] {
    if (started >= kCommands) return;
    ++started;
    auto owner = std::make_shared<Done>();
    auto t0 = Clock::now();
    owner->then = [&, t0](bool ok) {
      run.latencies.push_back(seconds(t0, Clock::now()));
      if (!ok) ++run.failures;
      ++ended;
      platform::dispatch::Queue::main().async(startOne);
    };
    owners.push_back(owner);
    center.addPelagonData(std::make_shared<ZULPelagonData>(151, Bytes{0x00, 0x07}, owner));
    center.flushTasks(true);
  };
  auto t0 = Clock::now();
  double cpu0 = cpuSeconds();
  for (int i = 0; i < inFlight; ++i) platform::dispatch::Queue::main().async(startOne);
  if (!platform::runloop::RunLoop::main().runUntil([&] { return ended == kCommands; },
                                                   platform::clock::now() + platform::clock::seconds(120))) {
    std::fprintf(stderr, "stuck: %d started, %d ended; run queue %zu, wait queue %zu, growing %d\n", started, ended,
                 center.runQueue().size(), center.waitQueue().size(), center.growingTask() ? 1 : 0);
    for (auto& t : center.runQueue())
      std::fprintf(stderr, "  running task: %zu exchanges, retry %lld, transport %p\n", t->countOfPelagonDataArray(),
                   (long long)t->retryCount(), (void*)t->networkRequest().get());
    run.failures += kCommands - ended;
  }
  run.seconds = seconds(t0, Clock::now());
  run.cpu = cpuSeconds() - cpu0;
  return run;
}

Run runCurl(const std::string& url, const std::string& envelopeFile, const std::string& dir) {
  std::string times = dir + "/times";
  std::string cmd = "curl --silent --no-progress-meter -H 'Expect:' --cacert '" + kCADir + "/ca.pem' --data-binary @'" +
                    envelopeFile + "' --write-out '%{http_code} %{time_total}\\n' --output /dev/null '" + url +
                    "?[1-" + std::to_string(kCommands) + "]' > '" + times + "' 2>/dev/null";
  auto t0 = Clock::now();
  int rc = std::system(cmd.c_str());
  Run run;
  run.seconds = seconds(t0, Clock::now());
  std::ifstream in(times);
  int code;
  double t;
  while (in >> code >> t) {
    run.latencies.push_back(t);
    if (code != 200) ++run.failures;
  }
  if (rc != 0) ++run.failures;
  return run;
}

void print(const char* name, const Run& r) {
  std::printf("%-24s %6.0f envelopes/s   p50 %7.3f ms   p99 %7.3f ms   failures %d", name, kCommands / r.seconds,
              percentile(r.latencies, 0.5) * 1e3, percentile(r.latencies, 0.99) * 1e3, r.failures);
  if (r.cpu > 0) std::printf("   client CPU %.0f us/envelope", r.cpu / kCommands * 1e6);
  std::printf("\n");
}

// Seconds a shell command takes, best of five.
double timeCommand(const std::string& cmd) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    best = std::min(best, seconds(t0, Clock::now()));
  }
  return best;
}

void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

}  // namespace

int main() {
  char dirTemplate[] = "/tmp/channelbench-XXXXXX";
  std::string dir = mkdtemp(dirTemplate);
  platform::root::setRoot(dir + "/root");
  ZULPelagonCenterConfiguration::masterConfiguration().setCAFilePath(kCADir + "/ca.pem");

  auto options = backend::buildOptions(dir);
  options.certFile = kCADir + "/server.pem";
  options.keyFile = kCADir + "/server.key";
  options.configJson = R"({"nonce_window":0,"timestamp_window":0})";
  auto started = backend::BackendServer::start(options);
  if (!started) {
    std::fprintf(stderr, "the back end does not start: %s\n", started.error().description().c_str());
    return 2;
  }
  auto& server = *started.value();

  ZULPelagonCenterConfiguration config;
  config.setHTTPURL(server.url("main"));
  config.setHTTPURL_IPv4(server.url("ipv4"));
  config.setSM2PublicKey(server.publicKeyHex());
  config.setProductKey(server.productKey());
  config.setProductID(135);
  config.setRequiresVID(false);
  auto center = ZULPelagonCenter::create(config, ZULPelagonStandardComponents());
  auto& loop = platform::runloop::RunLoop::main();
  loop.runUntil([&] { return center->GUID() && !center->isGettingGUID(); }, platform::clock::now() + platform::clock::seconds(20));
  if (!center->GUID()) {
    std::fprintf(stderr, "no registration\n");
    return 2;
  }
  runChannel(*center, 1);  // warm-up: the session, the IPv4 report, the connections

  // One envelope as a task builds it, for curl and for the CPU figures.
  auto task = std::make_shared<ZULPelagonBaseTask>(center);
  task->addPelagonData(std::make_shared<ZULPelagonData>(151, Bytes{0x00, 0x07}, std::weak_ptr<ZULPelagonDataDelegate>()));
  auto envelope = task->requestData();
  if (!envelope || task->csPelagonSkin()->hasSecret()) {
    std::fprintf(stderr, "no session envelope\n");
    return 2;
  }
  std::string envelopeFile = dir + "/envelope.bin";
  writeFile(envelopeFile, *envelope);

  Run sequential, five, curl;
  for (int round = 0; round < 3; ++round) {
    Run s = runChannel(*center, 1);
    Run f = runChannel(*center, 5);
    Run c = runCurl(server.url("main"), envelopeFile, dir);
    if (round == 0 || s.seconds < sequential.seconds) sequential = s;
    if (round == 0 || f.seconds < five.seconds) five = f;
    if (round == 0 || c.seconds < curl.seconds) curl = c;
  }
  std::printf("%d commands (151, 2-byte body), envelopes of %zu bytes, session established, HTTPS on loopback\n", kCommands,
              envelope->size());
  print("channel, one at a time", sequential);
  print("channel, five in flight", five);
  print("curl, same envelope", curl);
  std::printf("ratio channel/curl, one at a time (envelopes per second): %.2fx\n\n", curl.seconds / sequential.seconds);

  // --- the client's CPU per envelope ---
  const Bytes key = task->encodeKey();
  const int iterations = 20000;
  auto t0 = Clock::now();
  size_t sink = 0;
  for (int i = 0; i < iterations; ++i) {
    auto again = task->requestData();
    sink += again ? again->size() : 0;
  }
  double perEnvelope = seconds(t0, Clock::now()) / iterations;

  // The same body a thousand times, as one batch.
  MZULPelagon::CSPelagon body;
  {
    MZULPelagon::CSTessik item;
    item.cmd = 151;
    item.seqNo = 1;
    item.body = {0x00, 0x07};
    body.tessiks.push_back(item);
    body.seqNo = 1;
    body.info.guid = *center->GUID();
    body.nonce = "abcdefghijklmnop";
    body.timestamp = 1700000000000;
  }
  Bytes one;
  ZULPelagonSerializeVellObject(body, one);
  // Enough bodies that the tools' work, not their start-up, is what is timed.
  const int kBatchBodies = 100 * kCommands;
  Bytes batch;
  for (int i = 0; i < kBatchBodies; ++i) batch.insert(batch.end(), one.begin(), one.end());
  writeFile(dir + "/batch", batch);
  writeFile(dir + "/empty", {});
  std::string hexKey = dornHexString(key);

  // Ours on the batch.
  t0 = Clock::now();
  for (int i = 0; i < 20; ++i) {
    Bytes compressed, encrypted;  // twenty passes over the stream
    ZULPelagon::PelagonHelper::Compress(batch, compressed);
    ZULSM4EncryptECB(compressed, key, &encrypted);
    auto mac = DornHashHelper::HMACSHA256DataWithData(encrypted, key);
    sink += dornBase64EncodedString(*mac).size();
  }
  double oursBatch = seconds(t0, Clock::now()) / 20 / kBatchBodies;

  auto tools = [&](const std::string& input) {
    std::string in = dir + "/" + input;
    return "gzip -6 -c '" + in + "' > '" + in + ".z' && openssl enc -sm4-ecb -K " + hexKey + " -in '" + in + ".z' -out '" + in +
           ".e' && openssl dgst -sha256 -binary -mac HMAC -macopt hexkey:" + hexKey + " '" + in + ".e' | openssl base64 > /dev/null";
  };
  double toolsFull = timeCommand(tools("batch"));
  double toolsEmpty = timeCommand(tools("empty"));
  double toolsBatch = (toolsFull - toolsEmpty) / kBatchBodies;

  std::printf("client CPU per envelope (encode, deflate, SM4-ECB, HMAC-SHA256, Base64): %.2f us\n", perEnvelope * 1e6);
  std::printf("the same steps on %d bodies (%zu bytes) as one stream, per body:\n", kBatchBodies, batch.size());
  std::printf("  ours                                     %8.3f us\n", oursBatch * 1e6);
  if (toolsFull < 0) {
    std::printf("  command-line tools                       (failed)\n");
  } else {
    std::printf("  gzip + openssl enc/dgst/base64           %8.3f us  (%.1f ms, of which %.1f ms start-up)\n",
                toolsBatch * 1e6, toolsFull * 1e3, toolsEmpty * 1e3);
    std::printf("ratio tools/ours on the stream (higher: ours faster): %.2fx\n", toolsBatch / oursBatch);
  }
  std::printf("ratio per-envelope pipeline / ours-on-the-stream per body: %.2fx (what one envelope's own set-up costs)\n",
              perEnvelope / oursBatch);
  center.reset();
  std::string clean = "rm -rf '" + dir + "'";
  (void)std::system(clean.c_str());
  return (sequential.failures || five.failures || curl.failures || sink == 0) ? 1 : 0;
}

// The channel against in-process libcurl over HTTPS on loopback, the session already established:
// - 1,000 small commands one after the other, and with five in flight: envelopes per second,
//   median / 99th-percentile latency and the client's CPU per envelope; beside them libcurl's multi
//   interface posting one such envelope 1,000 times, one at a time on one kept-alive connection
//   and five in flight, i.e. the same exchanges without the channel's own work. Both talk to one
//   loopback server in this process that answers every envelope with a prepared one (the request
//   opened to learn its items, the answer's items filled in and sealed), so the server's work is
//   the same for both; its CPU is taken out of the client's. Several alternating rounds, medians.
//   The back end (the test server) only registers the device and opens the session, through the
//   loopback server, before the measured runs.
// - the reference the channel is held to: the same libcurl on its kept-alive connection doing, per
//   envelope, the envelope's work plainly (zlib's deflate, OpenSSL's EVP SM4-ECB, HMAC-SHA256 and
//   Base64, a random nonce), measured in the same alternating rounds; its ratio (reference time /
//   the channel's, above 1: the channel is faster) and the client CPU of both are printed as the
//   median and the spread of the rounds.
// - the client's own CPU per envelope (encode, deflate, SM4-ECB, HMAC-SHA256 signature, Base64)
//   beside the same work done on 1,000 envelopes' bytes by OpenSSL's command-line tools
//   (`openssl enc -sm4-ecb`, `openssl dgst -hmac`, `openssl base64`) and gzip for deflate, their
//   start-up time subtracted; and our routines on the same batch for a primitive-to-primitive ratio.
#include "aegiron_build_paths.h"
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <zlib.h>

#include "bench/common/CurlReference.h"
#include "bench/common/LoopbackServer.h"
#include "bench/common/RoundRatios.h"
#include "channel/Core/ZULPelagonCenter.h"
#include "channel/Envelope/ZULPelagonKeyGenerator.h"
#include "channel/SM/ZULSMCoder.h"
#include "channel/SM/ZULSSLError.h"
#include "channel/Standard/ZULPelagonStandardComponents.h"
#include "channel/Wire/MZULPelagon.h"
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
using bench::NetRun;

constexpr int kCommands = 1000;
constexpr int kRounds = 5;
constexpr double kGoalSequential = 0.95;  // reference (libcurl plus the plain envelope work) / channel, one at a time
constexpr double kGoalFive = 1.0;         // five in flight / one at a time, channel: above this
constexpr double kGoalCpu = 1.1;          // client CPU per envelope, channel / reference, one at a time: at most
const std::string kCADir = AEGIRON_TLS_TEST_CA_DIR;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// What the loopback server answers: until the session is open, the back end's answer (the request
// forwarded to it); then an answer made from a prepared one for every envelope of the session: the
// request opened with the session key to learn its items, an answer item for each, sealed with the
// same key (not compressed).
class Answers {
 public:
  explicit Answers(std::string backendUrl) : backendUrl_(std::move(backendUrl)) {}

  void answerWithSessionKey(Bytes key) {
    std::lock_guard g(mutex_);
    key_ = std::move(key);
  }

  bench::LoopbackServer::Answer operator()(std::string_view body) {
    Bytes key;
    {
      std::lock_guard g(mutex_);
      key = key_;
    }
    return key.empty() ? forward(body) : prepared(body, key);
  }

 private:
  bench::LoopbackServer::Answer forward(std::string_view body) {
    thread_local std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
    static const std::string ca = kCADir + "/ca.pem";
    std::string answer;
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, backendUrl_.c_str());
    curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    long status = 502;
    if (curl_easy_perform(e) == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    return {int(status), std::move(answer)};
  }

  static bench::LoopbackServer::Answer prepared(std::string_view body, const Bytes& key) {
    MZULPelagon::CSPelagonSkin request;
    Bytes compressed, plain, encoded, sealed;
    MZULPelagon::CSPelagon items;
    if (!ZULPelagonDeserializeVellObject(request, reinterpret_cast<const uint8_t*>(body.data()), body.size()) ||
        ZULSM4DecryptECB(request.body, key, &compressed) != ZUL_OK ||
        !ZULPelagon::PelagonHelper::Decompress(compressed, plain) || !ZULPelagonDeserializeVellObject(items, plain))
      return {400, {}};
    MZULPelagon::SCPelagon answer;
    for (const auto& item : items.tessiks) {
      MZULPelagon::SCTessik a;
      a.cmd = item.cmd + 10000;
      a.seqNo = item.seqNo;
      answer.tessiks.push_back(std::move(a));
    }
    MZULPelagon::SCPelagonSkin skin;
    skin.head.flags = MZULPelagon::kSCFlagNotCompressed;
    skin.head.refSeqNo = request.head.seqNo;
    if (!ZULPelagonSerializeVellObject(answer, encoded) || ZULSM4EncryptECB(encoded, key, &sealed) != ZUL_OK) return {500, {}};
    skin.body = std::move(sealed);
    auto bytes = ZULPelagonSerializeVellObject(skin);
    if (!bytes) return {500, {}};
    return {200, std::string(bytes->begin(), bytes->end())};
  }

  const std::string backendUrl_;
  std::mutex mutex_;
  Bytes key_;
};

// An envelope's work done plainly with the libraries, as a careful caller would: the body deflated
// on a kept zlib stream (reset for each envelope), sealed with SM4-ECB through a kept EVP context,
// signed with HMAC-SHA256 through a kept EVP MAC context, the signature in Base64 and a fresh
// 16-byte nonce. Each envelope is keyed anew, as the channel's are. Its answer is opened as the
// channel opens one: the envelope decoded, its body unsealed with SM4-ECB (and inflated on a kept
// zlib stream when the answer says it is compressed), the items decoded and the one answering the
// command looked for. The wire format's own decoder reads the envelope and the items: there is no
// other library for it.
class PlainEnvelope {
 public:
  PlainEnvelope(Bytes body, Bytes key, int32_t seqNo) : body_(std::move(body)), key_(std::move(key)), seqNo_(seqNo) {
    deflateInit(&zlib_, Z_DEFAULT_COMPRESSION);
    inflateInit(&unzip_);
    cipher_ = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
    cipherContext_ = EVP_CIPHER_CTX_new();
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    macContext_ = EVP_MAC_CTX_new(mac_);
  }
  ~PlainEnvelope() {
    deflateEnd(&zlib_);
    inflateEnd(&unzip_);
    EVP_CIPHER_CTX_free(cipherContext_);
    EVP_CIPHER_free(cipher_);
    EVP_MAC_CTX_free(macContext_);
    EVP_MAC_free(mac_);
  }
  PlainEnvelope(const PlainEnvelope&) = delete;
  PlainEnvelope& operator=(const PlainEnvelope&) = delete;

  // False when a library call fails (the benchmark then fails).
  bool operator()() {
    deflateReset(&zlib_);
    Bytes compressed(deflateBound(&zlib_, uLong(body_.size())));
    zlib_.next_in = const_cast<Bytef*>(body_.data());
    zlib_.avail_in = uInt(body_.size());
    zlib_.next_out = compressed.data();
    zlib_.avail_out = uInt(compressed.size());
    if (deflate(&zlib_, Z_FINISH) != Z_STREAM_END) return false;
    compressed.resize(compressed.size() - zlib_.avail_out);
    Bytes sealed(compressed.size() + 16);
    int n = 0, m = 0;
    if (!cipher_ || !EVP_EncryptInit_ex2(cipherContext_, cipher_, key_.data(), nullptr, nullptr) ||
        !EVP_EncryptUpdate(cipherContext_, sealed.data(), &n, compressed.data(), int(compressed.size())) ||
        !EVP_EncryptFinal_ex(cipherContext_, sealed.data() + n, &m))
      return false;
    sealed.resize(size_t(n + m));
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0), OSSL_PARAM_END};
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t macSize = 0;
    if (!EVP_MAC_init(macContext_, key_.data(), key_.size(), params) || !EVP_MAC_update(macContext_, sealed.data(), sealed.size()) ||
        !EVP_MAC_final(macContext_, mac, &macSize, sizeof mac))
      return false;
    unsigned char text[4 * EVP_MAX_MD_SIZE / 3 + 4];
    int textSize = EVP_EncodeBlock(text, mac, int(macSize));
    unsigned char nonce[16];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return false;
    sink_ += sealed.size() + size_t(textSize) + nonce[0];
    return true;
  }
  // False when the answer is not one the channel would take as answering the command.
  bool open(const std::string& answer) {
    MZULPelagon::SCPelagonSkin skin;
    if (!ZULPelagonDeserializeVellObject(skin, reinterpret_cast<const uint8_t*>(answer.data()), answer.size()) ||
        skin.head.retCode != 0 || skin.body.empty() || (skin.head.flags & MZULPelagon::kSCFlagNotEncrypted))
      return false;
    Bytes opened(skin.body.size() + 16);
    int n = 0, m = 0;
    if (!cipher_ || !EVP_DecryptInit_ex2(cipherContext_, cipher_, key_.data(), nullptr, nullptr) ||
        !EVP_DecryptUpdate(cipherContext_, opened.data(), &n, skin.body.data(), int(skin.body.size())) ||
        !EVP_DecryptFinal_ex(cipherContext_, opened.data() + n, &m))
      return false;
    opened.resize(size_t(n + m));
    if (!(skin.head.flags & MZULPelagon::kSCFlagNotCompressed)) {
      Bytes inflated(4 * opened.size() + 256);
      inflateReset(&unzip_);
      unzip_.next_in = opened.data();
      unzip_.avail_in = uInt(opened.size());
      unzip_.next_out = inflated.data();
      unzip_.avail_out = uInt(inflated.size());
      if (inflate(&unzip_, Z_FINISH) != Z_STREAM_END) return false;
      inflated.resize(inflated.size() - unzip_.avail_out);
      opened = std::move(inflated);
    }
    MZULPelagon::SCPelagon items;
    if (!ZULPelagonDeserializeVellObject(items, opened)) return false;
    for (const auto& item : items.tessiks)
      if (item.seqNo == seqNo_) {
        sink_ += size_t(item.cmd);
        return item.accessCode == 0 && item.businessCode == 0;
      }
    return false;
  }
  size_t sink() const { return sink_; }
  int failures() const { return failures_; }
  void countFailure() { ++failures_; }

 private:
  const Bytes body_, key_;
  const int32_t seqNo_;  // of the envelope's one command
  z_stream zlib_{}, unzip_{};
  EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* cipherContext_ = nullptr;
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* macContext_ = nullptr;
  size_t sink_ = 0;
  int failures_ = 0;
};

struct Done : ZULPelagonDataDelegate {
  std::function<void(bool)> then;
  void pelagonDataDidFinish(ZULPelagonData&) override { then(true); }
  void pelagonDataDidFail(ZULPelagonData&, const platform::Error&) override { then(false); }
};

// kCommands commands, `inFlight` at a time; each is issued in its own main-loop turn, so each
// travels in its own envelope. The run's state is shared with the blocks it posts and they hold it
// weakly: a block still queued when the run ends (the last command's "start the next one") finds
// it gone and starts nothing in the run after it.
NetRun runChannel(ZULPelagonCenter& center, int inFlight) {
  struct State {
    NetRun run;
    int started = 0, ended = 0;
    std::vector<std::shared_ptr<Done>> owners;
    std::function<void()> startOne;
  };
  auto state = std::make_shared<State>();
  std::weak_ptr<State> weak = state;
  auto post = [weak] {
    platform::dispatch::Queue::main().async([weak] {
      if (auto s = weak.lock()) s->startOne();
    });
  };
  state->startOne = [weak, post, &center] {
    auto s = weak.lock();
    if (!s || s->started >= kCommands) return;
    ++s->started;
    auto owner = std::make_shared<Done>();
    auto t0 = Clock::now();
    owner->then = [weak, post, t0](bool ok) {
      auto s = weak.lock();
      if (!s) return;
      s->run.latencies.push_back(seconds(t0, Clock::now()));
      if (!ok) ++s->run.failures;
      ++s->ended;
      post();
    };
    s->owners.push_back(owner);
    center.addPelagonData(std::make_shared<ZULPelagonData>(151, Bytes{0x00, 0x07}, owner));
    center.flushTasks(true);
  };
  auto t0 = Clock::now();
  double cpu0 = bench::processCpuSeconds();
  for (int i = 0; i < inFlight; ++i) post();
  if (!platform::runloop::RunLoop::main().runUntil([&] { return state->ended == kCommands; },
                                                   platform::clock::now() + platform::clock::seconds(120))) {
    std::fprintf(stderr, "stuck: %d started, %d ended; run queue %zu, wait queue %zu, growing %d\n", state->started,
                 state->ended, center.runQueue().size(), center.waitQueue().size(), center.growingTask() ? 1 : 0);
    for (auto& t : center.runQueue())
      std::fprintf(stderr, "  running task: %zu exchanges, retry %lld, transport %p\n", t->countOfPelagonDataArray(),
                   (long long)t->retryCount(), (void*)t->networkRequest().get());
    state->run.failures += kCommands - state->ended;
  }
  NetRun run = std::move(state->run);
  run.seconds = seconds(t0, Clock::now());
  run.cpu = bench::processCpuSeconds() - cpu0;
  return run;
}

// The server's CPU is spent in this process too: a run's client CPU is what remains.
// (Not inlined: a profiler can collect within it alone.)
template <class F>
[[gnu::noinline]] NetRun clientSide(bench::LoopbackServer& server, F&& body) {
  double server0 = server.cpuSeconds();
  NetRun run = body();
  run.cpu -= server.cpuSeconds() - server0;
  return run;
}

void print(const char* name, const NetRun& r) {
  std::printf("  %-24s %6.0f envelopes/s   p50 %7.3f ms   p99 %7.3f ms   client CPU %5.1f us/envelope   failures %d\n",
              name, kCommands / r.seconds, bench::percentile(r.latencies, 0.5) * 1e3,
              bench::percentile(r.latencies, 0.99) * 1e3, r.cpu / kCommands * 1e6, r.failures);
}

void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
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

}  // namespace

// With --profile, only the channel's commands one at a time after the set-up (--profile-five: five
// in flight; --profile-libcurl: libcurl's; --profile-reference: libcurl's with the plain envelope
// work), for a profiler or strace to look at (strace -c without -f sees the client's thread alone).
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool profileOnly =
      mode == "--profile" || mode == "--profile-five" || mode == "--profile-libcurl" || mode == "--profile-reference";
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
  auto& backendServer = *started.value();
  Answers answers(backendServer.url("main"));
  bench::LoopbackServer server(kCADir + "/server.pem", kCADir + "/server.key",
                               [&](std::string_view, std::string_view body) { return answers(body); });

  ZULPelagonCenterConfiguration config;
  config.setHTTPURL(server.url("/"));
  config.setHTTPURL_IPv4(server.url("/"));
  config.setSM2PublicKey(backendServer.publicKeyHex());
  config.setProductKey(backendServer.productKey());
  config.setProductID(135);
  config.setRequiresVID(false);
  auto center = ZULPelagonCenter::create(config, ZULPelagonStandardComponents());
  auto& loop = platform::runloop::RunLoop::main();
  loop.runUntil([&] { return center->GUID() && !center->isGettingGUID(); }, platform::clock::now() + platform::clock::seconds(20));
  if (!center->GUID()) {
    std::fprintf(stderr, "no registration\n");
    return 2;
  }
  runChannel(*center, 1);  // the session, the IPv4 report, through the back end

  // One envelope as a task builds it, for libcurl and for the CPU figures.
  auto task = std::make_shared<ZULPelagonBaseTask>(center);
  task->addPelagonData(std::make_shared<ZULPelagonData>(151, Bytes{0x00, 0x07}, std::weak_ptr<ZULPelagonDataDelegate>()));
  auto envelope = task->requestData();
  if (!envelope || task->csPelagonSkin()->hasSecret()) {
    std::fprintf(stderr, "no session envelope\n");
    return 2;
  }
  answers.answerWithSessionKey(task->encodeKey());
  std::string envelopeBytes(envelope->begin(), envelope->end());
  std::string url = server.url("/");
  auto urlOf = [&](int) { return url; };

  // The body of one envelope (one command) as the task built it above, for the plain reference and
  // the CPU figures: the same fields the channel seals (its session id, anti-replay token, nonce and
  // timestamp among them), so the reference deflates, seals and signs as many bytes as the channel.
  const MZULPelagon::CSPelagon body = task->csPelagonSkin()->pelagon();
  Bytes one;
  ZULPelagonSerializeVellObject(body, one);
  PlainEnvelope plain(one, task->encodeKey(), body.tessiks.at(0).seqNo);
  auto plainWork = [&](int) {
    if (!plain()) plain.countFailure();
  };
  auto plainOpen = [&](int, const std::string& answer) { return plain.open(answer); };

  if (profileOnly) {
    NetRun run;
    if (mode == "--profile" || mode == "--profile-five") {
      const int inFlight = mode == "--profile" ? 1 : 5;
      runChannel(*center, inFlight);
      run = clientSide(server, [&] { return runChannel(*center, inFlight); });
      print(inFlight == 1 ? "channel, one at a time" : "channel, five in flight", run);
    } else {
      // libcurl alone, or with the plain envelope work: the reference.
      const bool reference = mode == "--profile-reference";
      bench::CurlMultiPoster curl(kCADir + "/ca.pem", {"Expect:"}, 1);
      curl.run(kCommands, 1, urlOf, envelopeBytes);
      run = clientSide(server, [&] {
        return reference ? curl.run(kCommands, 1, urlOf, envelopeBytes, plainWork, plainOpen)
                         : curl.run(kCommands, 1, urlOf, envelopeBytes);
      });
      print(reference ? "reference, one at a time" : "libcurl, one at a time", run);
    }
    center.reset();
    std::string clean = "rm -rf '" + dir + "'";
    (void)std::system(clean.c_str());
    return run.failures ? 1 : 0;
  }

  bench::CurlMultiPoster curlPosterOne(kCADir + "/ca.pem", {"Expect:"}, 1);
  bench::CurlMultiPoster curlPosterFive(kCADir + "/ca.pem", {"Expect:"}, 5);
  // Warm-up of both sides on the loopback server: their connections are open before the rounds.
  runChannel(*center, 5);
  curlPosterOne.run(50, 1, urlOf, envelopeBytes);
  curlPosterFive.run(50, 5, urlOf, envelopeBytes);
  std::string oneAnswer;  // an answer as the server sends it, for the opening's own figure below
  curlPosterOne.run(1, 1, urlOf, envelopeBytes, {}, [&](int, const std::string& answer) {
    oneAnswer = answer;
    return plain.open(answer);
  });
  int acceptedBefore = server.connectionsAccepted();
  long curlConnectsBefore = curlPosterOne.connectionsOpened() + curlPosterFive.connectionsOpened();

  std::vector<NetRun> sequentialRuns, fiveRuns, curlRuns, curlFiveRuns, referenceRuns;
  for (int round = 0; round < kRounds; ++round) {
    sequentialRuns.push_back(clientSide(server, [&] { return runChannel(*center, 1); }));
    referenceRuns.push_back(
        clientSide(server, [&] { return curlPosterOne.run(kCommands, 1, urlOf, envelopeBytes, plainWork, plainOpen); }));
    curlRuns.push_back(clientSide(server, [&] { return curlPosterOne.run(kCommands, 1, urlOf, envelopeBytes); }));
    fiveRuns.push_back(clientSide(server, [&] { return runChannel(*center, 5); }));
    curlFiveRuns.push_back(clientSide(server, [&] { return curlPosterFive.run(kCommands, 5, urlOf, envelopeBytes); }));
  }
  int failures = 0;
  for (auto* runs : {&sequentialRuns, &fiveRuns, &curlRuns, &curlFiveRuns, &referenceRuns})
    for (auto& r : *runs) failures += r.failures;
  auto field = [](const std::vector<NetRun>& runs, double NetRun::*member) {
    std::vector<double> v;
    for (auto& r : runs) v.push_back(r.*member);
    return v;
  };
  // Per round, in the order the rounds ran (before the runs are sorted for their medians).
  auto wallRatio = bench::roundRatios(field(sequentialRuns, &NetRun::seconds), field(referenceRuns, &NetRun::seconds));
  auto cpuRatio = bench::roundRatios(field(referenceRuns, &NetRun::cpu), field(sequentialRuns, &NetRun::cpu));
  auto bareRatio = bench::roundRatios(field(sequentialRuns, &NetRun::seconds), field(curlRuns, &NetRun::seconds));
  const NetRun& sequential = bench::medianRun(sequentialRuns);
  const NetRun& five = bench::medianRun(fiveRuns);
  const NetRun& curl = bench::medianRun(curlRuns);
  const NetRun& curlFive = bench::medianRun(curlFiveRuns);
  const NetRun& reference = bench::medianRun(referenceRuns);
  std::printf("%d commands (151, 2-byte body), envelopes of %zu bytes, session established, HTTPS on loopback;\n"
              "median of %d alternating rounds; the loopback server's CPU is not counted as the client's\n",
              kCommands, envelope->size(), kRounds);
  print("channel, one at a time", sequential);
  print("reference, one at a time", reference);
  print("libcurl, one at a time", curl);
  print("channel, five in flight", five);
  print("libcurl, five in flight", curlFive);
  std::printf("ratio reference/channel, one at a time (time per envelope; the reference is libcurl plus the plain "
              "envelope work): %s   goal >= %.2fx\n",
              bench::describe(wallRatio).c_str(), kGoalSequential);
  std::printf("client CPU per envelope, one at a time, channel / reference: %s   goal <= %.2fx\n",
              bench::describe(cpuRatio).c_str(), kGoalCpu);
  std::printf("ratio bare libcurl/channel, one at a time (no envelope work on libcurl's side): %s\n",
              bench::describe(bareRatio).c_str());
  std::printf("ratio channel five in flight / libcurl one at a time on one connection: %.2fx\n",
              curl.seconds / five.seconds);
  std::printf("ratio channel/libcurl, five in flight (envelopes per second): %.2fx\n", curlFive.seconds / five.seconds);
  std::printf("ratio channel five in flight / one at a time (envelopes per second): %.2fx   goal > %.2fx\n",
              sequential.seconds / five.seconds, kGoalFive);
  std::printf("ratio libcurl five in flight / one at a time (envelopes per second, the reference's own): %.2fx\n",
              curl.seconds / curlFive.seconds);
  std::printf("connections opened during the rounds: channel and libcurl %ld (server accepted %d)\n\n",
              curlPosterOne.connectionsOpened() + curlPosterFive.connectionsOpened() - curlConnectsBefore,
              server.connectionsAccepted() - acceptedBefore);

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

  // What stands between the channel and libcurl: the channel is libcurl on the same connection plus
  // its own work, so its overhead is the difference of the two runs; the envelope's pipeline (its
  // encoding and sealing) is measured alone just above, the rest is the HTTP layers above libcurl,
  // the run loop and the hand-offs between them.
  {
    double cpuOver = (sequential.cpu - curl.cpu) / kCommands * 1e6;
    double wallChannel = sequential.seconds / kCommands * 1e6, wallCurl = curl.seconds / kCommands * 1e6;
    std::printf("channel's overhead over libcurl, one at a time: client CPU %+.1f us per envelope (the envelope's "
                "pipeline %.1f us, the rest %.1f us), exchange %+.1f us (%.1f against %.1f us)\n",
                cpuOver, perEnvelope * 1e6, cpuOver - perEnvelope * 1e6, wallChannel - wallCurl, wallChannel, wallCurl);
    double wallReference = reference.seconds / kCommands * 1e6;
    std::printf("  the reference's exchange %.1f us; the goal of %.2fx means a channel exchange of %.1f us at most\n",
                wallReference, kGoalSequential, wallReference / kGoalSequential);
  }

  // One envelope's body through each step alone, many times: what each step costs per envelope.
  {
    auto perCall = [&](auto&& step) {
      auto s0 = Clock::now();
      for (int i = 0; i < iterations; ++i) step();
      return seconds(s0, Clock::now()) / iterations * 1e6;
    };
    Bytes encoded, compressed, encrypted;
    double tEncode = perCall([&] { ZULPelagonSerializeVellObject(body, encoded); });
    double tDeflate = perCall([&] { ZULPelagon::PelagonHelper::Compress(one, compressed); });
    // zlib's reset of a kept stream alone (its 64 KiB hash table cleared), the part of every
    // envelope's deflate that does not depend on the body.
    z_stream kept{};
    deflateInit(&kept, Z_DEFAULT_COMPRESSION);
    double tReset = perCall([&] { deflateReset(&kept); });
    deflateEnd(&kept);
    double tSm4 = perCall([&] { ZULSM4EncryptECB(compressed, key, &encrypted); });
    double tMac = perCall([&] { sink += DornHashHelper::HMACSHA256DataWithData(encrypted, key)->size(); });
    auto mac = DornHashHelper::HMACSHA256DataWithData(encrypted, key);
    double tBase64 = perCall([&] { sink += dornBase64EncodedString(*mac).size(); });
    double tNonce = perCall([&] { sink += ZULPelagonKeyGenerator::generateNonceWithLength(16)->size(); });
    double tNonceCall = perCall([&] { sink += ZULPelagonKeyGenerator::generateRandomStringKeyWithLength(16)->size(); });
    double tWhole = perCall([&] { sink += task->requestData()->size(); });
    double tPlain = perCall([&] { plainWork(0); });
    double tPlainOpen = perCall([&] { plainOpen(0, oneAnswer); });
    std::printf("one envelope's steps alone (body of %zu bytes, %zu compressed): encode %.2f us, deflate %.2f us "
                "(of which the stream's reset %.2f us), "
                "SM4-ECB %.2f us, HMAC-SHA256 %.2f us, Base64 %.2f us, nonce %.2f us (%.2f us with a system call for each); "
                "the whole envelope %.2f us; the plain reference's work %.2f us, its opening of the answer %.2f us\n",
                one.size(), compressed.size(), tEncode, tDeflate, tReset, tSm4, tMac, tBase64, tNonce, tNonceCall, tWhole,
                tPlain, tPlainOpen);
  }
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
  if (plain.failures()) std::fprintf(stderr, "the plain envelope work failed %d times\n", plain.failures());
  return (failures || sink == 0 || plain.sink() == 0 || plain.failures()) ? 1 : 0;
}

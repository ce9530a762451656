// The crash reporter's upload paths against references in the same run; prints the ratios at the
// end (ours / reference in wall time per item: above 1 means ours is slower).
//   pack      a 631 packet of 20 reports (each with a 24 KiB attachment): FNCVellSerializer against
//             zlib's gzip of the package's bytes alone (the packet's biggest cost)
//   strategy  a strategy payload read back: FNCVellSerializer (DES, bounded gzip, the codec) against
//             OpenSSL's single DES (CBC, its padding checked) and zlib's inflate
//   post      one 64 KiB POST over kept-alive TLS to a loopback server: FNCHttpRequest as the
//             upload jobs send it (the job's bytes handed over, the sending thread carries the
//             exchange on the SDK's engine and gets the answer) against a libcurl easy handle
//             sending the same request (its headers, no 100-continue) from the bytes in place; both
//             are started from an operation of a one-slot operation queue and waited for by the
//             benchmark's thread, and timed from the request's making to its answer
// The whole set runs several times (alternating rounds); the medians are compared, the post pair
// beside its goal.
// Single DES is in OpenSSL's low-level interface only (deprecated, not removed), as for the SDK.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/des.h>
#include <stdlib.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/common/LoopbackServer.h"
#include "bench/common/Ratios.h"
#include "crashreport/core/FNCSDKManager.h"
#include "crashreport/env/FNCBundle.h"
#include "crashreport/env/FNCDevice.h"
#include "crashreport/request/FNCDataCoding.h"
#include "crashreport/request/FNCHttpRequest.h"
#include "crashreport/request/FNCVellSerializer.h"
#include "crashreport/store/FNCDataManager.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/net/TlsTrust/TlsTrust.h"
#include "platform/net/testserver/HttpTestServer.h"  // the test PKI

using namespace fennic;
using platform::Data;

namespace {

using bench::timed;

struct Fixture {
  std::string dir;
  std::unique_ptr<FNCDataManager> store;
  std::unique_ptr<FNCDevice> device;
  std::unique_ptr<FNCBundle> bundle;
  std::shared_ptr<FNCExceptionUploadPackage> package = FNCExceptionUploadPackage::object();
  Data strategyPayload;

  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fennic-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("no work folder: " + tmpl);
    dir = tmpl;
    store = std::make_unique<FNCDataManager>(dir + "/Application Support");
    device = std::make_unique<FNCDevice>(FNCSystemFacts::system(), store.get());
    bundle = std::make_unique<FNCBundle>("", platform::Dictionary{{"CFBundleIdentifier", "com.veltrano.Aegiron"}},
                                         std::nullopt, "Aegiron", store.get());
    store->saveValue(platform::Value("3c04be1f58"), std::string(FNCTemporaryValueAppId));
    std::vector<std::shared_ptr<FNCExceptionUpload>> reports;
    for (int i = 0; i < 20; ++i) {
      auto r = FNCExceptionUpload::object();
      r->type = "100";
      r->crashTime = 1700000000000 + i;
      r->expName = "SIGSEGV";
      r->expuid = "E" + std::to_string(i);
      std::string stack;
      for (int f = 0; f < 40; ++f) stack += std::to_string(f) + "   Aegiron  0x00000000004010" + std::to_string(f) + " fn + 16\n";
      r->callStack = stack;
      auto a = FNCAttachment::object();
      a->type = 11;
      a->fileName = "crash.log";
      std::string log;
      while (log.size() < 24 * 1024) log += "Thread " + std::to_string(log.size() % 97) + " crashed at 0x7f00" + stack.substr(0, 64);
      a->data = Data(log.begin(), log.end());
      r->attaches = arrayOf(std::vector<std::shared_ptr<FNCAttachment>>{a});
      reports.push_back(r);
    }
    package->list = arrayOf(reports);
    auto strategy = FNCWexoStrategy::object();
    strategy->valueMap = platform::Dictionary{{"B1", "1"}, {"B2", "0"}};
    strategy->httpsUrl = "https://127.0.0.1/analytics/wexosync";
    strategyPayload = *dataByENCryptDESWithKey(*dataByGZipCompressingWithError(*strategy->toData()), "R[#M$N#]");
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  FNCRequestEnvironment env() const { return {store.get(), bundle.get(), device.get(), nullptr}; }
};

// Made on the first benchmark that needs it, and removed with its work folder before the run ends.
std::unique_ptr<Fixture> gFixture;

Fixture& fixture() {
  if (!gFixture) gFixture = std::make_unique<Fixture>();
  return *gFixture;
}

void packOurs(benchmark::State& state) {
  auto& f = fixture();
  timed(state, "pack/ours", [&] { benchmark::DoNotOptimize(FNCVellSerializer::dataWithVELLObject(f.package.get(), f.env())); });
}

void packReference(benchmark::State& state) {
  Data bytes = *fixture().package->toData();
  timed(state, "pack/reference", [&] {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    Data out(deflateBound(&z, uLong(bytes.size())));
    z.next_in = bytes.data();
    z.avail_in = uInt(bytes.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    deflateEnd(&z);
    benchmark::DoNotOptimize(out);
  });
}

void strategyOurs(benchmark::State& state) {
  platform::Value payload(fixture().strategyPayload);
  timed(state, "strategy/ours", [&] { benchmark::DoNotOptimize(FNCVellSerializer::strategyWithData(payload, true)); });
}

void strategyReference(benchmark::State& state) {
  const Data& in = fixture().strategyPayload;
  DES_cblock key;
  std::memcpy(key, "R[#M$N#]", 8);
  timed(state, "strategy/reference", [&] {
    // Single DES in CBC with the key as its IV, as the payload is made; its padding checked.
    DES_key_schedule schedule;
    DES_set_key_unchecked(&key, &schedule);
    DES_cblock iv;
    std::memcpy(iv, key, 8);
    Data plain(in.size());
    DES_ncbc_encrypt(in.data(), plain.data(), long(in.size()), &schedule, &iv, DES_DECRYPT);
    const unsigned pad = plain.back();
    if (pad < 1 || pad > 8) state.SkipWithError("bad padding");
    Data out(4096);
    z_stream z{};
    inflateInit2(&z, 31);
    z.next_in = plain.data();
    z.avail_in = uInt(plain.size() - pad);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    inflate(&z, Z_FINISH);
    inflateEnd(&z);
    benchmark::DoNotOptimize(out);
  });
}

using platform::net::testing::TestPki;

bench::LoopbackServer& server() {
  static auto* s = new bench::LoopbackServer(TestPki::serverCert(), TestPki::serverKey(), [](std::string_view, std::string_view) {
    return bench::LoopbackServer::Answer{200, "accepted"};
  });
  return *s;
}

const Data& postBody() {
  static const Data body(64 * 1024, 0x5A);
  return body;
}

// Wall time per POST from the request's making to its answer, summed over the items; what each
// item first gets ready (the caller's bytes) is not counted.
template <class Ready, class Post>
void timedPosts(benchmark::State& state, const std::string& name, Ready ready, Post post) {
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    auto bytes = ready();
    auto start = std::chrono::steady_clock::now();
    post(std::move(bytes));
    total += std::chrono::steady_clock::now() - start;
  }
  if (state.iterations() > 0)
    bench::nanosPerItem()[name] = std::chrono::duration<double, std::nano>(total).count() / double(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

void postOurs(benchmark::State& state) {
  platform::dispatch::OperationQueue answers("com.veltrano.fennic.persistenceQueue", 1);
  std::string url = server().url("/analytics/wexosync?aid=A");
  // The body is handed over as the upload job hands over the bytes its serializer made.
  timedPosts(state, "post/ours", [] { return postBody(); }, [&](Data body) {
    std::promise<void> done;
    auto r = FNCHttpRequest::initWithUrlString(platform::Value(url), std::move(body), platform::Value(),
                                              [&](const auto&, const auto&, const auto&) { done.set_value(); });
    answers.addOperation([r] { r->send(); });
    done.get_future().wait();
  });
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void postReference(benchmark::State& state) {
  CURL* c = curl_easy_init();
  std::string url = server().url("/analytics/wexosync?aid=A");
  std::string ca = TestPki::caCert();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, postBody().data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(postBody().size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  // The same request as the SDK's: its header, no 100-continue round trip, its time-out.
  curl_slist* headers = curl_slist_append(nullptr, "tls: 1");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  // Started from an operation of the same kind of queue and waited for the same way as the SDK's
  // request, so both sides pay the same hand-offs around the request itself.
  platform::dispatch::OperationQueue callers("com.veltrano.fennic.persistenceQueue", 1);
  timedPosts(state, "post/reference", [] { return 0; }, [&](int) {
    std::promise<void> done;
    callers.addOperation([&] {
      curl_easy_perform(c);
      done.set_value();
    });
    done.get_future().wait();
  });
  curl_easy_cleanup(c);
  curl_slist_free_all(headers);
}

}  // namespace

int main(int argc, char** argv) {
  platform::net::tls::setDefaultCaFile(platform::net::testing::TestPki::caCert());
  benchmark::RegisterBenchmark("pack/ours", packOurs)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("pack/reference", packReference)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("strategy/ours", strategyOurs);
  benchmark::RegisterBenchmark("strategy/reference", strategyReference);
  // Wall time decides how long a POST runs: the benchmark's thread only waits for the answer, so its
  // processor time would stretch the run without end.
  benchmark::RegisterBenchmark("post/ours", postOurs)->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark("post/reference", postReference)->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  constexpr int kRounds = 9;
  for (int round = 0; round < kRounds; ++round) {
    benchmark::ConsoleReporter reporter;  // one per run: the library's default one is for one run only
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::recordRound();
  }
  benchmark::Shutdown();
  gFixture.reset();
  std::printf("\nmedians of %d alternating rounds", kRounds);
  bench::printRatiosWithGoals({{"pack", 0}, {"strategy", 0}, {"post", 0.95}});
  return 0;
}

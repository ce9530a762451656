// SM3 and SM4 throughput of the channel's own routines against OpenSSL's on the same data in
// the same run; prints the ratio (ours / OpenSSL, above 1 means ours is faster) and its goal at the
// end. Each side is the median of interleaved repetitions (see main).
#include "channel/SM/ZULSSL.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

const std::vector<size_t> kSizes = {1024, 16 * 1024, 1024 * 1024};

const std::vector<uint8_t>& data(size_t n) {
    static std::map<size_t, std::vector<uint8_t>> cache;
    auto& d = cache[n];
    if (d.empty()) {
        std::mt19937 rng(2024);
        d.resize(n);
        for (auto& b : d) b = static_cast<uint8_t>(rng());
    }
    return d;
}

const uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const uint8_t kIv[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

void sm3Ours(benchmark::State& state, size_t n) {
    const auto& in = data(n);
    unsigned char out[32];
    for (auto _ : state) {
        zul_sm3_ctx_t ctx;
        zul_sm3_init(&ctx);
        zul_sm3_update(&ctx, in.data(), in.size());
        zul_sm3_final(&ctx, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void sm3OpenSSL(benchmark::State& state, size_t n) {
    const auto& in = data(n);
    unsigned char out[32];
    unsigned int len = 0;
    const EVP_MD* md = EVP_sm3();
    for (auto _ : state) {
        EVP_Digest(in.data(), in.size(), out, &len, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void sm4Ours(benchmark::State& state, size_t n, bool cbc) {
    const auto& in = data(n);
    zul_sm4_key_t ks;
    zul_sm4_set_key(kKey, &ks);
    t_buf* out = t_buf_new(static_cast<int32_t>(n + 32));
    for (auto _ : state) {
        out->len = 0;
        if (cbc) {
            zul_sm4_encrypt_cbc(&ks, kIv, in.data(), in.size(), out);
        } else {
            zul_sm4_encrypt_ecb(&ks, in.data(), in.size(), out);
        }
        benchmark::DoNotOptimize(out->data);
    }
    t_buf_free(out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void sm4OpenSSL(benchmark::State& state, size_t n, bool cbc) {
    const auto& in = data(n);
    std::vector<uint8_t> out(n + 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, kKey, cbc ? kIv : nullptr);
    for (auto _ : state) {
        int n1 = 0, n2 = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, cbc ? kIv : nullptr);  // same key, fresh state
        EVP_EncryptUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Keeps each benchmark's throughput by name while printing as usual: the median of its
// repetitions (which run interleaved with the other benchmarks' by default, so that a busy moment
// of the machine falls on both sides), or its single run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && (run.run_type != Run::RT_Iteration || medians.count(run.run_name.str()))) continue;
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            rates[run.run_name.str()] = it->second.value;
            if (median) medians.insert(run.run_name.str());
        }
    }
    std::map<std::string, double> rates;
    std::set<std::string> medians;
};

// The goal for a ratio, where there is one.
const char* goal(const std::string& algo, size_t n) { return algo == "SM3" && n >= 16 * 1024 ? ">= 1.00" : "-"; }

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> algorithms = {"SM3", "SM4-ECB", "SM4-CBC"};
    for (size_t n : kSizes) {
        std::string size = std::to_string(n);
        benchmark::RegisterBenchmark(("SM3/ours/" + size).c_str(), sm3Ours, n);
        benchmark::RegisterBenchmark(("SM3/openssl/" + size).c_str(), sm3OpenSSL, n);
        benchmark::RegisterBenchmark(("SM4-ECB/ours/" + size).c_str(), sm4Ours, n, false);
        benchmark::RegisterBenchmark(("SM4-ECB/openssl/" + size).c_str(), sm4OpenSSL, n, false);
        benchmark::RegisterBenchmark(("SM4-CBC/ours/" + size).c_str(), sm4Ours, n, true);
        benchmark::RegisterBenchmark(("SM4-CBC/openssl/" + size).c_str(), sm4OpenSSL, n, true);
    }
    // Unless told otherwise: seven interleaved repetitions of each, compared by their medians.
    std::vector<char*> args(argv, argv + argc);
    bool repetitionsGiven = false;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0) repetitionsGiven = true;
    static char repetitions[] = "--benchmark_repetitions=7", interleave[] = "--benchmark_enable_random_interleaving=true",
                aggregates[] = "--benchmark_report_aggregates_only=true", minTime[] = "--benchmark_min_time=0.1";
    if (!repetitionsGiven) args.insert(args.begin() + 1, {repetitions, interleave, aggregates, minTime});
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-8s %10s %14s %14s %8s %8s\n", "algo", "bytes", "ours MB/s", "openssl MB/s", "ratio", "goal");
    for (const auto& algo : algorithms) {
        for (size_t n : kSizes) {
            std::string size = std::to_string(n);
            auto ours = reporter.rates.find(algo + "/ours/" + size);
            auto theirs = reporter.rates.find(algo + "/openssl/" + size);
            if (ours == reporter.rates.end() || theirs == reporter.rates.end() || theirs->second <= 0) continue;
            std::printf("%-8s %10zu %14.1f %14.1f %8.2f %8s\n", algo.c_str(), n, ours->second / 1e6,
                        theirs->second / 1e6, ours->second / theirs->second, goal(algo, n));
        }
    }
    return 0;
}

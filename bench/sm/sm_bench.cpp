// SM3 and SM4 throughput of the channel's own routines against OpenSSL's on the same data in
// the same run; prints the ratio (ours / OpenSSL, above 1 means ours is faster) and its goal at the
// end. Each side is the median of interleaved repetitions (see main).
#include "bench/common/MedianReporter.h"
#include "channel/SM/ZULSSL.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Registers, for each algorithm and size, one benchmark of the channel's routine and one of
// OpenSSL's, under names of the form algorithm/side/bytes. Both sides take their input from
// data(), so they work on identical bytes. The reporter gathers a rate under each name while the
// benchmarks run, and main then looks the pairs up to print the table. The names built at
// registration and at look-up must therefore stay the same.
const std::vector<size_t> kSizes = {1024, 16 * 1024, 1024 * 1024};

// Fills a buffer on the first request for a size and hands out the same one afterwards. The fixed
// seed makes the bytes equal from run to run, and a std::map never moves its elements, so
// references given out earlier stay valid when another size is added.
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
        // The context is set up anew in the loop, so each iteration is one complete digest, as
        // EVP_Digest is on the other side.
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
    // The key schedule is computed once, ahead of the timing; the OpenSSL side does the same with
    // its first EVP_EncryptInit_ex.
    zul_sm4_set_key(kKey, &ks);
    t_buf* out = t_buf_new(static_cast<int32_t>(n + 32));
    for (auto _ : state) {
        // Empties the buffer but keeps its allocation, so no iteration starts behind the output of
        // the one before.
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
    // OpenSSL pads by default, and a full last block gains a whole extra one: 1024 bytes in give
    // 1040 out. The 32 spare bytes cover that.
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
    std::vector<char*> args = bench::withMedianDefaults(argc, argv);
    // Counted before the terminating null is added, so argc leaves it out; argv is taken after it,
    // because push_back may move the array.
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-8s %10s %14s %14s %8s %8s\n", "algo", "bytes", "ours MB/s", "openssl MB/s", "ratio", "goal");
    for (const auto& algo : algorithms) {
        for (size_t n : kSizes) {
            std::string size = std::to_string(n);
            auto ours = reporter.rates.find(algo + "/ours/" + size);
            auto theirs = reporter.rates.find(algo + "/openssl/" + size);
            // A pair is left out when a filter on the command line kept either side from running;
            // the last test also prevents a division by zero.
            if (ours == reporter.rates.end() || theirs == reporter.rates.end() || theirs->second <= 0) continue;
            // With 300e6 bytes/s against 200e6 the row shows 300.0, 200.0 and 1.50. SM3 has a goal
            // from 16384 bytes up, so its 1024 row shows a dash.
            std::printf("%-8s %10zu %14.1f %14.1f %8.2f %8s\n", algo.c_str(), n, ours->second / 1e6,
                        theirs->second / 1e6, ours->second / theirs->second, goal(algo, n));
        }
    }
    return 0;
}

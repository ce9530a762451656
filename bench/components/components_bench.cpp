// Throughput of the component utilities against a reference measured in the same run; prints the
// ratio (ours / reference, above 1 means ours is faster) and its goal at the end. Each side is the
// median of interleaved repetitions (bench/common/MedianReporter.h).
//   digest/<algo>/ours        DornHashHelper over a 64 MiB file
//   digest/<algo>/reference   the same digest through libcrypto's EVP calls in this process, reading
//                             the same file in pieces of 1 MiB (the work of `openssl dgst`, without
//                             starting a program)
//   base64/<dir>/ours         strict Base64 of 1 MiB
//   base64/<dir>/reference    OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock
//   insert/ours               10 000 rows in one transaction through DornDBWrapper
//   insert/reference          the same rows through one prepared sqlite3 statement
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/common/MedianReporter.h"
#include "bench/common/ReferenceDigest.h"
#include "components/DornComponents/DB/DornDBWrapper.h"
#include "components/DornComponents/Foundation/DornDataEncoding.h"
#include "components/DornComponents/Foundation/DornHashHelper.h"
#include "platform/fs/FileSystem.h"

namespace {

// Both the length of the generated file and the bytes credited per iteration, 67,108,864; the two
// uses must agree or the digest rates come out wrong.
constexpr size_t kFileBytes = 64u << 20;
constexpr int kRows = 10000;

// The folder is made on the first call and its path kept for the whole process. mkdtemp writes the
// final name over the X's, so the pattern has to be a writable array.
std::string scratch() {
  static std::string dir = [] {
    char pattern[] = "/tmp/agbench-XXXXXX";
    return std::string(::mkdtemp(pattern));
  }();
  return dir;
}

// Built once, on first use. The digest benchmarks call this before their loops, so generating the
// content is not timed; the fixed seed gives both sides, and every run, the same bytes.
const std::string& bigFile() {
  static std::string path = [] {
    std::string p = scratch() + "/big.bin";
    std::mt19937 rng(11);
    std::string content(kFileBytes, '\0');
    for (auto& c : content) c = char(rng());
    (void)platform::fs::writeFileAtomically(p, content);
    return p;
  }();
  return path;
}

// Returned by reference to one static buffer, so calling it inside a timed loop copies nothing.
const platform::Data& megabyte() {
  static platform::Data d = [] {
    std::mt19937 rng(3);
    platform::Data out(1u << 20);
    for (auto& b : out) b = uint8_t(rng());
    return out;
  }();
  return d;
}

void digestOurs(benchmark::State& state, bool sha256) {
  int fd = ::open(bigFile().c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    auto d = sha256 ? DornHashHelper::SHA256WithFileHandle(fd) : DornHashHelper::MD5WithFileHandle(fd);
    benchmark::DoNotOptimize(d);
  }
  ::close(fd);
  // Ten iterations, for example, count as 671,088,640 bytes; the library divides this by the
  // elapsed time to get bytes_per_second, the counter MedianReporter looks up first.
  state.SetBytesProcessed(int64_t(state.iterations() * kFileBytes));
}

void digestReference(benchmark::State& state, bool sha256) {
  int fd = ::open(bigFile().c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    auto d = bench::referenceDigest(sha256 ? EVP_sha256() : EVP_md5(), fd);
    // An empty digest means pread failed, as it would on a descriptor that never opened.
    // MedianReporter passes over runs with an error, so a failure never becomes a rate.
    if (d.empty()) state.SkipWithError("reading the file failed");
    benchmark::DoNotOptimize(d);
  }
  ::close(fd);
  state.SetBytesProcessed(int64_t(state.iterations() * kFileBytes));
}

void base64Ours(benchmark::State& state, bool decode) {
  // Made before the loop, so decoding is timed without the encoding that prepares its input.
  std::string text = dornBase64EncodedString(megabyte());
  for (auto _ : state) {
    if (decode) {
      benchmark::DoNotOptimize(initWithDornBase64EncodedString(text));
    } else {
      benchmark::DoNotOptimize(dornBase64EncodedString(megabyte()));
    }
  }
  // Both directions count the binary size, not the longer text, which keeps encode and decode
  // rates in the same unit.
  state.SetBytesProcessed(int64_t(state.iterations() * megabyte().size()));
}

void base64Reference(benchmark::State& state, bool decode) {
  std::string text = dornBase64EncodedString(megabyte());
  // EVP_EncodeBlock writes four characters per three bytes or part of them, then a NUL: 1,048,576
  // bytes become 1,398,104 characters plus one. The extra room covers that NUL.
  std::vector<unsigned char> out(text.size() + 4);
  for (auto _ : state) {
    if (decode) {
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    } else {
      EVP_EncodeBlock(out.data(), megabyte().data(), int(megabyte().size()));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * megabyte().size()));
}

// The library may call a benchmark function several times, for repetitions and while it settles
// the iteration count. Removing the old file lets CREATE TABLE start on an empty database each
// time.
std::string freshDatabase(const char* name) {
  std::string path = scratch() + "/" + name;
  ::unlink(path.c_str());
  return path;
}

void insertOurs(benchmark::State& state) {
  auto wrapper = DornDBWrapper::databaseWrapperWithPath(freshDatabase("ours.db"));
  wrapper->setIsCachedStatements(true);
  wrapper->inDatabase([](DornDatabase& db) { db.execUpdate("CREATE TABLE t (id INTEGER, name TEXT, blob BLOB)"); });
  const platform::Data blob(64, 7);
  for (auto _ : state) {
    // The table is not emptied between iterations: the third starts with 20,000 rows in it. The
    // reference grows the same way, so both sides append to comparable tables.
    wrapper->inTransaction([&](DornDatabase& db, bool&) {
      for (int i = 0; i < kRows; ++i) db.execUpdate("INSERT INTO t VALUES (?, ?, ?)", i, "row name", blob);
    });
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kRows));
}

void insertReference(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(freshDatabase("reference.db").c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE t (id INTEGER, name TEXT, blob BLOB)", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &stmt, nullptr);
  const platform::Data blob(64, 7);
  for (auto _ : state) {
    // Without an explicit transaction each INSERT would commit on its own, and the commits would
    // outweigh the inserts.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kRows; ++i) {
      // A statement that has been stepped must be reset before it takes new bindings; on the first
      // row the reset does nothing.
      sqlite3_reset(stmt);
      sqlite3_bind_int(stmt, 1, i);
      // SQLITE_TRANSIENT has sqlite copy the value during the bind, so that copy is part of the
      // reference's time.
      sqlite3_bind_text(stmt, 2, "row name", -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(stmt, 3, blob.data(), int(blob.size()), SQLITE_TRANSIENT);
      sqlite3_step(stmt);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // unfinalized statements.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(int64_t(state.iterations() * kRows));
}

}  // namespace

int main(int argc, char** argv) {
  // UseRealTime appends "/real_time" to the reported name; MedianReporter strips it, so rates are
  // found under the names given here. The last argument picks the algorithm: false for MD5, true
  // for SHA-256.
  benchmark::RegisterBenchmark("digest/md5/ours", digestOurs, false)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("digest/md5/reference", digestReference, false)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("digest/sha256/ours", digestOurs, true)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("digest/sha256/reference", digestReference, true)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("base64/encode/ours", base64Ours, false)->UseRealTime();
  benchmark::RegisterBenchmark("base64/encode/reference", base64Reference, false)->UseRealTime();
  benchmark::RegisterBenchmark("base64/decode/ours", base64Ours, true)->UseRealTime();
  benchmark::RegisterBenchmark("base64/decode/reference", base64Reference, true)->UseRealTime();
  benchmark::RegisterBenchmark("insert/ours", insertOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("insert/reference", insertReference)->Unit(benchmark::kMillisecond)->UseRealTime();
  std::vector<char*> args = bench::withMedianDefaults(argc, argv);
  // Counted before the terminating null is added: a bare command line gives 1 + 4 defaults = 5,
  // with the null at argv[5].
  argc = int(args.size());
  args.push_back(nullptr);
  // Taken after push_back, which may move the array; args must outlive the parsing that reads
  // through this pointer.
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  (void)platform::fs::removeItem(scratch());

  // The digests make the same libcrypto calls as their reference: parity is what they should
  // show. The other cases do more than their reference by design (checks, the wrapper's locking).
  std::printf("\n%-16s %16s %16s %8s  %s\n", "case", "ours /s", "reference /s", "ratio", "goal");
  for (const char* name : {"digest/md5", "digest/sha256", "base64/encode", "base64/decode", "insert"}) {
    auto ours = reporter.rates.find(std::string(name) + "/ours");
    auto theirs = reporter.rates.find(std::string(name) + "/reference");
    // A pair is left out when a filter or an error kept either side from running, and a zero
    // reference rate is never divided by.
    if (ours == reporter.rates.end() || theirs == reporter.rates.end() || theirs->second <= 0) continue;
    const char* goal = std::string(name).starts_with("digest/") ? "reference parity" : "-";
    // These are rates, not times, so ours goes on top: 600 MB/s against 500 MB/s prints 1.20.
    std::printf("%-16s %16.4g %16.4g %8.2f  %s\n", name, ours->second, theirs->second, ours->second / theirs->second,
                goal);
  }
  return 0;
}

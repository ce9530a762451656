// Encode and decode throughput of one representative message of about 1 MiB (a batch of records,
// each with numbers, strings, a nested structure, a list of strings and a byte array):
//   - as tagged message objects (the object streams and the field tables),
//   - as plain structures through the templated streams,
//   - as protobuf messages with the same content (libprotobuf, generated code).
// MB/s counts each format's own encoded bytes. The summary prints the speed ratio of the tagged
// encoding to protobuf for the same message (> 1: faster than protobuf).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_message.pb.h"
#include "components/Uvex/CocoaVELL/VellObject.h"
#include "components/Uvex/wire/VellStream.h"

namespace {

// Generates one fixed batch of records and copies it into three forms, so that the encode and
// decode benchmarks of each format handle the same values. Each benchmark prepares its message, or
// its encoded bytes, before the timed loop and derives its throughput from its own encoded size.
// The reporter notes the time of each benchmark by function name while printing it, and main turns
// those times into ratios. A field added to Content counts in the comparison only once the three
// builders and the types they fill carry it too.
constexpr int kRecords = 3850;

// ---- the logical content -------------------------------------------------------------------------

struct Content {
  int id;
  long stamp;
  std::string name, path, metaKey;
  int level;
  double score;
  bool active;
  std::vector<std::string> tags;
  std::vector<uint8_t> blob;
};

// Draws every value from a small generator with a fixed seed, so each run gets the same content.
// The order of the draws is part of the result: moving or adding one changes all values after it.
std::vector<Content> makeContent() {
  std::vector<Content> out;
  uint32_t seed = 12345;
  // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. The first draw from
  // 12345 is 3554416254, so the first record gets id 16254.
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < kRecords; ++i) {
    Content c;
    c.id = int(rnd() % 100000);
    c.stamp = 1700000000000L + long(rnd() % 100000000);
    c.name = "process-" + std::to_string(rnd() % 100000) + ".app";
    c.path = "/Applications/Example " + std::to_string(i) + ".app/Contents/MacOS/helper-" + std::to_string(rnd());
    // Keys repeat every 97 records: records 0 and 97 both have "k0".
    c.metaKey = "k" + std::to_string(i % 97);
    // The cast comes before the subtraction, so the result can go below zero: levels run from -100
    // to 199. In unsigned arithmetic a draw of 0 would wrap instead.
    c.level = int(rnd() % 300) - 100;
    c.score = double(rnd() % 10000) / 7.0;
    c.active = rnd() % 2;
    for (int t = 0; t < 4; ++t) c.tags.push_back("tag" + std::to_string(rnd() % 1000));
    // Between 64 and 127 bytes, so the records differ in encoded length.
    c.blob.resize(64 + rnd() % 64);
    for (auto& b : c.blob) b = uint8_t(rnd());
    out.push_back(std::move(c));
  }
  return out;
}

// Built on the first call and shared from then on, so the three builders read the very same
// records.
const std::vector<Content>& content() {
  static const auto c = makeContent();
  return c;
}

// ---- tagged message objects ----------------------------------------------------------------------

struct BMeta final : vell::VellObjectV2 {
  std::optional<std::string> key;
  int32_t level = 0;
  VELL_CLASS(BMeta, vell::VellObjectV2, "BENCH.Meta")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    // The table is static because the returned span only points at it; a local array would be gone
    // when the caller reads it.
    static const vell::PropertyDesc<Naming> t[] = {
        vell::prop<&BMeta::key>("vellv2_p_0_o_key"),
        vell::prop<&BMeta::level>("vellv2_p_1_o_level"),
    };
    return t;
  }
};

struct BRecord final : vell::VellObjectV2 {
  int32_t id = 0;
  int64_t stamp = 0;
  std::optional<std::string> name;
  std::optional<std::string> path;
  double score = 0;
  bool active = false;
  std::shared_ptr<BMeta> meta;
  std::optional<platform::Array> tags;
  std::optional<platform::Data> blob;
  VELL_CLASS(BRecord, vell::VellObjectV2, "BENCH.Record")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    // The numbers in these names follow the tags that TRecord uses for the same fields, 0 for id
    // up to 8 for blob. Keep the two in step, or the formats no longer carry comparable layouts.
    static const vell::PropertyDesc<Naming> t[] = {
        vell::prop<&BRecord::id>("vellv2_p_0_r_id"),
        vell::prop<&BRecord::stamp>("vellv2_p_1_o_stamp"),
        vell::prop<&BRecord::name>("vellv2_p_2_o_name"),
        vell::prop<&BRecord::path>("vellv2_p_3_o_path"),
        vell::prop<&BRecord::score>("vellv2_p_4_o_score"),
        vell::prop<&BRecord::active>("vellv2_p_5_o_active"),
        vell::prop<&BRecord::meta>("vellv2_p_6_o_meta"),
        vell::prop<&BRecord::tags>("vellv2_p_7_o_tags__b0x9i_VONSString"),
        vell::prop<&BRecord::blob>("vellv2_p_8_o_blob"),
    };
    return t;
  }
};

struct BBatch final : vell::VellObjectV2 {
  int32_t version = 0;
  std::optional<std::string> source;
  std::optional<platform::Array> records;
  VELL_CLASS(BBatch, vell::VellObjectV2, "BENCH.Batch")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    static const vell::PropertyDesc<Naming> t[] = {
        vell::prop<&BBatch::version>("vellv2_p_0_r_version"),
        vell::prop<&BBatch::source>("vellv2_p_1_o_source"),
        vell::prop<&BBatch::records>("vellv2_p_2_o_records__b0x9i_VOBRecord"),
    };
    return t;
  }
};

// Copies the shared content into the object form; content() itself is left unchanged for the other
// builders.
std::shared_ptr<BBatch> makeVell() {
  auto b = BBatch::object();
  b->version = 3;
  b->source = "bench";
  platform::Array records;
  for (const Content& c : content()) {
    auto r = BRecord::object();
    r->id = c.id;
    r->stamp = c.stamp;
    r->name = c.name;
    r->path = c.path;
    r->score = c.score;
    r->active = c.active;
    // The pointer is null in a new record, so the nested object has to be made before its fields
    // are set.
    r->meta = BMeta::object();
    r->meta->key = c.metaKey;
    r->meta->level = c.level;
    platform::Array tags;
    for (auto& t : c.tags) tags.emplace_back(t);
    r->tags = std::move(tags);
    r->blob = c.blob;
    // Ownership of the record goes to the array here and r is empty afterwards, so this must stay
    // the last use of it.
    records.emplace_back(platform::ObjectRef(std::move(r)));
  }
  b->records = std::move(records);
  return b;
}

// ---- templated structures ------------------------------------------------------------------------

using TWriter = uvex::VellOutputStream<uvex::BufferWriter>;
using TReader = uvex::VellInputStream<uvex::BufferReader>;

struct TMeta : uvex::VellStructBase {
  std::string key;
  int level = 0;
  // Tags are written in ascending order, and readFrom asks for them in the same order with the
  // same numbers. A change to a tag has to be made in both.
  void writeTo(TWriter& os) const {
    os.write(key, 0);
    os.write(level, 1);
  }
  void readFrom(TReader& is) {
    is.read(key, 0, false);
    is.read(level, 1, false);
  }
};

// The templated streams have no floating-point fields; the score goes as its fixed-point value.
struct TRecord : uvex::VellStructBase {
  int id = 0;
  long stamp = 0;
  std::string name, path;
  // Holds thousandths of the score, as makeTemplated fills it.
  long score = 0;
  bool active = false;
  TMeta meta;
  std::vector<std::string> tags;
  std::vector<char> blob;
  void writeTo(TWriter& os) const {
    os.write(id, 0);
    os.write(stamp, 1);
    os.write(name, 2);
    os.write(path, 3);
    os.write(score, 4);
    os.write(active, 5);
    os.write(meta, 6);
    os.write(tags, 7);
    os.write(blob, 8);
  }
  // Mirrors writeTo field by field. Only id is read with true as its last argument.
  void readFrom(TReader& is) {
    is.read(id, 0, true);
    is.read(stamp, 1, false);
    is.read(name, 2, false);
    is.read(path, 3, false);
    is.read(score, 4, false);
    is.read(active, 5, false);
    is.read(meta, 6, false);
    is.read(tags, 7, false);
    is.read(blob, 8, false);
  }
};

struct TBatch : uvex::VellStructBase {
  int version = 0;
  std::string source;
  std::vector<TRecord> records;
  void writeTo(TWriter& os) const {
    os.write(version, 0);
    os.write(source, 1);
    os.write(records, 2);
  }
  void readFrom(TReader& is) {
    is.read(version, 0, true);
    is.read(source, 1, false);
    is.read(records, 2, false);
  }
};

TBatch makeTemplated() {
  TBatch b;
  b.version = 3;
  b.source = "bench";
  for (const Content& c : content()) {
    TRecord r;
    r.id = c.id;
    r.stamp = c.stamp;
    r.name = c.name;
    r.path = c.path;
    // The cast drops what is left after three decimals: 10/7 = 1.428571... becomes 1428. This form
    // therefore carries the score less exactly than the other two, which store the double.
    r.score = long(c.score * 1000);
    r.active = c.active;
    r.meta.key = c.metaKey;
    r.meta.level = c.level;
    r.tags = c.tags;
    r.blob.assign(c.blob.begin(), c.blob.end());
    b.records.push_back(std::move(r));
  }
  return b;
}

// ---- protobuf ------------------------------------------------------------------------------------

benchuvex::Batch makeProto() {
  benchuvex::Batch b;
  b.set_version(3);
  b.set_source("bench");
  for (const Content& c : content()) {
    // The new record belongs to the batch and is filled in place; the pointer is not to be
    // deleted.
    auto* r = b.add_records();
    r->set_id(c.id);
    r->set_stamp(c.stamp);
    r->set_name(c.name);
    r->set_path(c.path);
    r->set_score(c.score);
    r->set_active(c.active);
    // The first mutable_meta() creates the nested message and the second returns the same one, so
    // key and level end up together.
    r->mutable_meta()->set_key(c.metaKey);
    r->mutable_meta()->set_level(c.level);
    for (auto& t : c.tags) r->add_tags(t);
    // The generated code holds a bytes field as a std::string, hence the conversion from the byte
    // vector.
    r->set_blob(std::string(c.blob.begin(), c.blob.end()));
  }
  return b;
}

// ---- benchmarks ----------------------------------------------------------------------------------

void BM_VellEncode(benchmark::State& state) {
  auto msg = makeVell();
  size_t bytes = 0;
  for (auto _ : state) {
    // The result lives for one iteration, so releasing it is part of the measured time too.
    auto d = msg->toData();
    bytes = d->size();
    benchmark::DoNotOptimize(d->data());
  }
  // Every iteration encodes the same message, so the last length stands for all of them.
  state.SetBytesProcessed(int64_t(bytes) * state.iterations());
  state.counters["size"] = double(bytes);
}

void BM_VellDecode(benchmark::State& state) {
  // Takes a copy of the encoded bytes, as the temporary message and result end with this
  // statement.
  auto data = *makeVell()->toData();
  for (auto _ : state) {
    auto m = BBatch::fromData(data);
    // The null test comes first, so the record count is read only from a message that was decoded.
    // The count is the only content compared.
    if (!m || m->records->size() != size_t(kRecords)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m.get());
  }
  state.SetBytesProcessed(int64_t(data.size()) * state.iterations());
  state.counters["size"] = double(data.size());
}

void BM_TemplatedEncode(benchmark::State& state) {
  TBatch b = makeTemplated();
  size_t bytes = 0;
  for (auto _ : state) {
    // Each iteration gets its own writer, so the bytes of one encoding never mix with those of the
    // next.
    TWriter os;
    b.writeTo(os);
    bytes = os.getBuffer().getLength();
    benchmark::DoNotOptimize(os.getBuffer().getBuffer());
  }
  state.SetBytesProcessed(int64_t(bytes) * state.iterations());
  state.counters["size"] = double(bytes);
}

void BM_TemplatedDecode(benchmark::State& state) {
  TWriter os;
  makeTemplated().writeTo(os);
  // The reader below is given just a pointer and a length, so these bytes are kept outside the
  // loop for as long as it runs.
  auto data = os.getBuffer().toVector();
  for (auto _ : state) {
    // A new batch each time, so the count checked below comes from this decode alone.
    TBatch b;
    TReader is(data.data(), data.size());
    b.readFrom(is);
    if (b.records.size() != size_t(kRecords)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(b.records.data());
  }
  state.SetBytesProcessed(int64_t(data.size()) * state.iterations());
  state.counters["size"] = double(data.size());
}

void BM_ProtobufEncode(benchmark::State& state) {
  auto msg = makeProto();
  size_t bytes = 0;
  for (auto _ : state) {
    // Declared inside the loop on purpose of equal work: a string kept across iterations would
    // hold on to its capacity and spare the later ones the allocation.
    std::string out;
    msg.SerializeToString(&out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(bytes) * state.iterations());
  state.counters["size"] = double(bytes);
}

void BM_ProtobufDecode(benchmark::State& state) {
  std::string data = makeProto().SerializeAsString();
  for (auto _ : state) {
    // A message reused across iterations would keep its allocated records for the next parse and
    // make it cheaper, so each parse starts from a new one.
    benchuvex::Batch b;
    if (!b.ParseFromString(data) || b.records_size() != kRecords) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(&b);
  }
  state.SetBytesProcessed(int64_t(data.size()) * state.iterations());
  state.counters["size"] = double(data.size());
}

// The function names are the keys main uses for its ratios. The time the reporter keeps is
// expressed in the benchmark's unit, so both sides of a ratio need the same one.
BENCHMARK(BM_VellEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VellDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TemplatedEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TemplatedDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProtobufEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProtobufDecode)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per iteration for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(OO_Tabular) {}
  // Notes the times first and then passes the runs on, so the usual console table still appears.
  void ReportRuns(const std::vector<Run>& runs) override {
    // Aggregates such as means and medians are skipped, as are failed runs. With repetitions each
    // run overwrites the one before, so the last one counts.
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Prints nothing when either benchmark was filtered out or failed, since the reporter then holds
  // no time for it.
  auto ratio = [&](const char* ours, const char* theirs) {
    auto a = reporter.times.find(ours), b = reporter.times.find(theirs);
    if (a == reporter.times.end() || b == reporter.times.end() || a->second <= 0) return;
    // Speed is the inverse of time, so protobuf's time goes on top: 3000 us against our 2000 us
    // gives 1.50.
    std::printf("%-20s vs %-18s speed ratio %.2f (protobuf time / ours)\n", ours, theirs, b->second / a->second);
  };
  std::printf("\nSame message (%d records), same run:\n", kRecords);
  ratio("BM_VellEncode", "BM_ProtobufEncode");
  ratio("BM_VellDecode", "BM_ProtobufDecode");
  ratio("BM_TemplatedEncode", "BM_ProtobufEncode");
  ratio("BM_TemplatedDecode", "BM_ProtobufDecode");
  benchmark::Shutdown();
  return 0;
}

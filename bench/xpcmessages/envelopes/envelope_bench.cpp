// Envelopes per second through a real XPC connection, against the same bytes through a raw socket.
//   xpc_messages_bench [envelopes per round (default 200000)] [rounds (default 15)] [xpc|raw]
// (xpc or raw: that side alone and no stages, for a profiler or strace)
// XPC: a listener-side connection (the daemon's end) archives each scanning-file message into its
// envelope and sends it with sendData:; the client decodes the frame and unarchives the envelope.
// Raw: the frames that XPC wrote for the same messages are written through a 64 KiB buffer into a
// Unix stream socket pair and read back in 64 KiB reads. Rounds alternate; every round's two rates
// and their ratio are printed, then the median and the best round of each side with the ratios of
// the two rates, and the minimum, median and maximum of the rounds' own ratios.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frameworks/AGCommon/AGMessageEnvelope.h"
#include "frameworks/AGCommon/AGProgressEnvelope.h"
#include "frameworks/AGCommon/AGScanFolderMessage.h"
#include "frameworks/AGCommon/AGScanningFileMessage.h"
#include "frameworks/AGCommon/AGXpcInterface.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"
#include "platform/xpc/Listener.h"
#include "platform/xpc/Wire.h"

using namespace platform;

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

Value scanningMessage(size_t i) {
  auto task = std::make_shared<AGTrojanScanTask>();
  task->scanType = 1;
  task->scanPaths = {"/System/Volumes/Data"};
  auto m = std::make_shared<AGScanningFileMessage>();
  m->scanTask = task;
  m->scanningFilePath = "/Users/someone/Documents/projects/report-" + std::to_string(i) + ".docx";
  m->progressValue = float(i) / 1e6f;
  return Value(m);
}

// Counts decoded envelopes and tells when the expected number arrived.
class Counter final : public xpc::ExportedObject {
 public:
  void invoke(const std::string& selector, const Array& args, xpc::Reply reply) override {
    if (selector == kAGSelSendData && !args.empty() && args[0].isData()) {
      auto envelope = AGUnarchiveEnvelope(*args[0].asData());
      if (envelope && envelope->msgId == 155) {
        if (++count_ == target_.load()) {
          std::lock_guard lock(mu_);
          cv_.notify_all();
        }
        if (envelope->msgData.objectAs<AGScanningFileMessage>() == nullptr) ++bad_;
      } else {
        ++bad_;
      }
    } else if (selector == kAGSelTestConnection) {
      reply({Value(kAGTestConnectionReply)});
    }
  }
  void expect(size_t n) {
    count_ = 0;
    target_ = n;
  }
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return count_.load() >= target_.load(); });
  }
  size_t bad() const { return bad_; }

 private:
  std::atomic<size_t> count_{0}, target_{0}, bad_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

double xpcRound(const std::shared_ptr<xpc::Connection>& server, Counter& counter, size_t n) {
  counter.expect(n);
  auto start = std::chrono::steady_clock::now();
  auto proxy = server->remoteObjectProxy([](const Error& e) { std::fprintf(stderr, "send failed: %s\n", e.description().c_str()); });
  for (size_t i = 0; i < n; ++i) {
    auto archive = AGArchiveEnvelope(155, scanningMessage(i), 2);
    proxy.call(kAGSelSendData, {Value(std::move(archive.value()))});
  }
  if (!counter.wait()) {
    std::fprintf(stderr, "xpc round did not finish\n");
    return 0;
  }
  return double(n) / seconds(std::chrono::steady_clock::now() - start);
}

double rawRound(const std::vector<Data>& frames) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  size_t total = 0;
  for (auto& f : frames) total += f.size();
  auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    std::vector<uint8_t> buf(65536);
    size_t got = 0;
    while (got < total) {
      ssize_t r = ::read(sv[1], buf.data(), buf.size());
      if (r <= 0) break;
      got += size_t(r);
    }
  });
  // A buffered writer, as a program that sends many small frames would write them: frames gather in
  // 64 KiB and go to the socket in one write each time the buffer is full.
  std::vector<uint8_t> out;
  out.reserve(65536);
  auto flush = [&] {
    const uint8_t* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      ssize_t w = ::write(sv[0], p, left);
      if (w <= 0) break;
      p += w;
      left -= size_t(w);
    }
    out.clear();
  };
  for (auto& f : frames) {
    if (out.size() + f.size() > out.capacity()) flush();
    if (f.size() >= out.capacity()) {
      out.assign(f.begin(), f.end());
      flush();
      continue;
    }
    out.insert(out.end(), f.begin(), f.end());
  }
  flush();
  reader.join();
  double rate = double(frames.size()) / seconds(std::chrono::steady_clock::now() - start);
  ::close(sv[0]);
  ::close(sv[1]);
  return rate;
}

// Message 165 of a scan of many first-level folders: every folder with its state.
Value folderMessage(size_t i, size_t folders) {
  auto m = std::make_shared<AGScanFolderMessage>();
  for (size_t k = 0; k < folders; ++k) {
    auto f = std::make_shared<AGScanFolder>();
    f->path = "/System/Volumes/Data/d" + std::to_string(k);
    f->status = k < i % folders ? AGScanFolder::kDone : k == i % folders ? AGScanFolder::kScanning : AGScanFolder::kWaiting;
    f->scanCount = int64_t(k < i % folders ? 5000 : k == i % folders ? i % 5000 : 0);
    m->folderData.push_back(std::move(f));
  }
  return Value(m);
}

// Nanoseconds per envelope of each stage of the path, on one thread, over a small ring of
// messages that stays in the cache: where the time goes. The unarchive (which reads the two
// messages of every scanned file in place) is timed beside the general unarchiver on the same
// envelopes.
// (One instantiation per message, so that a profile tells the two apart.)
template <class Make>
void printStages(const char* what, uint64_t msgId, Make make, size_t n) {
  using clk = std::chrono::steady_clock;
  constexpr size_t kRing = 64;
  std::vector<Value> messages;
  std::vector<Data> archives(kRing), frames(kRing), bodies(kRing);
  for (size_t i = 0; i < kRing; ++i) messages.push_back(make(i));
  size_t good = 0;
  auto t0 = clk::now();
  for (size_t i = 0; i < n; ++i) archives[i % kRing] = AGArchiveEnvelope(msgId, messages[i % kRing], 2).value();
  auto t1 = clk::now();
  for (size_t i = 0; i < n; ++i) {
    xpc::Frame f;
    f.selector = kAGSelSendData;
    f.args = {Value(archives[i % kRing])};
    frames[i % kRing] = xpc::encodeFrame(std::move(f)).value();
  }
  auto t2 = clk::now();
  for (size_t i = 0; i < n; ++i) {
    const Data& frame = frames[i % kRing];
    auto f = xpc::decodeFrameBody(frame.data() + 4, frame.size() - 4).value();
    if (const Data* d = f.args[0].asData()) bodies[i % kRing] = *d;
  }
  auto t3 = clk::now();
  for (size_t i = 0; i < n; ++i) good += AGUnarchiveEnvelope(bodies[i % kRing]).ok();
  auto t4 = clk::now();
  // The reference: the general unarchiver on the same bodies.
  for (size_t i = 0; i < n; ++i) good += AGUnarchiveEnvelopeInGeneral(bodies[i % kRing].data(), bodies[i % kRing].size()).ok();
  auto t5 = clk::now();
  auto per = [&](clk::duration d) { return std::chrono::duration<double, std::nano>(d).count() / double(n); };
  std::printf("%s, ns per envelope of %zu bytes (one thread): archive %.0f, frame %.0f, frame decode %.0f, "
              "unarchive %.0f (general unarchiver %.0f: %.2fx)%s\n",
              what, archives[0].size(), per(t1 - t0), per(t2 - t1), per(t3 - t2), per(t4 - t3), per(t5 - t4),
              per(t5 - t4) / per(t4 - t3), good == 2 * n ? "" : " (undecodable envelopes)");
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? size_t(std::stoul(argv[1])) : 200000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 15;
  const std::string only = argc > 3 ? argv[3] : "";
  log::setEnabled(false);
  AGRegisterPayloadClasses();

  char tmpl[] = "/tmp/xpc-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  root::ScopedRoot scoped(dir);

  auto listener = xpc::Listener::forService("bench.envelopes");
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().description().c_str());
    return 1;
  }
  std::promise<std::shared_ptr<xpc::Connection>> accepted;
  auto counter = std::make_shared<Counter>();
  (*listener)->setDelegate([&](const std::shared_ptr<xpc::Connection>& c) {
    c->setExportedObject(counter);
    c->setExportedInterface(agXpcInterface());
    c->setRemoteInterface(agXpcInterface());
    c->resume();
    accepted.set_value(c);
    return true;
  });
  (*listener)->resume();

  auto client = xpc::Connection::toService("bench.envelopes", {.privileged = true});
  client->setExportedInterface(agXpcInterface());
  client->setRemoteInterface(agXpcInterface());
  client->setExportedObject(counter);
  client->resume();
  std::string answer;
  client->synchronousRemoteObjectProxy().call(kAGSelTestConnection, {}, [&](const Array& r) {
    if (!r.empty() && r[0].isString()) answer = *r[0].asString();
  });
  auto server = accepted.get_future().get();

  // The frames XPC writes for the same messages, for the raw reference.
  std::vector<Data> frames;
  frames.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    xpc::Frame f;
    f.selector = kAGSelSendData;
    f.args = {Value(AGArchiveEnvelope(155, scanningMessage(i), 2).value())};
    frames.push_back(xpc::encodeFrame(f).value());
  }

  if (only.empty()) {
    printStages("155", 155, [](size_t i) { return scanningMessage(i); }, n);
    printStages("165 of 20 folders", 165, [](size_t i) { return folderMessage(i, 20); }, n / 10);
  }
  std::vector<double> xpcRates, rawRates;
  for (int r = 0; r < rounds; ++r) {
    if (only != "raw") xpcRates.push_back(xpcRound(server, *counter, n));
    if (only != "xpc") rawRates.push_back(rawRound(frames));
    if (only.empty())
      std::printf("round %2d: xpc %10.0f/s  raw %10.0f/s  ratio %.3f\n", r + 1, xpcRates.back(), rawRates.back(),
                  rawRates.back() > 0 ? xpcRates.back() / rawRates.back() : 0);
    else
      std::printf("round %2d: %s %10.0f/s\n", r + 1, only.c_str(), only == "xpc" ? xpcRates.back() : rawRates.back());
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  auto best = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
  const double bestXpc = best(xpcRates), bestRaw = best(rawRates);
  const double medianXpc = median(xpcRates), medianRaw = median(rawRates);
  std::printf("envelope of %zu bytes in a frame of %zu bytes, %zu per round, %d alternating rounds\n",
              AGArchiveEnvelope(155, scanningMessage(0), 2)->size(), frames[0].size(), n, rounds);
  std::printf("xpc connection: %10.0f envelopes/s median, %10.0f best\n", medianXpc, bestXpc);
  std::printf("raw socket:     %10.0f frames/s median,    %10.0f best\n", medianRaw, bestRaw);
  std::printf("ratio xpc/raw:  %10.3f of the medians, %.3f of the best\n", medianRaw > 0 ? medianXpc / medianRaw : 0,
              bestRaw > 0 ? bestXpc / bestRaw : 0);
  // Each round's ratio of its two sides (run one after the other, so a busy moment of the machine
  // falls on both).
  std::vector<double> ratios;
  for (size_t r = 0; r < std::min(xpcRates.size(), rawRates.size()); ++r)
    if (rawRates[r] > 0) ratios.push_back(xpcRates[r] / rawRates[r]);
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    std::printf("round ratios:   min %.3f, median %.3f, max %.3f over %zu rounds (goal >= 0.9 in every round)\n",
                ratios.front(), median(ratios), ratios.back(), ratios.size());
  }
  if (counter->bad()) std::printf("undecodable envelopes: %zu\n", counter->bad());
  client->invalidate();
  (*listener)->invalidate();
  std::filesystem::remove_all(dir);
  return answer == kAGTestConnectionReply ? 0 : 1;
}

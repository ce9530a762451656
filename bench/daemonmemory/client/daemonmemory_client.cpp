// The application's side of the daemon-memory benchmark (run as a signed "Aegiron" under
// AEGIRON_ROOT):
//   bench_daemonmemory_client wait            -> "ready" once the daemon answers
//   bench_daemonmemory_client clean PATH      scans PATH (type 2), keeps the detections the task
//                                             reports (156) and, at its end (157), sends them all in
//                                             one clean (102); prints "cleaned <n> of <detections>"
//                                             once 162 arrived (n: the 161s)
//   bench_daemonmemory_client scanlog N Q     sends N scan summaries (302, each with two detections),
//                                             then Q history queries (300); prints "rows <last 301's
//                                             length>" once all Q replies arrived
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frameworks/AGCommon/AGFoundVirusMessage.h"
#include "bench/common/DaemonClient.h"
#include "frameworks/AGCommon/AGMessageEnvelope.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGTrojanScanTask.h"
#include "frameworks/AGCommon/AGVirusScanLogMessage.h"
#include "frameworks/AGCommon/AGXpcInterface.h"
#include "frameworks/AGCommon/VirusInfo.h"
#include "platform/proc/Protect.h"
#include "platform/xpc/Connection.h"

namespace {

// Guards the variables below, which the Receiver writes while main is blocked in waitFor. Every
// change to them is followed by a notify on cv, and the predicates passed to waitFor run with this
// lock held.
std::mutex mu;
std::condition_variable cv;
// Whole 156 payloads in arrival order, kept undecoded because the clean request sends them back as
// they came.
platform::Array detections;
bool scanFinished = false, cleanFinished = false;
uint64_t cleaned = 0, historyReplies = 0;
size_t lastHistoryRows = 0;

class Receiver final : public platform::xpc::ExportedObject {
 public:
  void invoke(const std::string& selector, const platform::Array& args, platform::xpc::Reply reply) override {
    if (selector == kAGSelSendData && !args.empty() && args[0].isData()) {
      // An envelope that cannot be unarchived changes no state, but the call still gets its empty
      // reply at the end.
      if (auto envelope = AGUnarchiveEnvelope(*args[0].asData())) {
        std::lock_guard lock(mu);
        switch (envelope->msgId) {
          case kAGMsgFoundVirus: detections.push_back(envelope->msgData); break;
          case kAGMsgScanTaskFinished: scanFinished = true; break;
          case kAGMsgCleanProgress: ++cleaned; break;
          case kAGMsgCleanFinished: cleanFinished = true; break;
          case kAGMsgScanLogListReply:
            ++historyReplies;
            // A reply whose payload is not an array still counts, as 0 rows, so the wait for Q
            // replies can end.
            lastHistoryRows = envelope->msgData.asArray() ? envelope->msgData.asArray()->size() : 0;
            break;
          default: break;
        }
        // Ids handled by default wake the waiter too. That is harmless, since the wait checks its
        // predicate again.
        cv.notify_all();
      }
    } else if (selector == kAGSelTestConnection && reply) {
      reply({platform::Value(kAGTestConnectionReply)});
      // Returning here keeps the reply from being invoked a second time below.
      return;
    }
    if (reply) reply({});
  }
};

// False means only that the envelope could not be built. True means the call was issued, not that
// the daemon acted on it, so callers wait for the message that answers it.
bool send(platform::xpc::Connection& connection, uint64_t id, const platform::Value& payload) {
  auto envelope = AGArchiveEnvelope(id, payload, kAGNodeApp);
  if (!envelope) return false;
  connection.remoteObjectProxy().call(kAGSelSendData, {platform::Value(envelope.value())});
  return true;
}

template <class Pred>
bool waitFor(Pred done) {
  std::unique_lock lock(mu);
  // The predicate is tested before sleeping, so an answer that arrives between send and this call
  // is not missed. After ten minutes the result is the predicate's last value. The limit applies
  // to each call, so a clean run can wait twice that long.
  return cv.wait_for(lock, std::chrono::minutes(10), done);
}

// Builds the same record for the same i, one second apart in begin time. For i = 4 the type is 1,
// the file count 1004, and the paths are /srv/data/history/4/sample0.bin and sample1.bin.
std::shared_ptr<const AGVirusScanLogMessage> summary(uint64_t i) {
  auto m = std::make_shared<AGVirusScanLogMessage>();
  m->scanType = int64_t(i % 3);
  m->scanBeginTime = platform::Date::fromUnix(1.7e9 + double(i));
  m->scanCostSeconds = 12.5;
  m->scanFileNum = 1000 + i;
  // Both counts must match the number of detections the loop below adds.
  m->foundVirusNum = 2;
  m->handleVirusSucNum = 2;
  for (int k = 0; k < 2; ++k) {
    auto d = std::make_shared<AGFoundVirusMessage>();
    auto info = std::make_shared<VirusInfo>();
    info->virusName = "Trojan.Bench." + std::to_string(k);
    info->virusType = 1;
    info->detectEngine = 2;
    d->virusInfo = info;
    d->virusFilePath = "/srv/data/history/" + std::to_string(i) + "/sample" + std::to_string(k) + ".bin";
    // Has the length and alphabet of a hexadecimal MD5: 32 times a for k = 0, 32 times b for k =
    // 1.
    d->virusFileMd5 = std::string(32, char('a' + k));
    m->virusData.push_back(std::move(d));
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  platform::proc::protectProcess();  // a signed client: no other program of this user may reach into it
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_daemonmemory_client wait | clean PATH | scanlog N Q\n");
    return 2;
  }
  auto connection = bench::connectToDaemon(std::make_shared<Receiver>());
  if (!connection) {
    std::fprintf(stderr, "bench_daemonmemory_client: no daemon answers\n");
    return 1;
  }
  const std::string mode = argv[1];
  int rc = 0;
  // A connection that is not null already shows that the daemon answers, so nothing is sent.
  if (mode == "wait") {
    std::printf("ready\n");
  } else if (mode == "clean" && argc > 2) {
    auto task = std::make_shared<AGTrojanScanTask>();
    task->scanType = 2;
    task->scanPaths.push_back(argv[2]);
    // A failed send skips the wait and ends in the same message as a timeout.
    if (!send(*connection, kAGMsgScanTask, platform::Value(task)) || !waitFor([] { return scanFinished; })) {
      std::fprintf(stderr, "bench_daemonmemory_client: the scan did not finish\n");
      return 1;
    }
    platform::Array batch;
    {
      std::lock_guard lock(mu);
      // Taken under the lock because the Receiver may still append. A 156 arriving later goes into
      // the emptied list and is not part of this clean.
      batch.swap(detections);
    }
    // Read before batch is moved into the request.
    const size_t found = batch.size();
    if (!send(*connection, kAGMsgCleanVirus, platform::Value(std::move(batch))) ||
        !waitFor([] { return cleanFinished; })) {
      std::fprintf(stderr, "bench_daemonmemory_client: the clean did not finish\n");
      return 1;
    }
    std::printf("cleaned %llu of %zu\n", (unsigned long long)cleaned, found);
  } else if (mode == "scanlog" && argc > 3) {
    // Text that is not a number parses as 0. With Q = 0 the wait below succeeds at once and 0 rows
    // are printed.
    const uint64_t n = std::strtoull(argv[2], nullptr, 10), q = std::strtoull(argv[3], nullptr, 10);
    for (uint64_t i = 0; i < n; ++i)
      if (!send(*connection, kAGMsgScanLogSave, platform::Value(summary(i)))) return 1;
    // Queries start only after every summary has been sent. Each reply overwrites the row count,
    // so the last one handled is printed.
    for (uint64_t i = 0; i < q; ++i)
      if (!send(*connection, kAGMsgScanLogList, platform::Value(std::string(kAGEmptyMessage)))) return 1;
    if (!waitFor([q] { return historyReplies >= q; })) {
      std::fprintf(stderr, "bench_daemonmemory_client: the history did not come\n");
      return 1;
    }
    std::printf("rows %zu\n", lastHistoryRows);
  } else {
    // Also reached when clean has no PATH or scanlog lacks one of its numbers.
    rc = 2;
  }
  std::fflush(stdout);
  connection->invalidate();
  return rc;
}

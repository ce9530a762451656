// The application's side of the full-scan benchmark: connects to the daemon as node 2, starts one
// scan task, decodes every message the task sends, and prints what it counted once 157 arrived:
//
//   bench_fullscan_client TYPE [PATH...]    (run as a signed "Aegiron" under AEGIRON_ROOT)
//   -> "files <155 count> detections <156 count> folders <165 count> seconds <100 to 157>
//       cpu <the client's own CPU seconds, user and system>"
//   bench_fullscan_client bg:TYPE           (run as a signed "AGMonitor", node 4): waits for the
//   166 of a background task, which sends nothing else; prints "ready" once it is connected, then
//   times from there to 166 and counts its detections.
//   bench_fullscan_client start-bg:TYPE [PATH...] (run as the signed "Aegiron"): starts the
//   background task that the monitor waits for (only the application may start a task) and exits
//   once the daemon has taken it.
//
// Only counts are kept, so a scan of 100 000 files does not hold 200 000 decoded messages.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "bench/common/DaemonClient.h"
#include "frameworks/AGCommon/AGMessageEnvelope.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGTrojanScanTask.h"
#include "frameworks/AGCommon/AGXpcInterface.h"
#include "platform/xpc/Connection.h"
#include "platform/proc/Protect.h"

namespace {

std::mutex mu;
std::condition_variable cv;
uint64_t files = 0, detections = 0, folders = 0, other = 0;
bool finished = false;
bool background = false;

class Counter final : public platform::xpc::ExportedObject {
 public:
  void invoke(const std::string& selector, const platform::Array& args, platform::xpc::Reply reply) override {
    if (selector == kAGSelSendData && !args.empty() && args[0].isData()) {
      auto envelope = AGUnarchiveEnvelope(*args[0].asData());
      if (envelope) {
        std::lock_guard lock(mu);
        switch (envelope->msgId) {
          case kAGMsgScanningFile: ++files; break;
          case kAGMsgFoundVirus: ++detections; break;
          case kAGMsgScanFolders: ++folders; break;
          case kAGMsgScanTaskFinished: finished = true; cv.notify_all(); break;
          case kAGMsgScanTaskVirusList:
            if (background) {
              if (const platform::Array* list = envelope->msgData.asArray()) detections = list->size();
              finished = true;
              cv.notify_all();
            }
            break;
          default: ++other; break;
        }
      }
    } else if (selector == kAGSelTestConnection && reply) {
      reply({platform::Value(kAGTestConnectionReply)});
      return;
    }
    if (reply) reply({});
  }
};

}  // namespace

int main(int argc, char** argv) {
  platform::proc::protectProcess();  // a signed client: no other program of this user may reach into it
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_fullscan_client TYPE [PATH...]\n");
    return 2;
  }
  auto connection = bench::connectToDaemon(std::make_shared<Counter>());
  if (!connection) {
    std::fprintf(stderr, "bench_fullscan_client: no daemon answers\n");
    return 1;
  }

  auto task = std::make_shared<AGTrojanScanTask>();
  std::string type = argv[1];
  bool startBackground = false;
  if (type.rfind("bg:", 0) == 0) {
    background = true;
    type = type.substr(3);
  } else if (type.rfind("start-bg:", 0) == 0) {
    startBackground = true;
    type = type.substr(9);
  }
  task->scanType = std::atoll(type.c_str());
  task->background = background || startBackground;
  for (int i = 2; i < argc; ++i) task->scanPaths.push_back(argv[i]);
  auto start = std::chrono::steady_clock::now();
  if (background) {
    std::printf("ready\n");
    std::fflush(stdout);
  } else {
    auto envelope = AGArchiveEnvelope(kAGMsgScanTask, platform::Value(task), kAGNodeApp);
    if (!envelope) return 1;
    connection->remoteObjectProxy().call(kAGSelSendData, {platform::Value(envelope.value())});
  }
  if (startBackground) {
    // Answered after the task, which the daemon's delivery queue took first.
    std::string answer;
    connection->synchronousRemoteObjectProxy([](const platform::Error&) {}).call(
        kAGSelTestConnection, {}, [&](const platform::Array& r) {
          if (!r.empty() && r[0].isString()) answer = *r[0].asString();
        });
    connection->invalidate();
    return answer == kAGTestConnectionReply ? 0 : 1;
  }
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, std::chrono::minutes(10), [] { return finished; })) {
    std::fprintf(stderr, "bench_fullscan_client: the task did not finish\n");
    return 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("files %llu detections %llu folders %llu seconds %.3f cpu %.3f\n", (unsigned long long)files,
              (unsigned long long)detections, (unsigned long long)folders, seconds, cpu);
  connection->invalidate();
  return 0;
}

// The cost per scanned file of keeping the first-level folder list (message 165) of a scan task,
// for a task of few and of many folders: the handler's folder update on the scanner's thread plus
// the archive of every 165 it sends (the envelope the daemon's sender builds), until all are sent.
//
//   bench_fullscan_folders            (Google Benchmark; Folders/<n>/<policy>)
//   policy 0: a 165 sent after every file whatever the number of folders, none dropped (each costs
//             O(folders));
//   policy 1: the daemon's rule (after every file up to 32 folders, above that at most one per
//             25 ms; a queued state made obsolete by a newer one is dropped; the final state is
//             always sent). Here the loop produces states far faster than a real engine scans, so
//             nearly all are obsolete before they are sent.
// Reference in the same run: Folders/3/0, the quick scan's three folders.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/AGScanTaskHandler.h"
#include "frameworks/AGCommon/AGMessageEnvelope.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "platform/log/Log.h"

namespace {

class ArchivingSender : public AGMessageSender {
 public:
  void sendMessageData(const platform::Value& payload, uint64_t messageId, uint64_t toClient) override {
    auto archive = AGArchiveEnvelope(messageId, payload, toClient);
    if (archive) bytes += archive.value().size();
    ++messages;
  }
  std::atomic<uint64_t> bytes{0}, messages{0};
};

class NullEngine : public EngineBase {};

void Folders(benchmark::State& state) {
  const auto folders = size_t(state.range(0));
  const bool limited = state.range(1) != 0;
  platform::log::setEnabled(false);
  ArchivingSender sender;
  AGScanEnvironment env;
  env.sender = &sender;
  // Only the folder messages are measured: the other collaborators do nothing.
  env.engineFactory = [](int64_t) -> EngineRef { return std::make_shared<NullEngine>(); };
  env.quarantine = [](const std::string&, const VirusInfo&, const std::string&) { return false; };
  env.recordDetection = [](const std::string&, const std::string&) {};
  env.usersDir = "/nonexistent/users";
  env.dataVolumeDir = "/nonexistent/data";
  env.mountTable = [] { return std::vector<platform::fs::MountEntry>{}; };
  env.engineSlots = std::make_shared<ScanEngineSlots>(1);
  if (!limited) {
    env.folderMessageEveryFileLimit = SIZE_MAX;
    env.coalesceFolderMessages = false;
  }
  auto handler = AGScanTaskHandler::create(env, nullptr);
  for (size_t i = 0; i < folders; ++i) handler->addFirstLevelFolder("/data/folder" + std::to_string(i));
  handler->addFirstLevelFolder("其它文件");
  std::vector<ScanningFileRef> files;
  for (size_t k = 0; k < 4096; ++k) {
    files.push_back(std::make_shared<ScanningFile>("/data/folder" + std::to_string((k / 8) % folders) + "/sub/f" +
                                                   std::to_string(k)));
  }
  NullEngine engine;
  for (auto _ : state) {
    for (const auto& file : files) handler->engineScanFileFinished(engine, file, kEngineVerdictNone, nullptr);
    handler->waitForReplies();  // every 165 archived: part of the cost
  }
  const double scanned = double(state.iterations()) * double(files.size());
  state.counters["165 per file"] = double(sender.messages.load()) / scanned;
  state.SetItemsProcessed(int64_t(scanned));
}

}  // namespace

BENCHMARK(Folders)->ArgsProduct({{3, 32, 1000}, {0, 1}})->UseRealTime();
BENCHMARK_MAIN();

/*
 * Gives the quarantine a cloud MD5 for an open file and a fresh engine verdict for a list of
 * paths. A rescan starts one engine, scans the paths in turn and collects each verdict through a
 * delegate. A path counts as detected only when the engine calls it malicious, supplies virus
 * details and its MD5 can be computed.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/AGEngineDetectionVerifier.h"

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/EngineVerdict.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/LocalEngineDelegate.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/Util/CloudMd5Calculator.h"
#include "platform/log/Log.h"

namespace {

// Keeps the verdict of the file being scanned (the engine reports on the calling thread).
class VerdictCatcher : public LocalEngineDelegate {
 public:
  void engineScanFileFinished(EngineBase&, const ScanningFileRef&, unsigned result, const VirusInfoRef& virus) override {
    verdict = result;
    found = virus;
  }
  // Starts as an error, so a file the engine never reports on is not taken for a detection.
  unsigned verdict = kEngineVerdictError;
  VirusInfoRef found;
};

}  // namespace

AGEngineDetectionVerifier::AGEngineDetectionVerifier(FileScanner::EngineFactory engineFactory)
    : engineFactory_(std::move(engineFactory)) {}

std::optional<std::string> AGEngineDetectionVerifier::cloudMd5OfOpenFile(int fd, const std::string& md5) {
  return CloudMd5Calculator::getOpenFileCloudMd5(fd, md5);
}

std::vector<std::optional<AGDetectionVerifier::Detection>> AGEngineDetectionVerifier::rescan(
    const std::vector<std::string>& paths) {
  // Results match paths by index; an entry stays empty when its file is not confirmed, and all
  // stay empty when no engine starts.
  std::vector<std::optional<Detection>> out(paths.size());
  if (paths.empty()) return out;
  EngineRef engine = engineFactory_ ? engineFactory_(kEngineIdSorv) : FileScanner::makeEngine(kEngineIdSorv);
  auto catcher = std::make_shared<VerdictCatcher>();
  if (!engine) return out;
  engine->setDelegate(catcher);
  if (!engine->initialize(false)) {
    AG_LOG("the engine cannot start: %lu files to clean are not judged again", (unsigned long)paths.size());
    return out;
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    // The catcher is shared by the whole batch. Without this reset, a file with no report would
    // inherit the previous file's detection.
    catcher->verdict = kEngineVerdictError;
    catcher->found.reset();
    engine->scanFile(std::make_shared<ScanningFile>(paths[i]));
    if ((catcher->verdict & kEngineMaliciousMask) == 0 || !catcher->found) continue;
    auto md5 = CloudMd5Calculator::getFileCloudMd5(paths[i]);
    if (!md5) continue;
    out[i] = Detection{*catcher->found, *md5};
  }
  engine->uninitialize();
  return out;
}

/*
 * Computes the file's cloud MD5 as one step of an engine chain and reports progress to the
 * delegate; the digest stays in the ScanningFile for later users.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/BlackWhiteListEngine.h"

bool BlackWhiteListEngine::initialize(bool /*forClean*/) {
  if (auto d = delegate()) d->begineInitializeEngine(*this);
  if (auto d = delegate()) d->EngineInitialized(*this);
  return true;
}

void BlackWhiteListEngine::scanFile(const ScanningFileRef& file) {
  auto d = delegate();
  if (!file) {
    if (d) d->engineFoundError(*this, nullptr);
    if (d) d->engineScanFileFinished(*this, file, kEngineVerdictError, nullptr);
    return;
  }
  if (d) d->engineBegineScanFile(*this, file);
  // The digest is requested before d is tested, so it is computed and kept even without a
  // delegate.
  if (!file->getCloudMd5() && d) d->engineFoundError(*this, nullptr);
  if (d) d->engineScanFileFinished(*this, file, kEngineVerdictNone, nullptr);
}

void BlackWhiteListEngine::uninitialize() {
  if (auto d = delegate()) d->beingUninitializeEngine(*this);
  if (auto d = delegate()) d->EngineUninitialized(*this);
}

/*
 * Looks up the chain entry whose scanner currently holds the judging engine, compared by pointer,
 * and returns the scanner of the entry after it unless the verdict ends the chain there.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/TrojanScan/ScannerInfo.h"

std::shared_ptr<FileScanner> ScannerInfo::getNextScannerAfterEngine(const std::vector<ScannerInfo>& chain,
                                                                    const EngineBase* engine, unsigned verdict) {
  if (engine == nullptr) return nullptr;
  for (size_t i = 0; i < chain.size(); ++i) {
    const ScannerInfo& info = chain[i];
    if (!info.scanner || info.scanner->engine().get() != engine) continue;
    // With mask 96, verdicts 32 and 64 end the chain; 0 lets the file go on.
    if ((verdict & info.endScanMask) != 0) return nullptr;
    return i + 1 < chain.size() ? chain[i + 1].scanner : nullptr;
  }
  return nullptr;
}

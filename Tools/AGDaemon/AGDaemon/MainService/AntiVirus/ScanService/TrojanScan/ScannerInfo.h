// A scanner in a chain, with the verdicts that end the chain after it.
//
// Chain rule: after the engine of one entry judged a file, the file goes on to the next entry's
// scanner unless the verdict shares a bit with that entry's endScanMask. Real-time protection
// builds a single entry (engine 2, mask 96 = the two malicious verdicts), so there is never a next
// scanner; the rule is there for longer chains. A scan task's entries (engine 2, mask 96, one per
// engine it runs side by side) are no chain: each judges its own share of the files, and the task
// never asks for a next scanner.
#pragma once

#include <memory>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/TrojanScan/FileScanner.h"

struct ScannerInfo {
  std::shared_ptr<FileScanner> scanner;
  unsigned endScanMask = 0;

  // The scanner that should judge the file next, or null: none when no entry's scanner owns
  // `engine`, when `verdict` hits that entry's mask, or when the entry is the last. The caller holds
  // whatever lock guards `chain`.
  static std::shared_ptr<FileScanner> getNextScannerAfterEngine(const std::vector<ScannerInfo>& chain,
                                                                const EngineBase* engine, unsigned verdict);
};

// The scanning side of the quarantine's checks (AGDetectionVerifier): cloud MD5 of an open file,
// and a fresh verdict of the engine for paths a client asks to clean that this daemon has no
// detection of. The engine is started for each batch and ended after it.
//
// Thread-safety: each call works with objects of its own; calls may come from any thread.
#pragma once

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/AGDetectionVerifier.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/TrojanScan/FileScanner.h"

class AGEngineDetectionVerifier : public AGDetectionVerifier {
 public:
  // engineFactory empty: the system's engines.
  explicit AGEngineDetectionVerifier(FileScanner::EngineFactory engineFactory = {});

  std::optional<std::string> cloudMd5OfOpenFile(int fd, const std::string& md5) override;
  std::vector<std::optional<Detection>> rescan(const std::vector<std::string>& paths) override;

 private:
  FileScanner::EngineFactory engineFactory_;
};

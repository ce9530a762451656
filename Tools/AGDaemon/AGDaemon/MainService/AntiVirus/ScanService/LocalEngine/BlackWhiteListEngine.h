// Engine id 8: computes each file's cloud MD5 and gives no verdict of its own (always 4, or 2 for a
// null file). No list stands behind it.
#pragma once

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/EngineBase.h"

class BlackWhiteListEngine : public EngineBase {
 public:
  bool initialize(bool forClean) override;
  void scanFile(const ScanningFileRef& file) override;
  void uninitialize() override;
  bool reload() override { return true; }
  int64_t engineId() const override { return kEngineIdBlackWhiteList; }
};

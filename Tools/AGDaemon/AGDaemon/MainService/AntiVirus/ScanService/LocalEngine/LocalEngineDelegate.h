// What an engine tells its owner. Every method is optional (empty by default).
//
// Names: a callback whose selector starts with the engine joins the selector's words, so
// engine:scanFileFinished:result:virusFound: is engineScanFileFinished(engine, file, result, virus).
//
// For one file the delegate receives, on the thread that called scanFile() and before it returns:
// engineBegineScanFile, then engineFoundVirus on a detection or engineFoundError on an error, and
// last engineScanFileFinished with the verdict (EngineVerdict.h) and the VirusInfo (null unless the
// verdict is malicious). A null file gives engineFoundError and engineScanFileFinished only.
#pragma once

#include <memory>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/ScanningFile.h"
#include "frameworks/AGCommon/VirusInfo.h"
#include "platform/value/Value.h"

class EngineBase;

using VirusInfoRef = std::shared_ptr<const VirusInfo>;

class LocalEngineDelegate {
 public:
  virtual ~LocalEngineDelegate() = default;

  virtual void begineInitializeEngine(EngineBase& /*engine*/) {}
  virtual void EngineInitialized(EngineBase& /*engine*/) {}
  virtual void engineBegineScanFile(EngineBase& /*engine*/, const ScanningFileRef& /*file*/) {}
  virtual void engineFoundVirus(EngineBase& /*engine*/, const VirusInfoRef& /*virus*/,
                                const ScanningFileRef& /*file*/) {}
  virtual void engineScanFileFinished(EngineBase& /*engine*/, const ScanningFileRef& /*file*/, unsigned /*result*/,
                                      const VirusInfoRef& /*virusFound*/) {}
  virtual void beingUninitializeEngine(EngineBase& /*engine*/) {}
  virtual void EngineUninitialized(EngineBase& /*engine*/) {}
  // Declared for engines that reload in place; no engine of ours sends them (a reload reports the
  // callbacks of its uninitialize and initialize).
  virtual void begineReloadEngine(EngineBase& /*engine*/) {}
  virtual void engineReloaded(EngineBase& /*engine*/) {}
  // Our engines pass no error object (null).
  virtual void engineFoundError(EngineBase& /*engine*/, const platform::Error* /*error*/) {}
};

// What a scanner tells its owner. Every method is optional (empty by default).
//
// Names: scanner:beginScanFile: becomes scannerBeginScanFile(scanner, file), and so on.
// scannerBeginScanFile runs on the scanner's queue, just before the engine gets the file.
#pragma once

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/ScanningFile.h"
#include "platform/value/Value.h"

class FileScanner;

class FileScannerDelegate {
 public:
  virtual ~FileScannerDelegate() = default;

  virtual void begineInitializeScanner(FileScanner& /*scanner*/) {}
  virtual void scannerInitialized(FileScanner& /*scanner*/) {}
  virtual void scannerSuspended(FileScanner& /*scanner*/) {}
  virtual void scannerResumed(FileScanner& /*scanner*/) {}
  virtual void scannerStopped(FileScanner& /*scanner*/) {}
  virtual void begineUninitializeScanner(FileScanner& /*scanner*/) {}
  virtual void scannerUninitialized(FileScanner& /*scanner*/) {}
  virtual void begineReloadScanner(FileScanner& /*scanner*/) {}
  virtual void scannerReloaded(FileScanner& /*scanner*/) {}
  virtual void scannerFoundError(FileScanner& /*scanner*/, const platform::Error* /*error*/) {}  // not sent
  virtual void scannerBeginScanFile(FileScanner& /*scanner*/, const ScanningFileRef& /*file*/) {}
  virtual void scannerFinishScanFile(FileScanner& /*scanner*/, const ScanningFileRef& /*file*/) {}  // not sent
};

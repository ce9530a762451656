// The interface of every engine a scanner drives. The base implementations do nothing and succeed.
//
// An engine is driven by one scanner (FileScanner) from its serial queue; reload() may come from
// another thread and waits for the file in progress.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/EngineVerdict.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/LocalEngineDelegate.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/ScanningFile.h"

class EngineBase {
 public:
  virtual ~EngineBase() = default;

  virtual bool initialize(bool /*forClean*/) { return true; }
  // Judges one file and reports it to the delegate before returning (LocalEngineDelegate.h).
  virtual void scanFile(const ScanningFileRef& /*file*/) {}
  virtual void uninitialize() {}
  virtual bool reload() { return true; }
  // The file that will most likely come next (null: none). Applies to the next scanFile() only; an
  // engine may start on it early. The base ignores it.
  virtual void setNextFileHint(const ScanningFileRef& /*next*/) {}
  // The files that wait next, in queue order (at most kMaxNextFileHints; count 0: none). Applies to
  // the next scanFile() only, like setNextFileHint(); an engine may start on several of them early.
  // The base passes the first one to setNextFileHint().
  static constexpr size_t kMaxNextFileHints = 16;
  virtual void setNextFileHints(const ScanningFileRef* files, size_t count) {
    setNextFileHint(count > 0 ? files[0] : nullptr);
  }

  // The engine kind (EngineId), 0 for the base.
  virtual int64_t engineId() const { return kEngineIdNone; }
  // For logs.
  virtual std::string description() const;

  // The delegate is held weakly: a delegate that is gone is not called.
  void setDelegate(std::weak_ptr<LocalEngineDelegate> delegate);
  std::shared_ptr<LocalEngineDelegate> delegate() const;

 private:
  mutable std::mutex delegateMutex_;
  std::weak_ptr<LocalEngineDelegate> delegate_;
};

using EngineRef = std::shared_ptr<EngineBase>;

// The base of every module of the SDK. The SDK manager reaches a module only through its class in
// the module table (FNCModuleRegistry): the class's construct selector names the class method that
// gives the module's single instance; then shouldEnable, enableModule and disableModule.
//
// Contract for modules: enableModule() after a disableModule() must bring back everything that
// disableModule() took down (hooks, observers, timers) - a strategy may switch a module off and on
// again within one process, and only one-time set-up may be skipped on the second start.
//
// Unfinished-job stamp: setJobFinished(false) stores the current time (seconds since 2001-01-01
// 00:00:00 UTC) persistently under the module's class name and returns once it is on disk (when
// called from the store's own file queue, it cannot wait and the write follows); setJobFinished(true)
// removes it. Modules bracket their enabling with it, so a module whose start kills the process
// leaves its stamp, and the next start within 86400 s leaves that module out.
//
// Thread-safety: every member may be called from any thread; the enable flag is read and written
// under the module's lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/value/Value.h"

namespace fennic {

class FNCDataManager;

class FNCAbstractModule : public platform::Object, public std::enable_shared_from_this<FNCAbstractModule> {
 public:
  // The default construct selector: a new instance.
  static std::string constructSelector() { return "new"; }

  virtual bool shouldEnable() { return true; }
  virtual bool enableModule() { return false; }
  virtual bool disableModule() { return false; }
  // The strategy accessor and value-map key that govern the module (nothing reads them).
  virtual std::optional<std::string> strategyGetterSelector() const { return std::nullopt; }
  virtual std::optional<std::string> strategyValueMapKey() const { return std::nullopt; }

  bool isEnabled() const;
  void setEnable(bool enable);
  bool isJobFinished() const;
  void setJobFinished(bool finished);

 protected:
  // store null: the shared store.
  explicit FNCAbstractModule(FNCDataManager* store = nullptr);
  FNCDataManager& store() const;

 private:
  FNCDataManager* const store_;
  mutable std::mutex lock_;
  bool enable_ = false;
  bool jobFinished_ = true;
};

}  // namespace fennic

// A module descriptor: the module's class in the module table and its name.
//
// Two descriptors are equal when they are the same object or name the same class; the hash is the
// hash of the module name.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "crashreport/core/FNCModuleRegistry.h"

namespace fennic {

class FNCModule {
 public:
  // cls may be null (a class that is not in the table).
  explicit FNCModule(std::shared_ptr<const FNCModuleClass> cls);

  // The name set, else (filled on first read) the class's name, or "" without a class.
  std::string moduleName();
  void setModuleName(std::string name);
  const std::shared_ptr<const FNCModuleClass>& className() const { return class_; }

  bool isEqual(const FNCModule& other) const;
  size_t hash();
  // "<module name> <class name>"
  std::string description();

 private:
  const std::shared_ptr<const FNCModuleClass> class_;
  std::mutex mutex_;
  std::optional<std::string> name_;
};

}  // namespace fennic

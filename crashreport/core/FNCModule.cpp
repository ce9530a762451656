/*
 * Pairs a module class with a name that can be overridden; the name feeds the hash and
 * description, while equality looks at the class alone.
 */
#include "crashreport/core/FNCModule.h"

#include <functional>

namespace fennic {

FNCModule::FNCModule(std::shared_ptr<const FNCModuleClass> cls) : class_(std::move(cls)) {}

std::string FNCModule::moduleName() {
  std::lock_guard g(mutex_);
  if (!name_) name_ = class_ ? class_->name : std::string();
  return *name_;
}

void FNCModule::setModuleName(std::string name) {
  std::lock_guard g(mutex_);
  name_ = std::move(name);
}

bool FNCModule::isEqual(const FNCModule& other) const {
  if (this == &other) return true;
  if (!class_ || !other.class_) return class_ == other.class_;
  // Registering a class again creates a new object under the same name, so the names are compared
  // too.
  return class_ == other.class_ || class_->name == other.class_->name;
}

size_t FNCModule::hash() { return std::hash<std::string>()(moduleName()); }

std::string FNCModule::description() {
  return moduleName() + " " + (class_ ? class_->name : std::string("(null)"));
}

}  // namespace fennic

// The module table: what the SDK knows of each module class by its name - the class method its
// construct selector names and the class methods that give the module's instance. It stands in for
// looking classes and methods up by name at run time; the manager keeps the lookups' checks (a class
// that is not in the table, a selector it does not answer, a method it lacks, a method that gives
// no instance: the module cannot be made).
//
// shared() holds the two basic modules of this library (FNCReachability, FNCEnvironmentInfo); every
// other module's library adds its class when the program links it in (its registration function,
// called by the program's composition root before the SDK starts).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace fennic {

class FNCAbstractModule;

struct FNCModuleClass {
  using ClassMethod = std::function<std::shared_ptr<FNCAbstractModule>()>;

  std::string name;
  // The result of the class's construct selector; "" when the class does not answer it.
  std::string constructSelector;
  // The class methods that give an instance, by name.
  std::map<std::string, ClassMethod, std::less<>> classMethods;

  // A class whose construct selector names the one class method given.
  static FNCModuleClass with(std::string name, std::string selector, ClassMethod method);
};

class FNCModuleRegistry {
 public:
  static FNCModuleRegistry& shared();

  // Adds the class, replacing one of the same name.
  void registerClass(FNCModuleClass cls);
  // The class of that name, or null.
  std::shared_ptr<const FNCModuleClass> classNamed(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const FNCModuleClass>, std::less<>> classes_;
};

}  // namespace fennic

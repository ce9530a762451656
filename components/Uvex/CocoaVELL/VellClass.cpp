/*
 * Keeps one process-wide map from class name to class description and answers which class a
 * dynamic value has. Built-in classes are created and registered by their accessors; message
 * classes arrive through registerClass. Registration locks the map exclusively and lookups share
 * the lock. registerClass and classNamed set up the built-ins before locking, because registering
 * those takes the same lock.
 */
#include "components/Uvex/CocoaVELL/VellClass.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "components/Uvex/wire/ObjectException.h"

namespace vell {

namespace {

struct Registry {
  std::shared_mutex mutex;
  std::unordered_map<std::string, const ClassInfo*> byName;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives for the process; classes register during start-up
  return *r;
}

}  // namespace

// Built-in classes register themselves on first use; they hold their names before any message
// class can take one.
static void registerBuiltins() {
  // Naming the most derived classes is enough: each accessor evaluates its superclass first, so
  // NSMutableArray() also registers NSArray and NSObject.
  builtin::NSMutableDictionary();
  builtin::NSMutableArray();
  builtin::NSMutableData();
  builtin::NSMutableString();
  builtin::NSNumber();
}

bool registerClass(const ClassInfo* cls) {
  // Limited to message classes because a built-in registers from inside its own static
  // initialiser, and calling its accessor again there would re-enter that initialiser.
  if (cls->kind == ClassKind::Message) registerBuiltins();
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  // The first holder keeps the name: registering the same pointer again gives true, while a
  // different class under that name gives false and leaves the map unchanged.
  auto [it, inserted] = r.byName.try_emplace(std::string(cls->name), cls);
  return inserted || it->second == cls;
}

const ClassInfo* classNamed(std::string_view name) {
  registerBuiltins();
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  auto it = r.byName.find(std::string(name));
  return it == r.byName.end() ? nullptr : it->second;
}

namespace builtin {

#define VELL_BUILTIN(Name, Super, Kind)                                 \
  const ClassInfo& Name() {                                             \
    static const ClassInfo* c = [] {                                    \
      auto* info = new ClassInfo(#Name, Super, ClassKind::Kind);        \
      registerClass(info);                                              \
      return info;                                                      \
    }();                                                                \
    return *c;                                                          \
  }

VELL_BUILTIN(NSObject, nullptr, Root)
VELL_BUILTIN(NSNumber, &NSObject(), Number)
VELL_BUILTIN(NSString, &NSObject(), String)
VELL_BUILTIN(NSMutableString, &NSString(), String)
VELL_BUILTIN(NSData, &NSObject(), Data)
VELL_BUILTIN(NSMutableData, &NSData(), Data)
VELL_BUILTIN(NSArray, &NSObject(), Array)
VELL_BUILTIN(NSMutableArray, &NSArray(), Array)
VELL_BUILTIN(NSDictionary, &NSObject(), Dictionary)
VELL_BUILTIN(NSMutableDictionary, &NSDictionary(), Dictionary)

#undef VELL_BUILTIN

}  // namespace builtin

const ClassInfo* classOfValue(const platform::Value& v) {
  if (v.isNumber()) return &builtin::NSNumber();
  if (v.isString()) return &builtin::NSString();
  if (v.isData()) return &builtin::NSData();
  if (v.isArray()) return &builtin::NSArray();
  if (v.isDictionary()) return &builtin::NSDictionary();
  if (auto o = v.asObject(); o && *o) return classNamed((*o)->className());
  return nullptr;
}

}  // namespace vell

namespace vell {

// readGeneric in VellObject.h tests this class against the field's: NSMutableArray passes for a
// field declared NSArray or NSMutableArray, while NSArray would fail the second.
const ClassInfo* classOfReadValue(const platform::Value& v) {
  if (v.isData()) return &builtin::NSMutableData();
  if (v.isArray()) return &builtin::NSMutableArray();
  if (v.isDictionary()) return &builtin::NSMutableDictionary();
  return classOfValue(v);
}

// The names come in no particular order, since the map is unordered.
std::vector<std::string> classNamesOfNaming(const void* naming) {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  std::vector<std::string> out;
  for (const auto& [name, cls] : r.byName)
    if (cls->kind == ClassKind::Message && cls->naming == naming) out.push_back(name);
  return out;
}

}  // namespace vell

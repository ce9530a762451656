// Classes of the object runtime as data: the process-wide class registry (name to class, with the
// superclass chain for subclass tests), the built-in value classes (NSString, NSNumber, NSData,
// NSArray, NSDictionary and their mutable forms) and the element descriptions of containers.
//
// A description is a class or a pair; a pair describes a list (no key) or a map (key and value).
// Thread-safety: the registry may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/Uvex/CocoaVELL/Naming.h"
#include "platform/value/Value.h"

namespace vell {

enum class ClassKind : uint8_t { Root, Number, String, Data, Array, Dictionary, Message };

class ClassInfo {
 public:
  ClassInfo(std::string_view name, const ClassInfo* superclass, ClassKind kind,
            std::shared_ptr<platform::Object> (*create)() = nullptr, const void* naming = nullptr)
      : name(name), superclass(superclass), kind(kind), create(create), naming(naming) {}
  ClassInfo(const ClassInfo&) = delete;
  ClassInfo& operator=(const ClassInfo&) = delete;

  bool isSubclassOf(const ClassInfo* other) const {
    for (const ClassInfo* c = this; c; c = c->superclass)
      if (c == other) return true;
    return false;
  }

  const std::string_view name;
  const ClassInfo* const superclass;
  const ClassKind kind;
  // The plain initialiser of a message class (nullptr for value classes).
  std::shared_ptr<platform::Object> (*const create)();
  // Identifies the naming a message class belongs to (namingTag<N>()).
  const void* const naming;
};

// A distinct address per naming.
template <class N>
const void* namingTag() {
  static const char tag = 0;
  return &tag;
}

// Adds a class to the registry. A name identifies one class (ext texts, type encodings and keyed
// archives name classes): a second class under a name that is taken is refused and false returned.
bool registerClass(const ClassInfo* cls);
// The class of that name, or nullptr.
const ClassInfo* classNamed(std::string_view name);

namespace builtin {
const ClassInfo& NSObject();
const ClassInfo& NSNumber();
const ClassInfo& NSString();
const ClassInfo& NSMutableString();
const ClassInfo& NSData();
const ClassInfo& NSMutableData();
const ClassInfo& NSArray();
const ClassInfo& NSMutableArray();
const ClassInfo& NSDictionary();
const ClassInfo& NSMutableDictionary();
}  // namespace builtin

// The class of a dynamic value (nullptr for null and for kinds the runtime does not encode).
const ClassInfo* classOfValue(const platform::Value& v);
// The same for a value a reader made: its dictionaries, arrays and data are the mutable classes.
const ClassInfo* classOfReadValue(const platform::Value& v);
// The names of the registered message classes of a naming (namingTag<N>()).
std::vector<std::string> classNamesOfNaming(const void* naming);

template <class N>
struct BasicPair;

// A container element description: a class, a pair, or nothing.
template <class N>
struct Description {
  Description() = default;
  Description(const ClassInfo* c) : cls(c) {}
  Description(std::shared_ptr<const BasicPair<N>> p) : pair(std::move(p)) {}
  bool isNil() const { return !cls && !pair; }

  const ClassInfo* cls = nullptr;
  std::shared_ptr<const BasicPair<N>> pair;
};

// The element description of a container: key (nil for a list) and value.
template <class N>
struct BasicPair {
  Description<N> key;
  Description<N> value;

  static std::shared_ptr<const BasicPair> pairWithValue(Description<N> value, Description<N> key) {
    auto p = std::make_shared<BasicPair>();
    p->key = std::move(key);
    p->value = std::move(value);
    return p;
  }
  // "<key class, value class>"
  std::string description() const;

  // Parses an ext text: "O<class>", "V<ext>" (list), "M<nn><key ext of nn chars><value ext>" (map).
  static Description<N> analyzeExtStr(std::string_view ext);
  // The same for a whole field ext: under 128 characters and describing a list or a map.
  static std::shared_ptr<const BasicPair> pairFromExtStr(std::string_view ext);
};

using VellPair = BasicPair<VellNaming>;
using QuarnPair = BasicPair<QuarnNaming>;

extern template struct BasicPair<VellNaming>;
extern template struct BasicPair<QuarnNaming>;

}  // namespace vell

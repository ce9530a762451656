// Keyed archiving with secure decoding.
//
// An archive is a binary property list of the value tree. Property-list values (bool, numbers,
// strings, data, dates, arrays, dictionaries with string keys) are stored as they are; an object is
// stored as a dictionary holding its class name under "$class" and its fields under their property
// names. Plain dictionaries therefore must not contain a "$class" key: encode refuses them, so a
// decoded dictionary is never mistaken for an object. Null cannot be stored inside an array or as
// the root; a null field is simply left out.
//
// Decoding names the object classes it accepts. An object whose class is not in that set, or not
// registered, fails the whole decode; so does a field of the wrong kind (decodeInt64 of a string, an
// object of another class than asked for). Property-list values are always accepted. Input size,
// nesting depth and the number of values are limited (plist::Limits), and only the binary form is
// read. A truncated or hostile archive gives an error, never a crash.
//
// Declaring a class:
//
//   class AGScanFolder : public platform::archive::Archivable {
//    public:
//     std::string className() const override { return "AGScanFolder"; }
//     void encodeWithCoder(Coder& c) const override {
//       c.encode("path", path);
//       c.encode("status", status);
//     }
//     void initWithCoder(Decoder& d) override {
//       path = d.decodeString("path");
//       status = d.decodeInt64("status");
//     }
//     std::string path;
//     int64_t status = 0;
//   };
//   AG_ARCHIVABLE(AGScanFolder)   // in the .cpp: registers the class with the shared registry
//
// AG_ARCHIVABLE registers when its object file is linked in; a program that only decodes a class
// (never names it in code) should call registerClass<T>() from its start-up code instead.
//
// Thread-safety: encode/decode are reentrant. The registry may be read from any thread; register
// classes before decoding starts (registration is locked, but a decode that races a registration may
// not see it).
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/plist/Plist.h"
#include "platform/value/Value.h"

namespace platform::archive {

inline constexpr std::string_view kErrorDomain = "platform.archive";
inline constexpr std::string_view kClassKey = "$class";
enum ErrorCode : int64_t {
  kInvalidValue = 1,     // encode: a value that cannot be archived
  kClassNotAllowed = 2,  // decode: the class is not in the allowed set
  kUnknownClass = 3,     // decode: the class is allowed but not registered
  kMalformed = 4,        // decode: not an archive, or a malformed object
  kTooLarge = 5,         // over the size or value-count limit
  kTooDeep = 6,          // nested deeper than the limit
  kBadField = 7,         // decode: a field of the wrong kind or class
};

}  // namespace platform::archive

namespace platform::plist::detail {
class FieldSink;
}

namespace platform::archive {

class Coder;
class Decoder;
class ClassRegistry;
struct Access;

// Base of archivable classes. className() is the name stored under "$class".
class Archivable : public Object {
 public:
  virtual void encodeWithCoder(Coder& coder) const = 0;
  // Reads the fields. Typed decodes of a wrong kind fail the decode by themselves; a class may add
  // its own checks with decoder.fail().
  virtual void initWithCoder(Decoder& decoder) = 0;
  // Same class and the same encoded fields.
  bool isEqual(const Object& other) const override;
  // "<ClassName: {fields}>"
  std::string description() const override;
};

class Coder {
 public:
  // Stores value (objects inside are archived too). A null value is left out.
  void encode(std::string_view key, Value value);
  bool failed() const { return error_.has_value(); }

 private:
  friend struct Access;
  // shallow: values are kept as given, to be checked and archived as they are written.
  Coder(const ClassRegistry& registry, size_t depth, size_t maxDepth, bool shallow = false)
      : registry_(registry), depth_(depth), maxDepth_(maxDepth), shallow_(shallow) {}
  const ClassRegistry& registry_;
  Dictionary fields_;
  std::optional<Error> error_;
  size_t depth_;
  size_t maxDepth_;
  bool shallow_;
  plist::detail::FieldSink* sink_ = nullptr;  // shallow: the fields go there as they come
};

class Decoder {
 public:
  bool containsValue(std::string_view key) const;
  // The field fully decoded (objects inside checked against the allowed classes); null when absent.
  Value decodeValue(std::string_view key);
  // Absent fields give false / 0 / empty; a field of another kind fails the decode.
  bool decodeBool(std::string_view key);
  int64_t decodeInt64(std::string_view key);
  int32_t decodeInt32(std::string_view key);
  uint64_t decodeUInt64(std::string_view key);
  uint32_t decodeUInt32(std::string_view key);
  double decodeDouble(std::string_view key);
  float decodeFloat(std::string_view key);
  std::string decodeString(std::string_view key);
  Data decodeData(std::string_view key);
  std::optional<Date> decodeDate(std::string_view key);
  Array decodeArray(std::string_view key);
  Dictionary decodeDictionary(std::string_view key);

  // The object of class T (null when absent; another class fails the decode).
  template <class T>
  std::shared_ptr<const T> decodeObject(std::string_view key) {
    Value v = decodeValue(key);
    if (v.isNull() || failed()) return nullptr;
    auto o = v.objectAs<T>();
    if (!o) badField(key, "an object of the expected class");
    return o;
  }
  // An array whose elements are all objects of class T (absent gives an empty array).
  template <class T>
  std::vector<std::shared_ptr<const T>> decodeArrayOf(std::string_view key) {
    std::vector<std::shared_ptr<const T>> out;
    Value v = decodeValue(key);
    if (v.isNull() || failed()) return out;
    const Array* a = v.asArray();
    if (!a) {
      badField(key, "an array");
      return out;
    }
    for (const Value& item : *a) {
      auto o = item.objectAs<T>();
      if (!o) {
        badField(key, "an array of objects of the expected class");
        return {};
      }
      out.push_back(std::move(o));
    }
    return out;
  }

  // Fails the decode with a reason (for a class's own checks).
  void fail(std::string reason);
  bool failed() const { return error_.has_value(); }

 private:
  friend struct Access;
  struct Context {
    const std::set<std::string, std::less<>>& allowed;
    const ClassRegistry& registry;
    size_t maxDepth;
    // The fields hold decoded values already (objects made as the archive was read).
    bool decoded = false;
    // The last classes this decode met that are allowed and registered, with their entries: an
    // archive holds many objects of few classes.
    mutable std::string seenClass[2];
    mutable const void* seenEntry[2] = {nullptr, nullptr};
    mutable unsigned seenNext = 0;
  };
  Decoder(const Dictionary& fields, const Context& ctx, size_t depth) : fields_(fields), ctx_(ctx), depth_(depth) {}
  const Value* raw(std::string_view key, bool (*accept)(const Value&), const char* expected);
  void badField(std::string_view key, const char* expected);
  const Dictionary& fields_;
  const Context& ctx_;
  size_t depth_;
  std::optional<Error> error_;
};

// Class name -> how to make and read an object of it. Archivable classes need a factory; other
// object classes (like the error object) register an encoder and a decoder of their fields.
class ClassRegistry {
 public:
  using Factory = std::function<std::shared_ptr<Archivable>()>;
  using FieldEncoder = std::function<void(const Object&, Coder&)>;
  using FieldDecoder = std::function<ObjectRef(Decoder&)>;

  // The registry encode/decode use by default. "NSError" (ErrorObject) is registered in it.
  static ClassRegistry& shared();

  void registerClass(const std::string& name, Factory factory);
  void registerCodec(const std::string& name, FieldEncoder encoder, FieldDecoder decoder);
  bool isRegistered(std::string_view name) const;

 private:
  friend struct Access;
  struct Entry {
    Factory factory;
    FieldEncoder encoder;
    FieldDecoder decoder;
  };
  const Entry* find(std::string_view name) const;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// Registers T (default-constructible, derived from Archivable) under T().className().
template <class T>
void registerClass(ClassRegistry& registry = ClassRegistry::shared()) {
  static_assert(std::is_base_of_v<Archivable, T>, "registerClass needs an Archivable class");
  registry.registerClass(T().className(), [] { return std::make_shared<T>(); });
}

using AllowedClasses = std::set<std::string, std::less<>>;

// Value -> the property-list tree of the archive (objects become "$class" dictionaries).
Result<Value> encodeTree(const Value& value, const plist::Limits& limits = {},
                         const ClassRegistry& registry = ClassRegistry::shared());
// Value -> archive bytes (binary property list).
Result<Data> encode(const Value& value, const ClassRegistry& registry = ClassRegistry::shared());

// The property-list tree of an archive -> Value, instantiating only allowed, registered classes.
Result<Value> decodeTree(const Value& tree, const AllowedClasses& allowed, const plist::Limits& limits = {},
                         const ClassRegistry& registry = ClassRegistry::shared());
// Archive bytes -> Value.
Result<Value> decode(const Data& bytes, const AllowedClasses& allowed, const plist::Limits& limits = {},
                     const ClassRegistry& registry = ClassRegistry::shared());
Result<Value> decode(const void* bytes, size_t size, const AllowedClasses& allowed,
                     const plist::Limits& limits = {}, const ClassRegistry& registry = ClassRegistry::shared());

}  // namespace platform::archive

// Registers an Archivable class with the shared registry when the program starts.
#define AG_ARCHIVE_CONCAT_(a, b) a##b
#define AG_ARCHIVE_CONCAT(a, b) AG_ARCHIVE_CONCAT_(a, b)
#define AG_ARCHIVABLE(Class)                                                          \
  namespace {                                                                         \
  [[maybe_unused]] const bool AG_ARCHIVE_CONCAT(agArchivableRegistered_, __LINE__) = [] { \
    ::platform::archive::registerClass<Class>();                                      \
    return true;                                                                      \
  }();                                                                                \
  }

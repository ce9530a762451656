// The dynamic value: what a property list, a keyed archive, an XPC argument, a tagged encoding or a
// database row can hold. Numbers keep their kind (bool, char, signed and unsigned integers of each
// width, float, double) because several formats and peers depend on it; comparisons and lookups
// treat numbers by value, like the platform's number objects do.
//
// Thread-safety: a Value is a plain value type. Arrays, dictionaries and data are copied on copy;
// object references are shared (copying a Value that holds an object copies the reference).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

class Value;

using Data = std::vector<uint8_t>;
using Array = std::vector<Value>;

// A point in time: seconds since 2001-01-01 00:00:00 UTC (the reference date of property lists).
struct Date {
  double secondsSinceReferenceDate = 0;

  static constexpr double kUnixToReference = 978307200.0;
  static Date now();  // the wall reading of the platform clock
  static Date fromUnix(double unixSeconds) { return Date{unixSeconds - kUnixToReference}; }
  double unixSeconds() const { return secondsSinceReferenceDate + kUnixToReference; }
  // "2001-01-01 00:00:00 +0000"
  std::string description() const;
  auto operator<=>(const Date&) const = default;
};

// An object held by reference (an archived class instance, an error, ...). Subclasses name their
// class and say how they print and compare.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string className() const = 0;
  virtual std::string description() const;
  virtual bool isEqual(const Object& other) const { return this == &other; }
};
using ObjectRef = std::shared_ptr<const Object>;

class Dictionary;

class Value {
 public:
  enum class Kind : uint8_t {
    Null, Bool, Char, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Float, Double,
    String, Data, Date, Array, Dictionary, Object,
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::Bool), v_(std::in_place_index<1>, int64_t(b)) {}
  Value(char c) : kind_(Kind::Char), v_(std::in_place_index<1>, int64_t(c)) {}
  Value(int8_t i) : kind_(Kind::Int8), v_(std::in_place_index<1>, int64_t(i)) {}
  Value(int16_t i) : kind_(Kind::Int16), v_(std::in_place_index<1>, int64_t(i)) {}
  Value(int32_t i) : kind_(Kind::Int32), v_(std::in_place_index<1>, int64_t(i)) {}
  Value(long i) : kind_(Kind::Int64), v_(std::in_place_index<1>, int64_t(i)) {}
  Value(long long i) : kind_(Kind::Int64), v_(std::in_place_index<1>, int64_t(i)) {}
  Value(uint8_t i) : kind_(Kind::UInt8), v_(std::in_place_index<2>, uint64_t(i)) {}
  Value(uint16_t i) : kind_(Kind::UInt16), v_(std::in_place_index<2>, uint64_t(i)) {}
  Value(uint32_t i) : kind_(Kind::UInt32), v_(std::in_place_index<2>, uint64_t(i)) {}
  Value(unsigned long i) : kind_(Kind::UInt64), v_(std::in_place_index<2>, uint64_t(i)) {}
  Value(unsigned long long i) : kind_(Kind::UInt64), v_(std::in_place_index<2>, uint64_t(i)) {}
  Value(float f) : kind_(Kind::Float), v_(std::in_place_index<3>, double(f)) {}
  Value(double d) : kind_(Kind::Double), v_(std::in_place_index<3>, d) {}
  Value(const char* s) : kind_(Kind::String), v_(std::in_place_index<4>, s) {}
  Value(std::string s) : kind_(Kind::String), v_(std::in_place_index<4>, std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::String), v_(std::in_place_index<4>, s) {}
  Value(platform::Data d) : kind_(Kind::Data), v_(std::in_place_index<5>, std::move(d)) {}
  Value(platform::Date d) : kind_(Kind::Date), v_(std::in_place_index<6>, d) {}
  Value(platform::Array a);
  Value(platform::Dictionary d);
  Value(ObjectRef o);
  template <class T>
    requires std::is_base_of_v<Object, T>
  Value(std::shared_ptr<T> o) : Value(ObjectRef(std::move(o))) {}

  Value(const Value& other);
  Value& operator=(const Value& other);
  // Out of line, with the constructors that make collections and objects: the storage's variant
  // is then instantiated in one source, not in every source that holds a value.
  Value(Value&&) noexcept;
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isNumber() const { return kind_ >= Kind::Bool && kind_ <= Kind::Double; }
  bool isInteger() const { return kind_ >= Kind::Bool && kind_ <= Kind::UInt64; }
  bool isUnsigned() const { return kind_ >= Kind::UInt8 && kind_ <= Kind::UInt64; }
  bool isFloating() const { return kind_ == Kind::Float || kind_ == Kind::Double; }
  bool isString() const { return kind_ == Kind::String; }
  bool isData() const { return kind_ == Kind::Data; }
  bool isDate() const { return kind_ == Kind::Date; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isDictionary() const { return kind_ == Kind::Dictionary; }
  bool isObject() const { return kind_ == Kind::Object; }

  // Numeric views (numbers convert between kinds like the platform's number objects; other kinds
  // give 0 / false).
  bool boolValue() const;
  int64_t int64Value() const;
  uint64_t uint64Value() const;
  double doubleValue() const;
  // Checked views: the value when it has that kind, otherwise nothing / null.
  std::optional<int64_t> asInt64() const;     // any integer kind that fits in int64
  std::optional<uint64_t> asUInt64() const;   // any non-negative integer kind
  std::optional<double> asDouble() const;     // any number
  const std::string* asString() const;
  const platform::Data* asData() const;
  const platform::Date* asDate() const;
  const platform::Array* asArray() const;
  const platform::Dictionary* asDictionary() const;
  const ObjectRef* asObject() const;
  // Mutable access to a collection held by this value (copies it first if it is shared).
  platform::Array* mutableArray();
  platform::Dictionary* mutableDictionary();

  // The object when it is of class T.
  template <class T>
  std::shared_ptr<const T> objectAs() const {
    if (auto o = asObject()) return std::dynamic_pointer_cast<const T>(*o);
    return nullptr;
  }

  // Dictionary member access (null when this is not a dictionary or the key is absent).
  const Value& operator[](std::string_view key) const;
  // Array element access (null when out of range or not an array).
  const Value& at(size_t index) const;

  // What a "%@" conversion prints for this value.
  std::string description() const;

  // Equality of contents: numbers by numeric value across kinds (1 == 1.0 == true), strings, data,
  // dates and collections by contents, objects by isEqual.
  bool operator==(const Value& other) const;

  static const Value& null();

 private:
  using Storage = std::variant<std::monostate, int64_t, uint64_t, double, std::string, platform::Data,
                               platform::Date, std::shared_ptr<platform::Array>,
                               std::shared_ptr<platform::Dictionary>, ObjectRef>;
  Kind kind_ = Kind::Null;
  Storage v_;
};

// An ordered dictionary: keys keep their insertion order. Keys are values (strings in every
// property list, numbers in some tagged-encoding maps). Setting an existing key replaces its value
// in place.
class Dictionary {
 public:
  using Entry = std::pair<Value, Value>;

  Dictionary() = default;
  Dictionary(std::initializer_list<Entry> entries);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Value* find(const Value& key) const;
  Value* find(const Value& key);
  const Value* find(std::string_view key) const;
  // The value for a string key, to change in place (null when absent).
  Value* mutableValue(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The value for key, or null when absent.
  const Value& operator[](std::string_view key) const;
  void set(Value key, Value value);
  // Appends without looking for the key (constant time): for callers that know it is not present,
  // such as a copy of another dictionary's entries.
  void add(Value key, Value value) { entries_.emplace_back(std::move(key), std::move(value)); }
  void reserve(size_t n) { entries_.reserve(n); }
  // The entries, moved out (the dictionary is left empty).
  std::vector<Entry> takeEntries() { return std::exchange(entries_, {}); }
  bool remove(const Value& key);
  void clear() { entries_.clear(); }

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

  bool operator==(const Dictionary& other) const;  // same keys with equal values, any order

 private:
  std::vector<Entry> entries_;
};

const char* kindName(Value::Kind kind);

// An error: {domain, code, userInfo}. Completions take (result, optional error).
struct Error {
  std::string domain;
  int64_t code = 0;
  Dictionary userInfo;

  Error() = default;
  Error(std::string domain, int64_t code, Dictionary userInfo = {})
      : domain(std::move(domain)), code(code), userInfo(std::move(userInfo)) {}
  static Error withDescription(std::string domain, int64_t code, std::string description);

  // userInfo["NSLocalizedDescription"] when present, otherwise a generic text.
  std::string localizedDescription() const;
  // "Error Domain=<domain> Code=<code> \"<localized>\" UserInfo={...}"
  std::string description() const;
  bool operator==(const Error& o) const { return domain == o.domain && code == o.code; }
};

inline constexpr std::string_view kLocalizedDescriptionKey = "NSLocalizedDescription";

// An Error carried inside a Value (class name "NSError"), e.g. relayed as a message payload.
class ErrorObject final : public Object {
 public:
  explicit ErrorObject(Error e) : error(std::move(e)) {}
  std::string className() const override { return "NSError"; }
  std::string description() const override { return error.description(); }
  bool isEqual(const Object& other) const override;
  Error error;
};

// A result that is either a value or an error (factories that can fail return one).
// (An optional value beside the error rather than a variant of the two: results are in every
// source, and a variant costs each of them its machinery. value() of a failed result throws.)
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {}
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() & { return value_.value(); }
  const T& value() const& { return value_.value(); }
  T&& value() && { return std::move(value_).value(); }
  T* operator->() { return &value_.value(); }
  const T* operator->() const { return &value_.value(); }
  T& operator*() { return value(); }
  const Error& error() const { return error_; }

 private:
  std::optional<T> value_;
  Error error_;
};

// Void result: success or an error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : error_(std::move(e)) {}
  static Status success() { return {}; }
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace platform

/*
 * Implements the dynamically typed Value, the insertion-ordered Dictionary, and the text forms of
 * dates, errors and collections. A Value pairs kind_ with a variant: kind_ keeps the exact type,
 * while the integer kinds share int64_t or uint64_t storage and both floating kinds share double.
 * Arrays and dictionaries sit behind shared pointers, yet copying a Value duplicates them, so
 * changing one copy leaves the other alone. Dictionary lookup rests on Value equality, and
 * description() and equality recurse through nested collections.
 */
#include "platform/value/Value.h"

#include "platform/clock/Clock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace platform {

namespace {

// Strings inside collections are quoted unless they consist only of characters that the
// platform's collection descriptions leave bare.
bool needsQuotes(const std::string& s) {
  // An empty string needs quotes, or it would leave no trace in the listing.
  if (s.empty()) return true;
  // The loop variable is unsigned because isalnum is undefined for negative char values; bytes
  // from 0x80 up, as in UTF-8 letters, stay bare.
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '/' || c == '$' || c >= 0x80)) return true;
  }
  return false;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    // A newline becomes the two characters \n, so a quoted string never breaks the line layout of
    // its collection.
    if (c == '\n') { out += "\\n"; continue; }
    out += c;
  }
  out += '"';
  return out;
}

// The first line gets no padding, since the caller has already written its indentation or "key = "
// before it. With one level, "(\n    1\n)" becomes "(\n        1\n    )".
std::string indentLines(const std::string& text, int levels) {
  std::string pad(size_t(levels) * 4, ' ');
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!out.empty()) out += '\n';
    out += (start == 0 ? "" : pad) + line;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string elementDescription(const Value& v) {
  if (auto s = v.asString()) return needsQuotes(*s) ? quoted(*s) : *s;
  return v.description();
}

std::string formatDouble(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  // Shortest text that reads back to the same double.
  for (int prec = 1; prec <= 17; ++prec) {
    char b2[64];
    std::snprintf(b2, sizeof b2, "%.*g", prec, d);
    if (std::strtod(b2, nullptr) == d) return b2;
  }
  return buf;
}

}  // namespace

Date Date::now() {
  auto t = clock::wallNow().time_since_epoch();
  return fromUnix(std::chrono::duration<double>(t).count());
}

std::string Date::description() const {
  // Dates outside the years 1-9999 (or not finite) print as the nearest end of that range.
  double u = std::floor(unixSeconds());
  // NaN has to be replaced before the clamp, which would pass it through, and converting it to
  // time_t is undefined.
  if (std::isnan(u)) u = kUnixToReference;
  u = std::clamp(u, -62135596800.0, 253402300799.0);
  time_t t = time_t(u);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

std::string Object::description() const { return "<" + className() + ">"; }

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  // Going through set keeps keys unique: a repeated key keeps its first position and takes the
  // last value.
  for (auto& e : entries) set(e.first, e.second);
}

// A linear scan using Value equality, so a numeric key is found by its value whatever its kind.
// Treat the returned pointer as good only until the next set or remove.
const Value* Dictionary::find(const Value& key) const {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* Dictionary::find(const Value& key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

// Looks only at keys that are strings and compares them in place, without building a Value for the
// key.
const Value* Dictionary::find(std::string_view key) const {
  for (auto& e : entries_)
    if (auto s = e.first.asString(); s && *s == key) return &e.second;
  return nullptr;
}

const Value& Dictionary::operator[](std::string_view key) const {
  auto v = find(key);
  // A missing key and a key stored with a null value look the same here; find tells them apart.
  return v ? *v : Value::null();
}

void Dictionary::set(Value key, Value value) {
  // Overwriting keeps both the position and the key already stored; only new keys go to the end.
  if (auto existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

bool Dictionary::remove(const Value& key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

// Order does not matter. Keys are unique and the sizes are equal, so finding each entry of this
// one in the other is enough.
bool Dictionary::operator==(const Dictionary& other) const {
  if (size() != other.size()) return false;
  for (auto& e : entries_) {
    auto v = other.find(e.first);
    if (!v || !(*v == e.second)) return false;
  }
  return true;
}

Value::Value(platform::Dictionary d)
    : kind_(Kind::Dictionary), v_(std::make_shared<platform::Dictionary>(std::move(d))) {}

// The array alternative is chosen by position, so index 7 must follow along if the variant's
// alternatives are ever reordered.
Value::Value(platform::Array a)
    : kind_(Kind::Array), v_(std::in_place_index<7>, std::make_shared<platform::Array>(std::move(a))) {}
// An empty reference yields kind Null. o must be tested before it is moved, which holds only while
// kind_ is declared ahead of v_.
Value::Value(ObjectRef o) : kind_(o ? Kind::Object : Kind::Null), v_(std::move(o)) {}
// A moved-from collection keeps its kind_ but has lost its pointer, so assign to it before using
// it again.
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// Copying v_ at first only shares the pointer; the collection is then duplicated, and its elements
// pass through this constructor in turn, so nested collections are copied as well. Objects stay
// shared.
Value::Value(const Value& other) : kind_(other.kind_), v_(other.v_) {
  // Collections have value semantics: copy on copy.
  if (auto a = std::get_if<std::shared_ptr<platform::Array>>(&v_)) v_ = std::make_shared<platform::Array>(**a);
  else if (auto d = std::get_if<std::shared_ptr<platform::Dictionary>>(&v_))
    v_ = std::make_shared<platform::Dictionary>(**d);
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is complete before the old content is released, so assigning a value's own element
    // to it works, as in v = v.at(0).
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

const Value& Value::null() {
  static const Value n;
  return n;
}

bool Value::boolValue() const {
  if (auto i = std::get_if<int64_t>(&v_)) return *i != 0;
  if (auto u = std::get_if<uint64_t>(&v_)) return *u != 0;
  if (auto d = std::get_if<double>(&v_)) return *d != 0;
  return false;
}

// Never fails: non-numbers and NaN give 0, and doubles beyond the range stop at its ends, 1e30
// giving INT64_MAX. A large unsigned value wraps instead, UINT64_MAX giving -1. Use asInt64 where
// a changed value would matter.
int64_t Value::int64Value() const {
  if (auto i = std::get_if<int64_t>(&v_)) return *i;
  if (auto u = std::get_if<uint64_t>(&v_)) return int64_t(*u);
  if (auto d = std::get_if<double>(&v_)) {
    if (std::isnan(*d)) return 0;
    if (*d >= 9.2233720368547758e18) return INT64_MAX;
    if (*d <= -9.2233720368547758e18) return INT64_MIN;
    return int64_t(*d);
  }
  return 0;
}

uint64_t Value::uint64Value() const {
  if (auto i = std::get_if<int64_t>(&v_)) return uint64_t(*i);
  if (auto u = std::get_if<uint64_t>(&v_)) return *u;
  if (auto d = std::get_if<double>(&v_)) {
    // -3.0 goes through int64_t and wraps to 2^64 - 3, just as the integer -3 does; -0.5 and NaN
    // give 0.
    if (std::isnan(*d) || *d <= 0) return *d <= -1 ? uint64_t(int64_t(*d)) : 0;
    if (*d >= 1.8446744073709552e19) return UINT64_MAX;
    return uint64_t(*d);
  }
  return 0;
}

double Value::doubleValue() const {
  if (auto i = std::get_if<int64_t>(&v_)) return double(*i);
  if (auto u = std::get_if<uint64_t>(&v_)) return double(*u);
  if (auto d = std::get_if<double>(&v_)) return *d;
  return 0;
}

// Strict counterpart of int64Value: gives a result only for a stored integer that fits. Doubles
// are refused, even whole ones such as 2.0.
std::optional<int64_t> Value::asInt64() const {
  if (auto i = std::get_if<int64_t>(&v_)) return *i;
  if (auto u = std::get_if<uint64_t>(&v_); u && *u <= uint64_t(INT64_MAX)) return int64_t(*u);
  return std::nullopt;
}

std::optional<uint64_t> Value::asUInt64() const {
  if (auto i = std::get_if<int64_t>(&v_); i && *i >= 0) return uint64_t(*i);
  if (auto u = std::get_if<uint64_t>(&v_)) return *u;
  return std::nullopt;
}

std::optional<double> Value::asDouble() const {
  if (!isNumber()) return std::nullopt;
  return doubleValue();
}

const std::string* Value::asString() const { return std::get_if<std::string>(&v_); }
const Data* Value::asData() const { return std::get_if<platform::Data>(&v_); }
const Date* Value::asDate() const { return std::get_if<platform::Date>(&v_); }
const Array* Value::asArray() const {
  auto p = std::get_if<std::shared_ptr<platform::Array>>(&v_);
  return p ? p->get() : nullptr;
}
const Dictionary* Value::asDictionary() const {
  auto p = std::get_if<std::shared_ptr<platform::Dictionary>>(&v_);
  return p ? p->get() : nullptr;
}
const ObjectRef* Value::asObject() const { return std::get_if<ObjectRef>(&v_); }

Array* Value::mutableArray() {
  auto p = std::get_if<std::shared_ptr<platform::Array>>(&v_);
  if (!p) return nullptr;
  // A still shared array is split off first, so writes through the returned pointer reach this
  // value alone.
  if (p->use_count() > 1) *p = std::make_shared<platform::Array>(**p);
  return p->get();
}

Dictionary* Value::mutableDictionary() {
  auto p = std::get_if<std::shared_ptr<platform::Dictionary>>(&v_);
  if (!p) return nullptr;
  if (p->use_count() > 1) *p = std::make_shared<platform::Dictionary>(**p);
  return p->get();
}

// Returns the shared null for a missing key or a value that is no dictionary, so lookups can be
// chained, as in v["a"]["b"], without checking each step.
const Value& Value::operator[](std::string_view key) const {
  if (auto d = asDictionary()) return (*d)[key];
  return null();
}

const Value& Value::at(size_t index) const {
  if (auto a = asArray(); a && index < a->size()) return (*a)[index];
  return null();
}

std::string Value::description() const {
  switch (kind_) {
    case Kind::Null:
      return "<null>";
    case Kind::Bool:
    case Kind::Char:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
      // The signed kinds share int64_t storage, so a Bool prints as 1 or 0.
      return std::to_string(std::get<int64_t>(v_));
    case Kind::UInt8:
    case Kind::UInt16:
    case Kind::UInt32:
    case Kind::UInt64:
      return std::to_string(std::get<uint64_t>(v_));
    case Kind::Float: {
      char buf[64];
      // Six significant digits hide the noise of a float widened to double: 0.1f prints as 0.1.
      std::snprintf(buf, sizeof buf, "%g", std::get<double>(v_));
      return buf;
    }
    case Kind::Double:
      return formatDouble(std::get<double>(v_));
    case Kind::String:
      return std::get<std::string>(v_);
    case Kind::Data: {
      auto& d = std::get<platform::Data>(v_);
      static const char* hex = "0123456789abcdef";
      auto hexOf = [&](size_t from, size_t to) {
        std::string s;
        for (size_t i = from; i < to; ++i) {
          if (i > from && (i - from) % 4 == 0) s += ' ';
          s += hex[d[i] >> 4];
          s += hex[d[i] & 15];
        }
        return s;
      };
      std::string out = "{length = " + std::to_string(d.size()) + ", bytes = 0x";
      // Up to 24 bytes print in full as one run. Longer data shows its first and last eight in
      // groups of four: bytes 0 to 31 give "{length = 32, bytes = 0x00010203 04050607 ... 18191a1b
      // 1c1d1e1f}".
      if (d.size() <= 24) {
        std::string h;
        for (auto b : d) { h += hex[b >> 4]; h += hex[b & 15]; }
        out += h;
      } else {
        out += hexOf(0, 8) + " ... " + hexOf(d.size() - 8, d.size());
      }
      return out + "}";
    }
    case Kind::Date:
      return std::get<platform::Date>(v_).description();
    case Kind::Array: {
      auto& a = *asArray();
      if (a.empty()) return "(\n)";
      std::string out = "(\n";
      for (size_t i = 0; i < a.size(); ++i) {
        // Strings go through elementDescription and so may gain quotes here, while a string on its
        // own prints as it is.
        out += "    " + indentLines(elementDescription(a[i]), 1);
        out += i + 1 < a.size() ? ",\n" : "\n";
      }
      return out + ")";
    }
    case Kind::Dictionary: {
      auto& d = *asDictionary();
      if (d.empty()) return "{\n}";
      std::string out = "{\n";
      for (auto& [k, v] : d)
        out += "    " + elementDescription(k) + " = " + indentLines(elementDescription(v), 1) + ";\n";
      return out + "}";
    }
    case Kind::Object: {
      auto& o = std::get<ObjectRef>(v_);
      return o ? o->description() : "<null>";
    }
  }
  return {};
}

bool Value::operator==(const Value& other) const {
  if (isNumber() && other.isNumber()) {
    // With a double on either side both are compared as doubles, so integers beyond 2^53 may equal
    // a neighbour: 9007199254740993 equals 9007199254740992.0.
    if (isFloating() || other.isFloating()) return doubleValue() == other.doubleValue();
    // Signs are compared first because the 64-bit patterns alone would make -1 equal to
    // UINT64_MAX.
    bool neg1 = !isUnsigned() && int64Value() < 0, neg2 = !other.isUnsigned() && other.int64Value() < 0;
    if (neg1 != neg2) return false;
    return uint64Value() == other.uint64Value();
  }
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Null:
      return true;
    case Kind::String:
      return *asString() == *other.asString();
    case Kind::Data:
      return *asData() == *other.asData();
    case Kind::Date:
      return *asDate() == *other.asDate();
    case Kind::Array:
      return *asArray() == *other.asArray();
    case Kind::Dictionary:
      return *asDictionary() == *other.asDictionary();
    case Kind::Object: {
      auto& a = std::get<ObjectRef>(v_);
      auto& b = std::get<ObjectRef>(other.v_);
      // The same object is equal at once; otherwise the class names must agree before isEqual is
      // asked.
      return a == b || (a && b && a->className() == b->className() && a->isEqual(*b));
    }
    default:
      return false;
  }
}

const char* kindName(Value::Kind kind) {
  // Indexed by the enumerator's number, so the order must match Kind, and a new kind needs its
  // name here.
  static const char* names[] = {"null",   "bool",   "char",   "int8",   "int16",  "int32", "int64",
                                "uint8",  "uint16", "uint32", "uint64", "float",  "double", "string",
                                "data",   "date",   "array",  "dictionary", "object"};
  return names[size_t(kind)];
}

Error Error::withDescription(std::string domain, int64_t code, std::string description) {
  Error e(std::move(domain), code);
  // The text lives in userInfo under the key that localizedDescription looks up first, so it also
  // appears in the UserInfo part of description().
  e.userInfo.set(std::string(kLocalizedDescriptionKey), std::move(description));
  return e;
}

std::string Error::localizedDescription() const {
  if (auto s = userInfo[kLocalizedDescriptionKey].asString()) return *s;
  // Used when userInfo has no string under that key; a value of another kind there is passed over.
  return "The operation couldn't be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::string Error::description() const {
  return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription() +
         "\" UserInfo=" + Value(userInfo).description();
}

bool ErrorObject::isEqual(const Object& other) const {
  // The cast gives null for an object of another class, which makes the two unequal.
  auto o = dynamic_cast<const ErrorObject*>(&other);
  return o && o->error == error && o->error.userInfo == error.userInfo;
}

}  // namespace platform

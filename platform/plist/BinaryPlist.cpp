#include "platform/plist/BinaryPlist.h"

#include <cstring>
#include <memory>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

namespace platform::plist::detail {

namespace {

constexpr uint8_t kMagic[8] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
constexpr size_t kTrailerSize = 32;

Error makeError(ErrorCode code, std::string text) {
  return Error::withDescription(std::string(kErrorDomain), code, std::move(text));
}

inline __attribute__((always_inline)) uint64_t readBE(const uint8_t* p, size_t n) { return readBigEndian(p, n); }

// The rest of a string found not to be UTF-8 at i: 0 (it is written byte for byte), after looking
// for a NUL in what was not read yet.
size_t noUtf8(const uint8_t* p, size_t i, size_t n, bool& nul) {
  nul = nul || std::memchr(p + i, 0, n - i) != nullptr;
  return 0;
}

// Whether the 8 bytes hold a zero byte or one above 0x7F.
inline bool zeroOrHighByte(uint64_t w) {
  // A zero byte borrows into its high bit; a false alarm only sends the bytes to the slow path.
  return (((w - 0x0101010101010101ull) | w) & 0x8080808080808080ull) != 0;
}

}  // namespace

size_t widthFor(uint64_t v) {
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFFFFu) return 4;
  return 8;
}

size_t utf16Length(std::string_view s, bool& nul) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size(), units = 0;
  bool wide = false;
  nul = false;
  // Plain ASCII without NUL, the common case, eight bytes at a time (the last eight again where
  // the length is not a multiple: looking at a byte twice changes nothing).
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (zeroOrHighByte(w)) break;
  }
  if (i + 8 > n) {  // all whole words were plain: the last bytes decide
    if (i == n) return 0;
    uint64_t w = 0x0101010101010101ull;  // bytes that are neither zero nor high
    if (n >= 8) std::memcpy(&w, p + n - 8, 8);
    else std::memcpy(&w, p + i, n - i);
    if (!zeroOrHighByte(w)) return 0;
  }
  units = i;
  for (; i < n;) {
    uint8_t c = p[i];
    if (c < 0x80) {
      nul = nul || c == 0;
      ++i;
      ++units;
      continue;
    }
    wide = true;
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return noUtf8(p, i, n, nul);
    if (i + len > n) return noUtf8(p, i, n, nul);
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return noUtf8(p, i, n, nul);
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return noUtf8(p, i, n, nul);
    units += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return wide ? units : 0;
}

size_t markerSize(size_t length) { return length < 15 ? 1 : 2 + widthFor(length); }

size_t textSize(std::string_view s, size_t units) { return units ? markerSize(units) + 2 * units : markerSize(s.size()) + s.size(); }

size_t signedSize(int64_t i) { return 1 + (i < 0 ? 8 : widthFor(uint64_t(i))); }

size_t unsignedSize(uint64_t u) { return 1 + (u > uint64_t(std::numeric_limits<int64_t>::max()) ? 16 : widthFor(u)); }

namespace {

size_t integerCode(size_t width) { return width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3; }

}  // namespace

uint8_t* putBigEndian(uint8_t* p, uint64_t v, size_t n) {
  switch (n) {
    case 1:
      p[0] = uint8_t(v);
      break;
    case 2:
      p[0] = uint8_t(v >> 8);
      p[1] = uint8_t(v);
      break;
    case 4: {
      uint32_t be = __builtin_bswap32(uint32_t(v));
      std::memcpy(p, &be, 4);
      break;
    }
    case 8: {
      uint64_t be = __builtin_bswap64(v);
      std::memcpy(p, &be, 8);
      break;
    }
    default:
      for (size_t i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * (n - 1 - i)));
  }
  return p + n;
}

uint8_t* putMarker(uint8_t* p, uint8_t kind, size_t length) {
  if (length < 15) {
    *p++ = uint8_t(kind | length);
    return p;
  }
  *p++ = uint8_t(kind | 0x0F);
  size_t w = widthFor(length);
  *p++ = uint8_t(0x10 | integerCode(w));
  return putBigEndian(p, length, w);
}

namespace {

uint8_t* putUnsignedInt(uint8_t* p, uint64_t u) {
  size_t w = widthFor(u);
  *p++ = uint8_t(0x10 | integerCode(w));
  return putBigEndian(p, u, w);
}

uint8_t* putUtf16(uint8_t* p, std::string_view s) {
  const auto* q = reinterpret_cast<const uint8_t*>(s.data());
  auto unit = [&](uint32_t u) {
    *p++ = uint8_t(u >> 8);
    *p++ = uint8_t(u);
  };
  for (size_t i = 0; i < s.size();) {
    uint8_t c = q[i];
    uint32_t cp;
    size_t len;
    if (c < 0x80) cp = c, len = 1;
    else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, len = 2;
    else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, len = 3;
    else cp = c & 0x07, len = 4;
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (q[i + k] & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return p;
}

}  // namespace

uint8_t* putText(uint8_t* p, std::string_view s, size_t units) {
  if (units) return putUtf16(putMarker(p, 0x60, units), s);
  p = putMarker(p, 0x50, s.size());
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

uint8_t* putSigned(uint8_t* p, int64_t i) {
  if (i >= 0) return putUnsignedInt(p, uint64_t(i));
  *p++ = 0x13;
  return putBigEndian(p, uint64_t(i), 8);
}

uint8_t* putUnsigned(uint8_t* p, uint64_t u) {
  if (u <= uint64_t(std::numeric_limits<int64_t>::max())) return putUnsignedInt(p, u);
  *p++ = 0x14;
  p = putBigEndian(p, 0, 8);
  return putBigEndian(p, u, 8);
}

void putHeader(uint8_t* p) { std::memcpy(p, kMagic, 8); }

void putTrailer(uint8_t* p, size_t offsetSize, size_t refSize, uint64_t count, uint64_t tableAt) {
  std::memset(p, 0, kTrailerSize);
  p[6] = uint8_t(offsetSize);
  p[7] = uint8_t(refSize);
  putBigEndian(p + 8, count, 8);
  putBigEndian(p + 24, tableAt, 8);
}

namespace {

class Writer {
 public:
  // The numbering tables are the thread's own and keep their capacity from one list to the next
  // (a list written while another is, by an object's own coding, gets tables of its own).
  Writer(const Limits& limits, const ObjectWriter* objectWriter)
      : limits_(limits),
        objectWriter_(objectWriter),
        shared_(claimScratch()),
        own_(shared_ ? nullptr : std::make_unique<Scratch>()),
        scratch_(shared_ ? *shared_ : *own_),
        objects_(scratch_.objects),
        refs_(scratch_.refs),
        pairs_(scratch_.pairs),
        keys_(scratch_.keys),
        values_(scratch_.values) {
    objects_.clear();
    refs_.clear();
    pairs_.clear();
    keys_.clear();
  }
  ~Writer() {
    values_.clear();
    if (!shared_) return;
    // The tables of a huge list are let go with it, not kept until the thread writes again.
    if (shared_->objects.capacity() > kKeptSlots || shared_->values.capacity() > kKeptSlots ||
        shared_->keys.capacity() > kKeptKeyBytes) {
      *shared_ = Scratch();
      std::string().swap(shared_->keys);  // an empty string moved in leaves the buffer where it is
    }
    shared_->inUse = false;
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Status write(const Value& root, Data& out, size_t headerBytes) {
    if (number(root, 0) == kFailed) return failure();
    return emit(out, headerBytes);
  }

  // A root dictionary of the given entries, numbered as a dictionary holding them would be.
  Status writeEntries(const RootEntry* entries, size_t count, Data& out, size_t headerBytes) {
    objects_.push_back({nullptr, 0, 0, 0, SlotKind::Fields});
    FieldsFrame frame(*this, 0);
    for (size_t i = 0; i < count && !error_ && !repeatedKey_; ++i) frame.add(entries[i].key, *entries[i].value);
    if (error_ || repeatedKey_) return failure();
    frame.finish(objects_[0]);
    return emit(out, headerBytes);
  }

 private:
  Status failure() const {
    if (repeatedKey_ && !error_) return makeError(kInvalidValue, "a dictionary key was given twice");
    return *error_;
  }

  // Writes the numbered objects: the list grows out once, by what they take.
  Status emit(Data& out, size_t headerBytes) {
    size_t count = objects_.size();
    refSize_ = widthFor(count - 1);
    uint64_t tableAt = 8 + bytes_ + refs_.size() * refSize_;
    size_t offsetSize = widthFor(tableAt);
    size_t base = out.size() + headerBytes;
    out.resize(base + size_t(tableAt) + count * offsetSize + kTrailerSize);
    uint8_t* start = out.data() + base;
    p_ = start;
    std::memcpy(p_, kMagic, 8);
    p_ += 8;
    uint8_t* table = start + tableAt;
    for (size_t i = 0; i < count; ++i) {
      put(table, uint64_t(p_ - start), offsetSize);
      table += offsetSize;
      writeObject(objects_[i]);
    }
    putTrailer(table, offsetSize, refSize_, count, tableAt);
    return {};
  }

  // What one object of the list is: a value, a key of an archived object's fields (its bytes in
  // keys_), or the dictionary of an archived object (its pairs of references in refs_).
  enum class SlotKind : uint8_t { Value, Key, Fields };
  struct Slot {
    const Value* value;
    size_t firstRef;  // collections and fields: their references in refs_; keys: their offset in keys_
    size_t units;     // strings and keys: UTF-16 code units, 0 for bytes written as they are
    uint32_t length = 0;  // keys: bytes; fields: pairs
    SlotKind kind = SlotKind::Value;
  };
  // Values handed over by objects' coding, alive while the list is written: blocks that keep their
  // place (a slot points at its value) and are kept from one list to the next.
  class ValueStore {
   public:
    ValueStore() = default;
    ValueStore(const ValueStore&) = delete;
    ValueStore& operator=(ValueStore&& other) noexcept {
      clear();
      blocks_ = std::move(other.blocks_);
      used_ = std::exchange(other.used_, 0);
      return *this;
    }
    ~ValueStore() { clear(); }
    const Value& push(Value&& v) {
      if (used_ == blocks_.size() * kBlock) blocks_.push_back(std::make_unique<Block>());
      Value* slot = at(used_);
      new (slot) Value(std::move(v));
      ++used_;
      return *slot;
    }
    void clear() {
      for (size_t i = 0; i < used_; ++i) at(i)->~Value();
      used_ = 0;
    }
    size_t capacity() const { return blocks_.size() * kBlock; }

   private:
    static constexpr size_t kBlock = 64;
    struct Block {
      alignas(Value) unsigned char bytes[kBlock * sizeof(Value)];
    };
    Value* at(size_t i) { return reinterpret_cast<Value*>(blocks_[i / kBlock]->bytes) + i % kBlock; }
    std::vector<std::unique_ptr<Block>> blocks_;
    size_t used_ = 0;
  };
  struct Scratch {
    std::vector<Slot> objects;
    std::vector<uint32_t> refs;
    std::vector<uint32_t> pairs;  // references of the fields of the objects being written
    std::string keys;             // bytes of the fields' keys
    ValueStore values;
    bool inUse = false;
  };
  // What the tables keep from one list to the next: room for the messages written all the time,
  // not for the rare huge one.
  static constexpr size_t kKeptSlots = size_t(1) << 12;
  static constexpr size_t kKeptKeyBytes = size_t(64) << 10;
  static Scratch* claimScratch() {
    thread_local Scratch s;
    if (s.inUse) return nullptr;
    s.inUse = true;
    return &s;
  }

  // Where an archived object's coding puts its "$class" and its fields, in order: each key and
  // value is numbered as it comes, like the entries of a dictionary.
  class FieldsFrame final : public FieldSink {
   public:
    FieldsFrame(Writer& w, size_t depth) : w_(w), depth_(depth), firstPair_(w.pairs_.size()) {}
    void field(std::string_view key, Value value) override {
      if (w_.error_ || w_.repeatedKey_) return;
      add(key, w_.values_.push(std::move(value)));
    }
    // The same for a value that stays alive while the list is written.
    void add(std::string_view key, const Value& value) {
      if (key.find('\0') != std::string_view::npos) {
        w_.fail(makeError(kInvalidValue, "a property-list key cannot contain NUL"));
        return;
      }
      // A key given twice keeps its first place and its last value: this list cannot be written
      // in one pass then (see writeBinary).
      for (size_t i = firstPair_; i < w_.pairs_.size(); i += 2) {
        const Slot& k = w_.objects_[w_.pairs_[i]];
        if (std::string_view(w_.keys_).substr(k.firstRef, k.length) == key) {
          w_.repeatedKey_ = true;
          return;
        }
      }
      uint32_t k = w_.numberKey(key);
      if (k == kFailed) return;
      uint32_t v = w_.number(value, depth_ + 1);
      if (v == kFailed) return;
      w_.pairs_.push_back(k);
      w_.pairs_.push_back(v);
    }
    // Moves the pairs into refs_ (keys first, then values) for the object's slot.
    void finish(Slot& slot) {
      size_t n = (w_.pairs_.size() - firstPair_) / 2;
      slot.firstRef = w_.refs_.size();
      slot.length = uint32_t(n);
      for (size_t i = 0; i < n; ++i) w_.refs_.push_back(w_.pairs_[firstPair_ + 2 * i]);
      for (size_t i = 0; i < n; ++i) w_.refs_.push_back(w_.pairs_[firstPair_ + 2 * i + 1]);
      w_.pairs_.resize(firstPair_);
      w_.bytes_ += markerSize(n);
    }

   private:
    Writer& w_;
    size_t depth_;
    size_t firstPair_;
  };

  uint32_t numberKey(std::string_view key) {
    if (objects_.size() >= std::numeric_limits<uint32_t>::max()) return fail(makeError(kTooLarge, "too many values"));
    auto id = uint32_t(objects_.size());
    bool nul = false;
    size_t units = utf16Length(key, nul);
    bytes_ += textSize(key, units);
    Slot slot{nullptr, keys_.size(), units, uint32_t(key.size()), SlotKind::Key};
    keys_.append(key);
    objects_.push_back(slot);
    return id;
  }

  static void put(uint8_t* p, uint64_t v, size_t n) { putBigEndian(p, v, n); }

  // Numbers every object in the order it is written (a collection before its members, whose
  // numbers go into the collection's slots of refs_) and adds up the bytes of the objects; kFailed,
  // with error_ set, for a value that has no property-list form.
  static constexpr uint32_t kFailed = std::numeric_limits<uint32_t>::max();
  uint32_t fail(Error e) {
    if (!error_) error_ = std::move(e);
    return kFailed;
  }

  uint32_t number(const Value& v, size_t depth, bool objectFields = false) {
    using K = Value::Kind;
    if (objects_.size() >= std::numeric_limits<uint32_t>::max()) return fail(makeError(kTooLarge, "too many values"));
    auto id = uint32_t(objects_.size());
    switch (v.kind()) {
      case K::Null:
        return fail(makeError(kInvalidValue, "a property list cannot hold null"));
      case K::Object: {
        if (!objectWriter_) return fail(makeError(kInvalidValue, "a property list cannot hold the object " + v.description()));
        if (depth >= limits_.maxDepth) return fail(makeError(kTooDeep, "value nested too deeply"));
        if (!objectWriter_->stream || expandObjects_) {
          auto fields = objectWriter_->fields(**v.asObject());
          if (!fields) return fail(fields.error());
          return number(values_.push(std::move(fields.value())), depth, true);
        }
        // Written as the object's coding gives its fields, with no dictionary made of them.
        objects_.push_back({nullptr, 0, 0, 0, SlotKind::Fields});
        FieldsFrame frame(*this, depth);
        Status coded = objectWriter_->stream(**v.asObject(), frame);
        if (!coded) {
          error_ = coded.error();  // the coding's own error comes first
          return kFailed;
        }
        if (error_ || repeatedKey_) return kFailed;
        frame.finish(objects_[id]);
        return id;
      }
      case K::Bool:
        bytes_ += 1;
        break;
      case K::Char: case K::Int8: case K::Int16: case K::Int32: case K::Int64:
        bytes_ += signedSize(v.int64Value());
        break;
      case K::UInt8: case K::UInt16: case K::UInt32: case K::UInt64:
        bytes_ += unsignedSize(v.uint64Value());
        break;
      case K::Float: case K::Double: case K::Date:
        bytes_ += 9;
        break;
      case K::Data:
        bytes_ += markerSize(v.asData()->size()) + v.asData()->size();
        break;
      case K::String: {
        const std::string& s = *v.asString();
        bool nul = false;
        size_t units = utf16Length(s, nul);
        if (nul) return fail(makeError(kInvalidValue, "a property-list string cannot contain NUL"));
        bytes_ += textSize(s, units);
        objects_.push_back({&v, 0, units});
        return id;
      }
      case K::Array: {
        if (depth >= limits_.maxDepth) return fail(makeError(kTooDeep, "value nested too deeply"));
        const Array& a = *v.asArray();
        size_t first = refs_.size();
        objects_.push_back({&v, first, 0});
        bytes_ += markerSize(a.size());
        refs_.resize(first + a.size());
        for (size_t i = 0; i < a.size(); ++i) {
          uint32_t child = number(a[i], depth + 1);
          if (child == kFailed) return kFailed;
          refs_[first + i] = child;
        }
        return id;
      }
      case K::Dictionary: {
        if (depth >= limits_.maxDepth) return fail(makeError(kTooDeep, "value nested too deeply"));
        const Dictionary& d = *v.asDictionary();
        if (objectWriter_ && !objectFields && d.contains(objectWriter_->classKey))
          return fail(makeError(kInvalidValue, "a plain dictionary cannot contain the key \"" +
                                              std::string(objectWriter_->classKey) + "\""));
        size_t n = d.size(), first = refs_.size();
        objects_.push_back({&v, first, 0});
        bytes_ += markerSize(n);
        refs_.resize(first + 2 * n);
        size_t i = 0;
        for (const auto& [key, item] : d) {
          if (!key.isString()) return fail(makeError(kInvalidValue, "property-list keys are strings, not " + key.description()));
          if (key.asString()->find('\0') != std::string::npos)
            return fail(makeError(kInvalidValue, "a property-list key cannot contain NUL"));
          uint32_t k = number(key, depth + 1);
          if (k == kFailed) return kFailed;
          uint32_t c = number(item, depth + 1);
          if (c == kFailed) return kFailed;
          refs_[first + i] = k;
          refs_[first + n + i] = c;
          ++i;
        }
        return id;
      }
    }
    objects_.push_back({&v, 0, 0});
    return id;
  }

  void marker(uint8_t kind, size_t length) { p_ = putMarker(p_, kind, length); }

  void real(uint8_t m, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    *p_++ = m;
    p_ = putBigEndian(p_, bits, 8);
  }

  void references(size_t first, size_t n) {
    for (size_t i = 0; i < n; ++i) p_ = putBigEndian(p_, refs_[first + i], refSize_);
  }

  // A string: in UTF-16 when it has units, byte for byte otherwise.
  void text(std::string_view s, size_t units) { p_ = putText(p_, s, units); }

  void writeObject(const Slot& slot) {
    using K = Value::Kind;
    if (slot.kind == SlotKind::Key) {
      text(std::string_view(keys_).substr(slot.firstRef, slot.length), slot.units);
      return;
    }
    if (slot.kind == SlotKind::Fields) {
      marker(0xD0, slot.length);
      references(slot.firstRef, 2 * size_t(slot.length));
      return;
    }
    const Value& v = *slot.value;
    switch (v.kind()) {
      case K::Bool:
        *p_++ = v.boolValue() ? 0x09 : 0x08;
        return;
      case K::Char: case K::Int8: case K::Int16: case K::Int32: case K::Int64:
        p_ = putSigned(p_, v.int64Value());
        return;
      case K::UInt8: case K::UInt16: case K::UInt32: case K::UInt64:
        p_ = putUnsigned(p_, v.uint64Value());
        return;
      case K::Float: case K::Double:
        real(0x23, v.doubleValue());
        return;
      case K::Date:
        real(0x33, v.asDate()->secondsSinceReferenceDate);
        return;
      case K::Data: {
        const Data& d = *v.asData();
        marker(0x40, d.size());
        if (!d.empty()) std::memcpy(p_, d.data(), d.size());
        p_ += d.size();
        return;
      }
      case K::String: {
        text(*v.asString(), slot.units);
        return;
      }
      case K::Array:
        marker(0xA0, v.asArray()->size());
        references(slot.firstRef, v.asArray()->size());
        return;
      case K::Dictionary:
        marker(0xD0, v.asDictionary()->size());
        references(slot.firstRef, 2 * v.asDictionary()->size());
        return;
      default:
        return;  // refused while numbering
    }
  }

  const Limits& limits_;
  const ObjectWriter* objectWriter_;
  Scratch* shared_;
  std::unique_ptr<Scratch> own_;
  Scratch& scratch_;
  std::vector<Slot>& objects_;
  std::vector<uint32_t>& refs_;
  std::vector<uint32_t>& pairs_;
  std::string& keys_;
  ValueStore& values_;
  std::optional<Error> error_;
  bool repeatedKey_ = false;

 public:
  // Objects are written from the dictionaries their fields make (for objects that give a key
  // twice).
  bool expandObjects_ = false;
  bool repeatedKey() const { return repeatedKey_; }

 private:
  size_t bytes_ = 0;
  size_t refSize_ = 1;
  uint8_t* p_ = nullptr;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t size, const Limits& limits, const ObjectReader* objects)
      : p_(p), size_(size), limits_(limits), objects_(objects) {}

  Result<Value> read() {
    if (size_ < 8 + 1 + kTrailerSize || std::memcmp(p_, kMagic, 8) != 0) return bad("too short");
    const uint8_t* t = p_ + size_ - kTrailerSize;
    offsetSize_ = t[6];
    refSize_ = t[7];
    numObjects_ = readBE(t + 8, 8);
    uint64_t root = readBE(t + 16, 8), tableAt = readBE(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return bad("bad integer sizes");
    if (numObjects_ == 0 || root >= numObjects_) return bad("bad object count");
    size_t objectsEnd = size_ - kTrailerSize;
    if (tableAt < 8 || tableAt > objectsEnd) return bad("bad offset table");
    if (numObjects_ > (objectsEnd - tableAt) / offsetSize_) return bad("offset table out of range");
    if (numObjects_ > limits_.maxValues) return makeError(kTooLarge, "property list has too many values");
    tableAt_ = size_t(tableAt);
    Value v = object(root, 0, false);
    if (error_) return *error_;
    return v;
  }

 private:
  Error bad(const char* why) { return makeError(kMalformed, std::string("binary property list: ") + why); }
  Value fail(Error e) {
    if (!error_) error_ = std::move(e);
    return Value();
  }
  Value malformed(const char* why) { return fail(bad(why)); }

  bool fits(size_t start, uint64_t count, uint64_t unit) const {
    if (start > tableAt_) return false;
    if (unit && count > (tableAt_ - start) / unit) return false;
    return true;
  }

  // The length of a collection, data or string at offset: the low nibble, or an integer object after
  // the marker. start is set to the first byte after it.
  bool length(size_t offset, uint64_t& len, size_t& start) const {
    uint8_t low = p_[offset] & 0x0F;
    start = offset + 1;
    if (low != 0x0F) {
      len = low;
      return true;
    }
    if (start >= tableAt_) return false;
    uint8_t m = p_[start];
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return false;
    size_t n = size_t(1) << (m & 0x0F);
    if (start + 1 + n > tableAt_) return false;
    len = readBE(p_ + start + 1, n);
    start += 1 + n;
    return true;
  }

  uint64_t ref(size_t at) const { return readBE(p_ + at, refSize_); }

  Value object(uint64_t index, size_t depth, bool key) {
    if (error_) return Value();
    if (++count_ > limits_.maxValues) return fail(makeError(kTooLarge, "property list has too many values"));
    size_t offset = size_t(readBE(p_ + tableAt_ + index * offsetSize_, offsetSize_));
    if (offset < 8 || offset >= tableAt_) return malformed("object offset out of range");
    uint8_t m = p_[offset];
    uint8_t kind = m >> 4, low = m & 0x0F;
    size_t start = offset + 1;
    uint64_t len = 0;
    if (key && kind != 0x5 && kind != 0x6) return malformed("dictionary key is not a string");
    switch (kind) {
      case 0x0:
        if (m == 0x08) return Value(false);
        if (m == 0x09) return Value(true);
        return malformed("bad marker");
      case 0x1: {
        if (low > 4 || !fits(start, uint64_t(1) << low, 1)) return malformed("integer out of range");
        if (low < 3) return Value(int64_t(readBE(p_ + start, size_t(1) << low)));
        if (low == 3) return Value(int64_t(readBE(p_ + start, 8)));
        uint64_t high = readBE(p_ + start, 8), lowBits = readBE(p_ + start + 8, 8);
        if (high == 0) {
          if (lowBits > uint64_t(std::numeric_limits<int64_t>::max())) return Value(lowBits);
          return Value(int64_t(lowBits));
        }
        if (high == ~uint64_t(0) && int64_t(lowBits) < 0) return Value(int64_t(lowBits));
        return malformed("integer out of range");
      }
      case 0x2: {
        if (low < 2 || low > 3 || !fits(start, uint64_t(1) << low, 1)) return malformed("real out of range");
        if (low == 2) {
          uint32_t bits = uint32_t(readBE(p_ + start, 4));
          float f;
          std::memcpy(&f, &bits, 4);
          return Value(double(f));
        }
        uint64_t bits = readBE(p_ + start, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        return Value(d);
      }
      case 0x3: {
        if (m != 0x33 || !fits(start, 8, 1)) return malformed("bad date");
        uint64_t bits = readBE(p_ + start, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        return Value(Date{d});
      }
      case 0x4: {
        if (!length(offset, len, start) || !fits(start, len, 1)) return malformed("data out of range");
        return Value(Data(p_ + start, p_ + start + len));
      }
      case 0x5: {
        if (!length(offset, len, start) || !fits(start, len, 1)) return malformed("string out of range");
        if (std::memchr(p_ + start, 0, size_t(len))) return malformed("string contains NUL");
        return Value(std::string(reinterpret_cast<const char*>(p_ + start), size_t(len)));
      }
      case 0x6: {
        if (!length(offset, len, start) || !fits(start, len, 2)) return malformed("string out of range");
        std::string s;
        if (!appendUtf16(p_ + start, len, s)) return malformed("string contains NUL");
        return Value(std::move(s));
      }
      case 0x8:
        if (!fits(start, uint64_t(low) + 1, 1) || low > 7) return malformed("uid out of range");
        return Value(uint64_t(readBE(p_ + start, size_t(low) + 1)));
      case 0xA: case 0xC: case 0xD: {
        if (depth >= limits_.maxDepth) return fail(makeError(kTooDeep, "property list nested too deeply"));
        if (!length(offset, len, start)) return malformed("bad collection length");
        bool dict = kind == 0xD;
        uint64_t n = dict ? len * 2 : len;
        if (len > (uint64_t(1) << 40) || !fits(start, n, refSize_)) return malformed("collection out of range");
        if (n > limits_.maxValues) return fail(makeError(kTooLarge, "property list has too many values"));
        for (uint64_t i = 0; i < n; ++i)
          if (ref(start + size_t(i) * refSize_) >= numObjects_) return malformed("reference out of range");
        if (!dict) {
          Array a;
          a.reserve(size_t(len));
          for (uint64_t i = 0; i < len && !error_; ++i) a.push_back(object(ref(start + size_t(i) * refSize_), depth + 1, false));
          if (error_) return Value();
          return Value(std::move(a));
        }
        // A repeated key keeps its first place and its last value, as Dictionary::set does; large
        // dictionaries look keys up in a hash set so that building them stays linear.
        Dictionary d;
        d.reserve(size_t(len));
        std::unordered_map<std::string_view, size_t> seen;
        const bool hashed = len > 16;
        for (uint64_t i = 0; i < len && !error_; ++i) {
          Value k = object(ref(start + size_t(i) * refSize_), depth + 1, true);
          if (error_) break;
          Value v = object(ref(start + size_t(len + i) * refSize_), depth + 1, false);
          if (error_) break;
          if (!hashed) {
            if (Value* existing = d.mutableValue(*k.asString())) *existing = std::move(v);
            else d.add(std::move(k), std::move(v));
            continue;
          }
          // Keys are stored in the dictionary's own entries, which do not move after reserve().
          auto found = seen.find(*k.asString());
          if (found != seen.end()) {
            *d.mutableValue(*k.asString()) = std::move(v);
            continue;
          }
          d.add(std::move(k), std::move(v));
          seen.emplace(*d.entries().back().first.asString(), d.size() - 1);
        }
        if (error_) return Value();
        if (objects_ && std::as_const(d).find(objects_->classKey)) {
          auto made = objects_->make(d, depth);
          if (!made) return fail(made.error());
          return std::move(made.value());
        }
        return Value(std::move(d));
      }
      default:
        return malformed("bad marker");
    }
  }

  const uint8_t* p_;
  size_t size_;
  const Limits& limits_;
  const ObjectReader* objects_;
  size_t offsetSize_ = 0, refSize_ = 0, tableAt_ = 0;
  uint64_t numObjects_ = 0;
  size_t count_ = 0;
  std::optional<Error> error_;
};

}  // namespace

bool appendUtf16(const uint8_t* q, uint64_t units, std::string& s) {
  s.reserve(s.size() + size_t(units) * 3);
  for (uint64_t i = 0; i < units; ++i) {
    uint32_t u = uint32_t(q[2 * i]) << 8 | q[2 * i + 1];
    if (u == 0) return false;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      uint32_t u2 = uint32_t(q[2 * i + 2]) << 8 | q[2 * i + 3];
      if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00);
        ++i;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;  // a lone surrogate
    if (u < 0x80) {
      s += char(u);
    } else if (u < 0x800) {
      s += char(0xC0 | (u >> 6));
      s += char(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      s += char(0xE0 | (u >> 12));
      s += char(0x80 | ((u >> 6) & 0x3F));
      s += char(0x80 | (u & 0x3F));
    } else {
      s += char(0xF0 | (u >> 18));
      s += char(0x80 | ((u >> 12) & 0x3F));
      s += char(0x80 | ((u >> 6) & 0x3F));
      s += char(0x80 | (u & 0x3F));
    }
  }
  return true;
}

Status appendBinary(const Value& value, const Limits& limits, Data& out, const ObjectWriter* objects,
                    size_t headerBytes) {
  {
    Writer writer(limits, objects);
    Status s = writer.write(value, out, headerBytes);
    if (s.ok() || !writer.repeatedKey()) return s;
  }
  // An object that gives a key twice keeps the key's first place with its last value, as its
  // dictionary does: such a list is written from the objects' dictionaries.
  Writer writer(limits, objects);
  writer.expandObjects_ = true;
  return writer.write(value, out, headerBytes);
}

Status appendEntries(const RootEntry* entries, size_t count, const Limits& limits, Data& out, size_t headerBytes) {
  return Writer(limits, nullptr).writeEntries(entries, count, out, headerBytes);
}

Result<Data> writeBinary(const Value& value, const Limits& limits, const ObjectWriter* objects) {
  Data out;  // sized once by the writer
  if (auto s = appendBinary(value, limits, out, objects); !s.ok()) return s.error();
  return out;
}

Result<Value> readBinary(const uint8_t* bytes, size_t size, const Limits& limits, const ObjectReader* objects) {
  return Reader(bytes, size, limits, objects).read();
}

}  // namespace platform::plist::detail

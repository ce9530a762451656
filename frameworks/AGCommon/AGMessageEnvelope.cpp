#include "frameworks/AGCommon/AGMessageEnvelope.h"

#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "frameworks/AGCommon/AGProgressEnvelope.h"
#include "frameworks/AGCommon/AGScanFolderMessage.h"
#include "frameworks/AGCommon/AGScanningFileMessage.h"
#include "platform/plist/BinaryPlist.h"

using platform::Data;
using platform::Dictionary;
using platform::Error;
using platform::Result;
using platform::Value;

namespace {
constexpr const char* kDomain = "AGMessageEnvelope";

namespace bp = platform::plist::detail;

// The two passes of a list of one fixed shape: the first adds up the bytes of its objects, the
// second writes them where the first made room, with the offset table behind them. The caller
// gives the objects in the generic writer's numbering (a collection before its members, an
// object's "$class" and fields each as a key followed by its value) and the references by number.
//
// string() measures a string in the first pass, where a NUL fails the list, and writes it in the
// second with the measure the first kept in units.
class SizePass {
 public:
  // units: room for a measure of each object.
  SizePass(size_t refSize, size_t* units) : r_(refSize), units_(units) {}
  void object() {}
  void collection(uint8_t, size_t n, std::initializer_list<uint64_t> ids) { bytes += bp::markerSize(n) + ids.size() * r_; }
  void dictionary(size_t n, const uint64_t*) { bytes += bp::markerSize(n) + 2 * n * r_; }
  void array(size_t n, uint64_t, uint64_t) { bytes += bp::markerSize(n) + n * r_; }
  void ascii(std::string_view s) { bytes += bp::markerSize(s.size()) + s.size(); }
  void text(std::string_view s, size_t units) { bytes += bp::textSize(s, units); }
  void integer(int64_t i) { bytes += bp::signedSize(i); }
  void unsignedInteger(uint64_t u) { bytes += bp::unsignedSize(u); }
  void boolean(bool) { bytes += 1; }
  void real(double) { bytes += 9; }
  void string(std::string_view s) {
    bool nul = false;
    const size_t units = bp::utf16Length(s, nul);
    failed |= nul;
    *units_++ = units;
    text(s, units);
  }
  size_t bytes = 0;
  bool failed = false;  // a string holds NUL

 private:
  size_t r_;
  size_t* units_;
};

class WritePass {
 public:
  WritePass(uint8_t* start, uint64_t tableAt, size_t offsetSize, size_t refSize, const size_t* units)
      : start_(start),
        p_(start + bp::kListHeaderSize),
        table_(start + tableAt),
        o_(offsetSize),
        r_(refSize),
        units_(units) {
    bp::putHeader(start);
  }
  void object() { table_ = put(table_, uint64_t(p_ - start_), o_); }
  void collection(uint8_t kind, size_t n, std::initializer_list<uint64_t> ids) {
    object();
    p_ = bp::putMarker(p_, kind, n);
    for (uint64_t id : ids) p_ = put(p_, id, r_);
  }
  // A dictionary of n keys, each value numbered right after its key.
  void dictionary(size_t n, const uint64_t* keys) {
    object();
    p_ = bp::putMarker(p_, 0xD0, n);
    for (size_t i = 0; i < n; ++i) p_ = put(p_, keys[i], r_);
    for (size_t i = 0; i < n; ++i) p_ = put(p_, keys[i] + 1, r_);
  }
  // An array of n members numbered first, first + step, ...
  void array(size_t n, uint64_t first, uint64_t step) {
    object();
    p_ = bp::putMarker(p_, 0xA0, n);
    for (size_t k = 0; k < n; ++k) p_ = put(p_, first + step * k, r_);
  }
  void ascii(std::string_view s) { text(s, 0); }
  void text(std::string_view s, size_t units) {
    object();
    p_ = bp::putText(p_, s, units);
  }
  void integer(int64_t i) {
    object();
    p_ = bp::putSigned(p_, i);
  }
  void unsignedInteger(uint64_t u) {
    object();
    p_ = bp::putUnsigned(p_, u);
  }
  void boolean(bool b) {
    object();
    *p_++ = b ? 0x09 : 0x08;
  }
  void real(double d) {
    object();
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    *p_++ = 0x23;
    p_ = bp::putBigEndian(p_, bits, 8);
  }
  void string(std::string_view s) { text(s, *units_++); }
  uint8_t* table() const { return table_; }

 private:
  uint8_t* start_;
  uint8_t* p_;
  uint8_t* table_;
  size_t o_, r_;
  const size_t* units_;

  // A reference or an offset; those of one and two bytes, which nearly every list has, in place.
  static uint8_t* put(uint8_t* p, uint64_t v, size_t width) {
    if (width == 1) {
      *p = uint8_t(v);
      return p + 1;
    }
    if (width == 2) {
      p[0] = uint8_t(v >> 8);
      p[1] = uint8_t(v);
      return p + 2;
    }
    return bp::putBigEndian(p, v, width);
  }
};

// The list of count objects that objects(pass) gives, both passes taking the same calls; nullopt
// when a string holds NUL (no list can hold it).
template <class Objects>
std::optional<Data> writeFixedList(uint64_t count, Objects&& objects) {
  const size_t r = bp::widthFor(count - 1);
  thread_local std::vector<size_t> units;
  if (units.size() < count) units.resize(size_t(count));
  SizePass size(r, units.data());
  objects(size);
  if (size.failed) return std::nullopt;
  const uint64_t tableAt = bp::kListHeaderSize + size.bytes;
  const size_t o = bp::widthFor(tableAt);
  Data out(size_t(tableAt) + size_t(count) * o + bp::kListTrailerSize);
  WritePass write(out.data(), tableAt, o, r, units.data());
  objects(write);
  bp::putTrailer(write.table(), o, r, count, tableAt);
  return out;
}

constexpr std::string_view kClassKey = "$class";

// The envelope {"MsgId": 0-2, "MsgData": 3 and what follows, "MsgFromNodeID": the last two} around a
// payload object whose own objects are numbered from 4 and take payloadCount numbers.
template <class Pass, class Payload>
void envelope(Pass& w, uint64_t msgId, uint64_t node, uint64_t payloadCount, Payload&& payload) {
  const uint64_t last = 4 + payloadCount;
  w.collection(0xD0, 3, {1, 3, last, 2, 4, last + 1});
  w.ascii(kAGMsgIdKey);
  w.unsignedInteger(msgId);
  w.ascii(kAGMsgDataKey);
  payload();
  w.ascii(kAGMsgFromNodeIdKey);
  w.unsignedInteger(node);
}

// An object of a class with a field list, written from its fields: the dictionary {"$class", then
// each field present}, "$class" and the class name, then each field's key and its value. Each
// type of field says how many objects its value takes (present: whether it is written at all,
// as a null field is left out of an archive) and writes them, numbered from the number given.
bool present(const auto&) { return true; }
template <class T>
bool present(const std::shared_ptr<const T>& v) {
  return v != nullptr;
}

template <class T>
uint64_t objectsOf(const T& o);
uint64_t objectsOf(int64_t) { return 1; }
uint64_t objectsOf(bool) { return 1; }
uint64_t objectsOf(float) { return 1; }
uint64_t objectsOf(const std::string&) { return 1; }
uint64_t objectsOf(const std::vector<std::string>& v) { return 1 + v.size(); }  // the array, its strings
template <class T>
uint64_t objectsOf(const std::shared_ptr<const T>& v) {
  return objectsOf(*v);
}
// An array of objects (its null entries left out, as the class's coding leaves them out).
template <class T>
uint64_t objectsOf(const std::vector<std::shared_ptr<const T>>& v) {
  uint64_t n = 1;
  for (const auto& e : v)
    if (e) n += objectsOf(*e);
  return n;
}

// Whether every field of T takes one object, so that each object of T takes as many as the next
// and an array of them is written with one stride.
template <class M>
constexpr bool kOneObjectField = std::is_same_v<M, int64_t> || std::is_same_v<M, bool> ||
                                 std::is_same_v<M, float> || std::is_same_v<M, std::string>;
template <class T>
constexpr bool onlyOneObjectFields() {
  bool all = true;
  T::Fields::each([&](auto f) { all = all && kOneObjectField<std::remove_cvref_t<decltype(std::declval<T>().*f.member)>>; });
  return all;
}
template <class T>
uint64_t objectsOf(const T& o) {
  uint64_t n = 3;  // the dictionary, "$class" and the class name
  T::Fields::each([&](auto f) {
    if (present(o.*f.member)) n += 1 + objectsOf(o.*f.member);
  });
  return n;
}

template <class Pass, class T>
void writeObject(Pass& w, uint64_t at, const T& o);
template <class Pass>
void writeValue(Pass& w, uint64_t, int64_t v) {
  w.integer(v);
}
template <class Pass>
void writeValue(Pass& w, uint64_t, bool v) {
  w.boolean(v);
}
template <class Pass>
void writeValue(Pass& w, uint64_t, float v) {
  w.real(double(v));
}
template <class Pass>
void writeValue(Pass& w, uint64_t, const std::string& v) {
  w.string(v);
}
template <class Pass>
void writeValue(Pass& w, uint64_t at, const std::vector<std::string>& v) {
  w.array(v.size(), at + 1, 1);
  for (const std::string& s : v) w.string(s);
}
template <class Pass, class T>
void writeValue(Pass& w, uint64_t at, const std::shared_ptr<const T>& v) {
  writeObject(w, at, *v);
}
template <class Pass, class T>
void writeValue(Pass& w, uint64_t at, const std::vector<std::shared_ptr<const T>>& v) {
  static_assert(onlyOneObjectFields<T>(), "an array is written with one stride: its objects are of one size");
  uint64_t n = 0, stride = 0;
  for (const auto& e : v) {
    if (!e) continue;
    ++n;
    stride = objectsOf(*e);
  }
  w.array(n, at + 1, stride);
  uint64_t next = at + 1;
  for (const auto& e : v) {
    if (!e) continue;
    writeObject(w, next, *e);
    next += stride;
  }
}

template <class Pass, class T>
void writeObject(Pass& w, uint64_t at, const T& o) {
  constexpr size_t kMost = T::Fields::count + 1;
  uint64_t keys[kMost];
  size_t n = 0;
  uint64_t next = at + 1;
  auto entry = [&](uint64_t valueObjects) {
    keys[n++] = next;
    next += 1 + valueObjects;
  };
  entry(1);
  T::Fields::each([&](auto f) {
    if (present(o.*f.member)) entry(objectsOf(o.*f.member));
  });
  w.dictionary(n, keys);
  w.ascii(kClassKey);
  w.ascii(T::kClassName);
  size_t i = 1;
  T::Fields::each([&](auto f) {
    if (!present(o.*f.member)) return;
    w.ascii(f.key);
    writeValue(w, keys[i++] + 1, o.*f.member);
  });
}

// The envelope of one of the messages sent for every scanned file, the file being scanned (155)
// and the folder list (165), written from the field lists of the message and what it holds.
template <class Message>
std::optional<Data> archiveFieldsEnvelope(uint64_t msgId, const Message& message, uint64_t node) {
  const uint64_t payloadCount = objectsOf(message);
  return writeFixedList(6 + payloadCount, [&](auto& w) {
    envelope(w, msgId, node, payloadCount, [&] { writeObject(w, 4, message); });
  });
}

// The envelope's own three keys, with room for more.
Dictionary envelopeDictionary(uint64_t msgId, const Value& payload, uint64_t node, size_t room) {
  Dictionary envelope;
  envelope.reserve(room);
  envelope.add(Value(kAGMsgIdKey), Value(msgId));
  envelope.add(Value(kAGMsgDataKey), payload);
  envelope.add(Value(kAGMsgFromNodeIdKey), Value(node));
  return envelope;
}

}  // namespace

Result<Data> AGArchiveEnvelope(uint64_t msgId, const Value& payload, uint64_t node) {
  if (payload.isNull()) return Error::withDescription(kDomain, 1, "a message needs a payload");
  // The two messages of every scanned file are written straight from their fields (the same
  // bytes as the archive of the envelope below).
  if (const platform::ObjectRef* o = payload.asObject(); o && *o) {
    const platform::Object& object = **o;
    const std::type_info& type = typeid(object);
    std::optional<Data> bytes;
    if (type == typeid(AGScanFolderMessage)) {
      bytes = archiveFieldsEnvelope(msgId, static_cast<const AGScanFolderMessage&>(**o), node);
    } else if (type == typeid(AGScanningFileMessage)) {
      bytes = archiveFieldsEnvelope(msgId, static_cast<const AGScanningFileMessage&>(**o), node);
    }
    if (bytes) return std::move(*bytes);
  }
  return platform::archive::encode(Value(envelopeDictionary(msgId, payload, node, 3)));
}

Result<Data> AGArchiveEnvelope(uint64_t msgId, const Value& payload, uint64_t node, const AGRelayedSender& relayedSender) {
  if (payload.isNull()) return Error::withDescription(kDomain, 1, "a message needs a payload");
  Dictionary envelope = envelopeDictionary(msgId, payload, node, 5);
  envelope.add(Value(kAGMsgSenderUidKey), Value(uint64_t(relayedSender.uid)));
  envelope.add(Value(kAGMsgSenderIsAdministratorKey), Value(relayedSender.isAdministrator));
  return platform::archive::encode(Value(std::move(envelope)));
}

Result<AGMessageEnvelope> AGUnarchiveEnvelopeInGeneral(const uint8_t* bytes, size_t size) {
  auto decoded = platform::archive::decode(bytes, size, AGEnvelopeAllowedClasses());
  if (!decoded) return decoded.error();
  const Dictionary* d = decoded->asDictionary();
  if (!d) return Error::withDescription(kDomain, 2, "the envelope is not a dictionary");
  auto id = (*d)[kAGMsgIdKey].asUInt64();
  auto from = (*d)[kAGMsgFromNodeIdKey].asUInt64();
  const Value& data = (*d)[kAGMsgDataKey];
  if (!id || !from || data.isNull()) return Error::withDescription(kDomain, 3, "the envelope lacks its id, data or node");
  AGMessageEnvelope envelope{*id, data, *from, std::nullopt};
  const Value& uid = (*d)[kAGMsgSenderUidKey];
  const Value& administrator = (*d)[kAGMsgSenderIsAdministratorKey];
  auto uidValue = uid.asUInt64();
  if (uidValue && uid.kind() != Value::Kind::Bool && *uidValue <= UINT32_MAX && administrator.kind() == Value::Kind::Bool)
    envelope.relayedSender = AGRelayedSender{uid_t(*uidValue), administrator.boolValue()};
  return envelope;
}

Result<AGMessageEnvelope> AGUnarchiveEnvelope(const Data& bytes) {
  // The two messages of every scanned file are read in place; everything else, and whatever of
  // theirs is laid out otherwise, by the general unarchiver.
  if (auto progress = AGReadProgressEnvelope(bytes.data(), bytes.size())) return std::move(*progress);
  return AGUnarchiveEnvelopeInGeneral(bytes.data(), bytes.size());
}

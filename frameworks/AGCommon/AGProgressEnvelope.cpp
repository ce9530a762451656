#include "frameworks/AGCommon/AGProgressEnvelope.h"

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "frameworks/AGCommon/AGScanFolderMessage.h"
#include "frameworks/AGCommon/AGScanningFileMessage.h"
#include "platform/plist/BinaryPlist.h"

namespace {

namespace listbits = platform::plist::detail;

constexpr size_t kListTrailer = listbits::kListTrailerSize;

// A key or class name as the writer lays out its ASCII string object: the marker (with the length
// after it from 15 characters on) and the characters.
// Compared a word at a time: the words hold the bytes in memory order, those past the object zero.
constexpr size_t kAsciiWords = 4;
static_assert(std::endian::native == std::endian::little, "the words are read as they lie in memory");
static_assert(kAsciiWords * 8 <= kListTrailer, "a word group from an object's start stays within the list");
struct AsciiObject {
  uint64_t words[kAsciiWords] = {};
  uint64_t masks[kAsciiWords] = {};  // the object's bytes of each word
  size_t size = 0;
};
constexpr AsciiObject asciiObject(std::string_view s) {
  uint8_t bytes[kAsciiWords * 8] = {};
  size_t n = 0;
  if (s.size() < 15) {
    bytes[n++] = uint8_t(0x50 | s.size());
  } else {
    bytes[n++] = 0x5F;
    bytes[n++] = 0x10;
    bytes[n++] = uint8_t(s.size());
  }
  for (char c : s) bytes[n++] = uint8_t(c);
  AsciiObject a;
  a.size = n;
  for (size_t i = 0; i < n; ++i) {
    a.words[i / 8] |= uint64_t(bytes[i]) << (8 * (i % 8));  // little-endian
    a.masks[i / 8] |= uint64_t(0xFF) << (8 * (i % 8));
  }
  return a;
}

constexpr AsciiObject kClassKeyObject = asciiObject("$class");
constexpr AsciiObject kEnvelopeKeys[] = {asciiObject(kAGMsgIdKey), asciiObject(kAGMsgDataKey),
                                         asciiObject(kAGMsgFromNodeIdKey)};
constexpr AsciiObject kFolderListClass = asciiObject("AGScanFolderMessage");
constexpr AsciiObject kFolderListFields[] = {asciiObject("folderData")};
constexpr AsciiObject kFolderClass = asciiObject("AGScanFolder");
constexpr AsciiObject kFolderFields[] = {asciiObject("path"), asciiObject("status"), asciiObject("scanCount")};
// The class name and the keys of a class with a field list.
template <class T>
constexpr AsciiObject kClassObject = asciiObject(T::kClassName);
template <class F>
constexpr AsciiObject kKeyObject = asciiObject(F::key);

// Each object of a folder: its dictionary, "$class" and its class, then "path", "status" and
// "scanCount" with their values.
constexpr uint64_t kObjectsPerFolder = 9;

// The objects of a binary list read where they lie. Every offset, length and reference is checked
// as the general reader checks it, and the objects reached are counted against the same limit, so
// that whatever this reads the general reader reads alike; anything it does not take (a check
// that fails, another kind or length than asked for) ends the read with false.
class ListInPlace {
 public:
  bool open(const uint8_t* p, size_t size) {
    const platform::plist::Limits limits;
    if (size > limits.maxBytes || size > std::numeric_limits<uint32_t>::max()) return false;
    if (size < listbits::kListHeaderSize + 1 + kListTrailer || std::memcmp(p, "bplist00", 8) != 0) return false;
    const uint8_t* t = p + size - kListTrailer;
    offsetSize_ = t[6];
    refSize_ = t[7];
    count_ = listbits::readBigEndian(t + 8, 8);
    root_ = listbits::readBigEndian(t + 16, 8);
    const uint64_t tableAt = listbits::readBigEndian(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
    if (count_ == 0 || root_ >= count_) return false;
    const size_t objectsEnd = size - kListTrailer;
    if (tableAt < 8 || tableAt > objectsEnd) return false;
    if (count_ > (objectsEnd - tableAt) / offsetSize_) return false;
    maxValues_ = limits.maxValues;
    if (count_ > maxValues_) return false;
    p_ = p;
    tableAt_ = size_t(tableAt);
    return true;
  }

  uint64_t root() const { return root_; }
  // Whether n more objects can still be reached within the limit.
  bool room(uint64_t n) const { return n <= maxValues_ - reached_; }

  // A dictionary or an array: where its references are and how many it holds.
  struct Collection {
    size_t refs = 0;
    uint64_t length = 0;
  };
  bool dictionary(uint64_t index, Collection& c) { return collection(index, 0xD, c); }
  bool array(uint64_t index, Collection& c) { return collection(index, 0xA, c); }
  uint64_t key(const Collection& d, uint64_t i) const { return ref(d.refs + size_t(i) * refSize_); }
  uint64_t value(const Collection& d, uint64_t i) const { return ref(d.refs + size_t(d.length + i) * refSize_); }
  uint64_t member(const Collection& a, uint64_t i) const { return ref(a.refs + size_t(i) * refSize_); }

  // The string object that the writer lays out as text (a key, a class name). Another layout of
  // the same string is not taken.
  bool is(uint64_t index, const AsciiObject& text) {
    size_t offset;
    if (!locate(index, offset) || text.size > tableAt_ - offset) return false;
    // An object starts before the offset table, which the 32-byte trailer follows: the words from
    // the object's start lie within the list, whatever the object's length.
    uint64_t differ = 0;
    for (size_t w = 0; w < kAsciiWords; ++w) differ |= (word(offset + 8 * w) & text.masks[w]) ^ text.words[w];
    return differ == 0;
  }

  bool text(uint64_t index, std::string& out) {
    uint8_t marker;
    size_t start;
    uint64_t len;
    if (!at(index, marker, start)) return false;
    const uint8_t kind = marker >> 4;
    if (kind == 0x5) {
      if (!length(marker, start, len) || !fits(start, len, 1)) return false;
      if (std::memchr(p_ + start, 0, size_t(len))) return false;
      out = std::string(reinterpret_cast<const char*>(p_ + start), size_t(len));  // one allocation, of its size
      return true;
    }
    if (kind == 0x6) {
      if (!length(marker, start, len) || !fits(start, len, 2)) return false;
      out.clear();
      return listbits::appendUtf16(p_ + start, len, out);
    }
    return false;
  }

  // An integer object read as a decoded value's asInt64() and asUInt64() read it.
  bool signedInteger(uint64_t index, int64_t& out) {
    uint64_t bits;
    bool above;
    if (!integer(index, bits, above) || above) return false;
    out = int64_t(bits);
    return true;
  }
  bool unsignedInteger(uint64_t index, uint64_t& out) {
    uint64_t bits;
    bool above;
    if (!integer(index, bits, above) || (!above && int64_t(bits) < 0)) return false;
    out = bits;
    return true;
  }

  bool boolean(uint64_t index, bool& out) {
    uint8_t marker;
    size_t start;
    if (!at(index, marker, start) || (marker != 0x08 && marker != 0x09)) return false;
    out = marker == 0x09;
    return true;
  }

  bool real(uint64_t index, double& out) {
    uint8_t marker;
    size_t start;
    if (!at(index, marker, start) || (marker >> 4) != 0x2) return false;
    const uint8_t low = marker & 0x0F;
    if (low < 2 || low > 3 || !fits(start, uint64_t(1) << low, 1)) return false;
    if (low == 2) {
      const uint32_t bits = uint32_t(listbits::readBigEndian(p_ + start, 4));
      float f;
      std::memcpy(&f, &bits, 4);
      out = double(f);
      return true;
    }
    const uint64_t bits = listbits::readBigEndian(p_ + start, 8);
    std::memcpy(&out, &bits, 8);
    return true;
  }

 private:
  uint64_t ref(size_t at) const { return listbits::readBigEndian(p_ + at, refSize_); }
  uint64_t word(size_t at) const {
    uint64_t w;
    std::memcpy(&w, p_ + at, 8);
    return w;
  }

  bool fits(size_t start, uint64_t n, uint64_t unit) const {
    if (start > tableAt_) return false;
    if (unit && n > (tableAt_ - start) / unit) return false;
    return true;
  }

  // Where object index starts, counted as one more object reached.
  bool locate(uint64_t index, size_t& offset) {
    if (index >= count_ || ++reached_ > maxValues_) return false;
    offset = size_t(listbits::readBigEndian(p_ + tableAt_ + index * offsetSize_, offsetSize_));
    return offset >= 8 && offset < tableAt_;
  }

  // Object index: its marker and the first byte after it.
  bool at(uint64_t index, uint8_t& marker, size_t& start) {
    size_t offset;
    if (!locate(index, offset)) return false;
    marker = p_[offset];
    start = offset + 1;
    return true;
  }

  // The length in the marker's low nibble, or in the integer object after it.
  bool length(uint8_t marker, size_t& start, uint64_t& len) const {
    const uint8_t low = marker & 0x0F;
    if (low != 0x0F) {
      len = low;
      return true;
    }
    if (start >= tableAt_) return false;
    const uint8_t m = p_[start];
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return false;
    const size_t n = size_t(1) << (m & 0x0F);
    if (start + 1 + n > tableAt_) return false;
    len = listbits::readBigEndian(p_ + start + 1, n);
    start += 1 + n;
    return true;
  }

  bool collection(uint64_t index, uint8_t kind, Collection& c) {
    uint8_t marker;
    size_t start;
    uint64_t len;
    if (!at(index, marker, start) || (marker >> 4) != kind || !length(marker, start, len)) return false;
    const uint64_t refs = kind == 0xD ? len * 2 : len;
    if (len > (uint64_t(1) << 40) || !fits(start, refs, refSize_) || refs > maxValues_) return false;
    c.refs = start;
    c.length = len;
    return true;
  }

  // above: an unsigned value over INT64_MAX (the general reader's unsigned kind).
  bool integer(uint64_t index, uint64_t& bits, bool& above) {
    uint8_t marker;
    size_t start;
    if (!at(index, marker, start) || (marker >> 4) != 0x1) return false;
    const uint8_t low = marker & 0x0F;
    if (low > 4 || !fits(start, uint64_t(1) << low, 1)) return false;
    above = false;
    if (low < 4) {
      bits = listbits::readBigEndian(p_ + start, size_t(1) << low);
      return true;
    }
    const uint64_t high = listbits::readBigEndian(p_ + start, 8);
    bits = listbits::readBigEndian(p_ + start + 8, 8);
    if (high == 0) {
      above = bits > uint64_t(std::numeric_limits<int64_t>::max());
      return true;
    }
    return high == ~uint64_t(0) && int64_t(bits) < 0;
  }

  const uint8_t* p_ = nullptr;
  size_t tableAt_ = 0, offsetSize_ = 0, refSize_ = 0;
  uint64_t count_ = 0, root_ = 0;
  size_t maxValues_ = 0, reached_ = 0;
};

using Collection = ListInPlace::Collection;

// Whether d is an object of the class given whose keys after "$class" are exactly fields, in
// their order.
template <size_t N>
bool hasFields(ListInPlace& list, const Collection& d, const AsciiObject& className, const AsciiObject (&fields)[N]) {
  if (d.length != N + 1 || !list.is(list.key(d, 0), kClassKeyObject) || !list.is(list.value(d, 0), className))
    return false;
  for (size_t i = 0; i < N; ++i)
    if (!list.is(list.key(d, i + 1), fields[i])) return false;
  return true;
}

template <size_t N>
bool objectOf(ListInPlace& list, uint64_t index, const AsciiObject& className, const AsciiObject (&fields)[N],
              Collection& d) {
  return list.dictionary(index, d) && hasFields(list, d, className, fields);
}

std::shared_ptr<AGScanFolderMessage> readFolders(ListInPlace& list, const Collection& d) {
  Collection folders;
  if (!hasFields(list, d, kFolderListClass, kFolderListFields) || !list.array(list.value(d, 1), folders)) return nullptr;
  const uint64_t n = folders.length;
  if (!list.room(n * kObjectsPerFolder)) return nullptr;  // a hostile count is refused before it is made
  auto message = std::make_shared<AGScanFolderMessage>();
  if (n == 0) return message;
  message->folderData.reserve(size_t(n));
  // The folders of one message are made together and live as long as any of them is held.
  auto block = std::make_shared<AGScanFolder[]>(size_t(n));
  for (uint64_t k = 0; k < n; ++k) {
    Collection f;
    AGScanFolder& folder = block[k];
    if (!objectOf(list, list.member(folders, k), kFolderClass, kFolderFields, f) ||
        !list.text(list.value(f, 1), folder.path) || !list.signedInteger(list.value(f, 2), folder.status) ||
        !list.signedInteger(list.value(f, 3), folder.scanCount))
      return nullptr;
    message->folderData.emplace_back(block, &folder);
  }
  return message;
}

// An object of a class with a field list, read from its dictionary: "$class" and the class, then
// the key of each field in the list's order with its value. A field that an archive leaves out when
// null (an object) may be missing; every other one must be there, and nothing else.
template <class T>
std::shared_ptr<T> readObject(ListInPlace& list, const Collection& d);

bool readValue(ListInPlace& list, uint64_t index, int64_t& v) { return list.signedInteger(index, v); }
bool readValue(ListInPlace& list, uint64_t index, bool& v) { return list.boolean(index, v); }
bool readValue(ListInPlace& list, uint64_t index, float& v) {
  double d;
  if (!list.real(index, d)) return false;
  v = float(d);
  return true;
}
bool readValue(ListInPlace& list, uint64_t index, std::string& v) { return list.text(index, v); }
bool readValue(ListInPlace& list, uint64_t index, std::vector<std::string>& v) {
  Collection a;
  if (!list.array(index, a)) return false;
  v.resize(size_t(a.length));
  for (uint64_t i = 0; i < a.length; ++i)
    if (!list.text(list.member(a, i), v[i])) return false;
  return true;
}
template <class T>
bool readValue(ListInPlace& list, uint64_t index, std::shared_ptr<const T>& v) {
  Collection d;
  if (!list.dictionary(index, d)) return false;
  v = readObject<T>(list, d);
  return v != nullptr;
}

template <class V>
constexpr bool kMayBeLeftOut = false;
template <class T>
constexpr bool kMayBeLeftOut<std::shared_ptr<const T>> = true;

template <class T>
std::shared_ptr<T> readObject(ListInPlace& list, const Collection& d) {
  // The keys first, as they stand in the list, then the values of the fields there.
  constexpr size_t kFields = T::Fields::count;
  if (d.length == 0 || d.length > kFields + 1 || !list.is(list.key(d, 0), kClassKeyObject) ||
      !list.is(list.value(d, 0), kClassObject<T>))
    return nullptr;
  bool there[kFields];
  size_t k = 0;
  uint64_t i = 1;
  const bool keys = T::Fields::all([&](auto f) {
    using F = decltype(f);
    const bool found = i < d.length && list.is(list.key(d, i), kKeyObject<F>);
    there[k++] = found;
    if (!found) return kMayBeLeftOut<std::remove_cvref_t<decltype(std::declval<T&>().*F::member)>>;
    ++i;
    return true;
  });
  if (!keys || i != d.length) return nullptr;
  auto o = std::make_shared<T>();
  k = 0;
  i = 1;
  const bool values =
      T::Fields::all([&](auto f) { return !there[k++] || readValue(list, list.value(d, i++), (*o).*f.member); });
  if (!values) return nullptr;
  return o;
}

}  // namespace

std::optional<AGMessageEnvelope> AGReadProgressEnvelope(const uint8_t* bytes, size_t size) {
  // Both messages and their members are payload classes, registered with these very classes.
  static const bool allowed = [] {
    const auto& classes = AGEnvelopeAllowedClasses();
    for (std::string_view name : {std::string_view("AGScanFolderMessage"), std::string_view("AGScanFolder"),
                                   AGScanningFileMessage::kClassName, AGTrojanScanTask::kClassName})
      if (!classes.contains(name)) return false;
    return true;
  }();
  ListInPlace list;
  Collection top, payload;
  if (!allowed || !list.open(bytes, size) || !list.dictionary(list.root(), top) || top.length != 3) return std::nullopt;
  for (size_t i = 0; i < 3; ++i)
    if (!list.is(list.key(top, i), kEnvelopeKeys[i])) return std::nullopt;
  AGMessageEnvelope envelope;
  if (!list.unsignedInteger(list.value(top, 0), envelope.msgId) || !list.dictionary(list.value(top, 1), payload))
    return std::nullopt;
  // The folder list has one field, the file being scanned two or three.
  if (payload.length == 2) {
    auto message = readFolders(list, payload);
    if (!message) return std::nullopt;
    envelope.msgData = platform::Value(std::move(message));
  } else {
    auto message = readObject<AGScanningFileMessage>(list, payload);
    if (!message) return std::nullopt;
    envelope.msgData = platform::Value(std::move(message));
  }
  if (!list.unsignedInteger(list.value(top, 2), envelope.fromNode)) return std::nullopt;
  return envelope;
}

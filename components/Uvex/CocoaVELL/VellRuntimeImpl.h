// The definitions of the object runtime's templates. The library instantiates them for the Vell
// and Quarn namings; a component with a naming of its own includes this header in one source file
// and writes VELL_INSTANTIATE_NAMING(ItsNaming) there.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <typeinfo>
#include <unordered_map>

#include "components/Uvex/CocoaVELL/VellClass.h"
#include "components/Uvex/CocoaVELL/VellObject.h"
#include "components/Uvex/CocoaVELL/VellStreams.h"
#include "components/Uvex/wire/ObjectException.h"
#include "platform/log/Log.h"

namespace vell {

using platform::Value;
using namespace uvex::wire;

// ---- pairs ---------------------------------------------------------------------------------------

namespace impl {
// A class takes precedence over a pair, and a pair shows only its class name, so nested pairs are
// not expanded. A description holding neither prints "(null)".
inline std::string descriptionName(const auto& d, std::string_view pairClass) {
  if (d.cls) return std::string(d.cls->name);
  if (d.pair) return std::string(pairClass);
  return "(null)";
}
}  // namespace impl

template <class N>
std::string BasicPair<N>::description() const {
  return "<" + impl::descriptionName(key, N::pairClass) + ", " + impl::descriptionName(value, N::pairClass) + ">";
}

// Parses a type description recursively, with the first character choosing the form: M is a map
// with key and value, V a list whose pair has a nil key, O a class name. For example
// "M09ONSStringONSNumber" reads 09 as the key's length, takes "ONSString" as the key and leaves
// "ONSNumber" as the value. Each nested call gets a shorter string, so the recursion ends.
template <class N>
Description<N> BasicPair<N>::analyzeExtStr(std::string_view ext) {
  static const std::string method = "+[" + std::string(N::pairClass) + "(V2) analyzeExtStr:]";
  // A malformed ext raises under the strict rules and describes nothing under the lenient ones.
  auto malformed = [] {
    if constexpr (N::kStrictExt) uvex::raiseAssert(N::exceptionName, method, __LINE__, "0");
    return Description<N>();
  };
  if (ext.empty()) return malformed();
  switch (ext[0]) {
    case 'M': {
      if (ext.size() < 3 || ext[1] < '0' || ext[1] > '9' || ext[2] < '0' || ext[2] > '9') return malformed();
      size_t n = size_t(ext[1] - '0') * 10 + size_t(ext[2] - '0');
      // The subtraction cannot wrap because at least three characters were checked above. A length
      // equal to the rest passes here but leaves an empty value, which the nested call treats as
      // malformed.
      if (ext.size() - 3 < n) return malformed();
      auto key = analyzeExtStr(ext.substr(3, n));
      auto value = analyzeExtStr(ext.substr(3 + n));
      // pairWithValue takes the value first and the key second, the reverse of the order in the
      // string.
      return Description<N>(pairWithValue(std::move(value), std::move(key)));
    }
    case 'O':
      return Description<N>(classNamed(ext.substr(1)));
    case 'V':
      // The empty key description is what marks a list: readAnything reads a dictionary when the
      // key is not nil and an array otherwise.
      return Description<N>(pairWithValue(analyzeExtStr(ext.substr(1)), Description<N>()));
    default:
      return malformed();
  }
}

// The strict entry to the parser. It accepts only a result that is a pair, so a plain class such
// as "ONSString" raises here, and it limits the text to 127 characters before parsing begins.
template <class N>
std::shared_ptr<const BasicPair<N>> BasicPair<N>::pairFromExtStr(std::string_view ext) {
  static const std::string method = "+[" + std::string(N::pairClass) + "(V2) pairFromExtStr:]";
  if (!(ext.size() < 128)) uvex::raiseAssert(N::exceptionName, method, __LINE__, "[str length] < 128");
  auto d = analyzeExtStr(ext);
  if (!d.pair) uvex::raiseAssert(N::exceptionName, method, __LINE__, N::pairClassCondition);
  return d.pair;
}


// ---- streams -------------------------------------------------------------------------------------

namespace impl {

// The message object of naming N behind an object reference, or nullptr. Containers hold many
// objects of one class: the last class found to be a message skips the full cast.
template <class N>
const BasicObject<N>* asMessage(const platform::Object* o) {
  if (!o) return nullptr;
  // One slot per thread and per naming, so no lock is needed. The comparison is for the exact
  // dynamic type: a subclass of the remembered class misses and goes through dynamic_cast, then
  // takes the slot itself. Only successful casts are stored, which is what permits the static_cast
  // on a hit.
  thread_local const std::type_info* lastMessageType = nullptr;
  const std::type_info& t = typeid(*o);
  if (lastMessageType && t == *lastMessageType) return static_cast<const BasicObject<N>*>(o);
  auto* m = dynamic_cast<const BasicObject<N>*>(o);
  if (m) lastMessageType = &t;
  return m;
}

}  // namespace impl

// ---- BasicStream ---------------------------------------------------------------------------------

template <class N>
std::string BasicStream<N>::description() const {
  // data() returns a copy. For an output stream it ends at the cursor, so the second half is
  // empty; for an input stream it is the whole input, split at the read position.
  auto origin = data();
  size_t length = origin ? origin->size() : 0;
  // This must hold before the iterator arithmetic below. A negative cursor becomes a huge size_t
  // and fails the same test.
  if (!(size_t(cursor_) <= length))
    raiseFailure(N::exceptionName, N::streamClass, "description", __LINE__, "_cursor <= originData.length");
  platform::Data before, after;
  if (origin) {
    before.assign(origin->begin(), origin->begin() + cursor_);
    after.assign(origin->begin() + cursor_, origin->end());
  }
  return Value(std::move(before)).description() + " ^cursor " + Value(std::move(after)).description();
}

// ---- BasicOutputStream ---------------------------------------------------------------------------

template <class N>
BasicOutputStream<N>::BasicOutputStream(int64_t bufferSize) {
  // The size is kept between 1 and INT32_MAX. The lower bound matters to grow(), which doubles the
  // capacity and would never get past zero.
  if (bufferSize <= 0) bufferSize = 1;
  if (bufferSize > INT32_MAX) bufferSize = INT32_MAX;
  // The buffer comes from malloc because grow() resizes it with realloc and the destructor
  // releases it with free; the three must stay matched.
  this->streamBuffer_ = static_cast<uint8_t*>(std::malloc(size_t(bufferSize)));
  if (!this->streamBuffer_)
    raiseFailure(N::exceptionName, N::outputStreamClass, "initWithBufferSize:", __LINE__, "_streamBuffer");
  this->streamSize_ = int32_t(bufferSize);
}

template <class N>
BasicOutputStream<N>::~BasicOutputStream() {
  std::free(this->streamBuffer_);
}

template <class N>
std::optional<platform::Data> BasicOutputStream<N>::data() const {
  // Copies only the bytes written so far, not the spare capacity behind the cursor. The result
  // stays valid after the stream is destroyed.
  return platform::Data(this->streamBuffer_, this->streamBuffer_ + this->cursor_);
}

// Makes room for n more bytes after the cursor. With a capacity of 4096, a cursor at 4090 and n =
// 10, need is 4100 and one doubling gives 8192. The buffer may move, so pointers from tail() taken
// earlier are no longer valid.
template <class N>
void BasicOutputStream<N>::grow(int64_t n) {
  if (this->streamSize_ == 0)
    raiseFailure(N::exceptionName, N::outputStreamClass, "preventBufferOverflow:", __LINE__, "_streamSize != 0");
  // Sizes are counted in 64 bits: the buffer doubles up to the largest 32-bit size, and a write
  // that cannot fit below it is refused rather than wrapping around.
  int64_t need = int64_t(this->cursor_) + n;
  if (n < 0 || need > INT32_MAX)
    raiseFailure(N::exceptionName, N::outputStreamClass, "preventBufferOverflow:", __LINE__, "_streamBuffer");
  int64_t cap = this->streamSize_;
  while (cap < need) cap *= 2;
  // Doubling 2^30 gives 2^31, one more than a 32-bit size can hold. Clamping still leaves enough
  // room, because need was checked against the same limit.
  if (cap > INT32_MAX) cap = INT32_MAX;
  // The result goes into a local first: when realloc fails the old block is still allocated, and
  // streamBuffer_ must keep pointing to it so that the destructor can free it.
  auto* p = static_cast<uint8_t*>(std::realloc(this->streamBuffer_, size_t(cap)));
  if (!p) raiseFailure(N::exceptionName, N::outputStreamClass, "preventBufferOverflow:", __LINE__, "_streamBuffer");
  this->streamBuffer_ = p;
  this->streamSize_ = int32_t(cap);
}

// Appends raw bytes with no head or length. A size of zero or less returns before p is touched, so
// p may then be null.
template <class N>
void BasicOutputStream<N>::writeBytes(const void* p, int64_t size) {
  if (size <= 0) return;
  // Room is made before tail() is evaluated, since growing can move the buffer.
  preventBufferOverflow(size);
  std::memcpy(tail(), p, size_t(size));
  this->cursor_ += int32_t(size);
}

template <class N>
void BasicOutputStream<N>::fillWithZero(int64_t n) {
  if (n <= 0) return;
  preventBufferOverflow(n);
  std::memset(tail(), 0, size_t(n));
  this->cursor_ += int32_t(n);
}

// __LINE__ expands where the macro is used, so the failure carries the line of the failed check.
// The macro relies on a template parameter named N being in scope.
#define VELL_OUT_FAIL(selector, condition) \
  raiseFailure(N::exceptionName, N::outputStreamClass, selector, __LINE__, condition)

// A null value: nothing when optional; raises when required. Returns true when the value is null.
#define VELL_OUT_NIL(v, selector)                                     \
  if ((v).isNull()) {                                                 \
    if (required) VELL_OUT_FAIL(selector, "required == __objc_no");   \
    return;                                                           \
  }

template <class N>
void BasicOutputStream<N>::writeNumber(const Value& number, int tag, bool required) {
  VELL_OUT_NIL(number, "writeNumber:tag:required:");
  if (!number.isNumber()) VELL_OUT_FAIL("writeNumber:tag:required:", "[number isKindOfClass:[NSNumber class]]");
  // The stored kind decides the wire form: doubles and floats keep their own width, and every
  // other number goes through its 64-bit integer value.
  if (number.kind() == Value::Kind::Double) writeDouble(number.doubleValue(), tag);
  else if (number.kind() == Value::Kind::Float) writeFloat(float(number.doubleValue()), tag);
  else writeInt(number.int64Value(), tag);
}

template <class N>
void BasicOutputStream<N>::writeString(const Value& string, int tag, bool required) {
  VELL_OUT_NIL(string, "writeString:tag:required:");
  auto s = string.asString();
  if (!s) VELL_OUT_FAIL("writeString:tag:required:", "[string isKindOfClass:[NSString class]]");
  writeString(std::string_view(*s), tag);
}

// Writes head, length and bytes in one pass after a single reservation for the largest possible
// head, four length bytes and the text. Up to 255 bytes the length takes one byte under kString1;
// from 256 on it takes four under kString4.
template <class N>
void BasicOutputStream<N>::writeString(std::string_view s, int tag) {
  checkTag(tag);
  // Checked before the sum below is formed, so the reservation is computed from a size already
  // known to fit in 32 bits.
  if (s.size() > size_t(INT32_MAX)) VELL_OUT_FAIL("preventBufferOverflow:", "_streamBuffer");
  preventBufferOverflow(int64_t(kMaxHeadSize + 4 + s.size()));
  uint8_t* p = tail();
  size_t n;
  if (s.size() < 256) {
    n = putHead(p, uint8_t(tag), kString1);
    p[n++] = uint8_t(s.size());
  } else {
    n = putHead(p, uint8_t(tag), kString4);
    store32(p + n, uint32_t(s.size()));
    n += 4;
  }
  if (!s.empty()) std::memcpy(p + n, s.data(), s.size());
  // n now counts the head and the length bytes, so the cursor moves past exactly what was written
  // and not past the larger reservation.
  this->cursor_ += int32_t(n + s.size());
}

template <class N>
void BasicOutputStream<N>::writeData(const Value& data, int tag, bool required) {
  VELL_OUT_NIL(data, "writeData:tag:required:");
  auto d = data.asData();
  if (!d) VELL_OUT_FAIL("writeData:tag:required:", "[data isKindOfClass:[NSData class]]");
  writeData(d->data(), d->size(), tag);
}

// Binary data is framed as a kSimpleList head with the caller's tag, a kInt8 head with tag 0
// naming the element type, the byte count as an integer with tag 0, and then the raw bytes.
// readData and skipTrailingFields expect this same order.
template <class N>
void BasicOutputStream<N>::writeData(const uint8_t* p, size_t n, int tag) {
  if (n > size_t(INT32_MAX)) VELL_OUT_FAIL("preventBufferOverflow:", "_streamBuffer");
  writeTag(tag, kSimpleList);
  writeTag(0, kInt8);
  writeInt(int64_t(n), 0);
  writeBytes(p, int64_t(n));
}

template <class N>
void BasicOutputStream<N>::writeObject(const Value& object, int tag, bool required) {
  VELL_OUT_NIL(object, "writeObject:tag:required:");
  auto o = object.asObject();
  auto* m = o ? impl::asMessage<N>(o->get()) : nullptr;
  if (!m) VELL_OUT_FAIL("writeObject:tag:required:", N::objectClassCondition);
  writeObject(*m, tag);
}

// Frames the object's fields between a kStructBegin head that carries the tag and a kStructEnd
// head with tag 0. Reading depends on that end mark to know where the nested object stops.
template <class N>
void BasicOutputStream<N>::writeObject(const BasicObject<N>& object, int tag) {
  // The fields go straight into this stream; the bytes are those of packing into a fresh writer.
  if (depth_ >= kMaxObjectDepth) VELL_OUT_FAIL("writeObject:tag:required:", "_nestingDepth < 100");
  writeTag(tag, kStructBegin);
  ++depth_;
  // Lowers the depth on every way out, including an exception thrown while a field is packed.
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{depth_};
  object.__pack(*this);
  writeTag(0, kStructEnd);
}

template <class N>
void BasicOutputStream<N>::writeArray(const Value& array, int tag, bool required) {
  VELL_OUT_NIL(array, "writeArray:tag:required:");
  auto a = array.asArray();
  if (!a) VELL_OUT_FAIL("writeArray:tag:required:", "[array isKindOfClass:[NSArray class]]");
  writeArray(*a, tag);
}

// Writes the element count with tag 0 and then each element with tag 0 too; position, not tag,
// tells elements apart. An element that writeAnything does not support raises after the head and
// count are already in the buffer.
template <class N>
void BasicOutputStream<N>::writeArray(const platform::Array& array, int tag) {
  if (depth_ >= kMaxObjectDepth) VELL_OUT_FAIL("writeArray:tag:required:", "_nestingDepth < 100");
  writeTag(tag, kList);
  writeInt(int64_t(array.size()), 0);
  ++depth_;
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{depth_};
  for (const Value& e : array) writeAnything(e, 0, true);
}

template <class N>
void BasicOutputStream<N>::writeDictionary(const Value& dictionary, int tag, bool required) {
  VELL_OUT_NIL(dictionary, "writeDictionary:tag:required:");
  auto d = dictionary.asDictionary();
  if (!d) VELL_OUT_FAIL("writeDictionary:tag:required:", "[dictionary isKindOfClass:[NSDictionary class]]");
  writeDictionary(*d, tag);
}

// Writes the number of entries and then each key with tag 0 followed by its value with tag 1, the
// pairing that readDictionary expects. The entries go out in the dictionary's own iteration order.
template <class N>
void BasicOutputStream<N>::writeDictionary(const platform::Dictionary& dictionary, int tag) {
  if (depth_ >= kMaxObjectDepth) VELL_OUT_FAIL("writeDictionary:tag:required:", "_nestingDepth < 100");
  writeTag(tag, kMap);
  writeInt(int64_t(dictionary.size()), 0);
  ++depth_;
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{depth_};
  for (const auto& [k, v] : dictionary) {
    writeAnything(k, 0, true);
    writeAnything(v, 1, true);
  }
}

// Picks the writer from the value's runtime kind. Container elements pass through here, which
// makes nested containers recursive. A kind without a writer, or an object that is not a message
// of this naming, reaches the raise at the end whatever required says.
template <class N>
void BasicOutputStream<N>::writeAnything(const Value& value, int tag, bool required) {
  switch (value.kind()) {
    case Value::Kind::Dictionary: return writeDictionary(*value.asDictionary(), tag);
    case Value::Kind::Array: return writeArray(*value.asArray(), tag);
    case Value::Kind::String: return writeString(std::string_view(*value.asString()), tag);
    case Value::Kind::Data: return writeData(value.asData()->data(), value.asData()->size(), tag);
    case Value::Kind::Object:
      if (auto* m = impl::asMessage<N>(value.asObject()->get())) return writeObject(*m, tag);
      break;
    default:
      if (value.isNumber()) return writeNumber(value, tag, required);
      break;
  }
  VELL_OUT_FAIL("writeAnything:tag:required:", "0");
}

#undef VELL_OUT_NIL

// ---- BasicInputStream ----------------------------------------------------------------------------

template <class N>
BasicInputStream<N>::BasicInputStream(std::shared_ptr<const platform::Data> data) : holder_(std::move(data)) {
  if (holder_) {
    if (holder_->size() > size_t(INT32_MAX)) fail("initWithData:", __LINE__, "_cursor + length <= _streamSize");
    // The const is cast away because the base class has one non-const pointer for reading and
    // writing; the reading methods here only load from it.
    this->streamBuffer_ = const_cast<uint8_t*>(holder_->data());
    this->streamSize_ = int32_t(holder_->size());
  }
}

// Borrows the bytes without copying, so the caller must keep them alive and unchanged while the
// stream is in use. fillFromData does so by keeping the stream local to the call.
template <class N>
BasicInputStream<N>::BasicInputStream(const uint8_t* bytes, size_t length) {
  if (length > size_t(INT32_MAX)) fail("initWithData:", __LINE__, "_cursor + length <= _streamSize");
  this->streamBuffer_ = const_cast<uint8_t*>(bytes);
  this->streamSize_ = int32_t(length);
}

template <class N>
std::optional<platform::Data> BasicInputStream<N>::data() const {
  return platform::Data(this->streamBuffer_, this->streamBuffer_ + this->streamSize_);
}

template <class N>
std::unique_ptr<uint8_t[]> BasicInputStream<N>::readBytes(int64_t n) {
  // The length is checked against the remaining bytes before the allocation, so a bad length
  // cannot ask for a huge buffer.
  if (n < 0 || n > int64_t(this->streamSize_ - this->cursor_)) outOfBounds("readBytes:", __LINE__);
  auto out = std::make_unique<uint8_t[]>(size_t(n));
  if (n) std::memcpy(out.get(), take(size_t(n), "readBytes:"), size_t(n));
  return out;
}

template <class N>
platform::Data BasicInputStream<N>::readDataWithSize(int64_t n) {
  if (n < 0 || n > int64_t(this->streamSize_ - this->cursor_)) outOfBounds("readDataWithSize:", __LINE__);
  const uint8_t* p = take(size_t(n), "readDataWithSize:");
  return platform::Data(p, p + n);
}

// Moves forward by at most the bytes that are left: skipping 10 with 4 remaining stops at the end
// and raises nothing. Zero and negative counts do nothing.
template <class N>
void BasicInputStream<N>::skip(int64_t n) {
  if (n <= 0) return;
  int64_t left = this->streamSize_ - this->cursor_;
  this->cursor_ += int32_t(std::min(n, left));
}

// Decodes an integer whose head has been read already. The type comes from the wire and not from
// the caller, so a field may be stored in any width. The casts keep the sign: a kInt8 byte of 0xFF
// gives -1. kZero has no payload at all.
template <class N>
int64_t BasicInputStream<N>::readIntPayload(uint8_t type, std::string_view selector) {
  switch (type) {
    case kInt8: return int8_t(*take(1, selector));
    case kInt16: return int16_t(load16(take(2, selector)));
    case kInt32: return int32_t(load32(take(4, selector)));
    case kInt64: return int64_t(load64(take(8, selector)));
    case kZero: return 0;
    default: fail(selector, __LINE__, "0");
  }
}

// Takes the next head as it comes and demands that its tag is the given one; it does not look
// further for a match. That suits the counts and lengths inside containers, which must follow at
// once.
template <class N>
int64_t BasicInputStream<N>::readInt(int tag) {
  if (!readHead()) outOfBounds("readInt:", __LINE__);
  if (headTag_ != tag) fail("readInt:", __LINE__, "_headTag == tag");
  return readIntPayload(uint8_t(headType_), "readInt:");
}

template <class N>
float BasicInputStream<N>::readFloat(int tag) {
  if (!readHead()) outOfBounds("readFloat:", __LINE__);
  if (headTag_ != tag) fail("readFloat:", __LINE__, "_headTag == tag");
  if (headType_ != kFloat) fail("readFloat:", __LINE__, "_headType == (4)");
  return readFloat();
}

template <class N>
double BasicInputStream<N>::readDouble(int tag) {
  if (!readHead()) outOfBounds("readDouble:", __LINE__);
  if (headTag_ != tag) fail("readDouble:", __LINE__, "_headTag == tag");
  if (headType_ != kDouble) fail("readDouble:", __LINE__, "_headType == (5)");
  return readDouble();
}

// Leaves the wire type in out.type and the value in either i or d, the other being zero. When the
// field is absent and not required, it returns false and leaves out untouched.
template <class N>
bool BasicInputStream<N>::readNumber(int tag, bool required, RawNumber& out) {
  if (!match(tag)) {
    absent(required, "readNumber:required:", __LINE__);
    return false;
  }
  out.type = uint8_t(headType_);
  out.i = 0;
  out.d = 0;
  switch (headType_) {
    case kFloat: out.d = readFloat(); break;
    case kDouble: out.d = readDouble(); break;
    case kInt8: case kInt16: case kInt32: case kInt64: case kZero:
      out.i = readIntPayload(uint8_t(headType_), "readNumber:required:");
      break;
    default: fail("readNumber:required:", __LINE__, "0");
  }
  return true;
}

// Boxes the number in a Value of the same width as on the wire, so that a float, for instance, is
// written as a float again by writeNumber. Zero comes back as a char.
template <class N>
Value BasicInputStream<N>::readNumber(int tag, bool required) {
  RawNumber n;
  if (!readNumber(tag, required, n)) return Value();
  switch (n.type) {
    case kInt8: return Value(char(n.i));
    case kZero: return Value(char(0));
    case kInt16: return Value(int16_t(n.i));
    case kInt32: return Value(int32_t(n.i));
    case kInt64: return Value((long long)n.i);
    case kFloat: return Value(float(n.d));
    // Only kDouble can arrive here, since the raw reader has already raised for any type it does
    // not know.
    default: return Value(n.d);
  }
}

template <class N>
bool BasicInputStream<N>::readString(int tag, bool required, std::string& out) {
  if (!match(tag)) {
    absent(required, "readString:required:", __LINE__);
    return false;
  }
  size_t len;
  if (headType_ == kString1) {
    len = *take(1, "readString:required:");
  } else if (headType_ == kString4) {
    len = load32(take(4, "readString:required:"));  // unsigned: a length is never negative
  } else {
    fail("readString:required:", __LINE__, "0");
  }
  // The bytes are consumed before the UTF-8 test, so a string with invalid bytes still leaves the
  // cursor at the next field.
  const uint8_t* p = take(len, "readString:required:");
  if (isValidUtf8(p, len)) out.assign(reinterpret_cast<const char*>(p), len);
  else out.clear();  // bytes that are not UTF-8 read as the empty string
  return true;
}

template <class N>
std::optional<std::string> BasicInputStream<N>::readString(int tag, bool required) {
  std::string s;
  if (!readString(tag, required, s)) return std::nullopt;
  return s;
}

// Expects the framing written by writeData: the matched kSimpleList head, a kInt8 head with tag 0,
// the length with tag 0, then the bytes. The output is replaced only after all of these checks
// have passed.
template <class N>
bool BasicInputStream<N>::readData(int tag, bool required, platform::Data& out) {
  if (!match(tag)) {
    absent(required, "readData:required:", __LINE__);
    return false;
  }
  if (headType_ != kSimpleList) fail("readData:required:", __LINE__, "_headType == (13)");
  if (!readHead()) outOfBounds("readData:required:", __LINE__);
  if (!(headType_ == kInt8 && headTag_ == 0)) fail("readData:required:", __LINE__, "_headType == (0) && _headTag == 0");
  int64_t len = readInt(0);
  // The comparison is made in 64 bits before the cast to size_t, so neither a negative nor an
  // oversized length reaches take().
  if (len < 0 || len > int64_t(this->streamSize_ - this->cursor_)) outOfBounds("readData:required:", __LINE__);
  const uint8_t* p = take(size_t(len), "readData:required:");
  out.assign(p, p + len);
  return true;
}

template <class N>
std::optional<platform::Data> BasicInputStream<N>::readData(int tag, bool required) {
  platform::Data d;
  if (!readData(tag, required, d)) return std::nullopt;
  return d;
}

// Creates an object of the described class and lets it unpack itself from this same stream.
// Afterwards the cursor stands behind the structure's end, even if the class knows fewer fields
// than the data holds.
template <class N>
std::shared_ptr<BasicObject<N>> BasicInputStream<N>::readObject(int tag, bool required, const ClassInfo* description) {
  static constexpr std::string_view sel = "readObject:required:description:";
  if (!match(tag)) {
    absent(required, sel, __LINE__);
    return nullptr;
  }
  if (headType_ != kStructBegin) fail(sel, __LINE__, "_headType == (10)");
  // The class must be a message class of this naming and have a factory. This check is also what
  // justifies the static cast of the created object below.
  auto* cls = asMessageClass<N>(description);
  if (!cls || !cls->create) fail(sel, __LINE__, "[obj respondsToSelector:@selector(__unpack:)]");
  auto obj = std::static_pointer_cast<BasicObject<N>>(cls->create());
  // An empty structure is not unpacked.
  if (peakHead() && headTag_ == 0 && headType_ == kStructEnd) {
    // peakHead only looked at the end head, so it is consumed here by hand. The object keeps the
    // state its factory gave it.
    this->cursor_ += headSize_;
    return obj;
  }
  // Tested after the empty case, so an empty structure may still sit at the limit. The count drops
  // again in Leave when a nested unpack throws.
  if (depth_ >= kMaxObjectDepth) fail(sel, __LINE__, "_nestingDepth < 100");
  ++depth_;
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{depth_};
  obj->__unpack(*this);
  skipTrailingFields();
  return obj;
}

// Skips what the object did not read, up to and including its structure end. Iterative: nested
// structures only change a depth count.
template <class N>
void BasicInputStream<N>::skipTrailingFields() {
  static constexpr std::string_view sel = "readObject:required:description:";
  // Starts at 1 for the object being closed; its own kStructEnd brings the count to 0 and ends the
  // loop.
  int64_t depth = 1;
  while (depth > 0) {
    if (!readHead()) outOfBounds(sel, __LINE__);
    switch (headType_) {
      case kInt8: take(1, sel); break;
      case kInt16: take(2, sel); break;
      case kInt32: case kFloat: take(4, sel); break;
      case kInt64: case kDouble: take(8, sel); break;
      // The inner take reads the length byte and the outer one steps over that many characters.
      case kString1: take(*take(1, sel), sel); break;
      case kString4: take(load32(take(4, sel)), sel); break;
      // Only the count is read. The elements follow as ordinary heads and are skipped by later
      // rounds of this loop: for a list of two structures, each raises depth from 1 to 2 and its
      // end brings it back to 1.
      case kMap: case kList: readInt(0); break;
      case kStructBegin: ++depth; break;
      case kStructEnd: --depth; break;
      case kZero: break;
      // Raw bytes carry no heads, so this form cannot be left to later rounds the way a list is;
      // its length must be read and the whole block stepped over.
      case kSimpleList: {
        if (!readHead()) outOfBounds(sel, __LINE__);
        if (!(headType_ == kInt8 && headTag_ == 0)) fail(sel, __LINE__, "_headType == (0) && _headTag == 0");
        int64_t len = readInt(0);
        if (len < 0 || len > int64_t(this->streamSize_ - this->cursor_)) outOfBounds(sel, __LINE__);
        take(size_t(len), sel);
        break;
      }
      default: fail(sel, __LINE__, "0");
    }
  }
}

// Reads a count and then that many elements, each with tag 0 and all described by element. An
// absent optional field gives nullopt, whereas a count of zero or less gives an empty array.
template <class N>
std::optional<platform::Array> BasicInputStream<N>::readArray(int tag, bool required, const Description<N>& element) {
  static constexpr std::string_view sel = "readArray:required:description:";
  if (!match(tag)) {
    absent(required, sel, __LINE__);
    return std::nullopt;
  }
  if (headType_ != kList) fail(sel, __LINE__, "_headType == (9)");
  int64_t count = readInt(0);
  platform::Array out;
  if (count <= 0) return out;
  // The count comes from the data, so the reservation is worked out together with the bytes left
  // and the size of a Value. The loop still runs to the full count, and a missing required element
  // ends it through absent().
  out.reserve(reserveCount(count, size_t(this->streamSize_ - this->cursor_), sizeof(Value)));
  for (int64_t i = 0; i < count; ++i) out.push_back(readAnything(0, true, element));
  return out;
}

// Reads keys with tag 0 and values with tag 1, using the two halves of pair. A zero or negative
// count skips the loop and returns an empty dictionary, which differs from the nullopt of an
// absent field.
template <class N>
std::optional<platform::Dictionary> BasicInputStream<N>::readDictionary(int tag, bool required,
                                                                        const BasicPair<N>& pair) {
  static constexpr std::string_view sel = "readDictionary:required:description:";
  if (!match(tag)) {
    absent(required, sel, __LINE__);
    return std::nullopt;
  }
  if (headType_ != kMap) fail(sel, __LINE__, "_headType == (8)");
  int64_t count = readInt(0);
  platform::Dictionary out;
  for (int64_t i = 0; i < count; ++i) {
    Value k = readAnything(0, true, pair.key);
    Value v = readAnything(1, true, pair.value);
    out.set(std::move(k), std::move(v));  // a later equal key replaces an earlier one
  }
  return out;
}

// Here the expected type comes from the description, not from the data, unlike writeAnything,
// which goes by the value. A pair means a container and its halves describe the contents, so
// nested containers recurse along the description. A description with neither pair nor usable
// class raises, even for an optional field.
template <class N>
Value BasicInputStream<N>::readAnything(int tag, bool required, const Description<N>& description) {
  static constexpr std::string_view sel = "readAnything:required:description:";
  if (description.pair) {
    if (!description.pair->key.isNil()) {
      auto d = readDictionary(tag, required, *description.pair);
      return d ? Value(std::move(*d)) : Value();
    }
    auto a = readArray(tag, required, description.pair->value);
    return a ? Value(std::move(*a)) : Value();
  }
  // The kind of a class is that of its value-class ancestor (NSMutableString is a String class).
  if (const ClassInfo* c = description.cls) {
    switch (c->kind) {
      case ClassKind::Number: return readNumber(tag, required);
      case ClassKind::String: {
        std::string s;
        return readString(tag, required, s) ? Value(std::move(s)) : Value();
      }
      case ClassKind::Message:
        // A message class that belongs to another naming fails this test and ends in the raise
        // below.
        if (asMessageClass<N>(c)) {
          auto o = readObject(tag, required, c);
          return o ? Value(platform::ObjectRef(std::move(o))) : Value();
        }
        break;
      case ClassKind::Data: {
        platform::Data d;
        return readData(tag, required, d) ? Value(std::move(d)) : Value();
      }
      default: break;
    }
  }
  fail(sel, __LINE__, "0");
}


// ---- message objects -----------------------------------------------------------------------------

namespace impl {

// The indentation level of descriptions being built on this thread.
inline int& descriptionLevel() {
  thread_local int level = 0;
  return level;
}

template <class N>
std::string methodName(char kind, std::string_view cls, std::string_view selector) {
  std::string m;
  m += kind;
  m.append("[").append(cls).append(" ").append(selector).append("]");
  return m;
}

// The lock and cache of field tables of one naming, keyed by the class itself: classes are told
// apart by identity, never by a name that two C++ types in different namespaces may share.
template <class N>
struct TableCache {
  std::mutex mutex;
  // The unique_ptr keeps each table at a fixed address when the map rehashes, which matters
  // because vellPropsDescription hands out references and stores raw pointers to the tables.
  std::unordered_map<const MessageClassInfo<N>*, std::unique_ptr<const FieldTable<N>>> byClass;
};

template <class N>
TableCache<N>& tableCache() {
  static auto* c = new TableCache<N>();  // kept for the process's lifetime
  return *c;
}

// Guards the creation of reference objects, with one lock per naming. It is recursive because a
// factory runs while it is held: if that factory asks for another reference object on the same
// thread, a plain mutex would block forever.
template <class N>
std::recursive_mutex& refLock() {
  static auto* m = new std::recursive_mutex();
  return *m;
}

// NSString intValue: optional leading spaces and sign, then digits; anything else ends the number.
inline int64_t intValue(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    // Stopping here also keeps v from overflowing, however many digits follow.
    if (v > 1000000) break;  // far outside any tag; the range check refuses it
  }
  return neg ? -v : v;
}

// Raises for a field property name of fewer than five parts (name: the part before the ext).
template <class N>
[[noreturn]] void raiseBadDeclaration(std::string_view name, long line) {
  if constexpr (!N::declarationExceptionName.empty()) {
    throw uvex::ObjectException(std::string(N::declarationExceptionName),
                                "Invalid VELL ext string: " + std::string(name));
  } else {
    uvex::raiseAssert(N::exceptionName, N::tableMethod, line, "[strs count] >= 5");
  }
}

// Turns property names into field records. After the ext is cut off, the name is split at
// underscores: part 2 is the tag, part 3 is "r" for a required field, and everything from part 4
// on is the field name. So "a_b_3_r_user_id" would give tag 3, required, and the field "user_id",
// provided the prefix matches.
template <class N>
void addFields(const MessageClassInfo<N>& cls, std::map<int64_t, PropertyInfo<N>>& byTag) {
  static constexpr std::string_view kExtMarker = "__b0x9i_";
  for (const PropertyDesc<N>& p : cls.properties()) {
    if (p.readOnly || !p.name.starts_with(N::propertyPrefix)) continue;
    PropertyInfo<N> info;
    info.type = p.typeEncoding;
    // The record points into the list behind cls.properties(), so those descriptors must stay in
    // place for as long as the table is used.
    info.property = &p;
    std::string_view name = p.name;
    // The ext is removed before the split, so underscores inside it do not count as parts of the
    // name.
    if (size_t at = name.find(kExtMarker); at != std::string_view::npos) {
      std::string_view ext = name.substr(at + kExtMarker.size());
      // Under the strict rules an ext must describe a container. The lenient rules also accept a
      // plain class, kept in extClass, and an ext that does not parse leaves both empty.
      if constexpr (N::kStrictExt) {
        info.ext = BasicPair<N>::pairFromExtStr(ext);
      } else {
        Description<N> d = BasicPair<N>::analyzeExtStr(ext);
        info.ext = d.pair;
        info.extClass = d.cls;
      }
      name = name.substr(0, at);
    }
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
      size_t us = name.find('_', start);
      // Two underscores in a row yield an empty part, which still counts towards the five.
      parts.push_back(name.substr(start, us == std::string_view::npos ? std::string_view::npos : us - start));
      if (us == std::string_view::npos) break;
      start = us + 1;
    }
    if (!(parts.size() >= 5)) raiseBadDeclaration<N>(name, __LINE__);
    info.tag = intValue(parts[2]);
    // A tag is one byte on the wire: a larger one would silently become another field.
    if (info.tag < 0 || info.tag > 255)
      uvex::raiseAssert(N::exceptionName, N::tableMethod, __LINE__, "tag >= 0 && tag <= 255");
    info.flag = parts[3] == "r";
    std::string field(parts[4]);
    // Puts back the underscores that belong to the field name itself.
    for (size_t i = 5; i < parts.size(); ++i) field.append("_").append(parts[i]);
    info.getter = std::string(N::accessorPrefix) + field;
    info.setter = "set" + info.getter + ":";
    // Index 3 is the first letter of the getter, so "userId" becomes "setUserId:". With an empty
    // getter it is the colon, which toupper leaves alone.
    info.setter[3] = char(std::toupper(static_cast<unsigned char>(info.setter[3])));
    info.name = N::kInfoNameIsPropertyName ? std::string(p.name) : info.getter;
    // Matches encodings such as @"NSString": dropping the two leading characters and the closing
    // quote, 3 of 11, leaves the 8 letters of the class name.
    if (info.type.size() >= 3 && info.type[0] == '@' && info.type[1] == '"' && info.type.back() == '"')
      info.valueClass = classNamed(std::string_view(info.type).substr(2, info.type.size() - 3));
    if constexpr (N::kTableWalksSuperclasses) {
      byTag.try_emplace(info.tag, std::move(info));  // the class's own declaration comes first
    } else {
      byTag.insert_or_assign(info.tag, std::move(info));  // a later property replaces an earlier one
    }
  }
}

// Collects the fields in a map keyed by tag, so the finished vector is in ascending tag order with
// no tag twice. FieldTable::find depends on that order, and packing follows it.
template <class N>
std::unique_ptr<FieldTable<N>> buildTable(const MessageClassInfo<N>& cls) {
  std::map<int64_t, PropertyInfo<N>> byTag;
  addFields(cls, byTag);
  // The class is added before its ancestors. As addFields keeps the first entry for a tag in this
  // mode, a subclass overrides an inherited field with the same tag.
  if constexpr (N::kTableWalksSuperclasses) {
    for (const ClassInfo* c = cls.superclass; c; c = c->superclass)
      if (auto* m = asMessageClass<N>(c)) addFields(*m, byTag);
  }
  auto table = std::make_unique<FieldTable<N>>();
  table->fields.reserve(byTag.size());
  for (auto& [tag, info] : byTag) table->fields.push_back(std::move(info));
  return table;
}

// Compares the whole encoding, so only these one-letter codes count as numbers; a longer string
// that starts with one of them does not.
inline bool isNumberCode(std::string_view t) {
  static constexpr std::string_view codes[] = {"i", "I", "l", "L", "q", "Q", "s", "S", "B", "f", "d", "c", "C"};
  return std::find(std::begin(codes), std::end(codes), t) != std::end(codes);
}

}  // namespace impl

// ---- PropertyInfo / FieldTable -------------------------------------------------------------------

template <class N>
std::string PropertyInfo<N>::description() const {
  std::string extText = ext ? ext->description() : "(null)";
  return "{\n    tag      : " + std::to_string(int(tag)) + "\n    required : " + std::to_string(int(flag)) +
         "\n    name     : " + name + "\n    type     : " + type + "\n    ext      : " + extText + "\n}\n";
}

// A binary search, valid only while fields is sorted by tag as buildTable leaves it. It returns
// nullptr for an unknown tag; the pointer otherwise refers into the table.
template <class N>
const PropertyInfo<N>* FieldTable<N>::find(int64_t tag) const {
  auto it = std::lower_bound(fields.begin(), fields.end(), tag,
                             [](const PropertyInfo<N>& f, int64_t t) { return f.tag < t; });
  return it != fields.end() && it->tag == tag ? &*it : nullptr;
}

// ---- BasicObject ---------------------------------------------------------------------------------

template <class N>
const MessageClassInfo<N>& BasicObject<N>::vellClassInfo() {
  static const MessageClassInfo<N> info(
      N::objectClass, &builtin::NSObject(),
      []() -> std::shared_ptr<platform::Object> { return std::make_shared<BasicObject<N>>(); },
      &BasicObject<N>::vellDeclaredProperties, std::nullopt);
  return info;
}

// The base class has no field layout, so packing it raises. A subclass must override this, as
// BasicObjectV2 does with its field table.
template <class N>
void BasicObject<N>::__pack(BasicOutputStream<N>&) const {
  static const std::string m = impl::methodName<N>('-', N::objectClass, "__pack:");
  uvex::raiseAssert(N::exceptionName, m, __LINE__, "__objc_no");
}

template <class N>
void BasicObject<N>::__unpack(BasicInputStream<N>&) {
  static const std::string m = impl::methodName<N>('-', N::objectClass, "__unpack:");
  uvex::raiseAssert(N::exceptionName, m, __LINE__, "__objc_no");
}

// Packs the fields at the top level without structure marks; only nested objects get those. Where
// the naming's entry points catch, a failure with the naming's own exception name is logged and
// gives nullopt, while any other name is thrown on. Other namings let every exception through.
template <class N>
std::optional<platform::Data> BasicObject<N>::toData() const {
  auto pack = [this] {
    BasicOutputStream<N> os(4096);
    __pack(os);
    return os.data();
  };
  if constexpr (!N::kEntryPointsCatch) {
    return pack();
  } else {
    try {
      return pack();
    } catch (const uvex::ObjectException& e) {
      if (e.name() != N::exceptionName) throw;
      AG_LOG_PLAIN("%@", e.reason());
      return std::nullopt;
    }
  }
}

// Unpacks into this existing object and returns it, or nullptr for empty input, in which case
// nothing is changed. Fields are set one by one, so those read before a failure keep their new
// values. Bytes left over after the known fields are not examined.
template <class N>
BasicObject<N>* BasicObject<N>::fillFromData(const uint8_t* bytes, size_t length) {
  if (length == 0) return nullptr;
  auto unpack = [&] {
    BasicInputStream<N> is(bytes, length);
    __unpack(is);
    return this;
  };
  if constexpr (!N::kEntryPointsCatch) {
    return unpack();
  } else {
    try {
      return unpack();
    } catch (const uvex::ObjectException& e) {
      if (e.name() != N::exceptionName) throw;
      AG_LOG_PLAIN("%@", e.reason());
      return nullptr;
    }
  }
}

// Maps property names to type encodings for the given class alone, without visiting its
// superclasses, and leaves out read-only properties.
template <class N>
platform::Dictionary BasicObject<N>::vellPropertiesWithEncodedTypes(const MessageClassInfo<N>& cls) {
  platform::Dictionary d;
  for (auto& p : cls.properties())
    if (!p.readOnly) d.set(Value(std::string(p.name)), Value(p.typeEncoding));
  return d;
}

// Builds an indented dump, four spaces per level. Nested objects are described by this same
// method, so the level lives in a per-thread counter: the outer braces stand at column 0, its
// fields at 4, and a nested object's braces also at 4.
template <class N>
std::string BasicObject<N>::description() const {
  auto indent = [] { return std::string(size_t(std::max(impl::descriptionLevel(), 0)) * 4, ' '); };
  // Puts the level back even if a getter or nested description throws, so the next dump on this
  // thread starts at the right depth.
  struct Restore {
    int saved;
    ~Restore() { impl::descriptionLevel() = saved; }
  } restore{impl::descriptionLevel()};
  std::string out = "\r" + indent() + "{\r";
  ++impl::descriptionLevel();
  if constexpr (N::kDescribeTaggedFields) {
    // The tagged fields in tag order, by accessor name; a class without a field table has none.
    if (auto* v2 = dynamic_cast<const BasicObjectV2<N>*>(this)) {
      for (const PropertyInfo<N>& f : v2->vellPropsDescription().fields) {
        Value v = f.property->get(*this);
        out += indent();
        out.append(f.getter).append(": ").append(v.isNull() ? std::string("(null)") : v.description()).append("\r");
      }
    }
    --impl::descriptionLevel();
    out += indent() + "}\r";
    return out;
  }
  for (auto& p : vellClass().properties()) {
    if (p.readOnly) continue;
    out += indent();
    out.append(p.name).append(": ");
    if (impl::isNumberCode(p.typeEncoding)) {
      out += p.get(*this).description();
    } else if (!p.typeEncoding.empty() && p.typeEncoding[0] == '@') {
      Value v = p.get(*this);
      out += v.isNull() ? std::string("(null)") : v.description();
    } else {
      out += "???";
    }
    out += "\r";
  }
  --impl::descriptionLevel();
  out += indent() + "}\r";
  return out;
}

// Stores the packed bytes under a single key. When toData gives nullopt nothing is written for
// that key, so decoding meets it as missing data.
template <class N>
void BasicObject<N>::encodeWithCoder(platform::archive::Coder& coder) const {
  if (auto d = toData()) coder.encode(kArchiveDataKey, Value(std::move(*d)));
}

template <class N>
void BasicObject<N>::initWithCoder(platform::archive::Decoder& decoder) {
  // With this setting the object's fields are cleared first, so empty data leaves them cleared.
  // Otherwise empty data returns early and the defaults remain.
  if constexpr (N::kCoderStartsFromNil) {
    clearAllFields();
    platform::Data d = decoder.decodeData(kArchiveDataKey);
    if (!d.empty()) fillFromData(d);
  } else {
    // The class's defaults stay for what the data leaves out; bytes that do not decode fail the
    // decode, so the stored object reads as no object.
    platform::Data d = decoder.decodeData(kArchiveDataKey);
    if (d.empty()) return;
    try {
      fillFromData(d);
    } catch (const uvex::ObjectException& e) {
      decoder.fail(e.name() + ": " + e.reason());
    }
  }
}

// Walks from the object's real class up to the first class that is not a message of this naming.
// Properties without a clear function keep their value.
template <class N>
void BasicObject<N>::clearAllFields() {
  for (const ClassInfo* c = &vellClass(); c; c = c->superclass) {
    auto* m = asMessageClass<N>(c);
    if (!m) break;
    for (auto& p : m->properties())
      if (p.clear) p.clear(*this);
  }
}

// Searches the most derived class first, so a property redeclared in a subclass hides the
// inherited one. Read-only properties are found too. An unknown name returns a null Value, the
// same as a property whose value is null.
template <class N>
Value BasicObject<N>::valueForKey(std::string_view propertyName) const {
  for (const ClassInfo* c = &vellClass(); c; c = c->superclass) {
    auto* m = asMessageClass<N>(c);
    if (!m) break;
    for (auto& p : m->properties())
      if (p.name == propertyName) return p.get(*this);
  }
  return Value();
}

// ---- BasicObjectV2 -------------------------------------------------------------------------------

template <class N>
const MessageClassInfo<N>& BasicObjectV2<N>::vellClassInfo() {
  static const MessageClassInfo<N> info(
      N::objectV2Class, &BasicObject<N>::vellClassInfo(),
      []() -> std::shared_ptr<platform::Object> { return std::make_shared<BasicObjectV2<N>>(); },
      &BasicObjectV2<N>::vellDeclaredProperties, std::nullopt);
  return info;
}

// Returns the class's field table, building it on the first call. Later calls take the atomic load
// alone; the lock is needed only until the pointer is published. If parsing raises, nothing is
// stored, and the next call parses and raises again.
template <class N>
const FieldTable<N>& BasicObjectV2<N>::vellPropsDescription(const MessageClassInfo<N>& cls) {
  if (auto* t = cls.table.load(std::memory_order_acquire)) return *t;
  if (!cls.registered)
    uvex::raiseAssert(N::exceptionName, N::tableMethod, __LINE__, "NSClassFromString(className) == [self class]");
  auto& cache = impl::tableCache<N>();
  std::lock_guard lock(cache.mutex);
  // Looked up again under the lock, because another thread may have built the table between the
  // load above and this point.
  auto it = cache.byClass.find(&cls);
  if (it == cache.byClass.end()) {
    // Parsed completely before it is stored: a class whose names do not parse is never cached.
    auto table = impl::buildTable(cls);
    it = cache.byClass.emplace(&cls, std::move(table)).first;
  }
  // The release pairs with the acquire load at the top, so a thread that sees the pointer also
  // sees a completely filled table. The cache keeps owning the table.
  cls.table.store(it->second.get(), std::memory_order_release);
  return *it->second;
}

// Returns one shared instance per class, created on first use and handed out as const. The class
// info holds a reference to it, so it outlives the callers.
template <class N>
std::shared_ptr<const BasicObject<N>> BasicObjectV2<N>::vellRefObject(const MessageClassInfo<N>& cls) {
  std::lock_guard lock(impl::refLock<N>());
  if (!cls.ref) {
    cls.ref = std::static_pointer_cast<const BasicObject<N>>(cls.create());
    // Published only after cls.ref owns the object, so the raw pointer never refers to something
    // unowned.
    cls.refRaw.store(cls.ref.get(), std::memory_order_release);
  }
  return cls.ref;
}

// Writes the fields in ascending tag order, with each property's own pack function receiving its
// record. The table is obtained first, so a bad declaration raises before any byte is written.
template <class N>
void BasicObjectV2<N>::__pack(BasicOutputStream<N>& stream) const {
  const FieldTable<N>& table = vellPropsDescription();
  for (const PropertyInfo<N>& f : table.fields) f.property->pack(*this, stream, f);
}

// Asks for the fields in the same ascending order as __pack. Fields in a nested object that the
// table does not know are passed over afterwards by skipTrailingFields in readObject.
template <class N>
void BasicObjectV2<N>::__unpack(BasicInputStream<N>& stream) {
  const FieldTable<N>& table = vellPropsDescription();
  for (const PropertyInfo<N>& f : table.fields) f.property->unpack(*this, stream, f);
}

}  // namespace vell

// The names are qualified from the global namespace, so the macro belongs outside any namespace,
// and a naming should be given with its full path. Each line brings its own semicolon, so none is
// needed after the use.
#define VELL_INSTANTIATE_NAMING(N)                 \
  template struct ::vell::BasicPair<N>;            \
  template class ::vell::BasicStream<N>;           \
  template class ::vell::BasicOutputStream<N>;     \
  template class ::vell::BasicInputStream<N>;      \
  template struct ::vell::PropertyInfo<N>;         \
  template struct ::vell::FieldTable<N>;           \
  template class ::vell::BasicObject<N>;           \
  template class ::vell::BasicObjectV2<N>;

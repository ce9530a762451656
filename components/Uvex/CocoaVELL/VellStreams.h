// The object streams: a writer and a reader of the tagged encoding for message objects and the
// platform's dynamic values (numbers, strings, data, arrays, dictionaries).
//
// Field readers look at the next head without consuming it and take the field only when its tag
// is the one asked for; otherwise the field is absent (nothing when optional, an exception when
// required). The object reader never skips a field it was not asked for: fields must be read in
// the order they were written. Every failure raises uvex::ObjectException named after the naming
// ("KezSerializableException"), with the reason "<method>, <line>: assert(<condition>) fail!".
//
// The reader works on the caller's bytes in place and copies only what it returns; the writer
// owns its buffer and doubles it as it fills. A stream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "components/Uvex/CocoaVELL/Naming.h"
#include "components/Uvex/CocoaVELL/VellClass.h"
#include "components/Uvex/wire/WireFormat.h"
#include "platform/value/Value.h"

namespace vell {

template <class N>
class BasicObject;

// Nested message objects deeper than this are refused when reading and when writing.
inline constexpr int kMaxObjectDepth = 100;

// Raises the naming's exception for "-[<cls> <selector>]"; kept out of line.
[[noreturn]] void raiseFailure(std::string_view exceptionName, std::string_view cls, std::string_view selector,
                               long line, std::string_view condition);

template <class N>
class BasicStream {
 public:
  virtual ~BasicStream() = default;
  const uint8_t* streamBuffer() const { return streamBuffer_; }
  int32_t streamSize() const { return streamSize_; }
  int32_t cursor() const { return cursor_; }
  // Nothing in the base; the writer's bytes so far, or the reader's whole data.
  virtual std::optional<platform::Data> data() const { return std::nullopt; }
  // "<bytes before the cursor> ^cursor <bytes after it>"
  std::string description() const;

 protected:
  uint8_t* streamBuffer_ = nullptr;
  int32_t streamSize_ = 0;
  int32_t cursor_ = 0;
};

template <class N>
class BasicOutputStream : public BasicStream<N> {
 public:
  BasicOutputStream() : BasicOutputStream(4096) {}
  // A capacity of 0 or less becomes 1.
  explicit BasicOutputStream(int64_t bufferSize);
  ~BasicOutputStream() override;
  BasicOutputStream(const BasicOutputStream&) = delete;
  BasicOutputStream& operator=(const BasicOutputStream&) = delete;

  static std::unique_ptr<BasicOutputStream> stream() { return std::make_unique<BasicOutputStream>(); }
  static std::unique_ptr<BasicOutputStream> streamWithCapability(int64_t n) {
    return std::make_unique<BasicOutputStream>(n + 64);
  }

  // A copy of the bytes written so far.
  std::optional<platform::Data> data() const override;

  // Grows the buffer (doubling) so that n more bytes fit.
  void preventBufferOverflow(int64_t n) {
    if (int64_t(this->streamSize_) - this->cursor_ < n) grow(n);
  }

  // Primitives: no head unless named.
  void writeTag(int tag, int type) {
    checkTag(tag);
    preventBufferOverflow(2);
    this->cursor_ += int32_t(uvex::wire::putHead(tail(), uint8_t(tag), uint8_t(type)));
  }
  void writeInt1(int8_t v) { preventBufferOverflow(1); *tail() = uint8_t(v); this->cursor_ += 1; }
  void writeInt2(int16_t v) { preventBufferOverflow(2); uvex::wire::store16(tail(), uint16_t(v)); this->cursor_ += 2; }
  void writeInt4(int32_t v) { preventBufferOverflow(4); uvex::wire::store32(tail(), uint32_t(v)); this->cursor_ += 4; }
  void writeInt8(int64_t v) { preventBufferOverflow(8); uvex::wire::store64(tail(), uint64_t(v)); this->cursor_ += 8; }
  // Overwrites 4 bytes already written at offset (a length prefix known only at the end).
  void writeInt4At(int32_t offset, int32_t v) {
    if (offset < 0 || offset > this->cursor_ - 4) [[unlikely]]
      raiseFailure(N::exceptionName, N::outputStreamClass, "writeInt4:", __LINE__, "_cursor + length <= _streamSize");
    uvex::wire::store32(this->streamBuffer_ + offset, uint32_t(v));
  }
  void writeBytes(const void* p, int64_t size);
  void fillWithZero(int64_t n);
  void writeFloat(float f, int tag) {
    writeTag(tag, uvex::wire::kFloat);
    writeInt4(int32_t(uvex::wire::floatBits(f)));
  }
  void writeDouble(double d, int tag) {
    writeTag(tag, uvex::wire::kDouble);
    writeInt8(int64_t(uvex::wire::doubleBits(d)));
  }
  // A 64-bit integer in the smallest width that holds it (0: a bare head of type 12).
  void writeInt(int64_t v, int tag) {
    checkTag(tag);
    preventBufferOverflow(int64_t(uvex::wire::kMaxIntFieldSize));
    this->cursor_ += int32_t(uvex::wire::putIntField(tail(), v, uint8_t(tag)));
  }

  // Field writers: a null value writes nothing when optional and raises when required; a value of
  // another kind raises.
  void writeNumber(const platform::Value& number, int tag, bool required);
  void writeString(const platform::Value& string, int tag, bool required);
  void writeData(const platform::Value& data, int tag, bool required);
  void writeObject(const platform::Value& object, int tag, bool required);
  void writeArray(const platform::Value& array, int tag, bool required);
  void writeDictionary(const platform::Value& dictionary, int tag, bool required);
  // Dispatches on the kind: dictionary, array, number, message object, string, data. Anything else,
  // null included, raises whatever `required` says.
  void writeAnything(const platform::Value& value, int tag, bool required);

  // Typed forms of the field writers for values already known to be present.
  void writeString(std::string_view s, int tag);
  void writeData(const uint8_t* p, size_t n, int tag);
  void writeObject(const BasicObject<N>& object, int tag);
  void writeArray(const platform::Array& array, int tag);
  void writeDictionary(const platform::Dictionary& dictionary, int tag);

 private:
  uint8_t* tail() { return this->streamBuffer_ + this->cursor_; }
  void grow(int64_t n);
  static void checkTag(int tag) {
    if (tag < 0 || tag > 255) [[unlikely]]
      raiseFailure(N::exceptionName, N::outputStreamClass, "writeTag:type:", __LINE__, "tag >= 0 && tag <= 255");
  }
  int depth_ = 0;
};

template <class N>
class BasicInputStream : public BasicStream<N> {
 public:
  // Reads the data in place and keeps it alive for the stream's lifetime.
  explicit BasicInputStream(std::shared_ptr<const platform::Data> data);
  // Reads bytes that the caller keeps alive and unchanged for the stream's lifetime.
  BasicInputStream(const uint8_t* bytes, size_t length);

  // Nothing for null data.
  static std::unique_ptr<BasicInputStream> streamWithData(std::shared_ptr<const platform::Data> data) {
    if (!data) return nullptr;
    return std::make_unique<BasicInputStream>(std::move(data));
  }

  const std::shared_ptr<const platform::Data>& dataHolders() const { return holder_; }
  std::optional<platform::Data> data() const override;
  int32_t headType() const { return headType_; }
  int32_t headTag() const { return headTag_; }
  void setHeadType(int32_t t) { headType_ = t; }
  void setHeadTag(int32_t t) { headTag_ = t; }

  // The next head into headType/headTag without moving the cursor; false at the end of the data.
  bool peakHead() {
    if (this->cursor_ >= this->streamSize_) return false;
    uvex::wire::Head h;
    if (!uvex::wire::parseHead(at(), size_t(this->streamSize_ - this->cursor_), h)) [[unlikely]]
      outOfBounds("peakHead", __LINE__);
    headType_ = h.type;
    headTag_ = h.tag;
    headSize_ = h.size;
    return true;
  }
  // The same, and moves the cursor past the head.
  bool readHead() {
    if (!peakHead()) return false;
    this->cursor_ += headSize_;
    return true;
  }

  // Payload primitives at the cursor (big-endian).
  int8_t readInt1() { return int8_t(*take(1, "readInt1")); }
  int16_t readInt2() { return int16_t(uvex::wire::load16(take(2, "readInt2"))); }
  int32_t readInt4() { return int32_t(uvex::wire::load32(take(4, "readInt4"))); }
  int64_t readInt8() { return int64_t(uvex::wire::load64(take(8, "readInt8"))); }
  float readFloat() { return uvex::wire::bitsFloat(uvex::wire::load32(take(4, "readFloat"))); }
  double readDouble() { return uvex::wire::bitsDouble(uvex::wire::load64(take(8, "readDouble"))); }
  // A separately owned copy of the next n bytes.
  std::unique_ptr<uint8_t[]> readBytes(int64_t n);
  platform::Data readDataWithSize(int64_t n);
  // Moves the cursor on by n, never past the end.
  void skip(int64_t n);

  // Field readers.
  int64_t readInt(int tag);
  float readFloat(int tag);
  double readDouble(int tag);
  // A number of kind char, short, int, long long, float or double; null when absent.
  platform::Value readNumber(int tag, bool required);
  std::optional<std::string> readString(int tag, bool required);
  std::optional<platform::Data> readData(int tag, bool required);
  std::shared_ptr<BasicObject<N>> readObject(int tag, bool required, const ClassInfo* description);
  std::optional<platform::Array> readArray(int tag, bool required, const Description<N>& element);
  std::optional<platform::Dictionary> readDictionary(int tag, bool required, const BasicPair<N>& pair);
  platform::Value readAnything(int tag, bool required, const Description<N>& description);

  // Typed forms used by the message objects' field walkers: false when the field is absent.
  struct RawNumber {
    uint8_t type;  // wire type 0-5 or 12
    int64_t i;
    double d;
  };
  bool readNumber(int tag, bool required, RawNumber& out);
  bool readString(int tag, bool required, std::string& out);
  bool readData(int tag, bool required, platform::Data& out);

 private:
  const uint8_t* at() const { return this->streamBuffer_ + this->cursor_; }
  const uint8_t* take(size_t n, std::string_view selector) {
    if (n > size_t(this->streamSize_ - this->cursor_)) [[unlikely]]
      outOfBounds(selector, __LINE__);
    const uint8_t* p = at();
    this->cursor_ += int32_t(n);
    return p;
  }
  // Consumes the head when the next field carries this tag.
  bool match(int tag) {
    if (!peakHead() || headTag_ != tag) return false;
    this->cursor_ += headSize_;
    return true;
  }
  void absent(bool required, std::string_view selector, long line) {
    if (required) fail(selector, line, "required == __objc_no");
  }
  [[noreturn]] void outOfBounds(std::string_view selector, long line) {
    fail(selector, line, "_cursor + length <= _streamSize");
  }
  [[noreturn]] void fail(std::string_view selector, long line, std::string_view condition) {
    raiseFailure(N::exceptionName, N::inputStreamClass, selector, line, condition);
  }
  int64_t readIntPayload(uint8_t type, std::string_view selector);
  void skipTrailingFields();

  std::shared_ptr<const platform::Data> holder_;
  int32_t headType_ = 14;
  int32_t headTag_ = 0;
  int32_t headSize_ = 0;
  int depth_ = 0;
};

using VellStream = BasicStream<VellNaming>;
using VellOutputStream = BasicOutputStream<VellNaming>;
using VellInputStream = BasicInputStream<VellNaming>;
using QuarnStream = BasicStream<QuarnNaming>;
using QuarnOutputStream = BasicOutputStream<QuarnNaming>;
using QuarnInputStream = BasicInputStream<QuarnNaming>;

extern template class BasicStream<VellNaming>;
extern template class BasicStream<QuarnNaming>;
extern template class BasicOutputStream<VellNaming>;
extern template class BasicOutputStream<QuarnNaming>;
extern template class BasicInputStream<VellNaming>;
extern template class BasicInputStream<QuarnNaming>;

}  // namespace vell

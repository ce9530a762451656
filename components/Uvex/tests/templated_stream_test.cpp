// The templated streams: skipping to a tag, absent and required fields, limits and messages.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "components/Uvex/tests/TestUtil.h"
#include "components/Uvex/wire/VellStream.h"

using namespace uvextest;
using Reader = uvex::VellInputStream<uvex::BufferReader>;
using Writer = uvex::VellOutputStream<uvex::BufferWriter>;

namespace {

// The defaults differ from the values encoded below, so a field the reader left alone can be told
// from one it set. Both reads are optional for the same purpose.
struct Report : uvex::VellStructBase {
  int id = -1;
  std::string name = "unset";
  void writeTo(Writer& os) const {
    os.write(id, 0);
    os.write(name, 5);
  }
  void readFrom(Reader& is) {
    is.read(id, 0, false);
    is.read(name, 5, false);
  }
};

// Hands back the text of the decode exception that f throws, or an empty string when f returns
// normally. An exception of another type passes through and fails the test, so a std::bad_alloc is
// not mistaken for a refusal.
template <class F>
std::string decodeError(F&& f) {
  try {
    f();
  } catch (const uvex::VellDecodeException& e) {
    return e.what();
  }
  return "";
}

// Asking for tag 6 makes skipToTag pass six fields, and each must be skipped by exactly its
// encoded size, or the next head is misread. The list of two empty structures, for instance, is
// the head 29, the count 00 02, then 0A 0B twice.
TEST(TemplatedReader, SkipsLowerTagsOfEveryKind) {
  // tags 0-5 of every kind, then the wanted tag 6.
  auto data = bytes(
      "0A 00 01 16 01 61 0B"  // 0: structure
      "18 00 01 06 01 6B 10 01"  // 1: map
      "29 00 02 0A 0B 0A 0B"  // 2: list of structures
      "3D 00 00 02 01 02"     // 3: bytes
      "47 00 00 00 01 7A"     // 4: long string
      "55 3F F0 00 00 00 00 00 00"  // 5: double
      "60 2A");
  Reader is(data.data(), data.size());
  int v = 0;
  is.read(v, 6, true);
  EXPECT_EQ(v, 42);
  // The wanted field 60 2A, tag 6 with an int8 of 42, is the last one, so nothing may be left
  // over.
  EXPECT_TRUE(is.getBuffer().atEnd());
}

TEST(TemplatedReader, AbsentFields) {
  auto data = bytes("00 01 20 03");
  Reader is(data.data(), data.size());
  int a = 0, b = 77, c = 0;
  is.read(a, 0, true);
  is.read(b, 1, false);  // absent: unchanged
  EXPECT_EQ(b, 77);
  // The search for tag 1 stopped at the head 20 without consuming it, so tag 2 can still be read.
  is.read(c, 2, true);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(c, 3);
  EXPECT_EQ(decodeError([&] { is.read(c, 3, true); }), "require field not exist, tag: 3");
}

TEST(TemplatedReader, Messages) {
  struct Row {
    const char* input;
    std::function<void(Reader&)> read;
    const char* message;
  };
  // The size 06 40 00 01 is 104857601, one above the limit, while FF FF FF FF is printed as a
  // signed number and so reads -1. The overflow text gives the length of the whole input, not the
  // cursor: 01 00 holds two bytes and yields "over 2".
  const Row rows[] = {
      {"16 01 61", [](Reader& r) { int v; r.read(v, 1, true); }, "read 'Int32' type mismatch, tag: 1, get type: 6."},
      {"03 00 00 00 00 00 00 00 01", [](Reader& r) { int v; r.read(v, 0, true); },
       "read 'Int32' type mismatch, tag: 0, get type: 3."},
      {"00 01", [](Reader& r) { std::string s; r.read(s, 0, true); }, "read 'string' type mismatch, tag: 0, get type: 0."},
      {"07 06 40 00 01", [](Reader& r) { std::string s; r.read(s, 0, true); }, "invalid string size, tag: 0, size: 104857601"},
      {"07 FF FF FF FF", [](Reader& r) { std::string s; r.read(s, 0, true); }, "invalid string size, tag: 0, size: -1"},
      {"01 00", [](Reader& r) { int v; r.read(v, 0, true); }, "buffer overflow when peekBuf, over 2."},
      {"06 09 61", [](Reader& r) { std::string s; r.read(s, 0, true); }, "buffer overflow when peekBuf, over 3."},
      {"0E", [](Reader& r) { r.skipField(); }, "skipField with invalid type, type value:14."},
      {"0D 06 00", [](Reader& r) { r.skipField(); }, "skipField with invalid type, type value: 13, 6."},
      {"09 00 FF", [](Reader& r) { std::vector<int> v; r.read(v, 0, true); }, "invalid list size, tag: 0, size: -1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    auto data = bytes(row.input);
    Reader is(data.data(), data.size());
    EXPECT_EQ(decodeError([&] { row.read(is); }), row.message);
  }
}

TEST(TemplatedReader, CutBetweenFieldsLeavesTheRestAbsent) {
  auto data = bytes("00 01");
  Reader is(data.data(), data.size());
  Report r;
  // The search for tag 5 runs into the end of the data, which skipToTag turns into absence, so
  // name keeps its default.
  r.readFrom(is);
  EXPECT_EQ(r.id, 1);
  EXPECT_EQ(r.name, "unset");
}

TEST(TemplatedReader, OptionalTagZeroInAnEmptyNestedStructureIsAbsent) {
  // 0A 0B is an empty structure at tag 0, and 10 05 is tag 1 with the value 5. The end byte 0B
  // also decodes as tag 0, so the reader must check for the structure end before it compares tags,
  // or id would run into a type mismatch.
  auto data = bytes("0A 0B 10 05");
  Reader is(data.data(), data.size());
  Report inner;
  is.read(inner, 0, true);
  EXPECT_EQ(inner.id, -1);
  int after = 0;
  is.read(after, 1, true);
  EXPECT_EQ(after, 5);
}

TEST(TemplatedReader, NestedStructuresRoundTrip) {
  std::vector<Report> list(3);
  // The ids 0, 1000 and 2000 use the zero and int16 types, and the names of 0, 200 and 400
  // characters use both the one-byte and the four-byte string length.
  for (int i = 0; i < 3; ++i) list[size_t(i)].id = i * 1000, list[size_t(i)].name = std::string(size_t(i) * 200, 'a');
  Writer os;
  os.write(list, 2);
  auto out = os.getBuffer().toVector();
  Reader is(out.data(), out.size());
  std::vector<Report> back;
  is.read(back, 2, true);
  ASSERT_EQ(back.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(back[size_t(i)].id, i * 1000);
    EXPECT_EQ(back[size_t(i)].name, list[size_t(i)].name);
  }
}

TEST(TemplatedReader, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // Each 0A opens another structure at tag 0. Skipping recurses once per level, so the limit of
  // 100 stops it at the 101st byte.
  std::vector<uint8_t> data(100000, 0x0A);
  Reader is(data.data(), data.size());
  EXPECT_EQ(decodeError([&] { is.skipField(); }), "nesting too deep, depth: 100.");
  Reader is2(data.data(), data.size());
  int v = 0;
  // skipToTag swallows the nesting error and answers false, which is why the required read below
  // reports a missing field instead.
  EXPECT_FALSE(is2.skipToTag(1));
  EXPECT_EQ(decodeError([&] { is2.read(v, 1, true); }), "require field not exist, tag: 1");
}

// An element far larger than its encoding: a count read from the data must not size the
// reservation, or a few bytes of input ask for gigabytes.
struct Wide : uvex::VellStructBase {
  std::array<char, 1 << 20> pad{};
  void writeTo(Writer&) const {}
  void readFrom(Reader&) {}
};

TEST(TemplatedReader, HostileCountsReserveNoMoreThanTheData) {
  // 2^31-1 elements claimed, 64 KiB of structure ends follow.
  auto data = bytes("09 02 7F FF FF FF");
  data.resize(data.size() + 65536, 0x0B);
  Reader is(data.data(), data.size());
  std::vector<Wide> v;
  // Reading stops at the first element: the byte 0B there is a structure end, so the required tag
  // 0 counts as missing.
  EXPECT_EQ(decodeError([&] { is.read(v, 0, true); }), "require field not exist, tag: 0");

  struct Case {
    int64_t count;
    size_t remaining, elementSize, want;
  };
  // The wanted result is the smaller of count and remaining / elementSize, and 0 for a negative
  // count. For 3 elements, 100 / 4 = 25 leaves 3; for 10 elements, 3 / 8 = 0 gives 0.
  const Case cases[] = {
      {0x7FFFFFFF, size_t(128) << 20, 48, (size_t(128) << 20) / 48},
      {3, 100, 4, 3},
      {-1, 100, 4, 0},
      {0, 100, 4, 0},
      {10, 3, 8, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(uvex::wire::reserveCount(c.count, c.remaining, c.elementSize), c.want);
}

TEST(TemplatedWriter, RefusesTagsAboveOneByteForEveryKind) {
  // 70000 lies above the int16 range, so the tag check of the int overload is reached rather than
  // that of a narrower one.
  const std::function<void(Writer&)> writes[] = {
      [](Writer& os) { os.write(char(1), 256); },
      [](Writer& os) { os.write(70000, 256); },
      [](Writer& os) { os.write(std::string("x"), 256); },
      [](Writer& os) { os.write(std::vector<char>{'a'}, 256); },
      [](Writer& os) { os.write(std::vector<int>{1}, 300); },
      [](Writer& os) { os.write(Report{}, 999); },
  };
  for (const auto& w : writes) {
    Writer os;
    std::string e = decodeError([&] { w(os); });
    EXPECT_EQ(e.rfind("invalid tag: ", 0), 0u) << e;
    EXPECT_EQ(os.getBuffer().getLength(), 0u);
  }
}

TEST(TemplatedWriter, RefusesOversizedStringBeforeWriting) {
  Writer os;
  std::string big(0x6400001, 'x');
  EXPECT_EQ(decodeError([&] { os.write(big, 3); }), "invalid string size, tag: 3, size: 104857601");
  EXPECT_EQ(os.getBuffer().getLength(), 0u);
  // Now 0x6400000 characters are left. The field is one head byte, four length bytes and the text.
  big.pop_back();
  os.write(big, 3);  // exactly the limit is fine
  EXPECT_EQ(os.getBuffer().getLength(), 5u + 0x6400000);
}

TEST(Buffers, ReserveDoublesAndPeekNeverWraps) {
  uvex::BufferWriter w;
  w.reserve(10);
  // Growing from empty allocates 2 * 10 bytes, and 15 then fits without another allocation.
  EXPECT_EQ(w.getCapacity(), 20u);
  w.reserve(15);
  EXPECT_EQ(w.getCapacity(), 20u);
  uint8_t b[4] = {1, 2, 3, 4};
  uvex::BufferReader r(b, 4);
  uint8_t out[2];
  r.peekBuf(out, 2, 2);
  EXPECT_EQ(out[1], 4);
  EXPECT_THROW(r.peekBuf(out, 2, 3), uvex::VellDecodeException);
  // Offset plus length would wrap to 0 in size_t here and below, so peek has to compare against
  // the bytes left instead of adding.
  EXPECT_THROW(r.peek(1, SIZE_MAX), uvex::VellDecodeException);
  EXPECT_THROW(r.peek(SIZE_MAX, 1), uvex::VellDecodeException);
}

}  // namespace

// Byte-exact encodings: the worked example and a table derived from the wire rules, written by
// both stream families.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "components/Uvex/CocoaVELL/VellStreams.h"
#include "components/Uvex/tests/TestMessages.h"
#include "components/Uvex/tests/TestUtil.h"
#include "components/Uvex/wire/VellStream.h"

using namespace uvextest;
using platform::Value;

namespace {

// The field a is written even when it is 0, as the single byte 0C, so reading can require it.
struct Inner : uvex::VellStructBase {
  int a = 0;
  std::string s;
  void writeTo(uvex::VellOutputStream<uvex::BufferWriter>& os) const {
    os.write(a, 0);
    os.write(s, 1);
  }
  void readFrom(uvex::VellInputStream<uvex::BufferReader>& is) {
    is.read(a, 0, true);
    is.read(s, 1, false);
  }
};
// Without fields the encoding is just the begin and end bytes, 0A 0B at tag 0.
struct Empty : uvex::VellStructBase {
  void writeTo(uvex::VellOutputStream<uvex::BufferWriter>&) const {}
  void readFrom(uvex::VellInputStream<uvex::BufferReader>&) {}
};

// One row of the table. An empty function means the row does not cover that stream family. A null
// expected means the families give different bytes, which NestedStructures then checks.
struct Case {
  const char* name;
  std::function<void(vell::VellOutputStream&)> object;                           // may be empty
  std::function<void(uvex::VellOutputStream<uvex::BufferWriter>&)> templated;    // may be empty
  const char* expected;
};

// Needs c.object to be set: calling an empty std::function throws std::bad_function_call, so
// TableOfEncodings tests it first.
std::string objectBytes(const Case& c) {
  vell::VellOutputStream os;
  c.object(os);
  return hex(*os.data());
}
std::string templatedBytes(const Case& c) {
  uvex::VellOutputStream<uvex::BufferWriter> os;
  c.templated(os);
  // The first getBuffer returns the stream's BufferWriter, the second the pointer to its bytes,
  // which stays valid only while os lives.
  return hex(os.getBuffer().getBuffer(), os.getBuffer().getLength());
}

// The two lengths lie on either side of the largest value a one-byte length can hold.
const std::string k255(255, 'x');
const std::string k256(256, 'y');

std::vector<Case> cases() {
  using OS = vell::VellOutputStream;
  using TS = uvex::VellOutputStream<uvex::BufferWriter>;
  // The first byte of a field holds the tag in its high four bits and the type in its low four: 3C
  // is tag 3, type 12, a zero without payload. From tag 15 on the high bits are F and the tag
  // takes a byte of its own, so tag 15 starts F0 0F. Payloads are big-endian, and integers take
  // the narrowest type that holds them: 128 does not fit int8 and becomes 11 00 80.
  return {
      {"zero", [](OS& o) { o.writeInt(0, 3); }, [](TS& t) { t.write(0, 3); }, "3C"},
      {"int8 max", [](OS& o) { o.writeInt(127, 1); }, [](TS& t) { t.write(127, 1); }, "10 7F"},
      {"int8 min", [](OS& o) { o.writeInt(-128, 1); }, [](TS& t) { t.write(-128, 1); }, "10 80"},
      {"int16 above int8", [](OS& o) { o.writeInt(128, 1); }, [](TS& t) { t.write(128, 1); }, "11 00 80"},
      {"int16 below int8", [](OS& o) { o.writeInt(-129, 1); }, [](TS& t) { t.write(-129, 1); }, "11 FF 7F"},
      {"int16 max", [](OS& o) { o.writeInt(32767, 0); }, [](TS& t) { t.write(short(32767), 0); }, "01 7F FF"},
      {"int32 above int16", [](OS& o) { o.writeInt(32768, 0); }, [](TS& t) { t.write(32768, 0); }, "02 00 00 80 00"},
      {"int32 below int16", [](OS& o) { o.writeInt(-32769, 0); }, [](TS& t) { t.write(-32769, 0); }, "02 FF FF 7F FF"},
      {"int32 max", [](OS& o) { o.writeInt(2147483647, 0); }, [](TS& t) { t.write(2147483647, 0); }, "02 7F FF FF FF"},
      {"int64 above int32", [](OS& o) { o.writeInt(2147483648LL, 0); }, [](TS& t) { t.write(2147483648L, 0); },
       "03 00 00 00 00 80 00 00 00"},
      {"int64 below int32", [](OS& o) { o.writeInt(-2147483649LL, 0); }, [](TS& t) { t.write(-2147483649L, 0); },
       "03 FF FF FF FF 7F FF FF FF"},
      {"int64 min", [](OS& o) { o.writeInt(INT64_MIN, 0); }, [](TS& t) { t.write(long(INT64_MIN), 0); },
       "03 80 00 00 00 00 00 00 00"},
      {"char zero", nullptr, [](TS& t) { t.write(char(0), 2); }, "2C"},
      {"long that fits int8", nullptr, [](TS& t) { t.write(5L, 2); }, "20 05"},
      {"tag 14 one byte", [](OS& o) { o.writeInt(1, 14); }, [](TS& t) { t.write(1, 14); }, "E0 01"},
      {"tag 15 two bytes", [](OS& o) { o.writeInt(1, 15); }, [](TS& t) { t.write(1, 15); }, "F0 0F 01"},
      {"tag 255", [](OS& o) { o.writeInt(0, 255); }, [](TS& t) { t.write(0, 255); }, "FC FF"},
      {"empty string", [](OS& o) { o.writeString(Value(""), 1, true); }, [](TS& t) { t.write(std::string(), 1); },
       "16 00"},
      {"short string", [](OS& o) { o.writeString(Value("abc"), 0, true); },
       [](TS& t) { t.write(std::string("abc"), 0); }, "06 03 61 62 63"},
      {"float", [](OS& o) { o.writeFloat(1.5f, 1); }, nullptr, "14 3F C0 00 00"},
      {"double", [](OS& o) { o.writeDouble(-2.0, 16); }, nullptr, "F5 10 C0 00 00 00 00 00 00 00"},
      {"float zero keeps its type", [](OS& o) { o.writeNumber(Value(0.0f), 0, true); }, nullptr, "04 00 00 00 00"},
      {"double number", [](OS& o) { o.writeNumber(Value(0.5), 2, true); }, nullptr, "25 3F E0 00 00 00 00 00 00"},
      {"bool number is an integer", [](OS& o) { o.writeNumber(Value(true), 0, true); }, nullptr, "00 01"},
      {"empty list", [](OS& o) { o.writeArray(Value(platform::Array{}), 2, true); },
       [](TS& t) { t.write(std::vector<int>{}, 2); }, "29 0C"},
      {"list of strings", [](OS& o) { o.writeArray(Value(platform::Array{Value("a"), Value("")}), 1, true); },
       [](TS& t) { t.write(std::vector<std::string>{"a", ""}, 1); }, "19 00 02 06 01 61 06 00"},
      {"empty byte array", [](OS& o) { o.writeData(Value(platform::Data{}), 0, true); },
       [](TS& t) { t.write(std::vector<char>{}, 0); }, "0D 00 0C"},
      {"byte array", [](OS& o) { o.writeData(Value(platform::Data{1, 2, 3}), 17, true); },
       [](TS& t) { t.write(std::vector<char>{1, 2, 3}, 17); }, "FD 11 00 00 03 01 02 03"},
      {"list of byte arrays", nullptr, [](TS& t) { t.write(std::vector<std::vector<char>>{{9}}, 0); },
       "09 00 01 0D 00 00 01 09"},
      {"map in insertion order",
       [](OS& o) {
         // Setting k before a makes insertion order differ from sorted order. The count 00 02
         // counts pairs; each key has tag 0 and each value tag 1, so 300 appears as 11 01 2C.
         platform::Dictionary d;
         d.set(Value("k"), Value(int32_t(300)));
         d.set(Value("a"), Value("v"));
         o.writeDictionary(Value(d), 3, true);
       },
       nullptr, "38 00 02 06 01 6B 11 01 2C 06 01 61 16 01 76"},
      {"empty map", [](OS& o) { o.writeDictionary(Value(platform::Dictionary{}), 0, true); }, nullptr, "08 0C"},
      {"nested structure",
       [](OS& o) {
         auto item = Item::object();
         item->label = "x";
         item->count = 2;
         o.writeObject(Value(platform::ObjectRef(item)), 1, true);
       },
       [](TS& t) {
         Inner in;
         in.a = 0;
         in.s = "x";
         t.write(in, 1);
       },
       // object: label (tag 0) "x", count (tag 1) 2; templated: a (tag 0) 0, s (tag 1) "x"
       nullptr},
      {"empty structure", nullptr, [](TS& t) { t.write(Empty{}, 4); }, "4A 0B"},
      {"list of structures", nullptr, [](TS& t) { t.write(std::vector<Empty>{Empty{}, Empty{}}, 0); },
       "09 00 02 0A 0B 0A 0B"},
  };
}

TEST(WireFormat, TableOfEncodings) {
  for (const Case& c : cases()) {
    if (!c.expected) continue;
    SCOPED_TRACE(c.name);
    if (c.object) {
      // The expected text goes through bytes and hex too, so its spacing does not affect the
      // comparison.
      EXPECT_EQ(objectBytes(c), hex(bytes(c.expected)));
    }
    if (c.templated) {
      EXPECT_EQ(templatedBytes(c), hex(bytes(c.expected)));
    }
  }
}

TEST(WireFormat, NestedStructures) {
  auto all = cases();
  // The row is found by its name, so renaming it in cases() makes the assertion below fail.
  auto it = std::find_if(all.begin(), all.end(), [](const Case& c) { return std::string(c.name) == "nested structure"; });
  ASSERT_NE(it, all.end());
  // 1A opens a structure at tag 1, 06 01 78 is the label "x", 10 02 the count 2, and 0B the end.
  EXPECT_EQ(objectBytes(*it), "1A 06 01 78 10 02 0B");
  // Here 0C is a, tag 0 with the value 0, and 16 01 78 is s at tag 1.
  EXPECT_EQ(templatedBytes(*it), "1A 0C 16 01 78 0B");
}

TEST(WireFormat, StringLengthBoundary) {
  vell::VellOutputStream o;
  o.writeString(Value(k255), 0, true);
  auto d = *o.data();
  // One head byte and a one-byte length come before the 255 characters.
  ASSERT_EQ(d.size(), 2u + 255);
  EXPECT_EQ(hex(d.data(), 2), "06 FF");

  vell::VellOutputStream o2;
  o2.writeString(Value(k256), 0, true);
  d = *o2.data();
  // One more character switches to type 7, whose length takes four bytes: 00 00 01 00 is 256.
  ASSERT_EQ(d.size(), 5u + 256);
  EXPECT_EQ(hex(d.data(), 5), "07 00 00 01 00");

  uvex::VellOutputStream<uvex::BufferWriter> t;
  t.write(k255, 0);
  t.write(k256, 1);
  auto& b = t.getBuffer();
  ASSERT_EQ(b.getLength(), 2u + 255 + 5 + 256);
  EXPECT_EQ(hex(b.getBuffer(), 2), "06 FF");
  // The first field takes 2 + 255 = 257 bytes, so the second starts at that offset, with 17 for
  // tag 1 and type 7.
  EXPECT_EQ(hex(b.getBuffer() + 257, 5), "17 00 00 01 00");
}

TEST(WireFormat, WorkedExampleAsMessageBody) {
  auto body = ExampleBody::object();
  auto data = body->toData();
  ASSERT_TRUE(data);
  // Tags 0 to 2 are the id, the name and a zero without payload. Tag 3 is a list: count 2, then
  // two elements with tag 0. Tag 4 is a byte array: inner head 00, count 1, then AA. Tag 20 needs
  // the two-byte head F1 14, and 01 2C is 300.
  EXPECT_EQ(hex(*data), hex(bytes("00 01, 16 03 61 62 63, 2C, 39 00 02 00 01 00 02, 4D 00 00 01 AA, F1 14 01 2C")));

  // And back: every field comes out as written, none from the defaults.
  auto blank = std::make_shared<ExampleBody>();
  blank->id = 9;
  blank->name.reset();
  // Starting from a nonzero value shows that the field without payload is really read as 0 and not
  // passed over.
  blank->zero = 5;
  blank->values.reset();
  blank->blob.reset();
  blank->width = 0;
  ASSERT_TRUE(blank->fillFromData(*data));
  EXPECT_EQ(blank->id, 1);
  EXPECT_EQ(blank->name, "abc");
  EXPECT_EQ(blank->zero, 0);
  ASSERT_TRUE(blank->values);
  EXPECT_EQ(*blank->values, (platform::Array{Value(1), Value(2)}));
  EXPECT_EQ(blank->blob, platform::Data{0xAA});
  EXPECT_EQ(blank->width, 300);
}

TEST(WireFormat, WorkedExampleThroughTheTemplatedStreams) {
  // Uses the same values and tags as the example body above, so both stream families must produce
  // the same bytes.
  struct Body : uvex::VellStructBase {
    int id = 1;
    std::string name = "abc";
    int zero = 0;
    std::vector<int> values{1, 2};
    std::vector<char> blob{char(0xAA)};
    int width = 300;
    void writeTo(uvex::VellOutputStream<uvex::BufferWriter>& os) const {
      os.write(id, 0);
      os.write(name, 1);
      os.write(zero, 2);
      os.write(values, 3);
      os.write(blob, 4);
      // Gaps between tags take up no bytes; the tags only have to rise, since the reader never
      // goes back.
      os.write(width, 20);
    }
    void readFrom(uvex::VellInputStream<uvex::BufferReader>& is) {
      is.read(id, 0, true);
      is.read(name, 1, true);
      is.read(zero, 2, true);
      is.read(values, 3, true);
      is.read(blob, 4, true);
      is.read(width, 20, true);
    }
  };
  uvex::VellOutputStream<uvex::BufferWriter> os;
  // Calling writeTo directly leaves out the 0A and 0B that os.write would put around the fields.
  Body().writeTo(os);
  auto out = os.getBuffer().toVector();
  EXPECT_EQ(hex(out), hex(bytes("00 01 16 03 61 62 63 2C 39 00 02 00 01 00 02 4D 00 00 01 AA F1 14 01 2C")));

  Body b;
  // Every field gets a value other than the encoded one, so a field that was not read would show.
  b.id = 0, b.name.clear(), b.zero = 7, b.values.clear(), b.blob.clear(), b.width = 0;
  // The reader only points into out, so out has to outlive it.
  uvex::VellInputStream<uvex::BufferReader> is(out.data(), out.size());
  b.readFrom(is);
  EXPECT_EQ(b.id, 1);
  EXPECT_EQ(b.name, "abc");
  EXPECT_EQ(b.zero, 0);
  EXPECT_EQ(b.values, (std::vector<int>{1, 2}));
  EXPECT_EQ(b.blob, std::vector<char>{char(0xAA)});
  EXPECT_EQ(b.width, 300);
}

TEST(WireFormat, FloatAndDoubleRoundTrip) {
  vell::VellOutputStream o;
  o.writeFloat(-0.0f, 0);
  o.writeDouble(NAN, 1);
  // This value lies far outside the range of float, so it would not survive a detour through that
  // type.
  o.writeDouble(1e300, 2);
  vell::VellInputStream in(std::make_shared<const platform::Data>(*o.data()));
  float f = in.readFloat(0);
  // Comparing with == would not notice a lost sign, because -0.0f equals 0.0f.
  EXPECT_TRUE(std::signbit(f));
  // NaN does not equal itself, so it needs isnan.
  EXPECT_TRUE(std::isnan(in.readDouble(1)));
  EXPECT_EQ(in.readDouble(2), 1e300);
}

}  // namespace

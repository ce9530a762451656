// The channel's tagged stream and its structures: byte forms, the reader's rules, failures.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include "channel/Wire/MZULPelagon.h"
#include "channel/Wire/ZULPelagonSerialize.h"
#include "channel/Wire/ZUL_MBase.h"
#include "channel/Wire/ZUL_MIOSGUID.h"
#include "channel/Wire/ZUL_MSecret.h"
#include "channel/Wire/ZUL_MVendorIDBase.h"
#include "channel/Wire/tests/WireTestUtil.h"

using namespace wiretest;
using namespace zul_quarn;

namespace {

// The encoding's worked example: 0 = 1, 1 = "abc", 2 = 0, 3 = [1, 2], 4 = {0xAA}, 20 = 300.
struct Example : QuarnStruct<Example> {
  int32_t id = 0;
  std::string name;
  // Stays 0 in the example and is still written, as the single byte 2C: tag 2, type 12, no
  // payload.
  int64_t zero = 0;
  std::vector<int32_t> values;
  Bytes blob;
  // Tag 20 does not fit in the four tag bits of a head byte, so the head takes two bytes, F1 14:
  // 15 in the tag half, type 1, then the tag itself. The value follows as 01 2C.
  int32_t width = 0;
  // Tags are listed in rising order because the reader passes over lower tags on its way to the
  // one asked for; a field listed after a higher tag would already have been skipped.
  static constexpr auto quarnFields() {
    return zul_quarn::fields(field(0, &Example::id),     field(1, &Example::name), field(2, &Example::zero),
                      field(3, &Example::values), field(4, &Example::blob), field(20, &Example::width));
  }
};

// Pins the byte layout against literal bytes, so a change made to writer and reader alike still
// shows. A head byte holds the tag in its high half and the type in its low half: 16 is tag 1 of
// type 6, a string with a one-byte length, and 39 is tag 3 of type 9, a list whose count follows
// as a field of its own.
TEST(QuarnWriter, ByteForms) {
  Example ex;
  ex.id = 1, ex.name = "abc", ex.values = {1, 2}, ex.blob = {0xAA}, ex.width = 300;

  // Against the default head, version 21 turns 00 14 into 00 15, and mode 2 turns the bare zero
  // head 4C into 40 02.
  MZULPelagon::CSPelagonHead requestHead;
  requestHead.version = 21;
  requestHead.mode = 2;
  ZUL_MCommon::Pelagonfin zeroAccount, bigAccount;
  // Needs more than 32 bits (0x12A05F200), so the field goes out as type 3 with eight bytes, where
  // account id 0 takes the one byte 7C.
  bigAccount.accountID = 5000000000;
  ZUL_MBase::SCHIPList hipl;
  hipl.hash = 7;
  // List elements are written under tag 0, so the address appears as 06 08 and its eight
  // characters. The map left empty at tag 5 still gets its head and a zero count, 58 0C.
  hipl.ips = {"10.0.0.1"};
  MZULPelagon::TessikHeader header;
  // Given with "b" first to show that the output follows key order: "a" comes out first. Within an
  // entry the key has tag 0 and the value tag 1.
  header.headers = {{"b", "2"}, {"a", "1"}};

  struct Case {
    const char* what;
    std::vector<uint8_t> got;
    const char* want;
  } cases[] = {
      {"worked example", encode(ex), "00 01 16 03 61 62 63 2C 39 00 02 00 01 00 02 4D 00 00 01 AA F1 14 01 2C"},
      {"default request head", encode(MZULPelagon::CSPelagonHead{}), "00 14 16 00 2C 36 00 4C 5C 6C 76 00"},
      {"request head as built", encode(requestHead), "00 15 16 00 2C 36 00 40 02 5C 6C 76 00"},
      {"account id 0", encode(zeroAccount),
       "00 02 1C 26 00 36 00 46 00 5C 6C 7C 8C 96 00 AA 0C 16 00 0B"},
      {"account id 5000000000", encode(bigAccount),
       "00 02 1C 26 00 36 00 46 00 5C 6C 73 00 00 00 01 2A 05 F2 00 8C 96 00 AA 0C 16 00 0B"},
      {"empty item header", encode(MZULPelagon::TessikHeader{}), "08 0C 18 0C 28 0C 36 00"},
      {"map in key order", encode(header), "08 00 02 06 01 61 16 01 31 06 01 62 16 01 32 18 0C 28 0C 36 00"},
      {"pushed host list", encode(hipl), "00 07 19 00 01 06 08 31 30 2E 30 2E 30 2E 31 2C 3C 4C 58 0C"},
  };
  // Both sides go through hex(), so a mismatch prints as readable bytes and the spacing of the
  // expected text does not matter.
  for (const Case& c : cases) EXPECT_EQ(hex(c.got), hex(bytes(c.want))) << c.what;
}

// The size adds up as 1 (keyless zero field 0C) + 4 (head and count of the byte array) + 112 + 2
// (string head and length) + 18 + 2 (keyMode) = 139. The offsets 117 and 119 below come from the
// same sum.
TEST(QuarnWriter, KeyBlockLayout) {
  ZUL_MSecret::CSSecret secret;
  secret.encryptedKey.assign(112, 0x5A);
  secret.productKey = std::string(18, 'P');
  secret.keyMode = 1;
  auto b = encode(secret);
  // Has to stop the test on failure, because the iterator ranges below rely on this size.
  ASSERT_EQ(b.size(), 139u);
  EXPECT_EQ(hex({b.begin(), b.begin() + 5}), "0C 1D 00 00 70");
  EXPECT_EQ(hex({b.begin() + 117, b.begin() + 119}), "26 12");
  EXPECT_EQ(hex({b.end() - 2, b.end()}), "30 01");
}

TEST(QuarnWriter, StringForms) {
  struct S : QuarnStruct<S> {
    std::string s;
    static constexpr auto quarnFields() { return zul_quarn::fields(field(0, &S::s)); }
  };
  S shortOne, longOne;
  // 255 is the longest length that fits in one byte (type 6). One character more switches to type
  // 7 with a four-byte length, 00 00 01 00 for 256.
  shortOne.s.assign(255, 'x');
  longOne.s.assign(256, 'x');
  EXPECT_EQ(encode(shortOne)[0], 0x06);
  auto l = encode(longOne);
  EXPECT_EQ(hex({l.begin(), l.begin() + 5}), "07 00 00 01 00");

  S tooLong;
  tooLong.s.assign(kMaxStringSize + 1, 'x');
  // Recognisable content, to show that a failed serialisation leaves the caller's buffer as it
  // was.
  std::vector<uint8_t> out{1, 2, 3};
  EXPECT_FALSE(ZULPelagonSerializeVellObject(tooLong, out));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  // The serialiser reports only false, so the structure is written directly to a writer here to
  // see the exception and its message.
  QuarnWriter os;
  try {
    tooLong.writeTo(os);
    FAIL();
  } catch (const QuarnDecodeInvalidValue& e) {
    EXPECT_STREQ(e.what(), "invalid string size, tag: 0, size: 104857601");
  }
}

TEST(QuarnReader, WorkedExampleIntoFreshValue) {
  Example ex;
  ASSERT_TRUE(ZULPelagonDeserializeVellObject(
      ex, bytes("00 01 16 03 61 62 63 2C 39 00 02 00 01 00 02 4D 00 00 01 AA F1 14 01 2C")));
  EXPECT_EQ(ex.id, 1);
  EXPECT_EQ(ex.name, "abc");
  EXPECT_EQ(ex.values, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(ex.blob, (Bytes{0xAA}));
  EXPECT_EQ(ex.width, 300);
}

// What a failed decode raised, or "" when it succeeded.
template <class T>
std::string decodeError(const std::vector<uint8_t>& data, const std::type_info** kind = nullptr) {
  // Read through QuarnReader directly, since ZULPelagonDeserializeVellObject would reduce the
  // exception to a bool.
  T v{};
  QuarnReader is(data.data(), data.size());
  try {
    v.readFrom(is);
  } catch (const QuarnProtoException& e) {
    // typeid on the caught reference gives the derived exception's type although the catch names
    // the base. The type_info object lasts as long as the program, so the pointer stays valid
    // after the exception is gone.
    if (kind) *kind = &typeid(e);
    return e.what();
  }
  return "";
}

// Each case breaks one rule and expects an exact exception type and message. Refused counts are
// told apart from data that runs out: 1D 00 00 7F 01 announces 127 bytes and is an invalid size,
// while 1D 00 00 04 01 announces 4 with one left and fails as a buffer overflow, "over 5" being
// the length of the input. In 37 06 40 00 01 the length 0x06400001 is 104857601, one above the
// string limit.
TEST(QuarnReader, Failures) {
  // A head holding, at tag 5, structures nested 150 deep: skipped to the head's end, refused.
  std::vector<uint8_t> deep{0x0A, 0x5A};
  // 0A opens a structure at tag 0 and 5A one at tag 5, so these bytes nest 150 further levels
  // inside it with no end marker, past the limit of 100.
  deep.insert(deep.end(), 150, 0x0A);

  struct Case {
    const char* what;
    // Wraps decodeError for a different structure in each case, so that one table can hold them
    // all.
    std::function<std::string(const std::type_info**)> decode;
    const std::type_info& kind;
    const char* message;
  } cases[] = {
      {"answer item without its command", [](auto k) { return decodeError<MZULPelagon::SCTessik>(bytes("10 05 20 01"), k); },
       typeid(QuarnDecodeRequireNotExist), "require field not exist, tag: 0"},
      {"tag 9 of an item holds a number",
       [](auto k) { return decodeError<MZULPelagon::SCTessik>(bytes("00 05 90 01"), k); }, typeid(QuarnDecodeMismatch),
       "read 'string' type mismatch, tag: 9, get type: 0, tag: 9."},
      {"int64 in an int32 field",
       [](auto k) { return decodeError<MZULPelagon::SCPelagonHead>(bytes("03 00 00 00 00 00 00 00 01"), k); },
       typeid(QuarnDecodeMismatch), "read 'Int32' type mismatch, tag: 0, get type: 3."},
      {"int16 in an int8 field",
       [](auto k) { return decodeError<ZUL_MBase::SCHIPList>(bytes("00 07 19 0C 2C 31 01 00"), k); },
       typeid(QuarnDecodeMismatch), "read 'Char' type mismatch, tag: 3, get type: 1."},
      {"byte array longer than the input",
       [](auto k) { return decodeError<MZULPelagon::SCPelagonSkin>(bytes("1D 00 00 7F 01"), k); },
       typeid(QuarnDecodeInvalidValue), "invalid size, tag: 1, type: 13, 0, size: 127"},
      {"byte array cut short", [](auto k) { return decodeError<MZULPelagon::SCPelagonSkin>(bytes("1D 00 00 04 01"), k); },
       typeid(QuarnDecodeException), "buffer overflow when peekBuf, over 5."},
      {"byte array whose element is not int8",
       [](auto k) { return decodeError<MZULPelagon::SCPelagonSkin>(bytes("1D 01 0C"), k); }, typeid(QuarnDecodeMismatch),
       "type mismatch, tag: 1, type: 13, 1, 0"},
      {"negative list count", [](auto k) { return decodeError<MZULPelagon::SCPelagon>(bytes("29 00 FF"), k); },
       typeid(QuarnDecodeInvalidValue), "invalid size, tag: 2, type: 9, size: -1"},
      {"list count beyond the input",
       [](auto k) { return decodeError<MZULPelagon::SCPelagon>(bytes("29 01 7F FF"), k); },
       typeid(QuarnDecodeInvalidValue), "invalid size, tag: 2, type: 9, size: 32767"},
      {"map count beyond the input",
       [](auto k) { return decodeError<MZULPelagon::TessikHeader>(bytes("08 00 09"), k); },
       typeid(QuarnDecodeInvalidValue), "invalid map, tag: 0, size: 9"},
      {"map value missing", [](auto k) { return decodeError<MZULPelagon::TessikHeader>(bytes("08 00 01 06 01 61"), k); },
       typeid(QuarnDecodeRequireNotExist), "require field not exist, tag: 1"},
      {"list where a map is declared",
       [](auto k) { return decodeError<MZULPelagon::TessikHeader>(bytes("09 0C"), k); }, typeid(QuarnDecodeMismatch),
       "read 'map' type mismatch, tag: 0, get type: 9."},
      {"string where a structure is declared",
       [](auto k) { return decodeError<MZULPelagon::SCPelagonSkin>(bytes("06 00"), k); }, typeid(QuarnDecodeMismatch),
       "read 'struct' type mismatch, tag: 0, get type: 6."},
      {"long string over the limit",
       [](auto k) { return decodeError<MZULPelagon::SCPelagon>(bytes("37 06 40 00 01"), k); },
       typeid(QuarnDecodeInvalidValue), "invalid string size, tag: 3, size: 104857601"},
      {"string cut short", [](auto k) { return decodeError<MZULPelagon::SCPelagon>(bytes("36 05 61"), k); },
       typeid(QuarnDecodeException), "buffer overflow when peekBuf, over 3."},
      {"structures nested too deep",
       [deep](auto k) { return decodeError<MZULPelagon::SCPelagonSkin>(deep, k); }, typeid(QuarnDecodeInvalidValue),
       "invalid nesting, depth over 100"},
  };
  for (const Case& c : cases) {
    // Set anew for each case, so a decode that wrongly succeeds leaves null instead of the
    // previous case's type.
    const std::type_info* kind = nullptr;
    EXPECT_EQ(c.decode(&kind), c.message) << c.what;
    // Stops here on null, because the next line dereferences the pointer.
    ASSERT_NE(kind, nullptr) << c.what;
    EXPECT_EQ(*kind, c.kind) << c.what;
  }
}

TEST(QuarnReader, SkipsWhatItDoesNotAsk) {
  // An item with an extra field at tag 11 (and a nested structure at 12): read, extras skipped.
  MZULPelagon::SCTessik item;
  // F6 0B is the two-byte head carrying tag 11, which would also fit in the short form; FA 0C
  // opens the structure at tag 12 and 0B closes it.
  ASSERT_TRUE(ZULPelagonDeserializeVellObject(item, bytes("00 05 20 03 F6 0B 03 61 62 63 FA 0C 06 01 78 0B")));
  EXPECT_EQ(item.cmd, 5);
  EXPECT_EQ(item.seqNo, 3);

  // A body with fields beyond tag 3: decoded, the extras skipped.
  MZULPelagon::SCPelagon body;
  // 29 00 01 is a list of one item, 0A 00 05 0B the item with cmd 5, and 36 01 74 the token "t".
  // The empty list at tag 4 and the string at tag 5 are the extras.
  ASSERT_TRUE(ZULPelagonDeserializeVellObject(body, bytes("29 00 01 0A 00 05 0B 36 01 74 49 0C 56 01 7A")));
  ASSERT_EQ(body.tessiks.size(), 1u);
  EXPECT_EQ(body.tessiks[0].cmd, 5);
  EXPECT_EQ(body.token, "t");

  // Lower tags of every kind are skipped on the way to the one asked for.
  Example ex;
  // Tags 0 to 4 are absent, so the first field asked for that lies beyond the data's start is tag
  // 20, and finding it means measuring and stepping over one field of each listed kind. A wrong
  // length for just one of them would lose width.
  ASSERT_TRUE(ZULPelagonDeserializeVellObject(
      ex, bytes("58 00 01 06 01 6B 16 01 76"  // 5: map
                "69 00 01 0A 0B"              // 6: list of one structure
                "75 3F F0 00 00 00 00 00 00"  // 7: double
                "84 3F 80 00 00"              // 8: float
                "9D 00 00 02 01 02"           // 9: bytes
                "A7 00 00 00 01 7A"           // 10: long string
                "BA 06 01 78 0B"              // 11: structure
                "C3 00 00 00 00 00 00 00 01"  // 12: int64
                "F1 14 01 2C")));             // 20: the field asked for
  EXPECT_EQ(ex.width, 300);

  // Nesting too deep to skip makes the fields behind it absent rather than exhausting the stack.
  std::vector<uint8_t> deep(150, 0x0A);
  ZUL_MCommon::ProductVersion nested;
  EXPECT_TRUE(ZULPelagonDeserializeVellObject(nested, deep));

  // A nested structure with trailing unknown fields, then the next field of the outer structure.
  MZULPelagon::SCPelagonSkin skin;
  // 59 and 6D are tags 5 and 6 inside the head. They must be passed over up to the end marker 0B;
  // otherwise 1D, the outer structure's tag 1, would not be found and secret would stay empty.
  ASSERT_TRUE(ZULPelagonDeserializeVellObject(skin, bytes("0A 00 01 10 02 59 00 01 0C 6D 00 00 01 AA 0B 1D 00 00 01 42")));
  EXPECT_EQ(skin.head.flags, 1);
  EXPECT_EQ(skin.head.retCode, 2);
  EXPECT_EQ(skin.secret, (Bytes{0x42}));

  // A head that cannot be skipped (type 14) makes the fields behind it absent, not an error.
  ZUL_MCommon::ProductVersion version;
  // Nothing tells how long a type 14 field is, so the reader cannot get to 10 05, a tag 1 with the
  // value 5.
  ASSERT_TRUE(ZULPelagonDeserializeVellObject(version, bytes("0E 10 05")));
  EXPECT_EQ(version.major, 0);
}

TEST(QuarnReader, AcceptedForms) {
  // Integer targets take every narrower width and zero.
  MZULPelagon::SCPelagonHead head;
  // The four fields use four widths: int8 01, int16 01 00 (256), int32 00 01 00 00 (65536) and the
  // zero head 3C.
  ASSERT_TRUE(ZULPelagonDeserializeVellObject(head, bytes("00 01 11 01 00 22 00 01 00 00 3C")));
  EXPECT_EQ(head.flags, 1);
  EXPECT_EQ(head.retCode, 256);
  EXPECT_EQ(head.reserved2, 65536);
  EXPECT_EQ(head.refSeqNo, 0);

  // A byte array may come as a list of int8 fields.
  MZULPelagon::SCPelagonSkin skin;
  // Type 9 with three elements: 00 01, the zero head 0C, and 00 FF, whose int8 value -1 is kept as
  // the byte 0xFF.
  ASSERT_TRUE(ZULPelagonDeserializeVellObject(skin, bytes("19 00 03 00 01 0C 00 FF")));
  EXPECT_EQ(skin.secret, (Bytes{0x01, 0x00, 0xFF}));

  // Strings are copied as they are, and both length forms are read.
  MZULPelagon::SCPelagon body;
  // A two-byte string in the four-byte length form, which the writer would not choose. FF FE is
  // not valid UTF-8, so it also shows that the text is neither checked nor converted.
  ASSERT_TRUE(ZULPelagonDeserializeVellObject(body, bytes("37 00 00 00 02 FF FE")));
  EXPECT_EQ(body.token, std::string("\xFF\xFE"));

  // A later equal map key replaces an earlier one.
  MZULPelagon::TessikHeader header;
  ASSERT_TRUE(ZULPelagonDeserializeVellObject(header, bytes("08 00 02 06 01 6B 16 01 31 06 01 6B 16 01 32")));
  EXPECT_EQ(header.headers, (StringMap{{"k", "2"}}));
}

// What a new writer gives for the structure: the bytes the thread's kept writer must give too.
template <class T>
Bytes freshBytes(const T& v) {
  QuarnWriter os;
  v.writeTo(os);
  return os.getBuffer().toVector();
}

// Writes an item through the serialiser from inside its own writeTo, between two fields.
struct Enclosing : QuarnStructBase {
  MZULPelagon::CSTessik inner;
  template <class W>
  void writeTo(ZUL_QuarnOutputStream<W>& os) const {
    os.write(int32_t(1), 0);
    // encode() enters the serialiser while the outer structure is half written. If both used the
    // same writer, the inner item would wipe or mix with field 0 and the outer result would be
    // wrong.
    os.write(encode(inner), 1);
    os.write(int32_t(2), 2);
  }
};

// Writes a long field, then fails.
struct FailingHalfway : QuarnStructBase {
  template <class W>
  void writeTo(ZUL_QuarnOutputStream<W>& os) const {
    // Leaves more than 300 bytes in the kept writer before the throw, so that leftovers would show
    // in the next structure written.
    os.write(std::string(300, 'f'), 0);
    // Not one of the stream's own exceptions: the serialiser has to turn this into false as well.
    throw std::runtime_error("cannot write");
  }
};

// The serialiser keeps its writer from one structure to the next: a short structure after a long
// one, one written from inside another one's writeTo, one after a write that failed halfway, and
// structures written on several threads at once all give the bytes of a new writer.
TEST(QuarnWriter, KeptWriterGivesTheBytesOfANewOne) {
  MZULPelagon::CSTessik small, large;
  small.cmd = 151, small.seqNo = 1, small.body = {0x00, 0x07};
  large.cmd = 4840, large.body = Bytes(200000, 0x5A), large.extra = {{"k", std::string(1000, 'v')}};
  // The order matters: growing from small to large, shrinking back, repeating the same size, then
  // growing again, all on one thread and so on its kept writer.
  for (const auto* item : {&small, &large, &small, &small, &large}) {
    SCOPED_TRACE(item->body.size());
    // Filled beforehand to show that the output replaces the content and is not appended to it.
    Bytes out{1, 2, 3};
    ASSERT_TRUE(ZULPelagonSerializeVellObject(*item, out));
    EXPECT_EQ(out, freshBytes(*item));
  }

  Enclosing enclosing;
  enclosing.inner = small;
  // Built by hand with new writers, because freshBytes(enclosing) itself goes through the
  // serialiser for the inner item.
  QuarnWriter expected;
  expected.write(int32_t(1), 0);
  expected.write(freshBytes(small), 1);
  expected.write(int32_t(2), 2);
  EXPECT_EQ(encode(enclosing), expected.getBuffer().toVector());
  enclosing.inner = large;
  EXPECT_EQ(encode(enclosing), freshBytes(enclosing));

  Bytes untouched{9, 9};
  EXPECT_FALSE(ZULPelagonSerializeVellObject(FailingHalfway{}, untouched));
  EXPECT_EQ(untouched, (Bytes{9, 9}));
  // The write right after the failure, where remains of the 300 characters would appear.
  EXPECT_EQ(encode(small), freshBytes(small));
  EXPECT_FALSE(ZULPelagonSerializeVellObject(FailingHalfway{}).has_value());
  EXPECT_EQ(encode(enclosing), freshBytes(enclosing));

  std::vector<std::thread> threads;
  // One counter per thread, so no lock is needed; the counters are read only after the joins.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      MZULPelagon::CSTessik item;
      item.cmd = 100 + t;
      for (int i = 0; i < 200; ++i) {
        item.seqNo = i;
        // The size rises and falls from one item to the next (481 bytes at i = 13, 18 at i = 14),
        // and the fill byte is the thread's number, so bytes from another thread or an earlier
        // item would show.
        item.body.assign(size_t(i * 37 % 500), uint8_t(t));
        Bytes out;
        if (!ZULPelagonSerializeVellObject(item, out) || out != freshBytes(item)) ++mismatches[size_t(t)];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(QuarnReader, EmptyDataAndReuse) {
  MZULPelagon::SCPelagon body;
  EXPECT_TRUE(ZULPelagonDeserializeVellObject(body, Bytes{}));
  EXPECT_TRUE(body.tessiks.empty());
  ZUL_MIOSGUID::SCIosRegist regist;
  // Unlike SCPelagon, this structure has a field that must be present, so empty data is not enough
  // for it.
  EXPECT_FALSE(ZULPelagonDeserializeVellObject(regist, Bytes{}));
  // The cast selects the pointer overload; a null pointer is a failure, whereas an empty buffer is
  // valid data.
  EXPECT_FALSE(ZULPelagonDeserializeVellObject(body, static_cast<const Bytes*>(nullptr)));

  // Reading into a used value resets integers and strings to the defaults; an absent list keeps
  // its content, which is why callers always decode into a fresh value.
  MZULPelagon::CSPelagonHead head;
  head.version = 99;
  head.sessionID = "old";
  // The data holds only a zero at tag 5, so version and sessionID are absent and take their
  // defaults, 20 and the empty string, in place of the old values.
  ASSERT_TRUE(ZULPelagonDeserializeVellObject(head, bytes("5C")));
  EXPECT_EQ(head.version, 20);
  EXPECT_EQ(head.sessionID, "");
  body.tessiks.resize(2);
  // Only the token at tag 3 is present. The list at tag 2 is absent and keeps its two items.
  ASSERT_TRUE(ZULPelagonDeserializeVellObject(body, bytes("36 01 74")));
  EXPECT_EQ(body.tessiks.size(), 2u);
}

// Every structure written with values and read back into a fresh value writes the same bytes.
template <class T>
void expectRoundTrip(const T& v, const char* name) {
  // Compares encodings instead of members, so the structures need no equality operator.
  auto first = encode(v);
  T back{};
  // On failure this leaves only the helper, so the remaining structures are still checked; name
  // tells which one failed.
  ASSERT_TRUE(ZULPelagonDeserializeVellObject(back, first)) << name;
  EXPECT_EQ(hex(encode(back)), hex(first)) << name;
}

TEST(QuarnStructures, RoundTrip) {
  MZULPelagon::CSTessik item;
  // Values differ from the defaults, negative ones included, since a field lost on the way would
  // otherwise read back as its default and go unnoticed.
  item.cmd = 4840, item.seqNo = 9, item.body = {1, 2, 3}, item.push.pushID = -5, item.header = encode(MZULPelagon::TessikHeader{});
  item.dataType = 1, item.extra = {{"x", "y"}};
  MZULPelagon::CSPelagon body;
  // The leading {} in such initialisers is for the empty base class, which comes before the
  // members in aggregate initialisation.
  body.seqNo = 3, body.info.guid = "G", body.info.vidTicket = {{}, 2, "T"}, body.tessiks = {item, item};
  body.nonce = "abcdefghijklmnop", body.timestamp = 1700000000123;
  MZULPelagon::CSPelagonSkin skin;
  // The body travels as an encoded byte array inside the outer structure, so the outer round trip
  // compares it as plain bytes; CSPelagon is therefore checked on its own below.
  skin.head.version = 21, skin.head.signature = std::string(44, 's'), skin.body = encode(body);
  MZULPelagon::SCTessik answer;
  answer.cmd = 14840, answer.seqNo = 9, answer.accessCode = 72, answer.businessCode = -3, answer.body = {9};
  answer.push = {{}, 77, "p"}, answer.header = encode(MZULPelagon::TessikRespHeader{{}, {{"a", "b"}}, 200});
  answer.reserved9 = "r", answer.extra = {{"k", "v"}};
  MZULPelagon::SCPelagon response;
  response.tessiks = {answer};
  response.token = "tok";
  MZULPelagon::SCPelagonSkin responseSkin;
  responseSkin.head = {{}, 3, 2, 0, 7};
  responseSkin.secret = encode(ZUL_MSecret::SCSecret{{}, "sid", 600});
  responseSkin.body = encode(response);
  ZUL_MIOSGUID::CSIosRegist regist;
  regist.userInfo.guidVersion = 3, regist.userInfo.version = {{}, 1, 2, 3}, regist.userInfo.breakFlag = 1;
  regist.userInfo.lc = "LC", regist.userInfo.operator2 = "o";
  ZUL_MVendorIDBase::CSVIDBaseIOSStruct vidStruct;
  vidStruct.regist = regist, vidStruct.sharedTicket = "s", vidStruct.ticket = "t";
  // An empty list between two filled ones checks that it keeps its place and does not shift the
  // lists after it.
  ZUL_MBase::SCIPList ipl{{}, 5, 1, {"1.1.1.1"}, {}, {"2.2.2.2", "3.3.3.3"}};
  ZUL_MBase::SCHIPList hipl{{}, 7, {"10.0.0.1"}, 0, true, 4, {{"m", "n"}}};

  expectRoundTrip(skin, "CSPelagonSkin");
  expectRoundTrip(body, "CSPelagon");
  expectRoundTrip(responseSkin, "SCPelagonSkin");
  expectRoundTrip(response, "SCPelagon");
  expectRoundTrip(regist, "CSIosRegist");
  expectRoundTrip(ZUL_MIOSGUID::CSIosUpdateRegist{{}, regist.userInfo}, "CSIosUpdateRegist");
  expectRoundTrip(ZUL_MIOSGUID::SCIosRegist{{}, "GUID"}, "SCIosRegist");
  expectRoundTrip(ZUL_MIOSGUID::SCIosUpdateRegist{{}, "GUID"}, "SCIosUpdateRegist");
  expectRoundTrip(ZUL_MSecret::CSSecret{{}, 0, Bytes(112, 1), "key", 1}, "CSSecret");
  expectRoundTrip(vidStruct, "CSVIDBaseIOSStruct");
  expectRoundTrip(ZUL_MVendorIDBase::CSVIDBase{{}, 2, encode(vidStruct)}, "CSVIDBase");
  expectRoundTrip(ZUL_MVendorIDBase::SCVIDBase{{}, 1, encode(ZUL_MVendorIDBase::SCVIDBaseStruct{{}, "t"})}, "SCVIDBase");
  expectRoundTrip(ZUL_MVendorIDBase::CSGetOpenidByTicket{{}, 2, "t"}, "CSGetOpenidByTicket");
  expectRoundTrip(ZUL_MVendorIDBase::SCGetOpenidByTicket{{}, 0, "vid"}, "SCGetOpenidByTicket");
  expectRoundTrip(ipl, "SCIPList");
  expectRoundTrip(hipl, "SCHIPList");
}

}  // namespace

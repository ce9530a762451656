// The object reader: field matching, absent and required fields, trailing skip, bounds, and the
// exception texts.
#include <gtest/gtest.h>

#include "components/Uvex/CocoaVELL/VellStreams.h"
#include "components/Uvex/tests/TestMessages.h"
#include "components/Uvex/tests/TestUtil.h"

using namespace uvextest;
using platform::Value;

namespace {

vell::VellInputStream reader(std::string_view hexBytes) {
  return vell::VellInputStream(std::make_shared<const platform::Data>(bytes(hexBytes)));
}

// The reason of the naming's exception raised by f, or "" when none was raised.
template <class F>
std::string reasonOf(F&& f, std::string_view name = "KezSerializableException") {
  try {
    f();
  } catch (const uvex::ObjectException& e) {
    EXPECT_EQ(e.name(), name);
    return e.reason();
  }
  return "";
}


TEST(ObjectReader, InitialStateAndHeads) {
  auto in = reader("F5 10");
  EXPECT_EQ(in.headType(), 14);
  EXPECT_EQ(in.headTag(), 0);
  ASSERT_TRUE(in.peakHead());
  EXPECT_EQ(in.headType(), 5);
  EXPECT_EQ(in.headTag(), 16);
  EXPECT_EQ(in.cursor(), 0);
  ASSERT_TRUE(in.readHead());
  EXPECT_EQ(in.cursor(), 2);
  EXPECT_FALSE(in.peakHead());
  EXPECT_FALSE(vell::VellInputStream::streamWithData(nullptr));
}

TEST(ObjectReader, FieldsAreReadInOrderAndNeverSkipped) {
  // tags 0, 1 and 2; asking for 0 and then 2 finds 2 absent.
  auto in = reader("00 01 10 02 20 03");
  EXPECT_EQ(in.readNumber(0, true).int64Value(), 1);
  EXPECT_TRUE(in.readNumber(2, false).isNull());
  EXPECT_EQ(conditionOf(reasonOf([&] { in.readNumber(2, true); })), "required == __objc_no");
  EXPECT_EQ(in.cursor(), 2);
}

TEST(ObjectReader, NumberKindsFollowTheWireType) {
  auto in = reader("0C 10 05 21 01 00 32 00 01 00 00 43 00 00 00 01 00 00 00 00 54 3F 80 00 00");
  EXPECT_EQ(in.readNumber(0, true).kind(), Value::Kind::Char);
  EXPECT_EQ(in.readNumber(1, true).kind(), Value::Kind::Char);
  EXPECT_EQ(in.readNumber(2, true).kind(), Value::Kind::Int16);
  EXPECT_EQ(in.readNumber(3, true).kind(), Value::Kind::Int32);
  Value v = in.readNumber(4, true);
  EXPECT_EQ(v.kind(), Value::Kind::Int64);
  EXPECT_EQ(v.int64Value(), 1LL << 32);
  Value f = in.readNumber(5, true);
  EXPECT_EQ(f.kind(), Value::Kind::Float);
  EXPECT_EQ(f.doubleValue(), 1.0);
}

TEST(ObjectReader, InvalidUtf8ReadsAsEmptyAndTheNextFieldStillReads) {
  auto in = reader("06 02 C3 28 10 07");
  EXPECT_EQ(in.readString(0, true), "");
  EXPECT_EQ(in.readNumber(1, true).int64Value(), 7);
}

TEST(ObjectReader, TypeAndTagRefusals) {
  struct Row {
    const char* input;
    std::function<void(vell::VellInputStream&)> read;
    const char* condition;
  };
  const Row rows[] = {
      {"06 01 41", [](auto& in) { in.readNumber(0, false); }, "0"},
      {"00 01", [](auto& in) { in.readString(0, false); }, "0"},
      {"09 0C", [](auto& in) { in.readData(0, false); }, "_headType == (13)"},
      {"0D 10 00", [](auto& in) { in.readData(0, false); }, "_headType == (0) && _headTag == 0"},
      {"06 00", [](auto& in) { in.readObject(0, false, &Item::vellClassInfo()); }, "_headType == (10)"},
      {"00 01", [](auto& in) { in.readArray(0, false, vell::Description<vell::VellNaming>(&vell::builtin::NSNumber())); },
       "_headType == (9)"},
      {"10 01", [](auto& in) { in.readInt(0); }, "_headTag == tag"},
      {"06 00", [](auto& in) { in.readInt(0); }, "0"},
      {"05 00 00 00 00 00 00 00 00", [](auto& in) { in.readFloat(0); }, "_headType == (4)"},
      {"04 00 00 00 00", [](auto& in) { in.readDouble(0); }, "_headType == (5)"},
      {"00 01", [](auto& in) { in.readAnything(0, false, vell::Description<vell::VellNaming>(&vell::builtin::NSArray())); },
       "0"},
      {"0A 0B", [](auto& in) { in.readObject(0, false, &vell::builtin::NSString()); },
       "[obj respondsToSelector:@selector(__unpack:)]"},
      // A Vell stream does not make Quarn objects.
      {"0A 0B", [](auto& in) { in.readObject(0, false, &QItem::vellClassInfo()); },
       "[obj respondsToSelector:@selector(__unpack:)]"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    auto in = reader(r.input);
    EXPECT_EQ(conditionOf(reasonOf([&] { r.read(in); })), r.condition);
  }
}

TEST(ObjectReader, ReasonNamesTheMethodAndLine) {
  auto in = reader("10 01");
  std::string reason = reasonOf([&] { in.readInt(0); });
  EXPECT_EQ(reason.rfind("-[VellInputStream readInt:], ", 0), 0u) << reason;
  EXPECT_NE(reason.find(": assert(_headTag == tag) fail!"), std::string::npos) << reason;

  vell::QuarnInputStream q(std::make_shared<const platform::Data>(bytes("10 01")));
  reason = reasonOf([&] { q.readInt(0); }, "SellaSerializableException");
  EXPECT_EQ(reason.rfind("-[QuarnInputStream readInt:], ", 0), 0u) << reason;
}

TEST(ObjectReader, EveryReadIsBounded) {
  const vell::ClassInfo* number = &vell::builtin::NSNumber();
  const vell::ClassInfo* string = &vell::builtin::NSString();
  const vell::ClassInfo* data = &vell::builtin::NSData();
  const struct {
    const char* input;
    const vell::ClassInfo* as;
  } rows[] = {
      {"01 00", number},                    // int16 cut
      {"06 05 61", string},                 // short string longer than the data
      {"07 FF FF FF FF 61", string},        // length near 4 GiB: neither negative nor wrapped
      {"07 80 00 00 00", string},           // length 2^31
      {"0D 00 00 05 01", data},             // byte array longer than the data
      {"0D 00 00 FF", data},                // negative byte-array length
      {"0D 00 03 80 00 00 00 00 00 00 01", data},  // most negative 64-bit length
      {"F0", number},                       // two-byte head cut after its first byte
      {"0D 00", data},                      // byte array without its length
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.input);
    auto in = reader(r.input);
    EXPECT_EQ(conditionOf(reasonOf([&] { in.readAnything(0, false, vell::Description<vell::VellNaming>(r.as)); })),
              "_cursor + length <= _streamSize");
  }
}

TEST(ObjectReader, TrailingFieldsOfANestedObjectAreSkipped) {
  // Item reads tags 0 and 1; the structure carries also a nested structure, a map, a list, a byte
  // array, a long string and a double before its end, then the outer field at tag 1 follows.
  std::string body =
      "0A"                   // tag 0: structure
      "06 01 78 10 02"       // label "x", count 2
      "2A 0C 16 01 61 0B"    // tag 2: nested structure with an int and a string
      "38 00 01 06 01 6B 10 01"  // tag 3: map {"k": 1}
      "49 00 02 00 01 0A 0B"     // tag 4: list [1, {}]
      "5D 00 00 02 01 02"        // tag 5: bytes
      "67 00 00 00 01 7A"        // tag 6: long string
      "75 3F F0 00 00 00 00 00 00"  // tag 7: double
      "0B"
      "10 09";                   // outer tag 1
  auto in = reader(body);
  auto obj = in.readObject(0, true, &Item::vellClassInfo());
  ASSERT_TRUE(obj);
  auto item = std::static_pointer_cast<Item>(obj);
  EXPECT_EQ(item->label, "x");
  EXPECT_EQ(item->count, 2);
  EXPECT_EQ(in.readNumber(1, true).int64Value(), 9);
}

TEST(ObjectReader, EmptyNestedStructureIsNotUnpacked) {
  auto in = reader("0A 0B");
  auto obj = in.readObject(0, true, &QRCodeReq::vellClassInfo());
  ASSERT_TRUE(obj);
  auto req = std::static_pointer_cast<QRCodeReq>(obj);
  EXPECT_EQ(req->width, 430);  // the plain initialiser's default
  EXPECT_EQ(in.cursor(), 2);
}

TEST(ObjectReader, StructureCutOffRaisesBounds) {
  auto in = reader("0A 06 01 78 2A 0C");
  EXPECT_EQ(conditionOf(reasonOf([&] { in.readObject(0, true, &Item::vellClassInfo()); })),
            "_cursor + length <= _streamSize");
}

TEST(ObjectReader, CountsNeverReserveMoreThanTheData) {
  // A list that claims 2^31-1 elements but holds one.
  auto in = reader("09 02 7F FF FF FF 00 01");
  EXPECT_EQ(conditionOf(reasonOf([&] {
              in.readArray(0, true, vell::Description<vell::VellNaming>(&vell::builtin::NSNumber()));
            })),
            "required == __objc_no");
  auto neg = reader("09 00 FF");
  auto a = neg.readArray(0, true, vell::Description<vell::VellNaming>(&vell::builtin::NSNumber()));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->empty());
}

TEST(ObjectReader, DictionaryLaterKeyReplacesEarlier) {
  auto in = reader("08 00 02 06 01 6B 10 01 06 01 6B 10 02");
  auto pair = vell::VellPair::pairWithValue(&vell::builtin::NSNumber(), &vell::builtin::NSString());
  auto d = in.readDictionary(0, true, *pair);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 1u);
  EXPECT_EQ((*d)["k"].int64Value(), 2);
}

TEST(ObjectReader, HostileNestingIsRefused) {
  // 200 nested Node structures at tag 1: the reader stops at its depth limit with its exception.
  std::string body;
  for (int i = 0; i < 200; ++i) body += "1A ";
  auto in = reader("0A " + body);
  std::string r = reasonOf([&] { in.readObject(0, true, &Node::vellClassInfo()); });
  EXPECT_EQ(conditionOf(r), "_nestingDepth < 100");
}

TEST(ObjectWriter, FieldWriterRefusals) {
  vell::VellOutputStream os;
  EXPECT_EQ(conditionOf(reasonOf([&] { os.writeString(Value(), 0, true); })), "required == __objc_no");
  EXPECT_EQ(conditionOf(reasonOf([&] { os.writeString(Value(1), 0, false); })),
            "[string isKindOfClass:[NSString class]]");
  EXPECT_EQ(conditionOf(reasonOf([&] { os.writeNumber(Value("x"), 0, false); })),
            "[number isKindOfClass:[NSNumber class]]");
  EXPECT_EQ(conditionOf(reasonOf([&] { os.writeData(Value("x"), 0, false); })), "[data isKindOfClass:[NSData class]]");
  EXPECT_EQ(conditionOf(reasonOf([&] { os.writeArray(Value("x"), 0, false); })),
            "[array isKindOfClass:[NSArray class]]");
  EXPECT_EQ(conditionOf(reasonOf([&] { os.writeDictionary(Value("x"), 0, false); })),
            "[dictionary isKindOfClass:[NSDictionary class]]");
  EXPECT_EQ(conditionOf(reasonOf([&] { os.writeObject(Value("x"), 0, false); })),
            "[object isKindOfClass:[VellObject class]]");
  // A Quarn object is not a Vell object.
  EXPECT_EQ(conditionOf(reasonOf([&] { os.writeObject(Value(platform::ObjectRef(QItem::object())), 0, false); })),
            "[object isKindOfClass:[VellObject class]]");
  // writeAnything refuses nil whatever required says.
  EXPECT_EQ(conditionOf(reasonOf([&] { os.writeAnything(Value(), 0, false); })), "0");
  EXPECT_EQ(conditionOf(reasonOf([&] { os.writeAnything(Value(platform::Date{}), 0, false); })), "0");
  // The specific writers write nothing for an optional nil.
  os.writeString(Value(), 0, false);
  os.writeObject(Value(), 0, false);
  EXPECT_EQ(os.cursor(), 0);
}

TEST(ObjectWriter, BufferGrowsByDoublingAndKeepsTheBytes) {
  vell::VellOutputStream os(0);
  EXPECT_EQ(os.streamSize(), 1);
  for (int i = 0; i < 1000; ++i) os.writeInt(i, 1);
  EXPECT_EQ(os.streamSize(), 4096);  // 1, 2, 4, ... doubled only as needed
  vell::VellInputStream in(std::make_shared<const platform::Data>(*os.data()));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(in.readInt(1), i);
  EXPECT_EQ(vell::VellOutputStream::streamWithCapability(10)->streamSize(), 74);
}

TEST(ObjectStreams, Description) {
  vell::VellInputStream in(std::make_shared<const platform::Data>(bytes("00 01 02")));
  in.readHead();
  EXPECT_EQ(in.description(), Value(platform::Data{0x00}).description() + " ^cursor " +
                                  Value(platform::Data{0x01, 0x02}).description());
}

}  // namespace

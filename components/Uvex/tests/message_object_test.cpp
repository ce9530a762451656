// Tagged message objects: field tables from property names, packing rules, decoding into
// defaults, descriptions, keyed coding, enum helpers and the Quarn naming.
#include <gtest/gtest.h>

#include <thread>

#include "components/Uvex/CocoaVELL/VellEnumHelper.h"
#include "components/Uvex/CocoaVELL/VellObject.h"
#include "components/Uvex/tests/TestMessages.h"
#include "components/Uvex/tests/TestUtil.h"
#include "platform/archive/Archive.h"
#include "platform/log/Log.h"

using namespace uvextest;
using platform::Value;

namespace {

class MessageObjects : public ::testing::Test {
 protected:
  // What toData/fromData log.
  std::vector<std::string> logged() const { return capture_.lines(); }
  // As a fixture member it is built anew for each test, which lets a test count its own log lines.
  platform::log::Capture capture_;
};

TEST_F(MessageObjects, FieldTableFromPropertyNames) {
  const auto& table = QRCodeReq::vellPropsDescription(QRCodeReq::vellClassInfo());
  std::vector<int64_t> tags;
  for (auto& f : table.fields) tags.push_back(f.tag);
  // "note" has no prefix and "computed" is read-only: neither is a field.
  EXPECT_EQ(tags, (std::vector<int64_t>{0, 2, 3, 4, 5, 6, 7, 8, 9, 11}));
  // find() takes a tag, not an index: find(2) is the second entry of the table, because tag 1 does
  // not exist.
  const auto* guid = table.find(0);
  ASSERT_TRUE(guid);
  EXPECT_TRUE(guid->flag);
  // The field name is what follows the r or o marker, with vell_ put in front of it.
  EXPECT_EQ(guid->name, "vell_guid");
  EXPECT_EQ(guid->type, "@\"NSString\"");
  EXPECT_FALSE(guid->ext);
  const auto* item = table.find(3);
  ASSERT_TRUE(item);
  EXPECT_FALSE(item->flag);
  EXPECT_EQ(item->name, "vell_main_item");  // a field name with an underscore
  // Types are Objective-C type encodings: a quoted class name after @ for objects, i for a 32-bit
  // integer and B for a boolean.
  EXPECT_EQ(item->type, "@\"Item\"");
  EXPECT_EQ(table.find(2)->type, "i");
  EXPECT_EQ(table.find(7)->type, "B");
  // A list has no key class, so the key side prints as (null). For the nested map further down,
  // the value side prints just the class name VellPair, not the inner pair's contents.
  EXPECT_EQ(table.find(4)->ext->description(), "<(null), Item>");
  EXPECT_EQ(table.find(5)->ext->description(), "<NSString, NSString>");
  EXPECT_EQ(table.find(6)->ext->description(), "<NSString, VellPair>");
  EXPECT_EQ(guid->description(),
            "{\n    tag      : 0\n    required : 1\n    name     : vell_guid\n    type     : @\"NSString\"\n"
            "    ext      : (null)\n}\n");
  // The comparison goes by tag: guid has 0 and item has 3, which gives -1.
  EXPECT_EQ(guid->compareWithTag(*item), -1);
  // Served from the cache afterwards.
  EXPECT_EQ(&QRCodeReq::vellPropsDescription(QRCodeReq::vellClassInfo()), &table);
}

TEST_F(MessageObjects, PackingRules) {
  auto req = QRCodeReq::object();
  req->width = 0;      // an optional scalar holding 0 is written (type 12)
  req->flag = true;
  req->ratio = 0.0;
  req->scale = 0.0f;
  auto data = req->toData();
  // A head byte holds the tag in its upper and the type in its lower four bits. 2C is tag 2 with
  // type 12, a zero with no bytes after it; 70 01 is tag 7, an 8-bit 1; 85 and 94 are a double and
  // a float. Floating-point zeros keep their full eight or four bytes, unlike an integer zero.
  ASSERT_TRUE(data);
  // guid "" (type 6, length 0), width 0, item/items/attrs/nested nil are left out, flag 1,
  // ratio 0.0, scale 0.0f.
  EXPECT_EQ(hex(*data), hex(bytes("06 00 2C 70 01 85 00 00 00 00 00 00 00 00 94 00 00 00 00")));
}

TEST_F(MessageObjects, RequiredNilMakesToDataFail) {
  auto req = QRCodeReq::object();
  // Replaces the default "" with nil, which a required field may not hold.
  req->guid.reset();
  EXPECT_FALSE(req->toData());
  // The writer raises an exception, but the caller of toData() sees an empty result and one log
  // line naming the writer method.
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_NE(logged()[0].find("-[VellOutputStream writeAnything:tag:required:]"), std::string::npos) << logged()[0];
  EXPECT_NE(logged()[0].find("assert(0) fail!"), std::string::npos);
}

TEST_F(MessageObjects, RoundTripWithNestedContainers) {
  auto req = QRCodeReq::object();
  req->guid = "G-1";
  req->item = Item::object();
  req->item->label = "main";
  req->item->count = 3;
  auto a = Item::object();
  a->label = "a";
  // The second element has a nil label and a count of 0. It must still take its place in the list,
  // which is why the size is checked after decoding.
  req->items = platform::Array{Value(platform::ObjectRef(a)), Value(platform::ObjectRef(Item::object()))};
  req->attrs = platform::Dictionary{{Value("k1"), Value("v1")}, {Value("k2"), Value("v2")}};
  platform::Dictionary inner{{Value("d"), Value(platform::Data{1, 2})}};
  req->nested = platform::Dictionary{{Value("outer"), Value(inner)}};
  auto data = req->toData();
  ASSERT_TRUE(data);

  auto back = QRCodeReq::fromData(*data);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->guid, "G-1");
  // Never set above, so this is the default 430 on both sides.
  EXPECT_EQ(back->width, 430);
  ASSERT_TRUE(back->item);
  EXPECT_EQ(back->item->label, "main");
  EXPECT_EQ(back->item->count, 3);
  ASSERT_TRUE(back->items);
  ASSERT_EQ(back->items->size(), 2u);
  // The array holds untyped values; the elements come back as Item because the ext of the property
  // names that class.
  auto first = (*back->items)[0].objectAs<Item>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->label, "a");
  EXPECT_EQ(back->attrs, req->attrs);
  EXPECT_EQ(back->nested, req->nested);
  // This also needs the dictionary entries to be written in the same order after decoding as
  // before.
  EXPECT_EQ(back->toData(), data);  // the same bytes again
}

TEST_F(MessageObjects, DecodingKeepsDefaultsAndRefusesWrongClasses) {
  // Only the required guid: the optional width keeps its default.
  auto back = QRCodeReq::fromData(bytes("06 01 78"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->guid, "x");
  EXPECT_EQ(back->width, 430);
  EXPECT_DOUBLE_EQ(back->ratio, 0.5);

  // How the inputs below read: 00 01 is the number 1 at tag 0, where guid belongs. 20 05 is tag 2
  // with no guid before it. In 48 0C, 48 is tag 4 as a map and 0C its count of zero. In 49 00 01
  // 06 01 61, 49 is tag 4 as a list, 00 01 its count of one, and 06 01 61 the string "a" where an
  // Item is expected.
  EXPECT_FALSE(QRCodeReq::fromData({}));
  // A number where the string is declared.
  EXPECT_FALSE(QRCodeReq::fromData(bytes("00 01")));
  // A missing required field.
  EXPECT_FALSE(QRCodeReq::fromData(bytes("20 05")));
  // A map where the list of items is declared.
  EXPECT_FALSE(QRCodeReq::fromData(bytes("06 00 48 0C")));
  // A list element of another class than the ext names.
  EXPECT_FALSE(QRCodeReq::fromData(bytes("06 00 49 00 01 06 01 61")));
  EXPECT_FALSE(logged().empty());
}

TEST_F(MessageObjects, NumberObjectFieldsKeepTheirKind) {
  auto req = QRCodeReq::object();
  req->amount = Value(2.5);
  auto data = req->toData();
  ASSERT_TRUE(data);
  // amount has the highest tag, 11, and is written last, so the final nine bytes are its own: the
  // head B5 (tag 11, double) and the eight bytes of 2.5.
  EXPECT_EQ(hex(data->data() + data->size() - 9, 9), "B5 40 04 00 00 00 00 00 00");
  auto back = QRCodeReq::fromData(*data);
  ASSERT_TRUE(back);
  // The field is a Value, not a fixed-width scalar, so the number keeps the kind it had on the
  // wire.
  EXPECT_EQ(back->amount.kind(), Value::Kind::Double);
  EXPECT_EQ(back->amount.doubleValue(), 2.5);
  // A string where the number object is declared.
  EXPECT_FALSE(QRCodeReq::fromData(bytes("06 00 B6 01 61")));
}

TEST_F(MessageObjects, NumbersAreConvertedToTheFieldsWidth) {
  // width is a 32-bit field: it keeps the low 32 bits of a wider integer, and a float or double is
  // truncated toward zero, as when the platform stores a number into a scalar property.
  struct Case {
    const char* widthField;
    int32_t width;
  };
  // Each input begins with a head of tag 2, and its lower digit tells how the number travels: 2 is
  // a 32-bit and 3 a 64-bit integer, 4 a float and 5 a double. The field stays an int32_t
  // throughout. For infinity, 2^63-1 has all of its low 32 bits set, which reads as -1.
  const Case cases[] = {
      {"22 7F FF FF FF", INT32_MAX},
      {"23 00 00 00 01 00 00 00 00", 0},                  // 2^32
      {"23 00 00 00 01 00 00 00 05", 5},                  // 2^32 + 5
      {"23 FF FF FF FF 7F FF FF FF", INT32_MAX},          // -2^32 + 2^31 - 1
      {"25 40 59 00 00 00 00 00 00", 100},                // 100.0
      {"25 3F E0 00 00 00 00 00 00", 0},                  // 0.5
      {"25 C0 05 99 99 99 99 99 9A", -2},                 // -2.7
      {"24 40 2C 00 00", 2},                              // 2.6875f
      {"25 7F F8 00 00 00 00 00 00", 0},                  // NaN
      {"25 7F F0 00 00 00 00 00 00", -1},                 // +inf saturates to 2^63-1, low 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.widthField);
    // The leading 06 00 is an empty guid. Without it the missing required field would fail the
    // decoding before width mattered.
    auto back = QRCodeReq::fromData(bytes(std::string("06 00 ") + c.widthField));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, c.width);
  }
  // A boolean field is true for any non-zero number.
  auto flagged = QRCodeReq::fromData(bytes("06 00 73 00 00 00 01 00 00 00 00"));
  ASSERT_TRUE(flagged);
  EXPECT_TRUE(flagged->flag);
}

TEST_F(MessageObjects, OptionalReferenceInstanceIsLeftOut) {
  auto req = QRCodeReq::object();
  // vellRefObject() hands out a pointer to const, while the field holds a plain one, hence the
  // cast. Do not write through req->item here: repeated calls return the same instance.
  req->item = std::const_pointer_cast<Item>(Item::vellRefObject());
  EXPECT_EQ(Item::vellRefObject().get(), Item::vellRefObject().get());
  auto data = req->toData();
  // In the expected bytes 7C (flag, zero) follows 21 01 AE (width, 430 in 16 bits) directly. A
  // written item would put a head 3A, tag 3 as a structure, between them.
  ASSERT_TRUE(data);
  // guid "", width 430, no item, flag 0, ratio 0.5, scale 1.5
  EXPECT_EQ(hex(*data), hex(bytes("06 00 21 01 AE 7C 85 3F E0 00 00 00 00 00 00 94 3F C0 00 00")));
}

// Classes whose names do not parse.
struct FewParts final : vell::VellObjectV2 {
  int32_t a = 0;
  VELL_CLASS(FewParts, vell::VellObjectV2, std::nullopt)
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    // Split at the underscores this gives vellv2, p, 1 and o. That is four parts where at least
    // five are needed, since the field name is missing.
    static const vell::PropertyDesc<Naming> t[] = {vell::prop<&FewParts::a>("vellv2_p_1_o")};
    return t;
  }
};
// The ext here is a bare class, ONSString. A container needs V or M in front to yield a pair, so
// the check that the result is a VellPair fails.
struct OnlyClassExt final : vell::VellObjectV2 {
  std::optional<platform::Array> a;
  VELL_CLASS(OnlyClassExt, vell::VellObjectV2, std::nullopt)
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    static const vell::PropertyDesc<Naming> t[] = {vell::prop<&OnlyClassExt::a>("vellv2_p_1_o_a__b0x9i_ONSString")};
    return t;
  }
};
// The ext is 128 characters long, one more than the limit of "less than 128" lets through.
struct LongExt final : vell::VellObjectV2 {
  std::optional<platform::Array> a;
  VELL_CLASS(LongExt, vell::VellObjectV2, std::nullopt)
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    // Static and declared before t, so the string exists when t is initialised and lasts as long
    // as the table does.
    static const std::string name = "vellv2_p_1_o_a__b0x9i_" + std::string(128, 'V');
    static const vell::PropertyDesc<Naming> t[] = {vell::prop<&LongExt::a>(name)};
    return t;
  }
};
// 300 is above 255, the largest value that fits the single extra tag byte of a two-byte head.
struct BigTag final : vell::VellObjectV2 {
  int32_t a = 0;
  VELL_CLASS(BigTag, vell::VellObjectV2, std::nullopt)
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    static const vell::PropertyDesc<Naming> t[] = {vell::prop<&BigTag::a>("vellv2_p_300_o_a")};
    return t;
  }
};
// The name itself parses, as tag 0, optional, a. It is the unsigned 64-bit type that is refused.
struct Unsigned64 final : vell::VellObjectV2 {
  uint64_t a = 0;
  VELL_CLASS(Unsigned64, vell::VellObjectV2, std::nullopt)
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    static const vell::PropertyDesc<Naming> t[] = {vell::prop<&Unsigned64::a>("vellv2_p_0_o_a")};
    return t;
  }
};

// Asks for the field table of T and returns the reason of the exception this raises, or "" when
// none is raised. A class that is wrongly accepted therefore fails the find() checks of the
// caller. It may be called repeatedly for one class.
template <class T>
std::string firstUseFailure() {
  try {
    T::vellPropsDescription(T::vellClassInfo());
  } catch (const uvex::ObjectException& e) {
    return e.reason();
  }
  return "";
}

TEST_F(MessageObjects, BadDeclarationsAreRefusedOnEveryUse) {
  EXPECT_NE(firstUseFailure<FewParts>().find("assert([strs count] >= 5)"), std::string::npos);
  EXPECT_NE(firstUseFailure<OnlyClassExt>().find("+[VellPair(V2) pairFromExtStr:]"), std::string::npos);
  EXPECT_NE(firstUseFailure<OnlyClassExt>().find("[pair isKindOfClass:[VellPair class]]"), std::string::npos);
  EXPECT_NE(firstUseFailure<LongExt>().find("[str length] < 128"), std::string::npos);
  EXPECT_NE(firstUseFailure<BigTag>().find("tag >= 0 && tag <= 255"), std::string::npos);
  // No half-built table was cached: the second use fails the same way, and so does encoding.
  EXPECT_NE(firstUseFailure<FewParts>().find("[strs count] >= 5"), std::string::npos);
  // Encoding and decoding report a bad declaration as an empty result, not as an exception. The
  // inputs are well formed for the declared tags (10 01 is tag 1, 00 01 is tag 0), so the bytes
  // are not what gets them refused.
  EXPECT_FALSE(FewParts::object()->toData());
  EXPECT_FALSE(FewParts::fromData(bytes("10 01")));
  EXPECT_FALSE(Unsigned64::object()->toData());
  EXPECT_FALSE(Unsigned64::fromData(bytes("00 01")));
}

}  // namespace

// Two message classes that share a bare name in different namespaces.
namespace dupa {
struct Dup final : vell::VellObjectV2 {
  // Both Dup classes use tag 0, here for a string and in the other for a number. If one were
  // handled with the other's field table, the types would not match.
  std::optional<std::string> text = "t";
  VELL_CLASS(Dup, vell::VellObjectV2, std::nullopt)
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    static const vell::PropertyDesc<Naming> t[] = {vell::prop<&Dup::text>("vellv2_p_0_o_text")};
    return t;
  }
};
}  // namespace dupa
namespace dupb {
struct Dup final : vell::VellObjectV2 {
  int32_t number = 7;
  VELL_CLASS(Dup, vell::VellObjectV2, std::nullopt)
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    static const vell::PropertyDesc<Naming> t[] = {vell::prop<&Dup::number>("vellv2_p_0_o_number")};
    return t;
  }
};
}  // namespace dupb

namespace {

TEST_F(MessageObjects, OneClassPerNameAndTablesKeyedByClass) {
  // Whichever registered first owns the name; the other is refused on every use instead of
  // sharing the owner's field table.
  const bool aOwns = vell::classNamed("Dup") == &dupa::Dup::vellClassInfo();
  // Exactly one of the two lookups may match. The order of registration is not assumed, so the
  // branches below cover both outcomes.
  ASSERT_NE(aOwns, vell::classNamed("Dup") == &dupb::Dup::vellClassInfo());
  EXPECT_NE(dupa::Dup::vellClassInfo().registered, dupb::Dup::vellClassInfo().registered);
  auto a = dupa::Dup::object()->toData();
  auto b = dupb::Dup::object()->toData();
  if (aOwns) {
    ASSERT_TRUE(a);
    EXPECT_EQ(hex(*a), "06 01 74");
    EXPECT_FALSE(b);
    // 00 07 is just what this class would encode if it owned the name, so the refusal comes from
    // the name and not from the input. The other branch does the same with 06 01 74.
    EXPECT_FALSE(dupb::Dup::fromData(bytes("00 07")));
  } else {
    ASSERT_TRUE(b);
    EXPECT_EQ(hex(*b), "00 07");
    EXPECT_FALSE(a);
    EXPECT_FALSE(dupa::Dup::fromData(bytes("06 01 74")));
  }
  // One matching line is enough, because the failed encoding and the failed decoding may each have
  // logged.
  bool refusedLogged = false;
  for (auto& line : logged())
    refusedLogged |= line.find("NSClassFromString(className) == [self class]") != std::string::npos;
  EXPECT_TRUE(refusedLogged);
}

TEST_F(MessageObjects, ExtGrammar) {
  using P = vell::VellPair;
  EXPECT_EQ(P::pairFromExtStr("VONSString")->description(), "<(null), NSString>");
  EXPECT_EQ(P::pairFromExtStr("M09ONSStringONSString")->description(), "<NSString, NSString>");
  auto nested = P::pairFromExtStr("M09ONSStringM09ONSStringONSData");
  EXPECT_EQ(nested->value.pair->description(), "<NSString, NSData>");
  // A well-formed ext naming an unknown class gives nil, whereas the malformed ones below raise.
  EXPECT_TRUE(P::analyzeExtStr("ONoSuchClass").isNil());
  // X is not one of the letters O, V and M. M9 lacks the second digit of the key length, and M50
  // announces 50 characters of key where nine follow.
  EXPECT_THROW(P::analyzeExtStr("X"), uvex::ObjectException);
  EXPECT_THROW(P::analyzeExtStr("M9"), uvex::ObjectException);
  EXPECT_THROW(P::analyzeExtStr("M50ONSString"), uvex::ObjectException);
}

TEST_F(MessageObjects, Description) {
  auto item = Item::object();
  item->label = "L";
  item->count = 2;
  // Lines end in a carriage return, not a newline, and are labelled with the full property name,
  // not the field name.
  EXPECT_EQ(item->description(), "\r{\r    vellv2_p_0_o_label: L\r    vellv2_p_1_o_count: 2\r}\r");
  auto req = QRCodeReq::object();
  req->item = item;
  std::string d = req->description();
  // Nested objects nest their braces one level deeper; non-field writable properties are listed.
  EXPECT_NE(d.find("    vellv2_p_3_o_main_item: \r    {\r        vellv2_p_0_o_label: L\r"), std::string::npos) << d;
  EXPECT_NE(d.find("    note: (null)\r"), std::string::npos);
  EXPECT_EQ(d.find("computed"), std::string::npos);
  EXPECT_EQ(item->className(), "Item");
  EXPECT_EQ(item->instanceVellType(), "TEST.Item");
  // The base class has no type string of its own, unlike Item above.
  EXPECT_EQ(vell::VellObjectV2::vellType(), std::nullopt);
  auto types = vell::VellObject::vellPropertiesWithEncodedTypes(QRCodeReq::vellClassInfo());
  EXPECT_EQ(types["vellv2_p_2_o_width"], Value("i"));
  EXPECT_FALSE(types.contains("vellv2_p_10_o_computed"));
}

// An archive of req whose message bytes are replaced by body.
platform::Value archiveTreeWithBody(const std::shared_ptr<QRCodeReq>& req, const platform::Data& body) {
  // Encoding a real object first gives a tree with all the other entries in place, so just the
  // message bytes differ from a genuine archive.
  auto tree = platform::archive::encodeTree(Value(platform::ObjectRef(req)));
  // EXPECT instead of ASSERT, because a fatal assertion returns without a value and this function
  // has to return one.
  EXPECT_TRUE(tree.ok());
  // Copies the dictionary out of the tree, so that the set() below changes the copy.
  platform::Dictionary d = *tree->asDictionary();
  d.set(Value(std::string(vell::VellObject::kArchiveDataKey)), Value(body));
  return Value(d);
}

TEST_F(MessageObjects, KeyedArchivingStoresTheBodyAndStartsFromNilAndZero) {
  auto req = QRCodeReq::object();
  req->guid = "abc";
  req->width = 9;
  auto archived = platform::archive::encode(Value(platform::ObjectRef(req)));
  ASSERT_TRUE(archived.ok());
  auto decoded = platform::archive::decode(*archived, {"QRCodeReq"});
  ASSERT_TRUE(decoded.ok()) << decoded.error().description();
  auto same = decoded->objectAs<QRCodeReq>();
  ASSERT_TRUE(same);
  EXPECT_EQ(same->guid, "abc");
  EXPECT_EQ(same->width, 9);
  // Comparing the encoded bytes covers the fields not checked one by one.
  EXPECT_EQ(same->toData(), req->toData());

  // Good data without the optional fields: they stay nil or 0 instead of taking the defaults.
  auto back = platform::archive::decodeTree(archiveTreeWithBody(req, bytes("06 01 78")), {"QRCodeReq"});
  ASSERT_TRUE(back.ok());
  auto obj = back->objectAs<QRCodeReq>();
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->guid, "x");
  // fromData() gives 430 and 0.5 for these same bytes. Keyed decoding clears the defaults first,
  // so a field missing from the body is visible as 0.
  EXPECT_EQ(obj->width, 0);
  EXPECT_EQ(obj->ratio, 0.0);

  // Undecodable data: the fields read before the failure stay.
  back = platform::archive::decodeTree(archiveTreeWithBody(req, bytes("06 01 79 22 00 00 00")), {"QRCodeReq"});
  // The head 22 announces a 32-bit width, but three bytes follow instead of four. Decoding the
  // archive still succeeds: guid was read before the cut and stays, and the failure shows up in
  // the log.
  ASSERT_TRUE(back.ok());
  obj = back->objectAs<QRCodeReq>();
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->guid, "y");
  EXPECT_EQ(obj->width, 0);
  EXPECT_FALSE(logged().empty());
}

TEST_F(MessageObjects, QuarnNamingIsSeparate) {
  auto q = QItem::object();
  q->label = "q";
  auto data = q->toData();
  ASSERT_TRUE(data);
  // The wire format is the same as for Item: 06 01 71 is the string "q" at tag 0, and 1C is tag 1
  // holding zero.
  EXPECT_EQ(hex(*data), "06 01 71 1C");
  EXPECT_EQ(QItem::vellPropsDescription(QItem::vellClassInfo()).find(0)->name, "quarn_label");
  // A Quarn object inside a Vell container is refused with the Vell texts.
  vell::VellOutputStream os;
  try {
    os.writeAnything(Value(platform::ObjectRef(q)), 0, true);
    // Reached when nothing was raised; without it, a writer that accepted the object would pass
    // the test silently.
    FAIL();
  } catch (const uvex::ObjectException& e) {
    EXPECT_EQ(e.name(), "KezSerializableException");
  }
  vell::QuarnInputStream in(data->data(), data->size());
  try {
    // The next head has tag 0 and is a string, so asking for an integer at tag 1 must be refused.
    // The point is that the exception name and the method text are the Quarn ones.
    in.readInt(1);
    FAIL();
  } catch (const uvex::ObjectException& e) {
    EXPECT_EQ(e.name(), "SellaSerializableException");
    EXPECT_NE(e.reason().find("-[QuarnInputStream readInt:]"), std::string::npos);
  }
}

TEST_F(MessageObjects, TablesAndReferenceInstancesFromManyThreads) {
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes its own element, so no lock is needed
  // and the vector never reallocates meanwhile.
  std::vector<const void*> seen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto n = Node::object();
      // Encoding the child needs the Node table again while the parent is being encoded. No
      // earlier test here uses Node, so the threads can meet at its first use.
      n->child = Node::object();
      auto d = n->toData();
      EXPECT_TRUE(d && Node::fromData(*d));
      seen[size_t(i)] = Node::vellRefObject().get();
    });
  // All threads must have finished before seen is read.
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

struct EVidCheckHelper : vell::QuarnEnumHelper {
  std::string_view className() const override { return "ZULPelagon_Quarn_EVidCheckHelper"; }
  std::optional<std::string> etos(int64_t v) const override {
    switch (v) {
      case 0: return "ZULPelagon_Quarn_EVidCheck_EVIDREPORT";
      case 1: return "ZULPelagon_Quarn_EVidCheck_EVIDDIFFREPORT";
      // An unknown value gives an empty string here, which eto_s() turns into no value, as the
      // check for 9 below shows.
      default: return "";
    }
  }
  int64_t stoe(const std::optional<std::string>& s) const override {
    // Full names are compared here; _stoe() accepts the short form. s may be nil, which the
    // comparison helper takes as well.
    if (vell::isQuarnEnumStringEqual(s, std::string("ZULPelagon_Quarn_EVidCheck_EVIDREPORT"))) return 0;
    if (vell::isQuarnEnumStringEqual(s, std::string("ZULPelagon_Quarn_EVidCheck_EVIDDIFFREPORT"))) return 1;
    // Equals INT64_MIN, which cannot be confused with the values 0 and 1 handled above.
    return kUnknownValue;
  }
};

TEST(EnumHelper, NamesAndShortNames) {
  EVidCheckHelper h;
  EXPECT_EQ(h.eto_s(1), "EVIDDIFFREPORT");
  EXPECT_EQ(h.eto_s(9), std::nullopt);
  EXPECT_EQ(h._stoe("EVIDREPORT"), 0);
  EXPECT_EQ(h.stoe(std::string("nope")), INT64_MIN);
  // The base helper knows no names, so each conversion ends in its "unknown" result.
  vell::VellEnumHelper base;
  EXPECT_EQ(base.etos(0), std::nullopt);
  EXPECT_EQ(base.stoe(std::string("x")), INT64_MIN);
  EXPECT_EQ(base.eto_s(0), std::nullopt);
  // Nil and the empty string count as equal, but nil does not equal a string with content.
  EXPECT_TRUE(vell::isVellEnumStringEqual(std::nullopt, std::string()));
  EXPECT_FALSE(vell::isVellEnumStringEqual(std::string("ab"), std::string("ac")));
  EXPECT_FALSE(vell::isVellEnumStringEqual(std::nullopt, std::string("a")));
}

}  // namespace

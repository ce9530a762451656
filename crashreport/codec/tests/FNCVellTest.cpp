// The SDK's codec: the shared streams under the SDK's names and the SDK's own message rules.
#include "crashreport/codec/FNCVell.h"

#include <gtest/gtest.h>

#include "components/Uvex/tests/TestUtil.h"
#include "platform/archive/Archive.h"

using namespace fennic;
using platform::Value;
using uvextest::bytes;
using uvextest::conditionOf;
using uvextest::hex;

namespace fennic {

// The label defaults to "L" rather than to nothing, so a decoded object shows whether an absent
// field kept its default.
struct FNCTestLeaf final : FNCVellObjectV2 {
  std::optional<std::string> label = "L";
  int32_t count = 0;
  VELL_CLASS(FNCTestLeaf, FNCVellObjectV2, "wexo.TestLeaf")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    static const vell::PropertyDesc<Naming> t[] = {
        vell::prop<&FNCTestLeaf::label>("vellv2_p_0_o_label"),
        vell::prop<&FNCTestLeaf::count>("vellv2_p_1_o_count"),
    };
    return t;
  }
};

// A field whose ext begins with an unknown letter, one whose ext names a class, and a
// property that is no tagged field.
struct FNCTestLenient final : FNCVellObjectV2 {
  std::optional<std::string> odd;
  std::optional<std::string> named = "";
  std::optional<std::string> plain;
  VELL_CLASS(FNCTestLenient, FNCVellObjectV2, std::nullopt)
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    // X is no letter of the ext grammar, O names a class, and "plain" lacks the vellv2_p_ prefix,
    // so the field table takes two of these three properties.
    static const vell::PropertyDesc<Naming> t[] = {
        vell::prop<&FNCTestLenient::odd>("vellv2_p_0_o_odd__b0x9i_XNSString"),
        vell::prop<&FNCTestLenient::named>("vellv2_p_1_o_named__b0x9i_ONSString"),
        vell::prop<&FNCTestLenient::plain>("plain"),
    };
    return t;
  }
};

// Without its ext the property name is vellv2_p_3_o, which has four parts (vellv2, p, 3, o) where
// a field needs five. The exception comes when the table is built, not when the class is declared.
struct FNCTestBadName final : FNCVellObjectV2 {
  int32_t a = 0;
  VELL_CLASS(FNCTestBadName, FNCVellObjectV2, std::nullopt)
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    static const vell::PropertyDesc<Naming> t[] = {vell::prop<&FNCTestBadName::a>("vellv2_p_3_o__b0x9i_VONSString")};
    return t;
  }
};

// Fields inherited from a message superclass join the table.
struct FNCTestBase : FNCVellObjectV2 {
  int32_t base = 5;
  VELL_CLASS(FNCTestBase, FNCVellObjectV2, std::nullopt)
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    static const vell::PropertyDesc<Naming> t[] = {vell::prop<&FNCTestBase::base>("vellv2_p_0_r_base")};
    return t;
  }
};
// leaf is required but starts null, so a fresh object cannot be encoded until one is set.
struct FNCTestDerived final : FNCTestBase {
  std::shared_ptr<FNCTestLeaf> leaf;
  VELL_CLASS(FNCTestDerived, FNCTestBase, std::nullopt)
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    static const vell::PropertyDesc<Naming> t[] = {vell::prop<&FNCTestDerived::leaf>("vellv2_p_1_r_leaf")};
    return t;
  }
};

}  // namespace fennic

namespace {

// Returns the name and reason of the exception, or two empty strings when nothing was raised, so a
// missing exception fails the caller's comparison. Exceptions of other types pass through.
template <class F>
std::pair<std::string, std::string> raised(F&& f) {
  try {
    f();
  } catch (const uvex::ObjectException& e) {
    return {e.name(), e.reason()};
  }
  return {};
}

TEST(FennicCodec, StreamsUseTheSdkNames) {
  // The stream is told its size is 0, so the first read already fails the bound check, whatever
  // bytes lie behind the pointer.
  FNCVellInputStreamV2 in(bytes("10 01").data(), 0);
  auto [name, reason] = raised([&] { in.readInt(1); });
  EXPECT_EQ(name, "KezSerializableException");
  EXPECT_EQ(reason.rfind("-[FNCVellInputStreamV2 readInt:], ", 0), 0u) << reason;
  EXPECT_NE(reason.find(": assert(_cursor + length <= _streamSize) fail!"), std::string::npos);
  FNCVellOutputStreamV2 os;
  // A null value for a required text raises; the reason starts with the writer's class and method,
  // spelled in the SDK's names.
  auto w = raised([&] { os.writeString(Value(), 0, true); });
  EXPECT_EQ(w.second.rfind("-[FNCVellOutputStreamV2 writeString:tag:required:]", 0), 0u);
  // Only the SDK's messages: a shared-component message is refused.
  EXPECT_EQ(conditionOf(raised([&] { os.writeObject(Value(platform::ObjectRef(std::make_shared<vell::VellObjectV2>())), 0, true); }).second),
            "[object isKindOfClass:[FNCVellObject class]]");
}

TEST(FennicCodec, EntryPointsLetTheExceptionThrough) {
  auto leaf = FNCTestLeaf::object();
  // A head byte holds the tag in its high half and the wire type in its low half: 06 is a short
  // text at tag 0, with length 01 and the byte 4C for "L"; 1C is tag 1 with the type that means
  // zero and has no payload.
  EXPECT_EQ(hex(*leaf->toData()), "06 01 4C 1C");  // 0 at tag 1 is its head alone
  leaf->label.reset();
  EXPECT_EQ(hex(*leaf->toData()), "1C");  // an optional text holding nothing is left out
  auto d = FNCTestDerived::object();
  EXPECT_EQ(raised([&] { d->toData(); }).first, "KezSerializableException");  // required leaf is nil
  // The text claims 5 bytes but one follows, so the read runs past the end and the exception
  // reaches the caller.
  EXPECT_EQ(raised([&] { FNCTestLeaf::fromData(bytes("06 05 61")); }).first, "KezSerializableException");
  // Empty data is no error: it gives no object and raises nothing.
  EXPECT_FALSE(FNCTestLeaf::fromData({}));
}

TEST(FennicCodec, FieldTables) {
  const auto& t = propertyInfos(FNCTestDerived::vellClassInfo());
  ASSERT_EQ(t.fields.size(), 2u);
  EXPECT_EQ(t.fields[0].name, "vellv2_p_0_r_base");  // the superclass's field, in tag order
  EXPECT_EQ(t.fields[0].getter, "vell_base");
  EXPECT_EQ(t.fields[0].setter, "setVell_base:");
  EXPECT_TRUE(t.fields[0].required());
  EXPECT_EQ(t.fields[1].name, "vellv2_p_1_r_leaf");

  auto derived = FNCTestDerived::object();
  derived->leaf = FNCTestLeaf::object();
  // 00 05 is base at tag 0; 1A opens the nested message at tag 1 and 0B closes it, with the leaf's
  // own four bytes in between.
  EXPECT_EQ(hex(*derived->toData()), "00 05 1A 06 01 4C 1C 0B");
  // Inside the leaf, 10 03 sets count to 3, and 26 01 7A is a text at tag 2, which the leaf does
  // not declare and the reader skips. No label is sent.
  auto back = FNCTestDerived::fromData(bytes("00 07 1A 10 03 26 01 7A 0B"));  // extra tag 2 in the leaf
  ASSERT_TRUE(back && back->leaf);
  EXPECT_EQ(back->base, 7);
  EXPECT_EQ(back->leaf->count, 3);
  EXPECT_EQ(back->leaf->label, "L");  // absent: keeps the class's default

  std::vector<std::string> visited;
  // The walk goes from the class up to its superclasses, so leaf with tag 1 comes before base with
  // tag 0; the field table above has them the other way round.
  enumerateProperties(FNCTestDerived::vellClassInfo(), [&](const auto& p, bool&) { visited.emplace_back(p.name); });
  EXPECT_EQ(visited, (std::vector<std::string>{"vellv2_p_1_r_leaf", "vellv2_p_0_r_base"}));  // own first
  visited.clear();
  // Setting stop has to end the walk over the superclasses too, not just the loop over one class's
  // properties; otherwise base would be visited as well.
  enumerateProperties(FNCTestDerived::vellClassInfo(), [&](const auto& p, bool& stop) {
    visited.emplace_back(p.name);
    stop = true;
  });
  EXPECT_EQ(visited.size(), 1u);

  // The reason quotes the name with its ext already removed.
  auto [name, reason] = raised([] { propertyInfos(FNCTestBadName::vellClassInfo()); });
  EXPECT_EQ(name, "VELLBaseObjectException");
  EXPECT_EQ(reason, "Invalid VELL ext string: vellv2_p_3_o");
}

TEST(FennicCodec, ExtGrammarIsLenient) {
  // The two digits after M give the length of the key's ext: 09 covers "ONSString", and the rest
  // describes the value. A list uses the same pair with no key.
  EXPECT_EQ(parseExtString("M09ONSStringONSString").pair->description(), "<NSString, NSString>");
  EXPECT_EQ(parseExtString("VONSString").pair->description(), "<(null), NSString>");
  EXPECT_EQ(parseExtString("ONSString").cls, &vell::builtin::NSString());
  // In turn: an unknown letter, nothing at all, a map without its two digits, and a key length of
  // 50 where nine characters remain. Each gives a nil description instead of raising.
  for (const char* bad : {"XNSString", "", "M9", "M50ONSString"}) EXPECT_TRUE(parseExtString(bad).isNil()) << bad;
  const auto& t = propertyInfos(FNCTestLenient::vellClassInfo());
  ASSERT_EQ(t.fields.size(), 2u);  // "plain" is no tagged field
  EXPECT_FALSE(t.fields[0].hasExt());  // read with its declared class
  EXPECT_EQ(t.fields[1].extClass, &vell::builtin::NSString());
  // Two short texts, "a" at tag 0 and "b" at tag 1; the unknown ext does not keep the first from
  // being read.
  auto o = FNCTestLenient::fromData(bytes("06 01 61 16 01 62"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->odd, "a");
  EXPECT_EQ(o->named, "b");
  // The declared class decides: a list where the text is declared raises.
  EXPECT_EQ(conditionOf(raised([] { FNCTestLenient::fromData(bytes("09 00 01 06 01 61")); }).second), "0");
}

TEST(FennicCodec, DescriptionListsTaggedFieldsByAccessor) {
  auto d = FNCTestDerived::object();
  d->leaf = FNCTestLeaf::object();
  // Fields appear in tag order, the inherited one first, and a nested message is indented four
  // spaces further. Its description ends with a line break of its own, hence the two \r before the
  // last brace.
  EXPECT_EQ(d->description(), "\r{\r    vell_base: 5\r    vell_leaf: \r    {\r        vell_label: L\r        vell_count: 0\r    }\r\r}\r");
}

TEST(FennicCodec, KeyedArchiveNamesTheDeclaredClassAndKeepsDefaults) {
  auto leaf = FNCTestLeaf::object();
  // 9 differs from the default, so finding it after the round trip shows that the value travelled
  // through the archive.
  leaf->count = 9;
  EXPECT_EQ(runtimeClassName(*leaf), "VELLBaseObject_FNCTestLeaf");
  EXPECT_EQ(classForKeyedArchiver(*leaf), "FNCTestLeaf");
  auto names = messageClassNames();
  // The archive holds the declared name, not the prefixed runtime name, so the registered class
  // names are what the decoder has to allow.
  platform::archive::AllowedClasses allowed(names.begin(), names.end());
  auto archived = platform::archive::encode(Value(platform::ObjectRef(leaf)));
  ASSERT_TRUE(archived.ok());
  // The tree form holds the same object as a dictionary, which lets the test read the class name
  // and later swap the data.
  auto tree = platform::archive::encodeTree(Value(platform::ObjectRef(leaf)));
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(*tree->asDictionary()->find(std::string_view("$class")), Value("FNCTestLeaf"));
  auto back = platform::archive::decode(*archived, allowed);
  ASSERT_TRUE(back.ok());
  auto obj = back->objectAs<FNCTestLeaf>();
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->count, 9);
  EXPECT_EQ(obj->label, "L");  // absent from nothing here, and the class's default otherwise
  // Bytes that do not decode fail the decode: the stored object reads as no object.
  platform::Dictionary d = *tree->asDictionary();
  // The replacement text claims 9 bytes and has one. The decode has to fail as a whole rather than
  // yield an object filled with defaults.
  d.set(Value(std::string(FNCVellObject::kArchiveDataKey)), Value(bytes("06 09 61")));
  EXPECT_FALSE(platform::archive::decodeTree(Value(d), allowed).ok());
}

}  // namespace

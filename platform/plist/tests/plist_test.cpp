/*
 * Checks the property-list functions on both encodings, on libplist nodes and on files. sample()
 * supplies one dictionary of edge values that the round-trip, corruption and node tests share,
 * while the PlistFormats tests run once per format. Hostile binary lists are put together byte by
 * byte, because the encoder would not produce them. PlistFile gives the file tests a folder of
 * their own and removes it afterwards.
 */
#include "platform/plist/Plist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>

#include "platform/testing/Testing.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

// The integers sit on the borders between kinds: "half" is 2^63, one above INT64_MAX, so it is the
// smallest value that has to come back unsigned. RoundTripKeepsValuesAndKinds expects 12 entries
// with "name" first and "中文" last, so a new entry belongs in between and changes that count.
Value sample() {
  return Dictionary{
      {"name", "scan"},
      {"on", true},
      {"neg", int64_t(-5)},
      {"min", std::numeric_limits<int64_t>::min()},
      {"big", std::numeric_limits<uint64_t>::max()},
      {"half", uint64_t(1) << 63},
      {"ratio", 0.25},
      {"blob", Data{0, 1, 2, 255}},
      {"when", Date{-100}},
      {"future", Date{63113904000.0}},
      {"list", Array{1, "two", Array{}, Dictionary{}}},
      {"中文", "硬盘文件"},
  };
}

// Holds no state; it exists to carry the format that GetParam() returns.
class PlistFormats : public ::testing::TestWithParam<plist::Format> {};

}  // namespace

TEST_P(PlistFormats, RoundTripKeepsValuesAndKinds) {
  Value v = sample();
  auto bytes = plist::encode(v, GetParam());
  ASSERT_TRUE(bytes) << bytes.error().description();
  auto back = plist::decode(*bytes);
  ASSERT_TRUE(back) << back.error().description();
  EXPECT_EQ(*back, v) << back->description();
  // Kinds are checked apart from the equality above, so the test does not depend on how == treats
  // numbers of different kinds.
  EXPECT_EQ((*back)["neg"].kind(), Value::Kind::Int64);
  EXPECT_EQ((*back)["neg"].int64Value(), -5);
  EXPECT_EQ((*back)["min"].int64Value(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ((*back)["big"].kind(), Value::Kind::UInt64);
  EXPECT_EQ((*back)["big"].uint64Value(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ((*back)["half"].kind(), Value::Kind::UInt64);
  EXPECT_EQ((*back)["on"].kind(), Value::Kind::Bool);
  EXPECT_EQ((*back)["ratio"].kind(), Value::Kind::Double);
  // Dictionaries keep their order.
  const auto& entries = back->asDictionary()->entries();
  ASSERT_EQ(entries.size(), 12u);
  EXPECT_EQ(entries.front().first, Value("name"));
  EXPECT_EQ(entries.back().first, Value("中文"));
}

TEST_P(PlistFormats, DatesKeepTheirSecondsWhereTheFormatAllows) {
  // Up to the year 4001 and back to 1906 (beyond the int32 seconds of the 2.2 date API).
  for (double s : {0.0, -0.5, 123.25, -100.5, 63113904000.0, -3e9}) {
    auto bytes = plist::encode(Value(Date{s}), GetParam());
    ASSERT_TRUE(bytes);
    auto back = plist::decode(*bytes);
    ASSERT_TRUE(back) << back.error().description();
    ASSERT_TRUE(back->isDate());
    // XML dates carry whole seconds only.
    double expected = GetParam() == plist::Format::Xml ? std::trunc(s) : s;
    // In XML -100.5 is expected as -100, where rounding down would give -101. -0.5 becomes
    // negative zero, which compares equal to 0.
    EXPECT_DOUBLE_EQ(back->asDate()->secondsSinceReferenceDate, expected) << s;
  }
}

INSTANTIATE_TEST_SUITE_P(Both, PlistFormats, ::testing::Values(plist::Format::Xml, plist::Format::Binary));

TEST(Plist, RefusesWhatAPropertyListCannotHold) {
  struct Obj : Object {
    std::string className() const override { return "Thing"; }
  };
  // The bad value stands alone, inside an array and as a dictionary key, so the refusal has to
  // travel up from nested values too. Strings with a NUL are built with an explicit length, since
  // a plain literal would end at the NUL.
  Value cases[] = {
      Value(),
      Value(std::make_shared<Obj>()),
      Value(Array{1, Value()}),
      Value(Dictionary{{Value(1), "numeric key"}}),
      Value(std::string("a\0b", 3)),
      Value(Dictionary{{Value(std::string("k\0", 2)), 1}}),
  };
  for (auto& v : cases) {
    for (auto f : {plist::Format::Xml, plist::Format::Binary}) {
      auto r = plist::encode(v, f);
      ASSERT_FALSE(r) << v.description();
      EXPECT_EQ(r.error().domain, plist::kErrorDomain);
      EXPECT_EQ(r.error().code, plist::kInvalidValue);
    }
  }
}

// Strings are judged eight bytes at a time: a NUL, a non-ASCII character or bytes that are not
// UTF-8 are found wherever they stand, in strings of every length around the word size.
TEST(Plist, BinaryStringsAreJudgedWhereverTheirBytesStand) {
  // The marker is the expected high half of the string's type byte: 0x50 for one byte per
  // character, 0x60 for UTF-16. Bytes that are not UTF-8 are expected under 0x50 and must read
  // back unchanged.
  struct Kind { const char* what; std::string bytes; uint8_t marker; };  // marker 0: refused
  const Kind kinds[] = {
      {"ascii", "a", 0x50}, {"nul", std::string(1, '\0'), 0}, {"utf-8", "\xC3\xA9", 0x60},
      {"not utf-8", "\xFF", 0x50}, {"a lone continuation", "\x80", 0x50},
  };
  for (const Kind& kind : kinds) {
    // Lengths 1 to 19 cover less than one word, exactly one and two words (8 and 16), and two
    // words with a rest of three. With each position tried, that makes 190 strings per kind.
    for (size_t length = 1; length <= 19; ++length) {
      for (size_t at = 0; at < length; ++at) {
        std::string s(length, 'x');
        // Replaces one 'x' by all bytes of the kind, so the two-byte "utf-8" case makes the string
        // one byte longer than length.
        s.replace(at, 1, kind.bytes);
        auto bytes = plist::encodeBinary(Value(s));
        if (kind.marker == 0) {
          EXPECT_FALSE(bytes) << kind.what << " at " << at << " of " << length;
          continue;
        }
        ASSERT_TRUE(bytes) << kind.what << " at " << at << " of " << length;
        // Byte 8 follows the eight-byte "bplist00" header and is the marker of the single object.
        // Its low half holds the length, or 15 for longer strings, and is masked off.
        EXPECT_EQ((*bytes)[8] & 0xF0, kind.marker) << kind.what << " at " << at << " of " << length;
        auto back = plist::decode(*bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, Value(s)) << kind.what << " at " << at << " of " << length;
      }
    }
  }
}

TEST(Plist, DecodeRefusesGarbageAndOverLimitInput) {
  struct Case { std::string bytes; int64_t code; };
  std::string deepXml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  // 300 levels exceed the default maxDepth of 128. The tags are balanced, so nothing but the
  // nesting can cause the refusal.
  for (int i = 0; i < 300; ++i) deepXml += "<array>";
  for (int i = 0; i < 300; ++i) deepXml += "</array>";
  deepXml += "</plist>";
  Case cases[] = {
      {"", plist::kMalformed},
      {"hello", plist::kMalformed},
      {"bplist00", plist::kMalformed},
      {"<plist><dict><key>a</key>", plist::kMalformed},
      {deepXml, plist::kTooDeep},
  };
  for (auto& c : cases) {
    auto r = plist::decode(std::string_view(c.bytes));
    ASSERT_FALSE(r) << c.bytes.substr(0, 40);
    EXPECT_EQ(r.error().code, c.code) << c.bytes.substr(0, 40) << " " << r.error().description();
  }
  // The input is well formed and longer than 10 bytes, so the error has to come from the size
  // limit and not from parsing.
  plist::Limits small;
  small.maxBytes = 10;
  auto r = plist::decode(std::string_view("<plist><string>long enough</string></plist>"), small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, plist::kTooLarge);
}

TEST(Plist, BinaryDecodeSurvivesTruncationAndCorruption) {
  auto bytes = plist::encodeBinary(sample());
  ASSERT_TRUE(bytes);
  const Data& good = *bytes;
  // Covers the empty input and each shorter prefix. The trailer is the last 32 bytes of a binary
  // list, so a cut at any point leaves it missing or out of place.
  for (size_t n = 0; n < good.size(); ++n) {
    Data cut(good.begin(), good.begin() + n);
    EXPECT_FALSE(plist::decode(cut)) << n;
  }
  // Flip every byte in turn; the result may decode or not, but must never crash.
  for (size_t i = 0; i < good.size(); ++i) {
    Data bad = good;
    bad[i] ^= 0xFF;
    (void)plist::decode(bad);
  }
}

// A binary list whose arrays each reference the next one twice: 40 objects that would expand to 2^40
// values. The walk refuses it before the parser expands it.
TEST(Plist, BinaryDecodeRefusesExpandingSharedReferences) {
  // Array i starts at offset 8 + 3i and names object i + 1 twice; object 40 is the integer 7. The
  // offset table then starts at 8 + 120 + 2 = 130, which still fits the single byte used for
  // offsets. The nesting of 40 stays below the depth limit of 128, so the value count is what must
  // refuse the list.
  const int levels = 40;
  Data b = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<uint64_t> offsets;
  for (int i = 0; i < levels; ++i) {
    offsets.push_back(b.size());
    b.push_back(0xA2);
    b.push_back(uint8_t(i + 1));
    b.push_back(uint8_t(i + 1));
  }
  offsets.push_back(b.size());
  b.push_back(0x10);
  b.push_back(7);
  uint64_t tableAt = b.size();
  for (auto o : offsets) b.push_back(uint8_t(o));
  // The fields are big-endian, so setting their last byte is enough: bytes 6 and 7 are the sizes
  // of an offset and of a reference, 15 the object count and 31 the table's position. The root
  // index stays 0, the outermost array.
  uint8_t trailer[32] = {};
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = uint8_t(offsets.size());
  trailer[31] = uint8_t(tableAt);
  b.insert(b.end(), trailer, trailer + 32);
  auto r = plist::decode(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, plist::kTooLarge);

  // A self-reference is caught by the depth limit.
  Data self = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xA1, 0x00, 0x08};
  // The array at offset 8 has one element, object 0, which is the array itself. The offset table
  // is the single byte at position 10.
  uint8_t t2[32] = {};
  t2[6] = 1; t2[7] = 1; t2[15] = 1; t2[31] = 10;
  self.insert(self.end(), t2, t2 + 32);
  auto s = plist::decode(self);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, plist::kTooDeep);

  // A dictionary whose key is an integer, and a string with an embedded NUL.
  auto single = [](Data objects, std::vector<uint8_t> offsets) {
    // Offsets count from the start of the whole list, header included, so the first object is at
    // 8. A one-pair dictionary takes three bytes there, which puts its key at 11 and its value at
    // 13 or 14, depending on the key's length.
    Data b = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    b.insert(b.end(), objects.begin(), objects.end());
    uint8_t tableAt = uint8_t(b.size());
    b.insert(b.end(), offsets.begin(), offsets.end());
    uint8_t t[32] = {};
    t[6] = 1; t[7] = 1; t[15] = uint8_t(offsets.size()); t[31] = tableAt;
    b.insert(b.end(), t, t + 32);
    return b;
  };
  EXPECT_EQ(plist::decode(single({0xD1, 0x01, 0x02, 0x10, 0x05, 0x51, 'x'}, {8, 11, 13})).error().code,
            plist::kMalformed);
  EXPECT_EQ(plist::decode(single({0xD1, 0x01, 0x02, 0x52, 'a', 0, 0x51, 'x'}, {8, 11, 14})).error().code,
            plist::kMalformed);
  // The same layout with a legal key decodes, which shows that the two refusals above come from
  // the keys and not from the way single() builds a list.
  auto ok = plist::decode(single({0xD1, 0x01, 0x02, 0x51, 'k', 0x51, 'x'}, {8, 11, 13}));
  ASSERT_TRUE(ok) << ok.error().description();
  EXPECT_EQ(*ok, Value(Dictionary{{"k", "x"}}));
}

// Writing a huge list leaves nothing of its size behind once the bytes written are gone.
TEST(Plist, WritingAHugeListKeepsNoTablesOfItsSize) {
  Array small{Value("a"), Value(int64_t(1))};
  ASSERT_TRUE(plist::encodeBinary(Value(small)).ok());  // the thread's tables exist
  const auto before = platform::testing::bytesInUse();
  if (!before) GTEST_SKIP() << "the allocator's counts are not known";
  {
    Array huge;
    for (int i = 0; i < 200000; ++i) huge.push_back(Value(int64_t(i)));
    auto bytes = plist::encodeBinary(Value(std::move(huge)));
    ASSERT_TRUE(bytes.ok());
  }
  // The block above has freed the list and the bytes by now. The allowance is 262144 bytes for
  // 200000 values, so a table keeping even two bytes per value (400000) would fail.
  EXPECT_LT(*platform::testing::bytesInUse(), *before + (size_t(256) << 10));
  // Encoding must still work after the tables have been given back.
  ASSERT_TRUE(plist::encodeBinary(Value(small)).ok());
}

TEST(Plist, NodeConversionRoundTrips) {
  auto node = plist::toNode(sample());
  ASSERT_TRUE(node);
  auto back = plist::fromNode(*node);
  // Freed before the checks, so a failed one leaks nothing and the comparison shows that the Value
  // does not lean on the node's memory.
  plist_free(*node);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample());
}

class PlistFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir = fs::temp_directory_path() / ("plist_test_" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(PlistFile, AtomicWriteReplacesAndLeavesNoTemporaries) {
  std::string path = (dir / "prefs.plist").string();
  ASSERT_TRUE(plist::writeFile(path, Dictionary{{"a", 1}}, plist::Format::Xml));
  EXPECT_EQ((fs::status(path).permissions() & fs::perms::all), fs::perms(0644));
  // 0600 differs from the default 0644, so the check after the second write can tell a kept mode
  // from a fresh one.
  fs::permissions(path, fs::perms(0600));
  ASSERT_TRUE(plist::writeFile(path, Dictionary{{"a", 2}}, plist::Format::Binary));
  auto back = plist::readFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["a"], Value(2));
  EXPECT_EQ((fs::status(path).permissions() & fs::perms::all), fs::perms(0600));  // mode kept
  // One file means prefs.plist alone; a temporary left by either write would make it two or more.
  size_t files = 0;
  for (auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);

  ASSERT_TRUE(plist::writeFile(path, Array{"x"}, plist::Format::Xml, /*atomic=*/false));
  EXPECT_EQ(*plist::readFile(path), Value(Array{"x"}));
}

TEST_F(PlistFile, ErrorsNameTheProblem) {
  auto missing = plist::readFile((dir / "absent.plist").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, plist::kIO);
  EXPECT_EQ(missing.error().userInfo["errno"], Value(int64_t(ENOENT)));
  EXPECT_FALSE(plist::readFile(dir.string()));  // a folder
  // The parent folder "no" does not exist, and writeFile must report that instead of creating it.
  auto noFolder = plist::writeFile((dir / "no" / "such.plist").string(), Value(1), plist::Format::Xml);
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().code, plist::kIO);
  // An unencodable value leaves the old file untouched.
  std::string path = (dir / "keep.plist").string();
  ASSERT_TRUE(plist::writeFile(path, Value("old"), plist::Format::Xml));
  EXPECT_FALSE(plist::writeFile(path, Value(), plist::Format::Xml));
  EXPECT_EQ(*plist::readFile(path), Value("old"));
}

/*
 * Checks the archive functions from both ends: values that must come back equal, and input that
 * must be refused with a given error code. Small archivable classes nest in one another, from a
 * folder message through found items to a task and a virus record, and are registered before main
 * runs. Most tests build a sample tree, often inside a message-like dictionary, encode it and
 * decode it against a shared set of allowed names. Others skip the bytes and give decodeTree a
 * hand-made "$class" dictionary, which allows fields no encoder here would write.
 */
#include "platform/archive/Archive.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/testing/Testing.h"

using namespace platform;
using archive::Archivable;
using archive::Coder;
using archive::Decoder;

namespace {

class TestScanTask : public Archivable {
 public:
  std::string className() const override { return "TestScanTask"; }
  void encodeWithCoder(Coder& c) const override {
    c.encode("scanType", scanType);
    c.encode("scanPaths", scanPaths);
    c.encode("background", background);
    c.encode("needDelete", needDelete);
  }
  // An absent scanPaths gives an empty array, so the loop does nothing. The first element that is
  // not a string fails the decode and returns at once, leaving the two flags at their defaults.
  // Paths are appended, so the object must start out empty, as one fresh from the factory does.
  void initWithCoder(Decoder& d) override {
    scanType = d.decodeInt64("scanType");
    for (const Value& p : d.decodeArray("scanPaths")) {
      if (!p.isString()) return d.fail("scanPaths holds strings");
      scanPaths.push_back(p);
    }
    background = d.decodeBool("background");
    needDelete = d.decodeBool("needDelete");
  }
  int64_t scanType = 0;
  Array scanPaths;
  bool background = false;
  bool needDelete = false;
};

class TestVirusInfo : public Archivable {
 public:
  std::string className() const override { return "TestVirusInfo"; }
  void encodeWithCoder(Coder& c) const override {
    c.encode("virusName", virusName);
    c.encode("virusId", virusId);
  }
  void initWithCoder(Decoder& d) override {
    virusName = d.decodeString("virusName");
    virusId = d.decodeUInt32("virusId");
  }
  std::string virusName;
  uint32_t virusId = 0;
};

class TestFoundVirus : public Archivable {
 public:
  std::string className() const override { return "TestFoundVirus"; }
  void encodeWithCoder(Coder& c) const override {
    c.encode("scanTask", scanTask);
    c.encode("virusInfo", virusInfo);
    c.encode("virusFilePath", virusFilePath);
    c.encode("when", when);
    c.encode("progress", progress);
  }
  // The typed object reads give null when the field is absent and fail the decode when it holds
  // another class. An absent date becomes Date{}, so after decoding it can't be told apart from a
  // stored default date.
  void initWithCoder(Decoder& d) override {
    scanTask = d.decodeObject<TestScanTask>("scanTask");
    virusInfo = d.decodeObject<TestVirusInfo>("virusInfo");
    virusFilePath = d.decodeString("virusFilePath");
    when = d.decodeDate("when").value_or(Date{});
    progress = d.decodeFloat("progress");
  }
  std::shared_ptr<const TestScanTask> scanTask;
  std::shared_ptr<const TestVirusInfo> virusInfo;
  std::string virusFilePath;
  Date when;
  float progress = 0;
};

class TestFolderMessage : public Archivable {
 public:
  std::string className() const override { return "TestFolderMessage"; }
  // Each pointer is turned into a Value first, because the coder takes an Array of values and not
  // a vector of typed pointers. decodeArrayOf does the reverse and checks the class of each
  // element.
  void encodeWithCoder(Coder& c) const override {
    Array a;
    for (auto& f : found) a.push_back(f);
    c.encode("found", a);
  }
  void initWithCoder(Decoder& d) override { found = d.decodeArrayOf<TestFoundVirus>("found"); }
  std::vector<std::shared_ptr<const TestFoundVirus>> found;
};

// An object whose coding gives one key twice (the last value counts, in the key's first place),
// a key of non-ASCII text, and the archive of another object as data made while it is written.
class TestOddCoding : public Archivable {
 public:
  std::string className() const override { return "TestOddCoding"; }
  void encodeWithCoder(Coder& c) const override {
    c.encode("name", "first");
    c.encode("größe", 3);
    if (twice) c.encode("name", name);
    if (inner) c.encode("inner", *archive::encode(Value(inner)));
  }
  // Only name is read back, so an object that had inner set does not compare equal after a round
  // trip. The tests compare its bytes and its name instead.
  void initWithCoder(Decoder& d) override { name = d.decodeString("name"); }
  bool twice = false;
  std::string name;
  std::shared_ptr<const TestVirusInfo> inner;
};

// An object that archives itself, to check that encoding refuses the cycle.
class SelfLoop : public Archivable {
 public:
  std::string className() const override { return "SelfLoop"; }
  void encodeWithCoder(Coder& c) const override { c.encode("me", self.lock()); }
  void initWithCoder(Decoder&) override {}
  // A weak pointer, so the object does not keep itself alive and is freed when the test drops its
  // last strong reference.
  std::weak_ptr<const SelfLoop> self;
};

}  // namespace

// The macro builds its variable name from __LINE__, so each use needs a line of its own: two on
// one line would define the same name twice.
AG_ARCHIVABLE(TestScanTask)
AG_ARCHIVABLE(TestVirusInfo)
AG_ARCHIVABLE(TestFoundVirus)
AG_ARCHIVABLE(TestFolderMessage)
AG_ARCHIVABLE(TestOddCoding)

namespace {

// TestOddCoding is left out, so a test that decodes one must pass its own set. "NSError" is the
// name ErrorObject is registered under.
const archive::AllowedClasses kAll = {"TestScanTask", "TestVirusInfo", "TestFoundVirus", "TestFolderMessage", "NSError"};

// The numbers are picked to show lossy handling: 4000000000 is above the signed 32-bit maximum of
// 2147483647, while 789.25 and 0.5 are exact in binary, so the tests can compare them with plain
// equality.
std::shared_ptr<TestFoundVirus> sampleFound() {
  auto task = std::make_shared<TestScanTask>();
  task->scanType = 2;
  task->scanPaths = {"/Users/alice", "/tmp"};
  task->needDelete = true;
  auto info = std::make_shared<TestVirusInfo>();
  info->virusName = "Eicar-Test";
  info->virusId = 4000000000u;
  auto found = std::make_shared<TestFoundVirus>();
  found->scanTask = task;
  found->virusInfo = info;
  found->virusFilePath = "/tmp/eicar.com";
  found->when = Date{789.25};
  found->progress = 0.5f;
  return found;
}

Value envelope(Value payload) {
  return Dictionary{{"MsgId", uint64_t(1001)}, {"MsgData", std::move(payload)}, {"MsgFromNodeID", uint64_t(3)}};
}

}  // namespace

TEST(Archive, ObjectTreeRoundTrips) {
  auto found = sampleFound();
  auto msg = std::make_shared<TestFolderMessage>();
  msg->found = {found, found};
  auto bytes = archive::encode(Value(msg));
  ASSERT_TRUE(bytes) << bytes.error().description();
  auto back = archive::decode(*bytes, kAll);
  ASSERT_TRUE(back) << back.error().description();
  auto decoded = back->objectAs<TestFolderMessage>();
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->found.size(), 2u);
  const auto& f = *decoded->found[1];
  EXPECT_EQ(f.virusFilePath, "/tmp/eicar.com");
  EXPECT_EQ(f.virusInfo->virusId, 4000000000u);
  EXPECT_EQ(f.scanTask->scanType, 2);
  EXPECT_EQ(f.scanTask->scanPaths, (Array{"/Users/alice", "/tmp"}));
  EXPECT_TRUE(f.scanTask->needDelete);
  EXPECT_EQ(f.when.secondsSinceReferenceDate, 789.25);
  EXPECT_EQ(f.progress, 0.5f);
  EXPECT_EQ(*back, Value(msg));  // field-wise equality of archivable objects
}

// Archiving a list of thousands of objects leaves none of the writer's tables of its size behind
// (their fields' keys included) once the archive is gone.
TEST(Archive, AHugeArchiveLeavesNoTablesOfItsSize) {
  ASSERT_TRUE(archive::encode(Value(sampleFound())));  // the thread's tables exist
  const auto before = platform::testing::bytesInUse();
  if (!before) GTEST_SKIP() << "the allocator's counts are not known";
  {
    // The inner scope destroys both the objects and the archive before memory is measured again,
    // so what remains above the first reading was kept by the encoder or the allocator's users.
    Array many;
    for (int i = 0; i < 10000; ++i) many.push_back(Value(sampleFound()));
    auto bytes = archive::encode(Value(std::move(many)));
    ASSERT_TRUE(bytes) << bytes.error().description();
  }
  // The allowance is 256 << 10 = 262144 bytes, about 26 for each of the 10000 objects. A table
  // left behind with 32 bytes per object would take 320000 and fail the test.
  EXPECT_LT(*platform::testing::bytesInUse(), *before + (size_t(256) << 10));
}

TEST(Archive, EnvelopesCarryEveryPayloadShape) {
  auto err = std::make_shared<ErrorObject>(Error("AGMonitorError", 7, {{kLocalizedDescriptionKey, "denied"}}));
  Value payloads[] = {
      Value(sampleFound()),
      Value("xpc_empty_message"),
      Value(700),
      Value(Array{Value(sampleFound()), Value(sampleFound())}),
      Value(Array{}),
      Value(Dictionary{{"filePath", "/a"}, {"progressValue", 0.25}}),
      Value(err),
  };
  for (auto& p : payloads) {
    auto bytes = archive::encode(envelope(p));
    ASSERT_TRUE(bytes) << p.description() << bytes.error().description();
    auto back = archive::decode(*bytes, kAll);
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ((*back)["MsgId"].uint64Value(), 1001u);
    EXPECT_EQ((*back)["MsgFromNodeID"].uint64Value(), 3u);
    EXPECT_EQ((*back)["MsgData"], p) << p.description();
  }
  auto back = archive::decode(*archive::encode(envelope(Value(err))), kAll);
  // The loop above compares whole values. This reads the payload through its type as well, showing
  // that it arrives as an ErrorObject with its user info and not as a plain dictionary.
  auto e = (*back)["MsgData"].objectAs<ErrorObject>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->error.localizedDescription(), "denied");
}

// Arrays and dictionaries are walked once: an envelope near the value limit decodes in about a
// second, where reading each element from the start took many minutes.
TEST(Archive, AnArrayNearTheValueLimitDecodesInOnePass) {
  // No time is measured here. Restarting from the front for each element would take about 400000 *
  // 400000 / 2 = 80 billion steps, so a return to that shows up as a test that hardly ends. The
  // last element is checked because it is the furthest from the start.
  Array many;
  for (int i = 0; i < 400000; ++i) many.push_back(Value("/p/" + std::to_string(i)));
  auto bytes = archive::encode(envelope(Value(many)));
  ASSERT_TRUE(bytes) << bytes.error().description();
  auto back = archive::decode(*bytes, kAll);
  ASSERT_TRUE(back) << back.error().description();
  const Value& data = (*back)["MsgData"];
  ASSERT_TRUE(data.isArray());
  ASSERT_EQ(data.asArray()->size(), many.size());
  EXPECT_EQ((*data.asArray())[399999], Value("/p/399999"));
}

TEST(Archive, DecodeRefusesClassesOutsideTheAllowedSet) {
  auto bytes = archive::encode(envelope(Value(sampleFound())));
  ASSERT_TRUE(bytes);
  struct Case { archive::AllowedClasses allowed; };
  // The outer dictionary is plain and needs no permission, so the empty set fails at the first
  // object. The second set admits the found item but not what it holds, and the third still lacks
  // TestVirusInfo.
  Case cases[] = {
      {{}},
      {{"TestFoundVirus"}},                      // nested classes not allowed
      {{"TestFoundVirus", "TestScanTask"}},      // one nested class missing
  };
  for (auto& c : cases) {
    auto r = archive::decode(*bytes, c.allowed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, archive::kClassNotAllowed) << r.error().description();
  }
  // Allowed but unknown to the registry.
  Value forged = Dictionary{{"$class", "Unregistered"}, {"x", 1}};
  // The name passes the allowed set and then has no registry entry, which gives a different code
  // from a class that is not allowed.
  auto tree = archive::decodeTree(forged, {"Unregistered"});
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().code, archive::kUnknownClass);
}

TEST(Archive, DecodeRefusesFieldsOfTheWrongKindOrClass) {
  // Fields left out take defaults, so each case fails only for the one bad value it shows. For
  // virusId, -1 is below the unsigned range and 1 << 40 = 1099511627776 is above its maximum of
  // 4294967295. The TestVirusInfo placed under scanTask is allowed and registered, so it is the
  // typed read that has to refuse it.
  Value cases[] = {
      Dictionary{{"$class", "TestVirusInfo"}, {"virusName", 5}},
      Dictionary{{"$class", "TestVirusInfo"}, {"virusId", int64_t(-1)}},
      Dictionary{{"$class", "TestVirusInfo"}, {"virusId", int64_t(1) << 40}},
      Dictionary{{"$class", "TestScanTask"}, {"scanPaths", Array{1}}},  // the class's own check
      Dictionary{{"$class", "TestFoundVirus"}, {"scanTask", Dictionary{{"$class", "TestVirusInfo"}}}},
      Dictionary{{"$class", "TestFoundVirus"}, {"scanTask", "not an object"}},
      Dictionary{{"$class", "TestFolderMessage"}, {"found", Array{"x"}}},
      Dictionary{{"$class", 12}},
  };
  for (auto& c : cases) {
    auto r = archive::decodeTree(c, kAll);
    EXPECT_FALSE(r) << c.description();
  }
}

// Objects are written as their coding gives the fields, without a dictionary made of them: the
// bytes are those of the archive's tree written as a plain property list.
TEST(Archive, ObjectsWrittenAsTheyCodeGiveTheBytesOfTheirTree) {
  // This object codes name, größe, then name again, so the writer meets a repeated key after
  // another field has already been given.
  auto twice = std::make_shared<TestOddCoding>();
  twice->twice = true;
  twice->name = "second";
  auto nested = std::make_shared<TestOddCoding>();
  nested->inner = sampleFound()->virusInfo;
  auto msg = std::make_shared<TestFolderMessage>();
  msg->found = {sampleFound(), sampleFound()};
  auto err = std::make_shared<ErrorObject>(Error("AGMonitorError", 7, {{kLocalizedDescriptionKey, "拒绝"}}));
  Value cases[] = {
      Value(sampleFound()),
      envelope(Value(msg)),
      Value(Array{Value(twice), Value(nested), Value(err)}),
      envelope(Value(Dictionary{{"plain", Array{1, "two", Data{3}}}, {"object", Value(twice)}})),
  };
  for (const Value& v : cases) {
    auto bytes = archive::encode(v);
    ASSERT_TRUE(bytes) << v.description() << bytes.error().description();
    auto tree = archive::encodeTree(v);
    ASSERT_TRUE(tree) << tree.error().description();
    // The same value takes two routes: straight to bytes, and through encodeTree followed by the
    // plain property-list writer. Comparing bytes, not decoded values, also catches differences in
    // field order and in how repeated keys are handled.
    auto plain = plist::encodeBinary(*tree);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*bytes, *plain) << v.description();
  }
  auto back = archive::decode(*archive::encode(Value(twice)), {"TestOddCoding"});
  ASSERT_TRUE(back) << back.error().description();
  EXPECT_EQ(back->objectAs<TestOddCoding>()->name, "second");
  auto tree = archive::encodeTree(Value(twice));
  ASSERT_TRUE(tree);
  const Dictionary& fields = *tree->asDictionary();
  // The three fields are "$class", name and größe: inner is null and is not coded, and the
  // repeated name adds no entry.
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(*fields.entries()[1].first.asString(), "name");  // the first place, the last value
  EXPECT_EQ(fields.entries()[1].second, Value("second"));
}

TEST(Archive, EncodeRefusesWhatCannotBeArchived) {
  // Derives from Object but not from Archivable, and has no registered codec, so encoding has no
  // way to get its fields.
  struct Plain : Object {
    std::string className() const override { return "Plain"; }
  };
  auto loop = std::make_shared<SelfLoop>();
  loop->self = loop;
  struct Case { Value v; int64_t code; };
  // The second case hides the reserved key two levels down, so a check of the root alone would
  // miss it. The loop is expected to end at the depth limit, not at a check for repeated objects.
  Case cases[] = {
      {Dictionary{{"$class", "Forged"}}, archive::kInvalidValue},
      {Array{Dictionary{{"a", Dictionary{{"$class", "x"}}}}}, archive::kInvalidValue},
      {Value(), archive::kInvalidValue},
      {Array{Value()}, archive::kInvalidValue},
      {Value(std::make_shared<Plain>()), archive::kInvalidValue},
      {Value(loop), archive::kTooDeep},
  };
  for (auto& c : cases) {
    auto r = archive::encode(c.v);
    ASSERT_FALSE(r) << c.v.description();
    EXPECT_EQ(r.error().code, c.code) << r.error().description();
  }
}

TEST(Archive, TruncatedOrHostileArchivesAreRefusedWithoutACrash) {
  auto msg = std::make_shared<TestFolderMessage>();
  msg->found = {sampleFound()};
  auto bytes = archive::encode(envelope(Value(msg)));
  ASSERT_TRUE(bytes);
  const Data& good = *bytes;
  // Tries each proper prefix, from zero bytes to one byte short. A binary property list ends with
  // a 32-byte trailer that locates everything else, so any cut damages it.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(archive::decode(Data(good.begin(), good.begin() + n), kAll)) << n;
  }
  for (size_t i = 0; i < good.size(); ++i) {
    // The masks change the lowest bit, the highest bit and all bits of one byte. The result is
    // ignored because some changes still leave a valid archive: flipping 0x01 in the "E" of
    // "Eicar-Test" only makes it "D".
    for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
      Data bad = good;
      bad[i] ^= flip;
      (void)archive::decode(bad, kAll);
    }
  }
  // This is a well-formed property list in XML, refused because decode reads only the binary form.
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>";
  auto r = archive::decode(xml.data(), xml.size(), kAll);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, archive::kMalformed);
  plist::Limits tiny;
  // Any binary property list is longer than 16 bytes, since the trailer alone takes 32, so the
  // size limit must refuse an archive that is otherwise good.
  tiny.maxBytes = 16;
  r = archive::decode(good, kAll, tiny);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, archive::kTooLarge);
}

TEST(Archive, DeepNestingIsRefused) {
  Value v = "leaf";
  // The two loops sit on either side of the default encoding limit: 200 nested arrays are refused
  // and 50 are accepted. The accepted archive is then decoded with a limit of 10, showing that
  // decode applies the caller's limit whatever the encoder allowed.
  for (int i = 0; i < 200; ++i) v = Array{v};
  auto r = archive::encode(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, archive::kTooDeep);
  Value shallow = "leaf";
  for (int i = 0; i < 50; ++i) shallow = Array{shallow};
  auto bytes = archive::encode(shallow);
  ASSERT_TRUE(bytes);
  plist::Limits limits;
  limits.maxDepth = 10;
  auto d = archive::decode(*bytes, kAll, limits);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code, archive::kTooDeep);
}

TEST(Archive, DescriptionsShowClassAndFields) {
  auto info = std::make_shared<TestVirusInfo>();
  info->virusName = "Eicar";
  std::string text = info->description();
  // With a start position of 0, rfind can match only at the beginning, so this tests the prefix
  // and does not search the rest of the text.
  EXPECT_EQ(text.rfind("<TestVirusInfo: ", 0), 0u) << text;
  EXPECT_NE(text.find("Eicar"), std::string::npos) << text;
}

/*
 * Checks the record's archive form from two sides: a round trip through bytes must return equal
 * values, and the tree form must carry the expected keys and refuse a wrong kind or a class that
 * is not allowed.
 */
#include <gtest/gtest.h>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/BlackWhiteList/BlackWhiteListRecord.h"

using platform::Value;
namespace archive = platform::archive;

namespace {

// Decoding is given the classes it may create; here that is the record alone.
const archive::AllowedClasses kAllowed{BlackWhiteListRecord::kClassName};

TEST(BlackWhiteListRecord, KeepsItsThreeValuesThroughAnArchive) {
  struct Case {
    std::string md5;
    uint64_t size;
    int64_t risk;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", 4096, 2},
      {"", 0, 0},
      {"ffffffffffffffffffffffffffffffff", UINT64_MAX, -1},
  };
  // The last case holds the extremes: UINT64_MAX does not fit a signed 64-bit number, and -1 loses
  // its meaning if the sign is dropped.
  for (const auto& c : cases) {
    auto record = std::make_shared<BlackWhiteListRecord>();
    record->cloudMd5 = c.md5;
    record->fileSize = c.size;
    record->riskType = c.risk;
    auto bytes = archive::encode(Value(record));
    ASSERT_TRUE(bytes.ok());
    auto decoded = archive::decode(bytes.value(), kAllowed);
    ASSERT_TRUE(decoded.ok()) << decoded.error().description();
    auto back = decoded.value().objectAs<BlackWhiteListRecord>();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->cloudMd5, c.md5);
    EXPECT_EQ(back->fileSize, c.size);
    EXPECT_EQ(back->riskType, c.risk);
  }
}

TEST(BlackWhiteListRecord, UsesTheKeysOfItsArchiveAndRefusesWrongKinds) {
  auto record = std::make_shared<BlackWhiteListRecord>();
  record->cloudMd5 = "abc";
  record->fileSize = 7;
  record->riskType = 3;
  auto tree = archive::encodeTree(Value(record));
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree.value()["$class"], Value("BlackWhiteListRecord"));
  EXPECT_EQ(tree.value()["cloudMd5"], Value("abc"));
  EXPECT_EQ(tree.value()["fileSize"], Value(uint64_t(7)));
  EXPECT_EQ(tree.value()["riskType"], Value(int64_t(3)));

  platform::Dictionary bad = *tree.value().asDictionary();
  // Only this value is changed, so the refusal comes from text standing where a number belongs.
  bad.set("fileSize", Value("seven"));
  EXPECT_FALSE(archive::decodeTree(Value(bad), kAllowed).ok());
  // This is the unaltered tree, so the empty list of classes is what makes decoding fail.
  EXPECT_FALSE(archive::decodeTree(tree.value(), {}).ok()) << "only when the class is allowed";
}

}  // namespace

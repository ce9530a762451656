// The generated channel messages: byte forms, required fields, names and enumeration helpers.
#include <gtest/gtest.h>

#include "channel/Messages/ZULPelagon_Quarn_MIpv4Report.h"
#include "channel/Messages/ZULPelagon_Quarn_MPelagon.h"
#include "components/Uvex/tests/TestUtil.h"

using uvextest::bytes;
using uvextest::hex;

namespace {

// Turns a failed encoding into the text "nil", so the case table can compare failures and byte
// strings in the same way.
template <class T>
std::string encoded(const T& m) {
  auto d = m.toData();
  return d ? hex(*d) : "nil";
}

TEST(QuarnMessages, ByteForms) {
  ZULPelagon_Quarn_CSUpdateVid update;
  // Too large for 32 bits, which forces the eight-byte form: head 03, then 00 00 00 01 2A 05 F2
  // 00. The untouched myVid follows as 16 00, and commonVid as 26 01 63.
  update.updatereason = 5000000000;
  update.commonVid = "c";
  ZULPelagon_Quarn_SCIPv4ReportPush push;
  // 300 is 0x012C and takes two bytes after the head 01, while the 1 below fits in one byte after
  // the head 10. The high half of a head byte is the tag, the low half the type.
  push.frequencyLimitSeconds = 300;
  push.lastPushTime = 1;
  ZULPelagon_Quarn_CSRegistVid missing;
  missing.commonVid.reset();  // a required field left nil

  // In the first two cases 0C is tag 0 with the type for zero, which needs no value byte, and 16
  // 00 is an empty string at tag 1.
  struct Case {
    const char* what;
    std::string got;
    const char* want;
  } cases[] = {
      {"new IPv4 report", encoded(ZULPelagon_Quarn_CSIPv4Report{}), "0C 16 00"},
      {"new IPv4 answer", encoded(ZULPelagon_Quarn_SCIpv4Report{}), "0C 16 00"},
      {"IPv4 push", encoded(push), "01 01 2C 10 01"},
      {"VID update", encoded(update), "03 00 00 00 01 2A 05 F2 00 16 00 26 01 63"},
      {"required nil", encoded(missing), "nil"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(QuarnMessages, Decoding) {
  // The 7 arrives in the eight-byte form although one byte would hold it, so the decoder must
  // accept wider integers than needed. 16 09 then announces nine characters at tag 1.
  auto answer = ZULPelagon_Quarn_SCIpv4Report::fromData(bytes("03 00 00 00 00 00 00 00 07 16 09 31 32 37 2E 30 2E 30 2E 31"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->retCode, 7);
  EXPECT_EQ(answer->clientIpv4, "127.0.0.1");

  // Head 16 puts the string at tag 1; the same string under head 06 is at tag 0 and decodes.
  EXPECT_FALSE(ZULPelagon_Quarn_SCRegistVid::fromData(bytes("16 01 76")));  // tag 0 missing
  auto regist = ZULPelagon_Quarn_SCRegistVid::fromData(bytes("06 01 76"));
  ASSERT_TRUE(regist);
  EXPECT_EQ(regist->vid, "v");
  EXPECT_FALSE(ZULPelagon_Quarn_SCGetVidByUserinfo::fromData(bytes("06 01 76")));  // a string where int32 is declared
  // Empty input lacks the required vidcheck, and the default 0 does not stand in for it.
  EXPECT_FALSE(ZULPelagon_Quarn_SCPushUpdatedVid::fromData(bytes("")));
}

TEST(QuarnMessages, NamesAndRegistration) {
  EXPECT_EQ(ZULPelagon_Quarn_CSIPv4Report::vellType(), "MIpv4Report.CSIPv4Report");
  EXPECT_EQ(ZULPelagon_Quarn_SCIpv4Report::vellType(), "MIpv4Report.SCIpv4Report");
  EXPECT_EQ(ZULPelagon_Quarn_SCIPv4ReportPush::vellType(), "MIpv4Report.SCIPv4ReportPush");
  EXPECT_EQ(ZULPelagon_Quarn_CSParseVid::vellType(), "MPelagon.CSParseVid");
  EXPECT_EQ(ZULPelagon_Quarn_SCUpdateVid::vellType(), "MPelagon.SCUpdateVid");
  // Registered with the runtime under the class name, in the Quarn hierarchy.
  const vell::ClassInfo* cls = vell::classNamed("ZULPelagon_Quarn_SCIpv4Report");
  ASSERT_NE(cls, nullptr);
  // The class belongs to one naming hierarchy only, so asking for it under the other must give
  // null.
  EXPECT_NE(vell::asMessageClass<vell::QuarnNaming>(cls), nullptr);
  EXPECT_EQ(vell::asMessageClass<vell::VellNaming>(cls), nullptr);
  const auto& table = ZULPelagon_Quarn_CSUpdateVid::vellPropsDescription(ZULPelagon_Quarn_CSUpdateVid::vellClassInfo());
  ASSERT_EQ(table.fields.size(), 3u);
  // The flag reflects the r in the property text, and the name keeps only the prefix "quarn_" and
  // the field's own name.
  EXPECT_TRUE(table.fields[0].flag);
  EXPECT_EQ(table.fields[0].name, "quarn_updatereason");
  EXPECT_EQ(table.fields[2].name, "quarn_commonVid");
}

TEST(QuarnMessages, EnumHelpers) {
  const auto& ipv4 = ZULPelagon_Quarn_EIpv4ReportRetCodeHelper::shared();
  const auto& check = ZULPelagon_Quarn_EVidCheckHelper::shared();
  const auto& reason = ZULPelagon_Quarn_EVidUpdateReasonHelper::shared();
  // etos gives the name with the enumeration's prefix, eto_s the short one; stoe and _stoe are the
  // matching ways back.
  EXPECT_EQ(ipv4.etos(4), "ZULPelagon_Quarn_EIpv4ReportRetCode_EIRRC_SET_STROAGE_ERROR");
  // One past the last value: an unknown number gives an empty string.
  EXPECT_EQ(ipv4.etos(5), "");
  EXPECT_EQ(ipv4.eto_s(2), "EIRRC_GET_EMPTY_IPV4");
  EXPECT_EQ(check.stoe(std::string("ZULPelagon_Quarn_EVidCheck_EVIDDIFFREPORT")), 1);
  // An unknown name and nil share the result INT64_MIN, which keeps them apart from the member
  // with value 0.
  EXPECT_EQ(check.stoe(std::string("ZULPelagon_Quarn_EVidCheck_EVIDOTHER")), INT64_MIN);
  EXPECT_EQ(check.stoe(std::nullopt), INT64_MIN);
  EXPECT_EQ(reason._stoe("EVIDCHECK"), 1);
  EXPECT_EQ(reason.etos(0), "ZULPelagon_Quarn_EVidUpdateReason_EVIDUPDATE");
}

}  // namespace

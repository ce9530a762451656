// The channel configuration's defaults and derived values, and the command settings.
#include <gtest/gtest.h>

#include "channel/Config/ZULOCPelagonCmdSettings.h"
#include "channel/Config/ZULPelagonCenterConfiguration.h"

namespace {

// A fresh instance is checked because the master one is shared by the whole process, so its values
// depend on what ran before.
TEST(ZULPelagonCenterConfiguration, Defaults) {
  ZULPelagonCenterConfiguration c;
  EXPECT_TRUE(c.mergesQueuedRequests());
  EXPECT_TRUE(c.requiresVID());
  EXPECT_FALSE(c.isMasterConfiguration());
  EXPECT_EQ(c.productID(), 0);
  EXPECT_EQ(c.platform(), 3);
  EXPECT_EQ(c.subplatform(), 301);
  EXPECT_EQ(c.timeoutIntervalForRequest(), 15.0);
  EXPECT_EQ(c.HTTPMaximumConnections(), 0);
  EXPECT_EQ(c.HTTPRetryCountPerRequest(), 0u);
  EXPECT_EQ(c.accountID(), 0);
  EXPECT_FALSE(c.buildVersion().empty());
  EXPECT_EQ(c.buildNumber(), c.buildVersion());
  // These share one optional text type, which the braced list needs; SM2PublicKeyData holds bytes
  // and is checked apart.
  for (auto v : {c.LCString(), c.channelID(), c.HTTPURL(), c.HTTPURL_IPv4(), c.productKey(), c.RSAPublicKey(),
                 c.SM2PublicKey(), c.appGroup(), c.customizedUUID(), c.customizedUDID(), c.extraneousGUID(),
                 c.keychainAccessGroup(), c.customerID(), c.CAFilePath()})
    EXPECT_FALSE(v);
  EXPECT_FALSE(c.SM2PublicKeyData());
  EXPECT_TRUE(c.requiresProtectedTraffic());

  auto& master = ZULPelagonCenterConfiguration::masterConfiguration();
  EXPECT_TRUE(master.isMasterConfiguration());
  EXPECT_EQ(&master, &ZULPelagonCenterConfiguration::masterConfiguration());

  EXPECT_EQ(ZULPelagonCenterConfiguration::logLevels(), 0u);
  ZULPelagonCenterConfiguration::setLogLevels(7);
  EXPECT_EQ(ZULPelagonCenterConfiguration::logLevels(), 7u);
  // Puts the process-wide value back, or a repeated run in this process would fail the check for 0
  // above.
  ZULPelagonCenterConfiguration::setLogLevels(0);
}

TEST(ZULPelagonCenterConfiguration, SM2PublicKeyData) {
  ZULPelagonCenterConfiguration c;
  // Both letter cases are read, and the leading 00 is kept as a byte of its own.
  c.setSM2PublicKey("00aBff");
  EXPECT_EQ(c.SM2PublicKeyData(), (std::vector<uint8_t>{0x00, 0xAB, 0xFF}));
  // "abc" is an odd number of digits, the others hold a character that is no digit. The derived
  // bytes go while the text stays as given.
  for (const char* bad : {"abc", "zz", "0g"}) {
    c.setSM2PublicKey(bad);
    EXPECT_FALSE(c.SM2PublicKeyData()) << bad;
    EXPECT_EQ(c.SM2PublicKey(), bad);
  }
  // A valid key goes in first, so that the check proves that setting none clears existing bytes.
  c.setSM2PublicKey("0102");
  c.setSM2PublicKey(std::nullopt);
  EXPECT_FALSE(c.SM2PublicKeyData());
}

TEST(ZULPelagonCenterConfiguration, ProfileValues) {
  struct Case {
    const char* version;
    int32_t major, minor, patch;
  } cases[] = {{"1.2", 1, 2, 0}, {"", 0, 0, 0}, {"3.4.5.6", 3, 4, 5}, {"10.x.7", 10, 0, 7}, {"2..9", 2, 0, 9}};
  ZULPelagonCenterConfiguration c;
  for (const Case& k : cases) {
    c.setBuildVersion(k.version);
    auto v = c._buildVersion();
    EXPECT_EQ(v.major, k.major) << k.version;
    EXPECT_EQ(v.minor, k.minor) << k.version;
    EXPECT_EQ(v.patch, k.patch) << k.version;
  }
  struct Number {
    const char* text;
    int32_t value;
  } numbers[] = {{"42", 42}, {"  -7x", -7}, {"+3", 3}, {"", 0}, {"abc", 0}, {"1.0.0", 1},
                 {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN}};
  // Reading stops at the first character that is no digit, so "1.0.0" gives 1; eleven nines exceed
  // int32 and are clamped.
  for (const Number& n : numbers) {
    c.setBuildNumber(n.text);
    EXPECT_EQ(c._buildNumber(), n.value) << n.text;
  }
  EXPECT_EQ(c._channelID(), "");
  c.setChannelID("210927");
  EXPECT_EQ(c._channelID(), "210927");
}

TEST(ZULOCPelagonCmdSettings, MergeFlagAndCommandIds) {
  auto s = ZULOCPelagonCmdSettings::settings();
  EXPECT_NE(s, ZULOCPelagonCmdSettings::settings());
  EXPECT_TRUE(s->mergesQueuedRequests());
  EXPECT_FALSE(s->requiresIPv4Only());
  EXPECT_EQ(s->timeoutIntervalForRequest(), 0);
  // Required cellular access overrides merging: the getter answers false even after merging is set
  // to true, and follows the merge flag again once the requirement is lifted.
  s->setRequiresCellularAccess(true);
  EXPECT_FALSE(s->mergesQueuedRequests());
  s->setMergesQueuedRequests(true);
  EXPECT_FALSE(s->mergesQueuedRequests());
  s->setRequiresCellularAccess(false);
  EXPECT_TRUE(s->mergesQueuedRequests());
  s->setMergesQueuedRequests(false);
  EXPECT_FALSE(s->mergesQueuedRequests());

  s->csSetCmdID(4840, &vell::builtin::NSData());
  // A null response class is kept as it is; a request with such settings completes without a
  // decoded message.
  s->scSetCmdID(14840, nullptr);
  EXPECT_EQ(s->csCmdID(), 4840);
  EXPECT_EQ(s->csObjectClass(), &vell::builtin::NSData());
  EXPECT_EQ(s->scCmdID(), 14840);
  EXPECT_EQ(s->scObjectClass(), nullptr);
}

}  // namespace

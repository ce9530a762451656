// The request package's facts, the packet around it and the reading of answers and strategies.
// The packet's bytes are checked against the report service's own reader in FNCUploadTest.
#include "crashreport/request/FNCVellSerializer.h"

#include <gtest/gtest.h>

#include "crashreport/core/FNCConstants.h"
#include "crashreport/request/FNCDataCoding.h"
#include "crashreport/request/tests/RequestFixture.h"
#include "platform/log/Log.h"

using namespace fennic;
using namespace fennic::testing;
using platform::Data;
using platform::Dictionary;
using platform::Value;

namespace {

// The tests set facts through the fixture's store_, bundle_ and device_, then pass env(), so that
// the serializer reads those and not the shared instances.
class FNCVellSerializerTest : public RequestFixture {};

// Builds a crash package with a single report; its class is what selects command 631. Callers take
// get() from the returned temporary, which lives only until the end of the full expression, so the
// pointer must not be kept beyond the call.
std::shared_ptr<FNCExceptionUploadPackage> onePackage() {
  auto report = FNCExceptionUpload::object();
  report->type = "100";
  report->crashTime = 1700000000123;
  report->expName = "SIGSEGV";
  report->expuid = "E1";
  auto package = FNCExceptionUploadPackage::object();
  package->list = arrayOf(std::vector<std::shared_ptr<FNCExceptionUpload>>{report});
  return package;
}

// The request package inside a packet.
std::shared_ptr<FNCRequestPkg> unpack(const Data& packet) {
  // Bytes that are not a packet give null, which the callers check with ASSERT_TRUE before they
  // read a field.
  auto p = FNCUniPacket::fromData(packet);
  if (!p) return nullptr;
  return objectWithName<FNCRequestPkg>("detail", *p->attributes);
}

TEST_F(FNCVellSerializerTest, RequestPackageCarriesTheFactsOfApplicationDeviceAndSdk) {
  // The session id and the first-installation mark go in through saveValue, the strategy time and
  // "K-1" through persistValue, so the package is seen to draw on both kinds of stored value.
  store_->saveValue(Value("S-17"), std::string(FNCTemporaryValueSessionId));
  // The value needs more than 32 bits, so the comparison further down would also show a narrowing
  // on the way.
  store_->persistValue(Value(int64_t(1700000000999)), std::string(FNCPersistentStrategyUpdateTime));
  store_->persistValue(Value("K-1"), std::string(FNCPersistentOSKEL));
  store_->saveValue(Value(true), std::string(FNCTemporaryValueFirstInstallation));
  bundle_->setCustomizedChannel("beta");
  auto pkg = FNCVellSerializer::requestPackageWithReserveInfo(Value(), env());
  ASSERT_TRUE(pkg);
  EXPECT_EQ(pkg->platformId, 4);
  EXPECT_EQ(pkg->prodId, kAppId);
  EXPECT_EQ(pkg->bundleId, "com.veltrano.Aegiron");
  EXPECT_EQ(pkg->version, "1.0.1.7");
  EXPECT_EQ(pkg->channel, "beta");
  EXPECT_EQ(pkg->sdkVer, "2.5.2.1");
  EXPECT_EQ(pkg->model, device_->hardwareModel());
  EXPECT_EQ(pkg->osVer, device_->fullSystemVersion());
  EXPECT_EQ(pkg->sessionId, "S-17");
  EXPECT_EQ(pkg->strategylastUpdateTime, 1700000000999);
  EXPECT_EQ(pkg->sdkId, "com.veltrano.fennic.kx");
  EXPECT_EQ(pkg->deviceId, device_->deviceIdentifier());
  EXPECT_EQ(pkg->apn, "wifi");
  EXPECT_EQ(pkg->oskel, "K-1");
  EXPECT_EQ(pkg->networkType, "Unknown");
  EXPECT_EQ(pkg->idfv, "");
  // The command is still 0 at this stage; dataWithVELLObject sets it once it knows the package's
  // class.
  EXPECT_EQ(pkg->cmd, 0);
  const Dictionary& r = *pkg->reserved;
  // The count catches an unexpected extra entry, which the lookups by key below would miss.
  EXPECT_EQ(r.size(), 6u);
  EXPECT_EQ(r["A56"], Value(device_->hardwareFingerPrint()));
  EXPECT_EQ(r["A21"], Value("Unknown"));
  EXPECT_EQ(r["F12"], Value("0"));
  EXPECT_EQ(r["F11"], Value("1"));
  EXPECT_EQ(r["F09"], Value("7"));
  EXPECT_EQ(r["D3"], Value("Aegiron 安全"));
}

TEST_F(FNCVellSerializerTest, ReservedEntriesFollowTheUserDeviceAndTheCallersExtras) {
  store_->saveValue(Value("user-9"), std::string(FNCTemporaryValueUserId));
  device_->setDevelopmentDevice(true);
  auto pkg = FNCVellSerializer::requestPackageWithReserveInfo(Value(), env());
  EXPECT_EQ((*pkg->reserved)["A21"], Value("user-9"));
  EXPECT_EQ((*pkg->reserved)["F12"], Value("1"));
  // No first-installation mark is stored in this test, hence "0" where the previous test expects
  // "1".
  EXPECT_EQ((*pkg->reserved)["F11"], Value("0"));
  EXPECT_EQ(pkg->strategylastUpdateTime, 0);  // nothing stored

  // One key collides with a built entry and one is new, so six built entries become 6 + 1 = 7 and
  // A21 loses "user-9" to the caller's value.
  Dictionary extra{{"A21", "replaced"}, {"Z1", "added"}};
  pkg = FNCVellSerializer::requestPackageWithReserveInfo(Value(extra), env());
  EXPECT_EQ(pkg->reserved->size(), 7u);
  EXPECT_EQ((*pkg->reserved)["A21"], Value("replaced"));
  EXPECT_EQ((*pkg->reserved)["Z1"], Value("added"));
}

TEST_F(FNCVellSerializerTest, ApplicationIdentifierMustHoldOneToFiftyCharacters) {
  // The limit counts UTF-16 code units, and this character is one unit in 3 bytes of UTF-8: wide
  // is 25 units in 75 bytes. With 25 letters more it is exactly 50 units and must pass, which a
  // limit counted in bytes would refuse.
  std::string wide;
  for (int i = 0; i < 25; ++i) wide += "中";  // 25 characters of 3 bytes each
  struct Case {
    std::string appId;
    bool packed;
  } cases[] = {{"", false},
               {"x", true},
               {std::string(50, 'a'), true},
               {std::string(51, 'a'), false},
               {wide + std::string(25, 'a'), true},  // 50 characters in 100 bytes
               {wide + std::string(26, 'a'), false}};
  for (const auto& c : cases) {
    // The trace shows the length in bytes, so the two wide cases appear as 100 and 101 although
    // they hold 50 and 51 characters.
    SCOPED_TRACE(c.appId.size());
    store_->saveValue(Value(c.appId), std::string(FNCTemporaryValueAppId));
    EXPECT_EQ(FNCVellSerializer::requestPackageWithReserveInfo(Value(), env()) != nullptr, c.packed);
    // The packet must be refused together with the request package, since it cannot be built
    // without one.
    EXPECT_EQ(FNCVellSerializer::dataWithVELLObject(onePackage().get(), env()).has_value(), c.packed);
  }
}

TEST_F(FNCVellSerializerTest, CommandFollowsThePackagesExactClass) {
  auto info = FNCUserInfoPackage::object();
  info->proceName = "Aegiron";
  // A wire object that is neither of the two package classes: it is still packed, but under
  // command 0.
  auto other = FNCAppSession::object();
  auto crash = onePackage();
  struct Case {
    const FNCVellObject* package;
    int32_t cmd;
  } cases[] = {{crash.get(), 631}, {info.get(), 641}, {other.get(), 0}};
  for (const auto& c : cases) {
    auto bytes = FNCVellSerializer::dataWithVELLObject(c.package, env());
    ASSERT_TRUE(bytes);
    auto pkg = unpack(*bytes);
    ASSERT_TRUE(pkg);
    EXPECT_EQ(pkg->cmd, c.cmd);
    // sBuffer is the gzip of the package's bare fields.
    EXPECT_EQ(dataByGZipDecompressingDataWithError(*pkg->sBuffer), c.package->toData());
  }
  EXPECT_FALSE(FNCVellSerializer::dataWithVELLObject(nullptr, env()));
}

TEST_F(FNCVellSerializerTest, DebugLogNeverShowsTheRequestPackage) {
  store_->saveValue(Value("user-secret-77"), std::string(FNCTemporaryValueUserId));
  // The secrets are read before the capture begins, so nothing logged while fetching them can
  // count against the serializer.
  const std::string secrets[] = {device_->deviceIdentifier(), device_->hardwareFingerPrint(), "user-secret-77"};
  platform::log::Capture log;
  FNCConstants::enableDebugLog(true);
  auto bytes = FNCVellSerializer::dataWithVELLObject(onePackage().get(), env());
  // Debug logging goes off before the first ASSERT, because a failing ASSERT leaves the test at
  // once and the flag would stay on for later tests.
  FNCConstants::enableDebugLog(false);
  ASSERT_TRUE(bytes);
  // Proves that debug output was really captured; with an empty log the absence checks below would
  // pass without testing anything.
  EXPECT_TRUE(log.contains("start requestPkg cmd 631"));
  for (const std::string& secret : secrets) EXPECT_FALSE(log.contains(secret)) << secret;
}

// A response packet the way the service builds one.
Data responsePacket(const std::function<void(FNCResponsePkg&)>& fill, const std::string& type = "wexo.ResponsePkg",
                    const std::string& name = "detail") {
  // The defaults give a packet the reader accepts; a test changes type or name to break just one
  // of the conditions on the attribute.
  auto response = FNCResponsePkg::object();
  fill(*response);
  auto packet = FNCVellSerializer::uniPacket();
  setInAttributes(*response, *packet->attributes, name, type);
  return *packet->toData();
}

TEST_F(FNCVellSerializerTest, ResponsePackageOnlyFromDetailOfItsType) {
  auto good = FNCVellSerializer::responsePkgWithData(responsePacket([](FNCResponsePkg& r) {
    r.result = 1;
    r.gatewayIp = "10.0.0.2";
  }));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->result, 1);
  EXPECT_EQ(good->gatewayIp, "10.0.0.2");
  Data packet = responsePacket([](FNCResponsePkg&) {});
  Data longer = packet;
  // One byte too many makes the packet's length prefix disagree with the size of the buffer.
  longer.push_back(0);
  struct Case {
    const char* name;
    Value data;
  } cases[] = {
      {"other type", Value(responsePacket([](FNCResponsePkg&) {}, "wexo.Other"))},
      {"other name", Value(responsePacket([](FNCResponsePkg&) {}, "wexo.ResponsePkg", "other"))},
      {"length prefix", Value(longer)},
      {"cut off", Value(Data(packet.begin(), packet.end() - 2))},
      {"empty", Value(Data())},
      {"not bytes", Value("text")},
  };
  for (const auto& c : cases) EXPECT_FALSE(FNCVellSerializer::responsePkgWithData(c.data)) << c.name;
}

TEST_F(FNCVellSerializerTest, StrategyIsReadOnlyWhenItDecryptsAndInflates) {
  auto strategy = FNCWexoStrategy::object();
  strategy->enable = 0;
  strategy->strategylastUpdateTime = 42;
  Data fields = *strategy->toData();
  Data zipped = *dataByGZipCompressingWithError(fields);
  // Sealing compresses first and encrypts second, because decode undoes the steps in the reverse
  // order. The key is the one in force in this fixture until a test sets another.
  Data sealed = *dataByENCryptDESWithKey(zipped, "R[#M$N#]");
  auto read = FNCVellSerializer::strategyWithData(Value(sealed), true);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->enable, 0);
  EXPECT_EQ(read->strategylastUpdateTime, 42);
  EXPECT_TRUE(FNCVellSerializer::strategyWithData(Value(fields), false));

  // Correctly compressed and encrypted, so only the inflation limit can refuse it: 2 << 20 is
  // 2,097,152 zero bytes, while the gzip data itself is tiny.
  Data bomb = *dataByENCryptDESWithKey(*dataByGZipCompressingWithError(Data(2 << 20, 0)), "R[#M$N#]");
  struct Case {
    const char* name;
    Data payload;
  } cases[] = {
      {"gzip without encryption", zipped},
      {"encrypted without gzip", *dataByENCryptDESWithKey(fields, "R[#M$N#]")},
      {"plain fields", fields},
      {"another key", *dataByENCryptDESWithKey(zipped, "another!")},
      {"2 MiB bomb", bomb},
  };
  for (const auto& c : cases) {
    std::optional<platform::Error> error;
    EXPECT_FALSE(FNCVellSerializer::decode(c.payload, &error)) << c.name;
    EXPECT_TRUE(error) << c.name;
    // There must be no fallback to reading the payload as it came. The plain fields show this
    // best: the same bytes gave a strategy above when decoding was not asked for.
    EXPECT_FALSE(FNCVellSerializer::strategyWithData(Value(c.payload), true)) << c.name;
  }
  EXPECT_FALSE(FNCVellSerializer::strategyWithData(Value(), true));
}

TEST_F(FNCVellSerializerTest, StrategyKeyIsTheDeploymentSetting) {
  auto strategy = FNCWexoStrategy::object();
  strategy->eventRecordCount = 9;
  Data sealed = *dataByENCryptDESWithKey(*dataByGZipCompressingWithError(*strategy->toData()), "K8-chars");
  // The key has exactly the 8 bytes that DES needs, so this refusal comes from the mismatch with
  // the current setting and not from a key that is too short.
  EXPECT_FALSE(FNCVellSerializer::strategyWithData(Value(sealed), true));
  setReportHost("127.0.0.1:9", "K8-chars");
  // The same bytes are now readable, so the key must be taken from the settings at the time of the
  // call; a key cached by the failed attempt above would fail here again.
  auto read = FNCVellSerializer::strategyWithData(Value(sealed), true);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->eventRecordCount, 9);
}

TEST_F(FNCVellSerializerTest, EncodeFallsBackToTheBytesAndUniPacketNamesItsService) {
  Data in = {1, 2, 3};
  EXPECT_EQ(dataByGZipDecompressingDataWithError(FNCVellSerializer::encode(in)), in);
  // Empty input stays empty, without even a gzip header, because the compressor answers empty data
  // for it.
  EXPECT_EQ(FNCVellSerializer::encode(Data()), Data());
  auto p = FNCVellSerializer::uniPacket();
  EXPECT_EQ(p->sServantName, "WexoServer");
  EXPECT_EQ(p->sFuncName, "sync");
  EXPECT_EQ(&FNCVellSerializer::defaultSerializer(), &FNCVellSerializer::defaultSerializer());
}

}  // namespace

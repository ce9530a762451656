// The device identity: what the registration sends, where the GUID and the record are kept, when a
// registration is due, and every way a reply can fail. The centre is real, with the core tests'
// fake transport and server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "channel/Core/ZULPelagonPaths.h"
#include "channel/Core/testing/ChannelTesting.h"
#include "channel/Core/tests/CoreTestSupport.h"
#include "channel/Identity/ZULPelagonGUIDCertifier.h"
#include "channel/Wire/ZULPelagonSerialize.h"
#include "components/DornComponents/Foundation/DornUserDefaults.h"
#include "platform/root/Root.h"

namespace {

using coretest::CSTessik;
using coretest::pump;
using coretest::SCTessik;
using Bytes = std::vector<uint8_t>;
using Defaults = platform::defaults::UserDefaults;

// The group suite uses the whole string. The standard defaults are read under the same name
// without its first dot-separated part, "com.veltrano.Aegiron".
constexpr const char* kGroup = "Q7XW2LM4PZ.com.veltrano.Aegiron";

// Sets only the GUID and leaves the reply's other fields at their defaults, so an empty argument
// gives a body that decodes but carries no GUID.
Bytes guidReply(const std::string& guid) {
  ZUL_MIOSGUID::SCIosRegist r;
  r.guid = guid;
  Bytes b;
  ZULPelagonSerializeVellObject(r, b);
  return b;
}

// Keeps each report in the order it came, so a test can check both that exactly one arrived and
// which error it held.
struct Outcome : ZULPelagonGUIDCertifierDelegate {
  std::vector<std::optional<platform::Error>> results;
  void GUIDCertifierDidRegister(ZULPelagonGUIDCertifying&, const std::optional<platform::Error>& e) override {
    results.push_back(e);
  }
};

struct CertifierTest : ::testing::Test, coretest::FakeBackEnd {
  std::shared_ptr<ZULPelagonGUIDCertifier> certifier;
  std::shared_ptr<ZULPelagonCenter> center;
  // The server's answer reads this when a request arrives, so a test can change it between two
  // starts.
  std::string assigned = "GUID-ASSIGNED";
  std::vector<std::pair<int32_t, ZUL_MIOSGUID::IosUserInfo>> registrations;  // cmd, record
  // Filled in the same step as registrations, so an index names the same request in both.
  std::vector<std::string> envelopeGUIDs;

  void SetUp() override {
    pump();
    server.key.configure(config);
    config.setPlatform(11);
    config.setSubplatform(1101);
    config.setProductID(135);
    config.setBuildVersion("2.3.4");
    config.setChannelID("210927");
    config.setLCString("LCCODE0123456789");
    // Naming the group does not create its container. A test that wants one calls makeContainer()
    // before start().
    config.setAppGroup(kGroup);
    writeOS("12.5\n");
    server.answer = [this](const CSTessik& item, int) -> std::optional<SCTessik> {
      // Commands 3 (first registration) and 4 (update) are recorded and answered with a GUID;
      // every other command gets an answer without a body.
      if (item.cmd == 3 || item.cmd == 4) {
        ZUL_MIOSGUID::CSIosRegist r;
        EXPECT_TRUE(ZULPelagonDeserializeVellObject(r, item.body));
        registrations.emplace_back(item.cmd, r.userInfo);
        // The envelope is taken from the latest request, which relies on the server having stored
        // that request before it asks for the answer.
        envelopeGUIDs.push_back(server.requests.back().body.info.guid);
        return envelopetest::answerTo(item, guidReply(assigned));
      }
      return envelopetest::answerTo(item);
    };
  }
  // The first pump lets queued work run while both objects are still held here; the last one runs
  // what their release left behind, before the fixture's own members go.
  void TearDown() override {
    pump();
    center.reset();
    certifier.reset();
    pump();
  }

  // The result of mkdir is ignored because a test that changes the version calls this again, when
  // the folder already exists.
  void writeOS(const std::string& version) {
    std::string dir = root.path("/etc");
    ::mkdir(dir.c_str(), 0755);
    platform::testing::writeFile(dir + "/debian_version", version);
  }
  std::string container() const { return Defaults::groupContainerPath(kGroup, platform::root::effectiveUserName()); }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void makeContainer() { ASSERT_TRUE(platform::fs::createDirectories(container()).ok()); }

  // A centre with a real certifier; a delegate of the test's own replaces the centre when given.
  void start(std::shared_ptr<Outcome> outcome = nullptr) {
    ZULPelagonCenterComponents c;
    c.hostListManager = [this](ZULPelagonCenter&) { return hostList; };
    // Keeps the certifier under its concrete type, since the tests call members that they cannot
    // reach through the centre.
    c.GUIDCertifier = [this](ZULPelagonCenter& centre) {
      certifier = ZULPelagonGUIDCertifier::initWithPelagonCenter(centre);
      return certifier;
    };
    center = ZULPelagonCenter::create(config, c);
    // Must come after create(), which runs the factory that sets certifier, and before the pump,
    // which lets the start-up registration finish and report.
    if (outcome) certifier->setDelegate(outcome);
    pump();
  }
  // Stands for a new launch of the application: both objects go, while the defaults, the record
  // file and the lists of received requests stay. The fixture's own reference to the certifier has
  // to be dropped too, or the old one would live on.
  void restart(std::shared_ptr<Outcome> outcome = nullptr) {
    center.reset();
    certifier.reset();
    pump();
    start(std::move(outcome));
  }
  // Opens the file anew on each call, so it shows what was written and not what the certifier
  // remembers. A missing file or key gives an empty dictionary. The certifier must exist, because
  // it supplies the path.
  platform::Dictionary savedRecord() const {
    auto d = DornUserDefaults(certifier->infoFilePath()).dictionaryForKey("ui");
    return d.value_or(platform::Dictionary());
  }
};

// Three launches over the same storage: the first registers with command 3, the second sends
// nothing, and the third, after a system version change, updates with command 4.
TEST_F(CertifierTest, FirstStartRegistersThenNothingUntilTheDeviceChanges) {
  makeContainer();
  int announced = 0;
  auto token = platform::notify::NotificationCenter::defaultCenter().addObserver(
      std::string(kZULPelagonCenterDidRegisterGUIDNotification), [&](const platform::notify::Notification&) { ++announced; });
  start();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].first, 3);
  const ZUL_MIOSGUID::IosUserInfo& info = registrations[0].second;
  EXPECT_EQ(info.guidVersion, 3);
  EXPECT_EQ(info.phoneType, 11);
  EXPECT_EQ(info.subPlatform, 1101);
  EXPECT_EQ(info.product, 135);
  EXPECT_EQ((std::vector<int32_t>{info.version.major, info.version.minor, info.version.patch}), (std::vector<int32_t>{2, 3, 4}));
  EXPECT_EQ(info.deviceModel, ZULPelagonGUIDCertifier::_UIDevice_dornIdentifier());
  EXPECT_FALSE(info.deviceModel.empty());
  // The fixture wrote "12.5\n"; the line end is dropped and the absent third part becomes 0.
  EXPECT_EQ(info.firmware, "12.5.0");
  EXPECT_EQ(info.breakFlag, 0);  // the test root has no "/private/var/lib/apt"
  EXPECT_EQ(info.channel, "210927");
  EXPECT_EQ(info.lc, "LCCODE0123456789");
  for (const std::string* empty : {&info.uuid, &info.identifierForVendor, &info.advertisingIdentifier, &info.mac,
                                   &info.token, &info.udid, &info.userId, &info.operator1, &info.operator2})
    EXPECT_EQ(*empty, "");
  // No GUID was stored when the first request went out, so its envelope had none to carry.
  EXPECT_EQ(envelopeGUIDs[0], "");

  EXPECT_EQ(center->GUID(), assigned);
  EXPECT_EQ(announced, 1);
  const std::string user = platform::root::effectiveUserName();
  // The key ends in the product ID, 135 here, and so does the record's file name. With a container
  // present the GUID is kept twice, in the group suite and in the standard defaults.
  EXPECT_EQ(Defaults::suite(kGroup, user)->string("kDornGUID_135"), assigned);
  EXPECT_EQ(Defaults::standard("com.veltrano.Aegiron")->string("kDornGUID_135"), assigned);
  EXPECT_TRUE(Defaults::suite(kGroup, user)->date("GuidRegistrationTime"));
  EXPECT_EQ(certifier->infoFilePath(), container() + "/Library/.pelagongi_135");
  platform::Dictionary record = savedRecord();
  EXPECT_EQ(record.size(), 13u);
  EXPECT_EQ(record["ver"], platform::Value("2.3.4"));
  EXPECT_EQ(record["fw"], platform::Value("12.5.0"));
  // Read as an integer instead of compared with a Value, so the check does not depend on which
  // kind of number the file gives back.
  EXPECT_TRUE(record["jb"].isNumber());
  EXPECT_EQ(record["jb"].int64Value(), 0);

  // Nothing changed: no registration.
  restart();
  // The list is not cleared by restart(), so a count that is still 1 means the second launch sent
  // no registration.
  EXPECT_EQ(registrations.size(), 1u);
  EXPECT_EQ(center->GUID(), assigned);
  EXPECT_FALSE(center->isGettingGUID());

  // A new system version: an update with the stored GUID; a different GUID in its reply does not
  // replace the stored one, but the time and the record are renewed.
  auto before = *certifier->lastRegisteredTime();
  // Without this step the renewed time could equal the earlier one, and the strict comparison
  // below would fail.
  clock->advance(std::chrono::seconds(10));
  writeOS("12.6");
  assigned = "GUID-OTHER";
  restart();
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[1].first, 4);
  EXPECT_EQ(envelopeGUIDs[1], "GUID-ASSIGNED");
  EXPECT_EQ(center->GUID(), "GUID-ASSIGNED");
  EXPECT_GT(*certifier->lastRegisteredTime(), before);
  EXPECT_EQ(savedRecord()["fw"], platform::Value("12.6.0"));
  // The update is announced as well, although the GUID stayed the same.
  EXPECT_EQ(announced, 2);
  // The observer's block refers to the local counter, so it must be gone before the test returns.
  platform::notify::NotificationCenter::defaultCenter().removeObserver(token);
}

// The group is configured but its container was never made: the certifier then has no group
// defaults, and the record goes to the home folder's Library under the same file name.
TEST_F(CertifierTest, WithoutAGroupContainerOnlyTheStandardDefaults) {
  start();
  ASSERT_EQ(center->GUID(), assigned);
  EXPECT_FALSE(certifier->appGroupUserDefaults());
  EXPECT_EQ(Defaults::standard("com.veltrano.Aegiron")->string("kDornGUID_135"), assigned);
  EXPECT_FALSE(Defaults::suite(kGroup, platform::root::effectiveUserName())->string("kDornGUID_135"));
  EXPECT_EQ(certifier->infoFilePath(), platform::root::inHome(ZULPelagonHomeDirectory(), "Library/.pelagongi_135"));
  EXPECT_EQ(savedRecord().size(), 13u);
}

TEST_F(CertifierTest, WhenARegistrationIsDue) {
  start();
  // The record just saved must not be due by itself; otherwise the cases below would prove nothing
  // about their edits.
  ASSERT_FALSE(certifier->shouldRegisterGUID());
  const platform::Dictionary saved = savedRecord();
  struct Case {
    const char* name;
    std::function<void(platform::Dictionary&)> edit;
    bool due;
  };
  // A missing key or a differing value makes a registration due, but a difference does not count
  // where the current value is empty, as with "uu", which the fixture leaves unset. Numbers
  // compare by value: int16 1 against the current 0 is due, int64 0 is not.
  const Case cases[] = {
      {"unchanged", [](platform::Dictionary&) {}, false},
      {"a key missing from the saved record", [](platform::Dictionary& d) { d.remove(platform::Value("uid")); }, true},
      {"a saved value where the current one is empty", [](platform::Dictionary& d) { d.set("uu", "OLD-UUID"); }, false},
      {"another device model", [](platform::Dictionary& d) { d.set("dm", "arm64"); }, true},
      {"another application version", [](platform::Dictionary& d) { d.set("ver", "2.3.3"); }, true},
      {"the flag differs as a number", [](platform::Dictionary& d) { d.set("jb", platform::Value(int16_t(1))); }, true},
      {"the same flag of another number kind", [](platform::Dictionary& d) { d.set("jb", platform::Value(int64_t(0))); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy, so one case's change does not carry over into the next.
    platform::Dictionary edited = saved;
    c.edit(edited);
    DornUserDefaults file(certifier->infoFilePath());
    file.setObject(platform::Value(edited), "ui");
    // The edit has to be in the file before the question is asked, since the certifier reads the
    // record from there.
    ASSERT_TRUE(file.synchronize());
    EXPECT_EQ(certifier->shouldRegisterGUID(), c.due);
  }
  ::unlink(certifier->infoFilePath().c_str());
  // With no record at all there is nothing to compare with, and a registration is due.
  EXPECT_TRUE(certifier->shouldRegisterGUID());
}

TEST_F(CertifierTest, EveryWayAReplyFails) {
  struct Case {
    const char* name;
    std::function<SCTessik(const CSTessik&)> reply;
    std::string domain;
    int64_t code;
  };
  const Case cases[] = {
      {"empty body", [](const CSTessik& i) { return envelopetest::answerTo(i); }, std::string(kZULPelagonErrorDomain), 2306},
      {"undecodable register reply", [](const CSTessik& i) { return envelopetest::answerTo(i, {0xFF}); },
       std::string(kZULPelagonErrorDomain), 2308},
      {"undecodable update reply",
       [](const CSTessik& i) {
         auto a = envelopetest::answerTo(i, {0xFF});
         // The request sent is still command 3. The reply's own command decides which error is
         // reported, so the same undecodable body gives 2309 here and 2308 in the case before.
         a.cmd = 10004;
         return a;
       },
       std::string(kZULPelagonErrorDomain), 2309},
      {"empty GUID", [](const CSTessik& i) { return envelopetest::answerTo(i, guidReply("")); },
       std::string(kZULPelagonErrorDomain), 2310},
      // A business code fails the exchange in the business layer before the certifier sees a reply.
      {"business code", [](const CSTessik& i) { return envelopetest::answerTo(i, guidReply("G"), 0, 5); },
       std::string(kZULPelagonDataBusinessLayerErrorDomain), 5},
      {"access code", [](const CSTessik& i) { return envelopetest::answerTo(i, {}, 9); },
       std::string(kZULPelagonDataAccessLayerErrorDomain), 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case, so that no GUID or record stored earlier can turn the request into
    // an update or hide a failure.
    channeltest::TestRoot caseRoot;
    server.answer = [&](const CSTessik& item, int) -> std::optional<SCTessik> { return c.reply(item); };
    auto outcome = std::make_shared<Outcome>();
    start(outcome);
    ASSERT_EQ(outcome->results.size(), 1u);
    ASSERT_TRUE(outcome->results[0]);
    EXPECT_EQ(outcome->results[0]->domain, c.domain);
    EXPECT_EQ(outcome->results[0]->code, c.code);
    // A failed reply leaves no trace: no GUID, no record and no exchange still held.
    EXPECT_FALSE(center->GUID());
    EXPECT_TRUE(savedRecord().empty());
    EXPECT_FALSE(certifier->pelagonData());
    // Released and pumped while this case's root still stands; it is destroyed at the end of the
    // loop body.
    center.reset();
    certifier.reset();
    pump();
  }
}

TEST_F(CertifierTest, AGUIDTheGroupSuiteDoesNotTakeIsReported) {
  makeContainer();
  // The suite's folder cannot be made: its writes fail.
  ASSERT_TRUE(platform::fs::createDirectories(container() + "/Library").ok());
  platform::testing::writeFile(container() + "/Library/Preferences", "not a folder");
  auto outcome = std::make_shared<Outcome>();
  start(outcome);
  // The reply itself was good. The error comes from storing the GUID, and it is still reported
  // only once.
  ASSERT_EQ(outcome->results.size(), 1u);
  ASSERT_TRUE(outcome->results[0]);
  EXPECT_EQ(outcome->results[0]->domain, kZULPelagonErrorDomain);
  EXPECT_EQ(outcome->results[0]->code, 2311);
  // The GUID is known for this run; the record is not saved, so the next start registers again.
  EXPECT_EQ(center->GUID(), assigned);
  EXPECT_TRUE(savedRecord().empty());
  EXPECT_TRUE(certifier->shouldRegisterGUID());
}

TEST_F(CertifierTest, ConfiguredGUIDAndResets) {
  config.setExtraneousGUID("GUID-CONFIGURED");
  config.setCustomizedUUID("UUID-1");
  start();
  // The configured GUID counts as stored: the first registration is an update.
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].first, 4);
  EXPECT_EQ(registrations[0].second.uuid, "UUID-1");
  // The server answered with "GUID-ASSIGNED", but the reply to an update does not replace the GUID
  // already held.
  EXPECT_EQ(center->GUID(), "GUID-CONFIGURED");

  // With a GUID stored, a configured one changes nothing.
  config.setExtraneousGUID("GUID-NEWER");
  restart();
  EXPECT_EQ(center->GUID(), "GUID-CONFIGURED");

  // Clears the GUID in memory, the registration time and the stored copy. No container was made
  // here, so the standard defaults are the place to look.
  certifier->_resetGUID();
  EXPECT_FALSE(certifier->GUID());
  EXPECT_FALSE(certifier->lastRegisteredTime());
  EXPECT_FALSE(Defaults::standard("com.veltrano.Aegiron")->string("kDornGUID_135"));
}

TEST_F(CertifierTest, ANewRegistrationWithdrawsTheOneInFlight) {
  // Holding the host list keeps the first registration in flight after start() has pumped.
  hostList->hold = true;
  start();
  ASSERT_TRUE(certifier->pelagonData());
  // This reference keeps the first exchange alive, so its state can still be examined after the
  // certifier has moved on to the second.
  auto first = certifier->pelagonData();
  certifier->registerGUID();
  pump();
  ASSERT_TRUE(certifier->pelagonData());
  EXPECT_NE(certifier->pelagonData(), first);
  // The withdrawn exchange has lost both its delegate and its task, so a late answer has no way
  // back to the certifier through it.
  EXPECT_FALSE(first->delegate());
  EXPECT_FALSE(first->pelagonTask());
  EXPECT_TRUE(hostList->transports.front()->cancelled);
}

TEST(GUIDCertifierValues, UUIDStrings) {
  // The results fit a lenient check: the text counts when its leading hexadecimal digits give a
  // number other than 0. "0000-0000" reads as 0 and "zz" has no digits, while "12zz" reads as 0x12
  // with the rest ignored.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false},
      {"", false},
      {"0000-0000", false},
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", true},
      {"0x1f", true},
      {"zz", false},
      {"12zz", true},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(ZULPelagonGUIDCertifier::isUUIDStringValid(text), valid) << text.value_or("<nil>");
}

TEST(GUIDCertifierValues, OperatingSystemVersion) {
  struct Case {
    const char* debianVersion;
    const char* osRelease;
    const char* expected;
  };
  const Case cases[] = {
      {"12.5\n", nullptr, "12.5.0"},
      {"12", nullptr, "12.0.0"},
      {"12.5.1", nullptr, "12.5.1"},
      {"bookworm/sid\n", "NAME=\"Debian\"\nVERSION_ID=\"12\"\n", "12.0.0"},
      {nullptr, "VERSION_ID=22.04\n", "22.4.0"},
      {"1.2.3.4", "VERSION_ID=\"x\"", "0.0.0"},
      {nullptr, nullptr, "0.0.0"},
  };
  for (const Case& c : cases) {
    // A root of its own for each case keeps a file written for one from being read by the next.
    channeltest::TestRoot root;
    std::string etc = root.path("/etc");
    ::mkdir(etc.c_str(), 0755);
    if (c.debianVersion) platform::testing::writeFile(etc + "/debian_version", c.debianVersion);
    if (c.osRelease) platform::testing::writeFile(etc + "/os-release", c.osRelease);
    EXPECT_EQ(ZULPelagonGUIDCertifier::operatingSystemVersion(), c.expected) << (c.debianVersion ? c.debianVersion : "-");
  }
}

}  // namespace

// The device profile against the test back end: a full report on the first launch, nothing on an
// unchanged one, changes afterwards, the verify key chain with its one retry, refused and failed
// reports, and the table and state file matching what the back end accepted.
#include <gtest/gtest.h>

#include "channel/HyloProfile/DornProfileServer.h"
#include "channel/HyloProfile/HyloProfileReporter.h"
#include "channel/Standard/tests/BackendFixture.h"
#include "platform/notify/NotificationCenter.h"

namespace {

using namespace backendtest;

struct ProfileBackendTest : BackendTest {
  std::shared_ptr<DornProfileServer> profile;
  int reported = 0;
  platform::notify::ObserverToken token = 0;

  void SetUp() override {
    BackendTest::SetUp();
    token = platform::notify::NotificationCenter::defaultCenter().addObserver(
        std::string(DornProfileDidReportedNotification), [this](const platform::notify::Notification&) { ++reported; });
    startServer();
    config.setBuildNumber("");
    startCenter();
  }
  void TearDown() override {
    profile.reset();
    platform::notify::NotificationCenter::defaultCenter().removeObserver(token);
    BackendTest::TearDown();
  }
  std::string folder() const { return DornProfileServer::defaultFolder(config.bundleIdentifier()); }

  // One launch: a new centre and server, reportProfile, and the server idle again.
  void launch() {
    profile.reset();
    restartCenter();
    profile = DornProfileServer::create(center, folder());
    profile->reportProfile();
    ASSERT_TRUE(idle());
  }
  bool idle() {
    return channeltest::spinUntil([&] {
      bool done = false;
      profile->queue().sync([&] { done = !profile->isRequesting() && profile->requestQueue().empty(); });
      return done;
    });
  }
  std::vector<std::string> reports(int since) const { return server->journal("kind=item&cmd=1053", since); }
  static bool carries(const std::string& entry, int keyID) {
    return entry.find("\"keyId\":" + std::to_string(keyID) + ",") != std::string::npos;
  }
  static bool has(const std::string& entry, const std::string& field, const std::string& value) {
    return entry.find("\"" + field + "\":" + value) != std::string::npos;
  }
  // The key ids the table holds, in key order, with the string value of any string item.
  std::vector<std::string> table() {
    DBOProfileOp db(folder() + "/.profile.db");
    std::vector<std::string> out;
    for (const auto& item : db.getProfileItemsWithKeyIDs({10002, 10003, 10004, 10013, 10014, 10016, 10018}).value_or(
             std::vector<DornKVProfileItem>()))
      out.push_back(std::to_string(item.keyID) + (item.string ? "=" + *item.string : ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::unique_ptr<DornUserDefaults> state() const { return std::make_unique<DornUserDefaults>(folder() + "/.profile.plist"); }
};

TEST_F(ProfileBackendTest, FirstLaunchInFullThenOnlyWhatChanged) {
  int since = server->journalLast();
  launch();
  auto sent = reports(since);
  ASSERT_EQ(sent.size(), 1u);
  for (auto [field, value] : {std::pair{"actionType", "0"}, {"reportType", "0"}, {"lastKeyCode", "0"}, {"currKeyCode", "1"},
                              {"version", "4"}, {"verify_ok", "true"}})
    EXPECT_TRUE(has(sent[0], field, value)) << field;
  for (int keyID : {10002, 10003, 10004, 10013, 10016}) EXPECT_TRUE(carries(sent[0], keyID)) << keyID;
  EXPECT_FALSE(carries(sent[0], 10018));  // no build number
  EXPECT_TRUE(channeltest::spinUntil([&] { return reported == 1; }));
  EXPECT_TRUE(state()->boolForKey(kDornProfilePlistHasReported));
  EXPECT_EQ(state()->integerForKey(kDornProfilePlistLastVerifyKey), 1);
  EXPECT_EQ(state()->integerForKey(kDornProfilePlistLastResultCode), 0);
  EXPECT_EQ(table(), (std::vector<std::string>{"10002", "10003", "10004", "10013=LCCODE0123456789", "10016=1.2.3"}));

  // Unchanged: nothing.
  since = server->journalLast();
  launch();
  EXPECT_TRUE(reports(since).empty());

  // A new version and a build number: one change and one new item, each kind in its own request.
  config.setBuildVersion("1.2.4");
  config.setBuildNumber("77");
  since = server->journalLast();
  launch();
  sent = reports(since);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(has(sent[0], "actionType", "1") && carries(sent[0], 10018) && !carries(sent[0], 10016));
  EXPECT_TRUE(has(sent[1], "actionType", "3") && carries(sent[1], 10016) && !carries(sent[1], 10018));
  EXPECT_TRUE(has(sent[1], "lastKeyCode", "2") && has(sent[1], "currKeyCode", "3") && has(sent[1], "verify_ok", "true"));
  EXPECT_EQ(table(), (std::vector<std::string>{"10002", "10003", "10004", "10013=LCCODE0123456789", "10016=1.2.4", "10018=77"}));

  // The LC gone: reported with its old value, and taken out of the table once accepted, so that
  // the next launch has nothing to report.
  config.setLCString("");
  since = server->journalLast();
  launch();
  sent = reports(since);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(has(sent[0], "actionType", "2") && carries(sent[0], 10013) && has(sent[0], "stringValue", "\"LCCODE0123456789\""));
  EXPECT_EQ(table(), (std::vector<std::string>{"10002", "10003", "10004", "10016=1.2.4", "10018=77"}));
  since = server->journalLast();
  launch();
  EXPECT_TRUE(reports(since).empty());
  EXPECT_TRUE(channeltest::spinUntil([&] { return reported == 4; }));
}

TEST_F(ProfileBackendTest, AVerifyFailureIsRetriedOnceWithTheNextKeysThenReportedInFull) {
  launch();
  ASSERT_EQ(state()->integerForKey(kDornProfilePlistLastVerifyKey), 1);

  // The stored key is off the back end's chain: the change is refused as unverified, and sent
  // again at once as a new request carrying the next keys, which the back end accepts.
  {
    auto s = state();
    s->setInteger(7, kDornProfilePlistLastVerifyKey);
    ASSERT_TRUE(s->synchronize());
  }
  config.setBuildVersion("1.2.4");
  int since = server->journalLast();
  launch();
  auto sent = reports(since);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(has(sent[0], "lastKeyCode", "7") && has(sent[0], "verify_ok", "false"));
  EXPECT_TRUE(has(sent[1], "lastKeyCode", "8") && has(sent[1], "currKeyCode", "9") && has(sent[1], "verify_ok", "true"));
  EXPECT_TRUE(has(sent[1], "actionType", "3") && carries(sent[1], 10016));
  EXPECT_EQ(state()->integerForKey(kDornProfilePlistLastResultCode), 0);
  EXPECT_EQ(table().back(), "10016=1.2.4");

  // Refused as unverified twice in one run: dropped after the one retry; the next launch reports
  // in full.
  post("/knob", R"({"knob":"reply","cmd":1053,"fields":{"result":-2,"msg":"bad key"},"times":2})");
  config.setBuildVersion("1.2.5");
  since = server->journalLast();
  launch();
  EXPECT_EQ(reports(since).size(), 2u);
  EXPECT_EQ(state()->integerForKey(kDornProfilePlistLastResultCode), -2);
  EXPECT_EQ(table().back(), "10016=1.2.4");
  since = server->journalLast();
  launch();
  sent = reports(since);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(has(sent[0], "actionType", "0") && has(sent[0], "reportType", "0") && carries(sent[0], 10016));
  EXPECT_EQ(state()->integerForKey(kDornProfilePlistLastResultCode), 0);
  EXPECT_EQ(table().back(), "10016=1.2.5");
}

TEST_F(ProfileBackendTest, RefusedAndFailedReports) {
  // A refused first report (result 5): last result -1, nothing stored; the next full report is
  // marked with report type 2.
  post("/knob", R"({"knob":"reply","cmd":1053,"fields":{"result":5},"times":1})");
  launch();
  EXPECT_EQ(state()->integerForKey(kDornProfilePlistLastResultCode), -1);
  EXPECT_FALSE(state()->boolForKey(kDornProfilePlistHasReported));
  EXPECT_EQ(state()->integerForKey(kDornProfilePlistLastVerifyKey), 1);
  EXPECT_TRUE(table().empty());
  EXPECT_EQ(reported, 0);
  int since = server->journalLast();
  launch();
  auto sent = reports(since);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(has(sent[0], "actionType", "0") && has(sent[0], "reportType", "2") && has(sent[0], "lastKeyCode", "1"));
  EXPECT_TRUE(state()->boolForKey(kDornProfilePlistHasReported));

  // An answer without a body, one that does not decode, and a failed exchange: the state file
  // stays as it was, and the next pass of the same run compares again and sends the change. (Where
  // the back end ran the command, its key moved on while ours did not: the next report is refused
  // as unverified and its one retry goes through.)
  config.setBuildVersion("2.0.0");
  launch();
  const std::string faults[] = {R"({"knob":"item_body","cmd":1053,"body":"empty","times":1})",
                                R"({"knob":"item_body","cmd":1053,"body":"broken","times":1})",
                                R"({"knob":"business","cmd":1053,"code":9,"times":1})"};
  for (const std::string& fault : faults) {
    SCOPED_TRACE(fault);
    config.setBuildVersion(config.buildVersion() + ".1");
    int64_t key = state()->integerForKey(kDornProfilePlistLastVerifyKey);
    post("/knob", fault);
    since = server->journalLast();
    launch();
    EXPECT_EQ(reports(since).size(), 1u);
    EXPECT_EQ(state()->integerForKey(kDornProfilePlistLastVerifyKey), key);
    EXPECT_EQ(state()->integerForKey(kDornProfilePlistLastResultCode), 0);
    EXPECT_NE(table().back(), "10016=" + config.buildVersion());
    profile->reportProfile();
    ASSERT_TRUE(idle());
    sent = reports(since);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_TRUE(has(sent.back(), "actionType", "3") && has(sent.back(), "verify_ok", "true"));
    EXPECT_EQ(table().back(), "10016=" + config.buildVersion());
  }
}

TEST_F(ProfileBackendTest, SingleItemsThroughTheReporter) {
  launch();
  HyloProfileReporter reporter(profile);
  int since = server->journalLast();
  reporter.updateProfileWithID(10016, std::string("1.2.3"));  // as stored: nothing
  reporter.updateProfileWithID(20001, std::string(""));       // empty: nothing
  reporter.updateProfileWithID(20002, int64_t(12));           // new
  reporter.updateProfileWithID(10002, true);                  // a changed type counts as changed
  reporter.updateRemoteNotificationToken("TOKEN-A");
  ASSERT_TRUE(idle());
  auto sent = reports(since);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(has(sent[0], "actionType", "1") && carries(sent[0], 20002) && has(sent[0], "intValue", "12"));
  EXPECT_TRUE(has(sent[1], "actionType", "3") && carries(sent[1], 10002) && has(sent[1], "boolValue", "1"));
  EXPECT_TRUE(has(sent[2], "actionType", "1") && carries(sent[2], 10014));
  EXPECT_EQ(table()[4], "10014=TOKEN-A");

  // The token withdrawn: item 10014 reported as gone, and out of the table.
  since = server->journalLast();
  reporter.updateRemoteNotificationToken("");
  ASSERT_TRUE(idle());
  sent = reports(since);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(has(sent[0], "actionType", "2") && carries(sent[0], 10014));
  for (const std::string& row : table()) EXPECT_NE(row.substr(0, 5), "10014");
}

}  // namespace

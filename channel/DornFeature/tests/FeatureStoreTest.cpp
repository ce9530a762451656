// The feature records below the back end: equality, the table's delete as one transaction, the
// group container and its entry points, and the automatic report on the platform clock.
#include <gtest/gtest.h>

#include "channel/Core/testing/ChannelTesting.h"
#include "channel/DornFeature/DornFeature.h"
#include "channel/DornFeature/DornFeatureReporter.h"
#include "channel/DornFeature/DornFeature_Feature.h"
#include "platform/clock/Clock.h"
#include "platform/defaults/UserDefaults.h"

namespace {

using platform::Date;

TEST(FeatureModel, Equality) {
  DornFeatureModel base(3, Date::fromUnix(100));
  base.intExArray = std::vector<int64_t>{1};
  struct Case {
    const char* name;
    std::function<void(DornFeatureModel&)> edit;
    bool equal;
  };
  // Date and extras count only when both sides hold them, so equality here is not transitive:
  // records dated 100 and 101 differ, yet the table expects a dated record to equal an undated
  // one. The container's save mode does not count at all.
  const Case cases[] = {
      {"same", [](DornFeatureModel&) {}, true},
      {"no date on one side", [](DornFeatureModel& f) { f.date.reset(); }, true},
      {"no extras on one side", [](DornFeatureModel& f) { f.intExArray.reset(); }, true},
      {"other date", [](DornFeatureModel& f) { f.date = Date::fromUnix(101); }, false},
      {"other extras", [](DornFeatureModel& f) { f.intExArray = std::vector<int64_t>{2}; }, false},
      {"other row", [](DornFeatureModel& f) { f.recordID = 9; }, false},
      {"other count", [](DornFeatureModel& f) { f.count = 2; }, false},
      {"other container only", [](DornFeatureModel& f) { f.saveMode = 1; }, true},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one edit from leaking into the next.
    DornFeatureModel other = base;
    c.edit(other);
    EXPECT_EQ(base == other, c.equal) << c.name;
  }
  // Carriage returns on both sides make the match cover the whole line, so an ID of 30 would not
  // pass for 3.
  EXPECT_NE(base.description().find("\r  FeatureID : 3\r"), std::string::npos);
  // No save mode was set on the record, so this also pins Sandbox as the default.
  EXPECT_NE(base.description().find("SaveMode  : Sandbox"), std::string::npos);
}

TEST(FeatureTable, DeletesAllOrNothingAndKeepsLateDates) {
  platform::testing::TempDir dir;
  // Nothing in the test creates the Feature folder, so opening the store has to.
  DBOFeatureOp db(dir.path() + "/Feature/.features.db");
  // Past 2038 in 32-bit seconds.
  const Date late = Date::fromUnix(4102444800.5);
  ASSERT_TRUE(db.insertFeatures({DornFeatureModel(1, late), DornFeatureModel(2, late), DornFeatureModel(3, late)}));
  auto rows = db.allFeatures().value();
  ASSERT_EQ(rows.size(), 3u);
  // Half a second is exact in binary, so plain equality is fair here; a column that kept whole
  // seconds would fail.
  EXPECT_EQ(rows[0].date, late);
  db.wrapper()->inDatabase([](DornDatabase& d) {
    // The trigger makes the delete of feature 2 fail inside SQLite. ASSERT_TRUE returns from the
    // lambda alone, not from the test.
    ASSERT_TRUE(d.execUpdate("CREATE TRIGGER keep BEFORE DELETE ON features WHEN OLD.feature_id = 2 "
                             "BEGIN SELECT RAISE(ABORT, 'kept'); END;",
                             platform::Array()));
  });
  // Feature 1 could go, but feature 2 trips the trigger. The count of 3 afterwards shows that the
  // delete of feature 1 was rolled back with it.
  EXPECT_FALSE(db.deleteFeatures({rows[0], rows[1]}));
  EXPECT_EQ(db.allFeatures()->size(), 3u);
  EXPECT_TRUE(db.deleteFeatures({rows[0], rows[2]}));
  EXPECT_EQ(db.allFeatures()->size(), 1u);
  // Feature 2 is the one left, and a lookup without matches gives no value rather than an empty
  // list.
  EXPECT_FALSE(db.featuresWithIDList({1, 3}));
}

TEST(FeatureRequest, DatesGoAsWholeSecondsWithinTheFieldsRange) {
  struct Case {
    double seconds;
    int wire;
  };
  // Fractions are cut toward zero, so -1.5 becomes -1 where rounding down would give -2. Values
  // outside 32 bits are clamped to the nearest limit instead of wrapping.
  const Case cases[] = {{1700000000.99, 1700000000}, {4102444800.5, INT32_MAX}, {-1.5, -1}, {-1e12, INT32_MIN}};
  DornFeatureReportRequest request(nullptr);
  for (const Case& c : cases) request.features.emplace_back(1, Date::fromUnix(c.seconds));
  int32_t cmd = 0;
  std::vector<uint8_t> body;
  ASSERT_TRUE(request.getCmdId(&cmd, &body));
  EXPECT_EQ(cmd, 3651);
  DornFeature_Feature::CSFeature sent;
  DornFeature_Feature::Reader is(body.data(), body.size());
  sent.readFrom(is);
  // Fatal on purpose: the loop below indexes both lists by position and must not run past the
  // shorter one.
  ASSERT_EQ(sent.features.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(sent.features[i].date, cases[i].wire) << cases[i].seconds;
}

// The default group identifier and the online state are shared by the process and outlive a test,
// so TearDown restores both. GoogleTest runs it even after a fatal assertion.
struct FeatureProcessTest : ::testing::Test {
  channeltest::TestRoot root;
  void SetUp() override { channeltest::network(); }
  void TearDown() override {
    DornFeatureContainer::setDefaultGroupIdentifier(std::nullopt);
    channeltest::setOnline(true);
  }
};

TEST_F(FeatureProcessTest, GroupRecordsGoToTheTableAtOnceAndOnlyWhileTheGroupExists) {
  const std::string group = "Q7XW2LM4PZ.com.veltrano.features";
  DornFeatureContainer::setDefaultGroupIdentifier(group);
  EXPECT_FALSE(DornFeatureContainer::defaultGroupContainer());  // the system has no container for it
  DornAddGroupFeature(5);                                        // nothing happens
  std::string folder = platform::defaults::UserDefaults::groupContainerPath(group, platform::root::effectiveUserName());
  // Creating the folder is what brings the group into existence. The lookup that follows uses the
  // same identifier, so the earlier empty answer must not have been cached.
  ASSERT_TRUE(platform::fs::createDirectories(folder).ok());
  auto container = DornFeatureContainer::defaultGroupContainer();
  ASSERT_TRUE(container);
  EXPECT_EQ(container->filePath(), folder + "/Library/.features.db");
  EXPECT_EQ(container->saveMode(), DornFeatureSaveModeAppGroup);
  DornAddGroupExtendedFeature(6, {"a"});
  // Group records bypass the buffer, so the record can be read from the table without a flush.
  EXPECT_EQ(container->countOfBufferedFeatures(), 0u);
  auto stored = container->allFeatures();
  // One record, not two: feature 5, added before the folder existed, was dropped and not kept for
  // later.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].featureID, 6);
  EXPECT_EQ(stored[0].saveMode, DornFeatureSaveModeAppGroup);
  EXPECT_EQ(stored[0].stringExArray, (std::vector<std::string>{"a"}));
}

TEST_F(FeatureProcessTest, TheAutomaticReportRunsEverySixtySeconds) {
  auto clock = std::make_shared<platform::clock::VirtualClock>();
  // The virtual clock goes in before the reporter is created, so its timer is driven by advance()
  // and the test need not wait a real minute.
  platform::clock::ScopedClock scoped{clock};
  auto container = std::make_shared<DornFeatureContainer>(root.dir.path() + "/f.db", DornFeatureSaveModeSandbox);
  auto reporter = DornFeatureReporter::create(nullptr, container, [] { return std::shared_ptr<DornFeatureContainer>(); });
  container->setReporter(reporter);
  channeltest::setOnline(false);  // queued, not sent
  container->addFeatureWithID(1, std::nullopt, DornFeatureReportTypeLater);
  reporter->startAutoReporting();
  clock->advance(std::chrono::seconds(59));
  // Gives work that is already due a chance to run; without it a report sent too early could go
  // unnoticed.
  channeltest::spinBriefly();
  EXPECT_TRUE(reporter->featuresInReporting().empty());
  // 59 + 1 = 60 seconds. Nothing at 59 and a report at 60 pin the interval from both sides. The
  // report arrives asynchronously, hence the wait.
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(channeltest::spinUntil([&] { return reporter->featuresInReporting().size() == 1; }));
  reporter->cancelAutoReporting();
  EXPECT_FALSE(reporter->isAutoReporting());
  // Cancelled, the queued records may be reported again.
  reporter->cancelRequests();
  EXPECT_EQ(reporter->countOfRequestModels(), 0u);
  EXPECT_TRUE(reporter->featuresInReporting().empty());
}

TEST_F(FeatureProcessTest, AnImmediateReportTakesTheStoredAndTheBufferedRecordsOfItsIDs) {
  auto container = std::make_shared<DornFeatureContainer>(root.dir.path() + "/f.db", DornFeatureSaveModeSandbox);
  auto reporter = DornFeatureReporter::create(nullptr, container, [] { return std::shared_ptr<DornFeatureContainer>(); });
  container->setReporter(reporter);
  channeltest::setOnline(false);  // queued, not sent
  container->addFeatureWithID(2, std::nullopt, DornFeatureReportTypeLater);
  container->addFeatureWithID(3, std::nullopt, DornFeatureReportTypeLater);
  EXPECT_EQ(container->countOfBufferedFeatures(), 2u);
  container->addFeatureWithID(2, std::vector<std::string>{"now"}, DornFeatureReportTypeNow);
  // Still 2, not 3: an immediate report must not leave the buffer any larger.
  EXPECT_EQ(container->countOfBufferedFeatures(), 2u);
  // The two records are the earlier buffered one and the new one, both with ID 2. Feature 3 is not
  // swept along.
  ASSERT_TRUE(channeltest::spinUntil([&] { return reporter->featuresInReporting().size() == 2; }));
  for (const DornFeatureModel& f : reporter->featuresInReporting()) EXPECT_EQ(f.featureID, 2);
  // Records stay in the container while their request is unanswered, so being reported does not
  // yet mean being deleted.
  EXPECT_EQ(container->allFeaturesWithIDList({2}).size(), 2u);
  // Dropped before TearDown goes back online, so the queued request does not outlive this test.
  reporter->cancelRequests();
}

}  // namespace

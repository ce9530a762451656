// Feature reporting against the test back end: buffering and the transaction of five, immediate
// reports, what goes on the wire, duplicates, reports without network, accepted and refused
// answers, and the automatic report.
#include <gtest/gtest.h>

#include "channel/DornFeature/DornFeatureReporter.h"
#include "channel/Standard/tests/BackendFixture.h"

namespace {

using namespace backendtest;

// The tests put feature records into a container, let a reporter send them to a local test server,
// and compare what the server's journal, the table and the container's buffer hold afterwards.
// Sending is asynchronous, so a test notes the journal position first, triggers the report, and
// waits for the reporter to go idle before it reads results. Records wait in the buffer or the
// table until an accepted report deletes them. Network state and server replies are switched per
// test, and one-shot replies must be set before the report they are meant for.
struct FeatureBackendTest : BackendTest {
  std::shared_ptr<DornFeatureContainer> container;
  std::shared_ptr<DornFeatureReporter> reporter;

  void SetUp() override {
    BackendTest::SetUp();
    startServer();
    config.setBuildNumber("4711");
    startCenter();
    container = std::make_shared<DornFeatureContainer>(DornFeatureContainer::defaultFilePath(config.bundleIdentifier()),
                                                       DornFeatureSaveModeSandbox);
    reporter = DornFeatureReporter::create(center, container, [] { return std::shared_ptr<DornFeatureContainer>(); });
    // The link back is made in a second step because the reporter needs a finished container to be
    // created with.
    container->setReporter(reporter);
  }
  void TearDown() override {
    // The online switch lives outside the fixture, so it is restored here too: an ASSERT that
    // fails while offline leaves the test before its own setOnline(true).
    channeltest::setOnline(true);
    reporter.reset();
    container.reset();
    BackendTest::TearDown();
  }
  // Lists the table alone, not the buffer. A read that yields no value gives an empty list, the
  // same as an empty table.
  std::vector<int64_t> storedIDs() {
    std::vector<int64_t> ids;
    for (const auto& f : container->featureDB().allFeatures().value_or(std::vector<DornFeatureModel>())) ids.push_back(f.featureID);
    return ids;
  }
  // Needs both conditions: offline, a request model stays queued although the network is idle.
  // Yields false when the wait gives up, so callers assert on it.
  bool idle() {
    return channeltest::spinUntil([&] { return !reporter->isReporting() && reporter->countOfRequestModels() == 0; });
  }
  std::vector<std::string> reports(int since) const { return server->journal("kind=item&cmd=3651", since); }
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  static int occurrences(const std::string& entry, const std::string& text) {
    int n = 0;
    for (size_t at = entry.find(text); at != std::string::npos; at = entry.find(text, at + 1)) ++n;
    return n;
  }
};

TEST_F(FeatureBackendTest, FiveBufferedRecordsGoToTheTableInOneTransaction) {
  // A table that refuses one row: the fifth add stores none of the five and keeps them buffered.
  container->featureDB().wrapper()->inDatabase([](DornDatabase& db) {
    // ABORT undoes just the statement that hit it and leaves an open transaction open, so an empty
    // table later shows that rows inserted earlier in the same batch were undone as well.
    ASSERT_TRUE(db.execUpdate("CREATE TRIGGER refuse BEFORE INSERT ON features WHEN NEW.feature_id = 666 "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                              platform::Array()));
  });
  // Four records stay below the limit of five, so no write is tried yet and 666 is accepted into
  // the buffer like the others.
  for (int64_t id : {1, 2, 3, 666}) container->addFeatureWithID(id, std::nullopt, DornFeatureReportTypeLater);
  EXPECT_TRUE(storedIDs().empty());
  EXPECT_EQ(container->countOfBufferedFeatures(), 4u);
  container->addFeatureWithID(5, std::vector<std::string>{"x"}, DornFeatureReportTypeLater);
  EXPECT_TRUE(storedIDs().empty());
  EXPECT_EQ(container->countOfBufferedFeatures(), 5u);

  container->featureDB().wrapper()->inDatabase(
      [](DornDatabase& db) { ASSERT_TRUE(db.execUpdate("DROP TRIGGER refuse;", platform::Array())); });
  EXPECT_TRUE(container->flushFeatures());
  // The order is that of adding, not of the ids: 666 was buffered before 5.
  EXPECT_EQ(storedIDs(), (std::vector<int64_t>{1, 2, 3, 666, 5}));
  EXPECT_EQ(container->countOfBufferedFeatures(), 0u);
  auto rows = container->featureDB().featuresWithIDList({5}).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].stringExArray, (std::vector<std::string>{"x"}));
  EXPECT_FALSE(rows[0].intExArray);
  EXPECT_EQ(rows[0].count, 1);
  EXPECT_GT(rows[0].recordID, 0);
}

TEST_F(FeatureBackendTest, AnImmediateReportCarriesEveryRecordOfItsFeatureAndIsDeletedOnAcceptance) {
  // Two buffered records of feature 7 with extras and a date with a fraction, one of feature 8, then
  // feature 7 reported at once.
  DornFeatureModel a(7, platform::Date::fromUnix(1700000000.75));
  a.intExArray = std::vector<int64_t>{3, -4};
  a.stringExArray = std::vector<std::string>{"alpha", "beta"};
  DornFeatureModel b(7, platform::Date::fromUnix(1700000100));
  // Three records are fewer than five, so all of them are still in the buffer when the immediate
  // report is made.
  container->addFeatures({a, b, DornFeatureModel(8, platform::Date::fromUnix(1700000200))}, DornFeatureReportTypeLater);
  int since = server->journalLast();
  container->addFeatureWithID(7, std::nullopt, DornFeatureReportTypeNow);
  ASSERT_TRUE(idle());
  auto sent = reports(since);
  ASSERT_EQ(sent.size(), 1u);
  // Two buffered records plus the one just added. The text would also match an id such as 70,
  // which is why the test keeps to single-digit ids.
  EXPECT_EQ(occurrences(sent[0], "\"featureId\":7"), 3);
  EXPECT_EQ(occurrences(sent[0], "\"featureId\":8"), 0);
  // The fraction .75 is cut off on the wire; the comma in the pattern rules out further digits or
  // a decimal point.
  EXPECT_EQ(occurrences(sent[0], "\"date\":1700000000,"), 1);
  EXPECT_EQ(occurrences(sent[0], "\"intEx\":[3,-4],\"stringEx\":[\"alpha\",\"beta\"]"), 1);
  // One long pattern fixes the order of the fields as well, and shows that the build number,
  // configured as the string "4711", is sent as a bare number.
  EXPECT_EQ(occurrences(sent[0], "\"productId\":135,\"lc\":\"LCCODE0123456789\",\"buildNumber\":4711,"
                                 "\"lcAgain\":\"LCCODE0123456789\",\"buildVersion\":\"1.2.3\""),
            1);
  // Accepted: the reported records are gone from buffer and table; feature 8 stays buffered.
  EXPECT_TRUE(storedIDs().empty());
  EXPECT_EQ(container->countOfBufferedFeatures(), 1u);
  EXPECT_TRUE(reporter->featuresInReporting().empty());
  EXPECT_EQ(container->allFeatures()[0].featureID, 8);
}

TEST_F(FeatureBackendTest, WithoutNetworkTheCompletionSaysNoAndTheRecordsGoOnceWhenItReturns) {
  container->featureDB().insertFeatures({DornFeatureModel(1, platform::Date::fromUnix(1)), DornFeatureModel(2, platform::Date::fromUnix(2))});
  // Read back from the table so that the records carry the record ids it assigned.
  auto records = container->allFeatures();
  channeltest::setOnline(false);
  std::vector<std::string> answers;
  auto answer = [&](const char* who) {
    return [&answers, who](bool ok, std::optional<platform::Error> error) {
      answers.push_back(std::string(who) + (ok ? " ok" : " no") + (error ? " error" : ""));
    };
  };
  int since = server->journalLast();
  reporter->reportFeatures({records[0], records[1], records[0]}, answer("first"));  // a record twice in one list
  reporter->reportFeatures(records, answer("again"));       // every record already queued
  reporter->reportFeatures({records[0]}, answer("part"));    // likewise
  // Nothing waits between the calls and this check, so the completions have run by the time
  // reportFeatures returns. Being offline gives "no" without an error object.
  EXPECT_EQ(answers, (std::vector<std::string>{"first no", "again no", "part no"}));
  channeltest::spinBriefly();
  EXPECT_TRUE(reports(since).empty());
  // Three calls naming six records in all leave a single request, holding the two distinct ones.
  EXPECT_EQ(reporter->countOfRequestModels(), 1u);

  // Going online is enough to start the queued request; reportFeatures is not called again.
  channeltest::setOnline(true);
  ASSERT_TRUE(idle());
  auto sent = reports(since);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(occurrences(sent[0], "\"featureId\":"), 2);
  EXPECT_EQ(answers.size(), 3u);  // the completions were answered already
  EXPECT_TRUE(storedIDs().empty());
}

TEST_F(FeatureBackendTest, OnlyAnAcceptedReportDeletesAndOnlyWhatItCarried) {
  // Feature 1 has two rows with feature 2 between them, so a report by id must remove both and
  // leave the middle one.
  container->featureDB().insertFeatures({DornFeatureModel(1, platform::Date::fromUnix(10)), DornFeatureModel(2, platform::Date::fromUnix(20)),
                                          DornFeatureModel(1, platform::Date::fromUnix(30))});
  struct Case {
    const char* name;
    std::string knob;  // empty: none
    bool ok;
    int64_t code;
    std::vector<int64_t> left;
  };
  // The accepted case has to come last: each failing case needs the three rows still in place, and
  // acceptance removes two of them.
  const Case cases[] = {
      {"refused", R"({"knob":"reply","cmd":3651,"fields":{"result":3},"times":1})", false, -105, {1, 2, 1}},
      {"empty answer", R"({"knob":"item_body","cmd":3651,"body":"empty","times":1})", false, -104, {1, 2, 1}},
      {"answer without its result", R"({"knob":"item_body","cmd":3651,"body":"0600","times":1})", false, -103, {1, 2, 1}},
      {"accepted", "", true, 0, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.knob.empty()) post("/knob", c.knob);
    std::optional<std::pair<bool, std::optional<platform::Error>>> outcome;
    reporter->reportFeatures(container->allFeaturesWithIDList({1}),
                             [&](bool ok, std::optional<platform::Error> error) { outcome.emplace(ok, error); });
    ASSERT_TRUE(channeltest::spinUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome->first, c.ok);
    if (!c.ok) {
      // An ASSERT, because the next lines dereference the error.
      ASSERT_TRUE(outcome->second);
      EXPECT_EQ(outcome->second->domain, std::string(kZULPelagonErrorDomain));
      EXPECT_EQ(outcome->second->code, c.code);
    }
    // The completion alone does not show that the reporter has finished, so the table is read once
    // it is idle.
    ASSERT_TRUE(idle());
    EXPECT_EQ(storedIDs(), c.left);
    EXPECT_TRUE(reporter->featuresInReporting().empty());
  }
  // An accepted report on a working network starts the automatic one.
  EXPECT_TRUE(reporter->isAutoReporting());
}

}  // namespace

/*
 * Runs the scan log's manager against a real database file in a temporary folder, with a recording
 * sender in place of message delivery. Tests reach the manager through its message entry point or
 * by direct calls, then check two sides: the messages the sender recorded, and the rows read back
 * over a separate database connection. Each fixture test gets a new folder and a new manager.
 * Several tests write the table themselves first, to set up old schemas, large row counts or
 * chosen begin times before the manager works on them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanLog/AGVirusScanLogManager.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/Lodestore/Lodestore.h"
#include "platform/clock/Clock.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"
#include "platform/runloop/RunLoop.h"
#include "platform/testing/TempFolder.h"

using platform::Value;

namespace {

// User 0 is shown the rows of every owner, so tests that list with this sender are not affected by
// the filter on owners.
const AGPeerIdentity kRootSender = AGPeerIdentity::ofUser(0, 0);


// One outgoing message. A plain send fills the first three fields and leaves connection at 0; a
// reply fills all four, so a test can tell which connection was answered.
struct Sent {
  uint64_t id;
  Value payload;
  uint64_t to;
  uint64_t connection = 0;  // a reply's
};

// Stores messages in call order instead of delivering them, so sent[0] is the first one. Both
// overrides append under the lock, so sends from several threads do not corrupt the vector.
class RecordingSender : public AGMessageSender {
 public:
  void sendMessageData(const Value& payload, uint64_t messageId, uint64_t toClient) override {
    std::lock_guard lock(m);
    sent.push_back({messageId, payload, toClient});
  }
  void replyMessageData(const Value& payload, uint64_t messageId, uint64_t toClient, uint64_t connectionId) override {
    std::lock_guard lock(m);
    sent.push_back({messageId, payload, toClient, connectionId});
  }
  std::mutex m;
  std::vector<Sent> sent;
};

// Owns the folder, the database path and the manager under test. The manager is handed only a path
// here; a test may still put an older database file there before its first use of the manager.
class ScanLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = platform::testing::makeTempFolder("agscanlog-test");
    dbPath = dir + "/support/AGLogManager.db";
    manager = std::make_unique<AGVirusScanLogManager>(sender, dbPath);
  }
  void TearDown() override {
    // The manager goes before the folder, so that it is not left working on a database file that
    // has been deleted.
    manager.reset();
    std::filesystem::remove_all(dir);
  }

  // Rows written straight into the table, in one transaction (quicker than one save per row).
  void bulkInsert(int n, double firstBegin = 1000) {
    // The manager creates the file and its table; the second connection opened below relies on
    // both being there.
    ASSERT_TRUE(manager->initialize());
    auto db = lode::Database::open(dbPath);
    ASSERT_TRUE(db);
    auto table = db->table(AGVirusScanLogManager::kTableName,
                           AGVirusScanLogRecord::objectRelationalMappingForLodestore());
    ASSERT_TRUE(table);
    auto existing = table->count();
    ASSERT_TRUE(existing);
    ASSERT_TRUE(db->beginTransaction());
    for (int i = 0; i < n; ++i) {
      AGVirusScanLogRecord r;
      // IDs continue from the row count: on an empty table, n = 3 gives 1, 2 and 3 with begin
      // times 1000, 1001 and 1002. A higher ID therefore means a later scan, which the trim test
      // depends on.
      r.ID = int32_t(*existing + i + 1);
      r.scanBeginTime = platform::Date::fromUnix(firstBegin + i);
      ASSERT_TRUE(table->insert(r.toRow()));
    }
    ASSERT_TRUE(db->commitTransaction());
  }

  // Reads the stored IDs in ascending order over a connection of its own, so the result shows what
  // is in the file and not what the manager holds. A failed query gives an empty list; ASSERT
  // macros cannot be used here because they need a function returning void.
  std::vector<int32_t> ids() {
    auto db = lode::Database::open(dbPath);
    auto table = db->table(AGVirusScanLogManager::kTableName,
                           AGVirusScanLogRecord::objectRelationalMappingForLodestore());
    std::vector<int32_t> out;
    auto rows = table->orderBy("ID", false);
    if (!rows) return out;
    for (auto& row : *rows) out.push_back(int32_t(row["ID"].int64Value()));
    return out;
  }

  std::string dir, dbPath;
  // Declared before the manager, which is built on it, so it is destroyed after the manager.
  RecordingSender sender;
  std::unique_ptr<AGVirusScanLogManager> manager;
};

// Builds a detection in which only the path varies, so that tests can tell detections apart by
// path alone.
std::shared_ptr<AGFoundVirusMessage> detection(const std::string& path) {
  auto v = std::make_shared<AGFoundVirusMessage>();
  auto info = std::make_shared<VirusInfo>();
  info->virusName = "Test.Evil";
  info->virusId = 42;
  info->detectEngine = 2;
  v->virusInfo = info;
  v->virusFilePath = path;
  v->virusFileMd5 = "0123456789abcdef0123456789abcdef";
  v->scanModule = kAGScanModuleDisk;
  return v;
}

}  // namespace

// Sends two summaries through the message path, the older one with every field set and the newer
// one nearly empty, and expects the list to return them by begin time, newest first.
TEST_F(ScanLogTest, SavedSummariesReadBackNewestFirst) {
  auto first = std::make_shared<AGVirusScanLogMessage>();
  first->scanType = 2;
  first->scanBeginTime = platform::Date::fromUnix(1000.5);
  first->scanCostSeconds = 12.25;
  first->isCancled = true;
  first->scanFileNum = 300;
  first->foundVirusNum = 2;
  first->handleVirusSucNum = 1;
  // The apostrophe and the double quotes check that a path survives both the archive and the SQL
  // statement unchanged.
  first->virusData = {detection("/a/it's \"quoted\""), detection("/b")};
  auto second = std::make_shared<AGVirusScanLogMessage>();  // no detections
  second->scanBeginTime = platform::Date::fromUnix(2000);

  manager->didReceiveMessageId(kAGMsgScanLogSave, Value(first), kAGNodeApp, kRootSender);
  manager->didReceiveMessageId(kAGMsgScanLogSave, Value(second), kAGNodeApp, kRootSender);
  manager->didReceiveMessageId(kAGMsgScanLogList, Value("xpc_empty_message"), kAGNodeApp, kRootSender);

  // Three messages went in and one came out: the saves are not answered, only the list request is.
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].id, kAGMsgScanLogListReply);
  // The request came from kAGNodeApp, but the list is addressed to a different node,
  // kAGNodeAppScanLog.
  EXPECT_EQ(sender.sent[0].to, kAGNodeAppScanLog);
  const auto* list = sender.sent[0].payload.asArray();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  auto newest = (*list)[0].objectAs<AGVirusScanLogMessage>();
  auto oldest = (*list)[1].objectAs<AGVirusScanLogMessage>();
  ASSERT_TRUE(newest && oldest);
  EXPECT_EQ(newest->scanBeginTime, second->scanBeginTime);
  EXPECT_TRUE(newest->virusData.empty());
  // isEqual compares the whole message, so a field lost between message, record and row shows up
  // here; the description is printed on failure.
  EXPECT_TRUE(oldest->isEqual(*first)) << oldest->description();

  auto records = manager->getAllScanLogList();
  ASSERT_TRUE(records);
  // The mask is not carried in messages, so it has to be read from the records.
  for (const auto& r : *records) EXPECT_EQ(r.scanEngineMask, 0u);
  EXPECT_EQ(ids(), (std::vector<int32_t>{1, 2}));
}

// Saves without calling initialize() first, which shows that a save prepares the database by
// itself. The record is also an output: the save sets isAutoIncrement and writes the new row's id
// back into lastInsertedRowID and ID.
TEST_F(ScanLogTest, SaveAssignsAscendingIds) {
  AGVirusScanLogRecord a, b;
  ASSERT_TRUE(manager->saveVirusScanLog(a));
  ASSERT_TRUE(manager->saveVirusScanLog(b));
  EXPECT_TRUE(a.isAutoIncrement);
  EXPECT_EQ(a.lastInsertedRowID, 1);
  EXPECT_EQ(b.lastInsertedRowID, 2);
  EXPECT_EQ(b.ID, 2);
  // A record that has no detections still gives an array to append to.
  b.virusData().push_back(detection("/c"));
  EXPECT_EQ(b.virusData().size(), 1u);
}

// The table's SQL as stored in the file, which other tools read.
std::string storedTableSql(const std::string& dbPath) {
  auto db = lode::Database::open(dbPath);
  // sqlite_master is SQLite's own catalogue, with one row for each table and index. Naming just
  // the two columns needed is enough to read it like any other table.
  auto master = db->table("sqlite_master", lode::Schema{{{"name", lode::ColumnType::Text}, {"sql", lode::ColumnType::Text}}, {}});
  if (!master) return {};
  auto rows = master->where({{"name", Value(std::string(AGVirusScanLogManager::kTableName))}});
  if (!rows || rows->empty()) return {};
  // The pointer refers into rows, so the text is copied out before rows goes away.
  const std::string* sql = (*rows)[0]["sql"].asString();
  return sql ? *sql : std::string();
}

// Checks the key both in the stored SQL and in its effect. SQLite would give a plain INTEGER
// PRIMARY KEY the highest existing value plus one, and so reuse the ID of a deleted last row;
// AUTOINCREMENT remembers the highest value ever used.
TEST_F(ScanLogTest, IdIsTheTablesAutoincrementKeyAndIsNeverGivenTwice) {
  ASSERT_TRUE(manager->initialize());
  EXPECT_NE(storedTableSql(dbPath).find("\"ID\" INTEGER PRIMARY KEY AUTOINCREMENT"), std::string::npos)
      << storedTableSql(dbPath);
  AGVirusScanLogRecord a, b, c;
  ASSERT_TRUE(manager->saveVirusScanLog(a));
  ASSERT_TRUE(manager->saveVirusScanLog(b));
  // The newest row removed by another tool: its ID is not handed out again.
  {
    auto db = lode::Database::open(dbPath);
    auto table = db->table(AGVirusScanLogManager::kTableName, AGVirusScanLogRecord::objectRelationalMappingForLodestore());
    // Removes ID 2, leaving 1 as the highest stored ID. Without AUTOINCREMENT the next save would
    // get 2 again; with it the save below gets 3.
    ASSERT_TRUE(table && table->deleteWhere({{"ID", Value(int64_t(b.ID))}}));
  }
  ASSERT_TRUE(manager->saveVirusScanLog(c));
  EXPECT_EQ(c.ID, 3);
  EXPECT_EQ(ids(), (std::vector<int32_t>{1, 3}));
}

TEST_F(ScanLogTest, AFileOfTheOldSchemaKeepsEveryRow) {
  // The table as an earlier version wrote it: ID a plain integer (here with a duplicate and a
  // missing value, which the key cannot hold as they are).
  std::filesystem::create_directories(dir + "/support");
  {
    auto db = lode::Database::open(dbPath);
    // Starts from a copy of today's schema and changes only what differed: the first column, ID,
    // loses its key and gets an ordinary index instead. All other columns stay the same, so
    // toRow() still fits the table.
    lode::Schema old = AGVirusScanLogRecord::objectRelationalMappingForLodestore();
    old.columns[0].autoIncrementKey = false;
    old.indexes = {{"ID"}};
    ASSERT_TRUE(db->createTable(AGVirusScanLogManager::kTableName, old));
    auto table = db->table(AGVirusScanLogManager::kTableName, old);
    ASSERT_TRUE(table);
    for (int32_t id : {1, 2, 5, 5, 0}) {
      AGVirusScanLogRecord r;
      r.ID = id;
      // Gives each row a mark that does not depend on its ID surviving: IDs 1, 2, 5, 5 and 0 store
      // 11, 21, 51, 51 and 1. The marks show after the upgrade that no row was lost, even where
      // the ID had to change.
      r.scanFileNum = uint64_t(id * 10 + 1);
      r.virusData().push_back(detection("/d" + std::to_string(id)));
      lode::Row row = r.toRow();
      // Replaces the 0 with a null, which stands for the missing ID.
      if (id == 0) row.set("ID", Value());
      ASSERT_TRUE(table->insert(row));
    }
    // Confirms that the file really has the old form before the upgrade; otherwise the checks
    // after initialize() would prove nothing.
    ASSERT_EQ(storedTableSql(dbPath).find("PRIMARY KEY"), std::string::npos);
  }
  ASSERT_TRUE(manager->initialize());
  EXPECT_NE(storedTableSql(dbPath).find("PRIMARY KEY AUTOINCREMENT"), std::string::npos);
  // Kept IDs stay; the second 5 and the missing one are numbered after them.
  EXPECT_EQ(ids(), (std::vector<int32_t>{1, 2, 5, 6, 7}));
  auto list = manager->getAllScanLogList();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 5u);
  // A multiset, because the two rows that shared ID 5 also share the mark 51 and both must be
  // counted.
  std::multiset<uint64_t> files;
  for (const auto& r : *list) {
    files.insert(r.scanFileNum);
    EXPECT_EQ(r.virusData().size(), 1u);
  }
  EXPECT_EQ(files, (std::multiset<uint64_t>{1, 11, 21, 51, 51}));
  AGVirusScanLogRecord next;
  ASSERT_TRUE(manager->saveVirusScanLog(next));
  // The upgrade used IDs up to 7, so the key has to continue at 8 and not at the old highest value
  // plus one, 6.
  EXPECT_EQ(next.ID, 8);
}

// Separates begin time from ID order, so that a list sorted by ID, or cut to a thousand rows
// before sorting, would fail.
TEST_F(ScanLogTest, ListIsTheNewestThousandByBeginTime) {
  ASSERT_TRUE(manager->initialize());
  // 1500 rows whose begin times are not in ID order.
  std::vector<double> begins(1500);
  for (size_t i = 0; i < begins.size(); ++i) begins[i] = 10000 + double(i);
  // The fixed seed repeats the same order on each run with the same standard library.
  std::shuffle(begins.begin(), begins.end(), std::mt19937(7));
  {
    auto db = lode::Database::open(dbPath);
    auto table = db->table(AGVirusScanLogManager::kTableName,
                           AGVirusScanLogRecord::objectRelationalMappingForLodestore());
    ASSERT_TRUE(db->beginTransaction());
    for (size_t i = 0; i < begins.size(); ++i) {
      AGVirusScanLogRecord r;
      r.ID = int32_t(i + 1);
      r.scanBeginTime = platform::Date::fromUnix(begins[i]);
      ASSERT_TRUE(table->insert(r.toRow()));
    }
    ASSERT_TRUE(db->commitTransaction());
  }
  manager->receivedMessageSelectAllScanLog(kRootSender);
  ASSERT_EQ(sender.sent.size(), 1u);
  const auto* list = sender.sent[0].payload.asArray();
  ASSERT_EQ(list->size(), 1000u);
  for (size_t i = 0; i < list->size(); ++i) {
    auto m = (*list)[i].objectAs<AGVirusScanLogMessage>();
    ASSERT_TRUE(m && m->scanBeginTime);
    // Begin times run from 10000 to 11499. Entry 0 must be 11499 and entry 999 must be 10500; the
    // 500 older rows are left out.
    EXPECT_DOUBLE_EQ(m->scanBeginTime->unixSeconds(), 10000 + 1499 - double(i));
  }
}

// Covers both sides of the limit: with 10000 rows nothing is deleted, and with 10001 only the
// oldest row, ID 1, goes.
TEST_F(ScanLogTest, TrimKeepsTheNewestTenThousand) {
  struct Case {
    int rows;
    std::vector<int32_t> firstIds;  // the smallest IDs left
    size_t left;
  } cases[] = {{10000, {1, 2}, 10000}, {10001, {2, 3}, 10000}};
  for (const auto& c : cases) {
    // Replaces the folder and the manager by hand, so each case starts from an empty database and
    // its IDs start at 1. The framework's own TearDown then cleans up after the last case.
    TearDown();
    SetUp();
    bulkInsert(c.rows);
    manager->deleteOldScanLog();
    auto left = ids();
    ASSERT_EQ(left.size(), c.left);
    EXPECT_EQ(left[0], c.firstIds[0]);
    EXPECT_EQ(left[1], c.firstIds[1]);
    EXPECT_EQ(left.back(), c.rows);
    // A save after the trim continues the IDs.
    AGVirusScanLogRecord r;
    ASSERT_TRUE(manager->saveVirusScanLog(r));
    EXPECT_EQ(r.ID, c.rows + 1);
  }
}

// Uses a virtual clock to check the one-day period, 86400 seconds, from both sides: nothing is
// trimmed one second before it, and the 3 surplus rows go once it is reached.
TEST_F(ScanLogTest, DailyTimerTrims) {
  auto clock = std::make_shared<platform::clock::VirtualClock>();
  // Installed before the timer starts, so that the timer's period is counted on the virtual clock.
  platform::clock::ScopedClock scoped(clock);
  bulkInsert(10003);
  platform::runloop::RunLoop loop;
  ASSERT_TRUE(manager->startTimer(loop).ok());
  clock->advance(std::chrono::seconds(86399));
  loop.runUntil(platform::clock::now());
  EXPECT_EQ(ids().size(), 10003u);
  clock->advance(std::chrono::seconds(1));
  // Runs the loop until the row count has dropped instead of assuming that the trim is complete as
  // soon as the timer is due.
  EXPECT_TRUE(loop.runUntil([&] { return ids().size() == 10000u; }, platform::clock::now() + std::chrono::hours(1)));
  manager->stopTimer();
}

TEST_F(ScanLogTest, ForeignPayloadsAndUnusableDatabases) {
  {
    platform::log::Capture log;
    manager->didReceiveMessageId(kAGMsgScanLogSave, Value("not a summary"), kAGNodeApp, kRootSender);
    // An object of the wrong class, as opposed to the plain string above; both must be turned away
    // by the type check.
    manager->didReceiveMessageId(kAGMsgScanLogSave, Value(detection("/x")), kAGNodeApp, kRootSender);
    EXPECT_TRUE(log.lines().empty());  // ignored without a log line
  }
  manager->receivedMessageSelectAllScanLog(kRootSender);
  ASSERT_EQ(sender.sent.size(), 1u);
  // Also proves that neither foreign payload was stored as a row.
  EXPECT_TRUE(sender.sent[0].payload.asArray()->empty());

  // A database that cannot be opened: saves fail, the list answers an empty array.
  std::filesystem::create_directories(dir + "/blocked/AGLogManager.db");
  AGVirusScanLogManager broken(sender, dir + "/blocked/AGLogManager.db");
  platform::log::Capture log;
  AGVirusScanLogRecord r;
  EXPECT_FALSE(broken.saveVirusScanLog(r));
  platform::Status opened = broken.initialize();
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().localizedDescription().find("the scan log's database did not open"), std::string::npos);
  broken.receivedMessageSelectAllScanLog(kRootSender);
  // The broken manager shares the fixture's sender, so its answer is the second message recorded.
  ASSERT_EQ(sender.sent.size(), 2u);
  EXPECT_TRUE(sender.sent[1].payload.asArray()->empty());
  EXPECT_TRUE(log.contains("database is nil"));
}

// The mapping compares the type it is given with the record's own. The ten columns start with ID;
// isAutoIncrement and lastInsertedRowID steer an insert and are not stored.
TEST(ScanLogRecord, RefusesSubclasses) {
  struct Derived : AGVirusScanLogRecord {};
  EXPECT_THROW(AGVirusScanLogRecord::objectRelationalMappingForLodestore(typeid(Derived)),
               AGScanLogOrmInheritanceError);
  EXPECT_EQ(AGVirusScanLogRecord::AllProperties().front(), "ID");
  EXPECT_EQ(AGVirusScanLogRecord::AllProperties().size(), 10u);
}

// The history is the storing user's: Alice and Bob each see their own scans, root all of them. Rows
// an older version stored are given the owner of the home every detection of theirs lies in, else
// root.
TEST_F(ScanLogTest, EachUsersHistoryIsHerOwnAndRootSeesAll) {
  // Giving the homes to other users with chown needs root, so the test is skipped for anyone else.
  if (::geteuid() != 0) GTEST_SKIP() << "homes of two users";
  constexpr uid_t kAlice = 1234, kBob = 1235;
  // Places the homes under the temporary folder. It must be in effect before homeOf() is called,
  // since the paths below are built from it.
  platform::root::ScopedRoot root(dir);
  for (auto [name, uid] : {std::pair{"alice", kAlice}, std::pair{"bob", kBob}}) {
    std::filesystem::create_directories(platform::root::homeOf(name));
    ASSERT_EQ(::chown(platform::root::homeOf(name).c_str(), uid, uid), 0);
  }
  const std::string alices = platform::root::homeOf("alice") + "/Downloads/a.com";
  const std::string bobs = platform::root::homeOf("bob") + "/b.com";
  // Rows of the version before owners: scanFileNum names each.
  std::filesystem::create_directories(dir + "/support");
  {
    auto db = lode::Database::open(dbPath);
    const auto& schema = AGVirusScanLogRecord::objectRelationalMappingForLodestore();
    ASSERT_TRUE(db->createTable(AGVirusScanLogManager::kTableName, schema));
    auto table = db->table(AGVirusScanLogManager::kTableName, schema);
    // Rows 100 and 101 lie wholly in one home and go to Alice and Bob. Row 102 spans two homes,
    // 103 has no detections and 104 has one path outside the homes, so these three go to root.
    const std::vector<std::vector<std::string>> detections = {
        {alices}, {bobs}, {alices, bobs}, {}, {alices, platform::root::path("/opt/x.com")}};
    for (size_t i = 0; i < detections.size(); ++i) {
      AGVirusScanLogRecord r;
      r.ID = int32_t(i + 1);
      r.scanFileNum = 100 + i;
      r.scanBeginTime = platform::Date::fromUnix(1000 + double(i));
      for (const auto& path : detections[i]) r.virusData().push_back(detection(path));
      ASSERT_TRUE(table->insert(r.toRow()));
    }
  }
  auto save = [&](uid_t uid, uint64_t files) {
    AGVirusScanLogRecord r;
    r.scanFileNum = files;
    // Begin times from 2001 up place these saves after all the old rows, which begin at 1000 to
    // 1004.
    r.scanBeginTime = platform::Date::fromUnix(2000 + double(files));
    manager->didReceiveMessageId(kAGMsgScanLogSave, Value(r.toMessage()), kAGNodeApp, AGPeerIdentity::ofUser(uid, uid));
  };
  save(kAlice, 1);
  save(kBob, 2);
  save(0, 3);

  struct Case {
    const char* who;
    AGPeerIdentity sender;
    std::vector<uint64_t> scans;  // scanFileNum, newest first
  };
  // Adds a distinct connection number, so that a reply sent to the wrong connection can be told
  // from the right one.
  auto as = [](uid_t uid, uint64_t connection) {
    auto id = AGPeerIdentity::ofUser(uid, uid);
    id.connectionId = connection;
    return id;
  };
  const Case cases[] = {
      {"alice", as(kAlice, 7), {1, 100}},
      {"bob", as(kBob, 8), {2, 101}},
      {"root", as(0, 9), {3, 2, 1, 104, 103, 102, 101, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    // Clears the previous case's reply, so that sent[0] is the answer to this request.
    sender.sent.clear();
    manager->didReceiveMessageId(kAGMsgScanLogList, Value(kAGEmptyMessage), kAGNodeApp, c.sender);
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0].connection, c.sender.connectionId);  // to the asking connection only
    std::vector<uint64_t> got;
    for (const auto& v : *sender.sent[0].payload.asArray()) got.push_back(v.objectAs<AGVirusScanLogMessage>()->scanFileNum);
    EXPECT_EQ(got, c.scans);
  }
}

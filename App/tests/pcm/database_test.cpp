// The QR-image cache on a file of its own: rows served only under the GUID they were stored with,
// replaced per page, NULL bytes, misses leaving no statement open, the default place, and the table
// as another SQLite client (the sqlite3 tool) reads it.
#include <gtest/gtest.h>

#include <string>

#include "App/ParentalControlMode/Request/AGPCMDatabase.h"
#include "App/Testing/SqliteQuery.h"
#include "App/Testing/TestRoot.h"
#include "platform/fs/FileSystem.h"
#include "platform/root/Root.h"

namespace {

struct DatabaseTest : ::testing::Test {
  TestRoot root;
  std::optional<std::string> guid = "GUID-A";
  std::string path = root.path() + "/cache/PCM/.data.db";
  std::shared_ptr<AGPCMDatabase> open() {
    return std::make_shared<AGPCMDatabase>(path, [this] { return guid; });
  }
  std::string sqlite(const std::string& query) { return sqliteQuery(path, query); }
};

}  // namespace

TEST_F(DatabaseTest, ServesAPageOnlyUnderTheGUIDItWasStoredWith) {
  auto db = open();
  const std::string page = "page-bind/bind/index";
  EXPECT_FALSE(db->QRCodeImageDataForPageDestination(page)) << "never stored";
  db->dbWrapper()->inDatabase([](DornDatabase& d) { EXPECT_FALSE(d.hasOpenResultSet()); });

  ASSERT_TRUE(db->saveQRCodeImageData(platform::Data{1, 2, 3}, page));
  EXPECT_EQ(db->QRCodeImageDataForPageDestination(page), (platform::Data{1, 2, 3}));
  EXPECT_FALSE(db->QRCodeImageDataForPageDestination("pages/setting/unBind/unBind"));

  guid = "GUID-B";
  EXPECT_FALSE(db->QRCodeImageDataForPageDestination(page)) << "stored under another GUID";
  guid.reset();
  EXPECT_FALSE(db->QRCodeImageDataForPageDestination(page)) << "no GUID: nothing matches";
  guid = "";
  EXPECT_FALSE(db->QRCodeImageDataForPageDestination(page));
  db->dbWrapper()->inDatabase([](DornDatabase& d) { EXPECT_FALSE(d.hasOpenResultSet()); });

  // The same page under B replaces the row; another object on the file sees it.
  guid = "GUID-B";
  ASSERT_TRUE(db->saveQRCodeImageData(platform::Data{9}, page));
  EXPECT_EQ(open()->QRCodeImageDataForPageDestination(page), (platform::Data{9}));
  EXPECT_EQ(sqlite("SELECT key_desination, guid, hex(image_data) FROM ag_pcm_database;"),
            "page-bind/bind/index|GUID-B|09\n");

  // No bytes: a NULL image, and a look-up that gives none.
  ASSERT_TRUE(db->saveQRCodeImageData(std::nullopt, page));
  EXPECT_FALSE(db->QRCodeImageDataForPageDestination(page));
  EXPECT_EQ(sqlite("SELECT guid, image_data IS NULL FROM ag_pcm_database;"), "GUID-B|1\n");
}

TEST_F(DatabaseTest, TheTableAndTheDefaultFile) {
  open();
  EXPECT_EQ(sqlite(".schema ag_pcm_database"),
            "CREATE TABLE ag_pcm_database (  key_desination TEXT UNIQUE,   guid TEXT,   image_data BLOB);\n");
  // Opening an existing file again keeps its rows.
  ASSERT_TRUE(open()->saveQRCodeImageData(platform::Data{7}, "p"));
  EXPECT_EQ(open()->QRCodeImageDataForPageDestination("p"), (platform::Data{7}));

  EXPECT_EQ(AGPCMDatabase::defaultFilePath(),
            platform::root::inHome(platform::root::homeOf(platform::root::effectiveUserName()),
                                   "Library/Application Support/com.veltrano.Aegiron/PCM/.data.db"));
  auto fallback = AGPCMDatabase::defaultDatabase([] { return std::optional<std::string>("G"); });
  ASSERT_TRUE(fallback->saveQRCodeImageData(platform::Data{5}, "p"));
  EXPECT_TRUE(platform::fs::exists(AGPCMDatabase::defaultFilePath()));
}

/*
 * Stores typed key/value items as rows of one SQLite table and rebuilds items from result rows.
 * Construction creates the table and its index, so the other methods rely on both being there.
 * Writes run in a single transaction, where the first failing statement requests a rollback and
 * leaves the callback. Reads run inside the wrapper's database callback and copy rows into items
 * before it returns, so no result set outlives the callback.
 */
#include "channel/HyloProfile/DBOProfileOp.h"

#include "platform/log/Log.h"

namespace {

// The UNIQUE constraint on keyID is what makes INSERT OR REPLACE overwrite the older row of a key
// instead of adding a second one.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS kv_profile (\tkeyID INTEGER UNIQUE,   value_type INTEGER,   int_value INTEGER,   "
    "float_value FLOAT,   string_value TEXT,   blob_value BLOB,   flag INTEGER );";
constexpr const char* kCreateIndex = "CREATE INDEX IF NOT EXISTS kv_profile_key ON kv_profile (keyID ASC);";
// Each insert statement names a single value column. REPLACE writes a whole new row, so when a key
// changes from string to int its old string_value becomes NULL and does not linger.
constexpr const char* kInsertInt =
    "INSERT OR REPLACE INTO kv_profile (    keyID, value_type, int_value, flag)VALUES (    ?, ?, ?, ?);";
constexpr const char* kInsertString =
    "INSERT OR REPLACE INTO kv_profile (    keyID, value_type, string_value, flag)VALUES (    ?, ?, ?, ?);";
constexpr const char* kInsertBlob =
    "INSERT OR REPLACE INTO kv_profile (    keyID, value_type, blob_value, flag)VALUES (    ?, ?, ?, ?);";

// Fields are filled by what the columns hold, not by value_type. A column that is absent or holds
// another kind of value leaves its optional empty.
DornKVProfileItem itemOfRow(const platform::Dictionary& row) {
  DornKVProfileItem item;
  item.keyID = row["keyID"].int64Value();
  item.valueType = row["value_type"].int64Value();
  if (const platform::Value* v = row.find(std::string_view("int_value")); v && v->isNumber()) item.number = *v;
  if (const platform::Value* v = row.find(std::string_view("string_value")); v && v->isString()) item.string = *v->asString();
  if (const platform::Value* v = row.find(std::string_view("blob_value")); v && v->isData()) item.data = *v->asData();
  return item;
}

// A row that cannot be read as a dictionary is skipped, and the remaining rows are still returned.
std::vector<DornKVProfileItem> itemsOf(DornDBResultSet& rows) {
  std::vector<DornKVProfileItem> items;
  while (rows.next())
    if (auto row = rows.resultRowDictionary()) items.push_back(itemOfRow(*row));
  return items;
}

}  // namespace

DBOProfileOp::DBOProfileOp(const std::string& path) : db_(DornDBWrapper::databaseWrapperWithPath(path)) {
  db_->inDatabase([](DornDatabase& db) {
    db.execUpdate(kCreateTable, platform::Array());
    db.execUpdate(kCreateIndex, platform::Array());
  });
}

// Success needs two results: ok tells whether each statement ran, ended whether the transaction
// itself went through. An empty list runs no statement.
bool DBOProfileOp::insertProfileItems(const std::vector<DornKVProfileItem>& items) {
  bool ok = true;
  bool ended = db_->inTransaction([&](DornDatabase& db, bool& rollback) {
    for (const DornKVProfileItem& item : items) {
      const char* sql;
      platform::Value value;
      switch (item.valueType) {
        case DornKVProfileValueTypeInt:
        case DornKVProfileValueTypeLong:
        case DornKVProfileValueTypeBool:
          sql = kInsertInt;
          // A missing value is bound as an empty Value, so the row is still written with its key
          // and type.
          value = item.number ? platform::Value(item.number->int64Value()) : platform::Value();
          break;
        case DornKVProfileValueTypeString:
          sql = kInsertString;
          value = item.string ? platform::Value(*item.string) : platform::Value();
          break;
        case DornKVProfileValueTypeData:
          sql = kInsertBlob;
          value = item.data ? platform::Value(*item.data) : platform::Value();
          break;
        default:
          // This continues the for loop, not the switch: an item of type 6 between two strings is
          // passed over, and both strings are still stored.
          continue;
      }
      if (!db.execUpdate(sql, platform::Array{platform::Value(item.keyID), platform::Value(item.valueType), value,
                                              platform::Value(int32_t(0))})) {
        AG_LOG("profile item %lld not stored: %@", (long long)item.keyID,
               db.lastError() ? db.lastError()->description() : std::string());
        // The return below leaves only the callback, so ok carries the failure out to the caller
        // while rollback makes the wrapper undo the items already written.
        ok = false;
        rollback = true;
        return;
      }
    }
  });
  return ok && ended;
}

// Deleting a key that has no row is a successful statement in SQLite, so unknown key ids do not
// undo the batch.
bool DBOProfileOp::deleteProfileItemsWithKeyIDs(const std::vector<int64_t>& keyIDs) {
  bool ok = true;
  bool ended = db_->inTransaction([&](DornDatabase& db, bool& rollback) {
    for (int64_t keyID : keyIDs) {
      if (!db.execUpdate("DELETE FROM kv_profile WHERE keyID = ?;", platform::Array{platform::Value(keyID)})) {
        ok = false;
        rollback = true;
        return;
      }
    }
  });
  return ok && ended;
}

// Since keyID is unique, one step through the result is enough. A failed query and an absent key
// both give an empty optional.
std::optional<DornKVProfileItem> DBOProfileOp::profileItemForKeyID(int64_t keyID) {
  std::optional<DornKVProfileItem> item;
  db_->inDatabase([&](DornDatabase& db) {
    auto rows = db.execQuery("SELECT * FROM kv_profile WHERE keyID = ?;", platform::Array{platform::Value(keyID)});
    if (rows && rows->next())
      if (auto row = rows->resultRowDictionary()) item = itemOfRow(*row);
  });
  return item;
}

std::optional<std::vector<DornKVProfileItem>> DBOProfileOp::getProfileItemsWithKeyIDs(const std::vector<int64_t>& keyIDs) {
  if (keyIDs.empty()) return std::nullopt;
  std::string marks;
  platform::Array arguments;
  // Placeholders and arguments grow together, so their counts match: three key ids give "?,?,?"
  // and three bound values. A repeated key id still yields its row once.
  for (int64_t keyID : keyIDs) {
    marks += marks.empty() ? "?" : ",?";
    arguments.emplace_back(keyID);
  }
  std::vector<DornKVProfileItem> items;
  db_->inDatabase([&](DornDatabase& db) {
    auto rows = db.execQuery("SELECT * FROM kv_profile WHERE keyID IN (" + marks + ");", arguments);
    if (rows) items = itemsOf(*rows);
  });
  if (items.empty()) return std::nullopt;
  return items;
}

bool DBOProfileOp::isEmpty() {
  bool empty = true;
  db_->inDatabase([&](DornDatabase& db) {
    auto rows = db.execQuery("SELECT * FROM kv_profile;", platform::Array());
    // A query that fails counts as empty. Only the first row is stepped to, so the table is not
    // read through.
    empty = !rows || !rows->next();
  });
  return empty;
}

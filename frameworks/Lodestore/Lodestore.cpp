/*
 * Keeps typed rows in a SQLite file. Database::open() gives the connection, createTable() brings a
 * table into the shape of a Schema, and table() hands out a Table once the columns are found
 * there. Table methods check column names against the schema, quote them into SQL and pass values
 * as parameters, mostly through Database::run(). Connection and statement cache share mutex_;
 * methods holding it call others that lock it again, so it has to be recursive. A Table refers to
 * its Database, which must outlive it.
 */
#include "frameworks/Lodestore/Lodestore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log/Log.h"

namespace lode {

using platform::Value;

// Exact, case-sensitive match. The pointer leads into columns and is valid while that vector is
// unchanged; null means the name is unknown, which callers use to refuse it before it gets into
// SQL.
const Column* Schema::column(const std::string& name) const {
  for (const auto& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

// Returns the first marked column. Callers compare its address to leave that column out, so the
// schema must not be copied in between.
const Column* Schema::autoIncrementKey() const {
  for (const auto& c : columns)
    if (c.autoIncrementKey) return &c;
  return nullptr;
}

std::string quoteIdentifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier
    // early.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

const char* typeName(ColumnType t) {
  switch (t) {
    case ColumnType::Text: return "TEXT";
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::Real: return "REAL";
    case ColumnType::Blob: return "BLOB";
  }
  return "BLOB";
}

// index counts from 1, as SQLite numbers parameters. SQLITE_TRANSIENT makes SQLite copy text and
// bytes, so the value need not live until the statement is stepped.
bool bindValue(sqlite3_stmt* stmt, int index, const Value& v) {
  int rc;
  if (v.isNull()) {
    rc = sqlite3_bind_null(stmt, index);
  } else if (v.isString()) {
    const std::string& s = *v.asString();
    rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (v.isData()) {
    const auto& d = *v.asData();
    rc = sqlite3_bind_blob64(stmt, index, d.data(), d.size(), SQLITE_TRANSIENT);
  } else if (v.isFloating()) {
    rc = sqlite3_bind_double(stmt, index, v.doubleValue());
  } else if (v.isInteger()) {
    rc = sqlite3_bind_int64(stmt, index, v.int64Value());
  } else {
    return false;  // dates, collections and objects have no column form of their own
  }
  return rc == SQLITE_OK;
}

// The schema's type, not the stored one, decides the result: text "12" in an Integer column is
// read as 12. NULL is tested first, because the typed readers would turn it into 0 or an empty
// value.
Value readColumn(sqlite3_stmt* stmt, int i, ColumnType type) {
  int t = sqlite3_column_type(stmt, i);
  if (t == SQLITE_NULL) return Value();
  switch (type) {
    case ColumnType::Text: {
      const unsigned char* p = sqlite3_column_text(stmt, i);
      // Asked after the text, since fetching the text can convert the value and change its length.
      // The length also keeps text with embedded zero bytes whole.
      int n = sqlite3_column_bytes(stmt, i);
      return Value(std::string(reinterpret_cast<const char*>(p ? p : (const unsigned char*)""), size_t(n)));
    }
    case ColumnType::Integer: return Value(int64_t(sqlite3_column_int64(stmt, i)));
    case ColumnType::Real: return Value(sqlite3_column_double(stmt, i));
    case ColumnType::Blob: {
      const void* p = sqlite3_column_blob(stmt, i);
      int n = sqlite3_column_bytes(stmt, i);
      // SQLite returns a null pointer for a blob of length zero; the range is then empty.
      const auto* b = static_cast<const uint8_t*>(p);
      return Value(platform::Data(b, b + (b ? n : 0)));
    }
  }
  return Value();
}

}  // namespace

std::unique_ptr<Database> Database::open(const std::string& path) {
  // Create the file ourselves so that it is 0600 from its first byte; SQLite gives the -wal and
  // -shm files the database file's permissions.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    AG_LOG("cannot open database file %@: %@", path, std::string(std::strerror(errno)));
    return nullptr;
  }
  ::fchmod(fd, 0600);
  ::close(fd);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    AG_LOG("sqlite3_open_v2 %@ failed: %@", path, std::string(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    // A failed open can still leave a handle that has to be closed; closing null does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<Database> database(new Database(db, path));
  sqlite3_busy_timeout(db, 10000);
  // In WAL mode, FULL syncs the log at each commit, so a committed transaction survives a power
  // loss. A negative cache_size counts KiB: 2097152 bytes would be written as -2048.
  if (!database->exec("PRAGMA journal_mode=WAL") || !database->exec("PRAGMA synchronous=FULL") ||
      !database->exec("PRAGMA cache_size=-" + std::to_string(kCacheBytes / 1024)))
    return nullptr;
  return database;
}

Database::~Database() {
  // The cached statements belong to the connection and are finalized before it is closed.
  for (auto& [text, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

void Database::releaseMemory() {
  std::lock_guard lock(mutex_);
  sqlite3_db_release_memory(db_);
}

size_t Database::cacheBytes() const {
  std::lock_guard lock(mutex_);
  int current = 0, highest = 0;
  if (sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0) != SQLITE_OK) return 0;
  return size_t(current);
}

std::string Database::lastError() const {
  std::lock_guard lock(mutex_);
  return sqlite3_errmsg(db_);
}

bool Database::exec(const std::string& sql) {
  std::lock_guard lock(mutex_);
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    AG_LOG("sqlite error: %@ (%@)", std::string(err ? err : "?"), sql);
    sqlite3_free(err);
    return false;
  }
  return true;
}

// Gives a cached statement back ready for its next use: the reset ends its read, and clearing the
// bindings frees the copied values. An owned one is not in the cache and is destroyed.
Database::Prepared::~Prepared() {
  if (!stmt) return;
  if (owned) {
    sqlite3_finalize(stmt);
  } else {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
}

// The caller must hold mutex_ for as long as it uses the result. An idle cached statement is
// reused, an unknown text is compiled and cached, and a text whose cached statement is still being
// stepped gets a private one. A null stmt means the SQL did not compile.
Database::Prepared Database::prepare(const std::string& sql) {
  Prepared out;
  auto it = statements_.find(sql);
  if (it != statements_.end() && !sqlite3_stmt_busy(it->second)) {
    out.stmt = it->second;
    return out;
  }
  const bool keep = it == statements_.end();
  // A full cache drops all idle statements at once. Busy ones stay, as a caller further up is
  // still stepping them. Entries are set to null first and erased afterwards, so the loop does not
  // change the map it walks.
  if (keep && statements_.size() >= kMaxStatements) {
    for (auto& [text, stmt] : statements_)
      if (!sqlite3_stmt_busy(stmt)) sqlite3_finalize(stmt), stmt = nullptr;
    std::erase_if(statements_, [](const auto& entry) { return entry.second == nullptr; });
  }
  if (sqlite3_prepare_v3(db_, sql.c_str(), int(sql.size()), keep ? SQLITE_PREPARE_PERSISTENT : 0, &out.stmt,
                         nullptr) != SQLITE_OK) {
    AG_LOG("sqlite prepare failed: %@ (%@)", std::string(sqlite3_errmsg(db_)), sql);
    sqlite3_finalize(out.stmt);
    out.stmt = nullptr;
    return out;
  }
  if (keep) statements_.emplace(sql, out.stmt);
  else out.owned = true;  // the cached one is being stepped (a nested query)
  return out;
}

// Runs one statement to its end, with binds in the order of the question marks. Rows are collected
// only if both schema and rows are given. After a failure in mid-read, rows keeps those already
// added, so callers drop it.
bool Database::run(const std::string& sql, const std::vector<Value>& binds, const Schema* schema, std::vector<Row>* rows) {
  std::lock_guard lock(mutex_);
  // Declared after the lock, so the statement is reset before the mutex is released.
  Prepared st = prepare(sql);
  if (!st.stmt) return false;
  for (size_t i = 0; i < binds.size(); ++i)
    if (!bindValue(st.stmt, int(i + 1), binds[i])) {
      AG_LOG("sqlite bind failed for parameter %lu (%@)", (unsigned long)(i + 1), sql);
      return false;
    }
  for (;;) {
    int rc = sqlite3_step(st.stmt);
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) {
      AG_LOG("sqlite step failed: %@ (%@)", std::string(sqlite3_errmsg(db_)), sql);
      return false;
    }
    if (rows && schema) {
      Row row;
      int n = sqlite3_column_count(st.stmt);
      for (int i = 0; i < n; ++i) {
        std::string name = sqlite3_column_name(st.stmt, i);
        const Column* c = schema->column(name);
        // Result columns are matched by name, so a computed one needs an alias that the schema
        // lists, such as n in count(*) AS n.
        if (c) row.set(Value(name), readColumn(st.stmt, i, c->type));
      }
      rows->push_back(std::move(row));
    }
  }
}

namespace {

// An Integer key id and a Text column name give: "id" INTEGER PRIMARY KEY AUTOINCREMENT, "name"
// TEXT.
std::string columnDefinitions(const Schema& schema) {
  std::string sql;
  for (size_t i = 0; i < schema.columns.size(); ++i) {
    if (i) sql += ", ";
    sql += quoteIdentifier(schema.columns[i].name) + " " + typeName(schema.columns[i].type);
    if (schema.columns[i].autoIncrementKey) sql += " PRIMARY KEY AUTOINCREMENT";
  }
  return sql;
}

std::string columnNames(const Schema& s, const Column* except = nullptr) {
  std::string out;
  for (const auto& c : s.columns) {
    // Compared by address, so except must point into this very schema.
    if (&c == except) continue;
    if (!out.empty()) out += ", ";
    out += quoteIdentifier(c.name);
  }
  return out;
}

}  // namespace

bool Database::createTable(const std::string& name, const Schema& schema) {
  if (schema.columns.empty()) return false;
  const Column* key = schema.autoIncrementKey();
  // SQLite accepts AUTOINCREMENT only on an INTEGER PRIMARY KEY.
  if (key && key->type != ColumnType::Integer) return false;
  std::lock_guard lock(mutex_);
  if (!exec("CREATE TABLE IF NOT EXISTS " + quoteIdentifier(name) + " (" + columnDefinitions(schema) + ")")) return false;
  // IF NOT EXISTS leaves an existing table as it is, perhaps without the key. This runs before the
  // indexes are made, because a rebuild drops the old table together with its indexes.
  if (key && !addAutoIncrementKey(name, schema, *key)) return false;
  for (const auto& index : schema.indexes) {
    // Table files with an index on path and size gets the index files_path_size.
    std::string indexName = name;
    std::string cols;
    for (const auto& c : index) {
      if (!schema.column(c)) return false;
      indexName += "_" + c;
      if (!cols.empty()) cols += ", ";
      cols += quoteIdentifier(c);
    }
    if (!exec("CREATE INDEX IF NOT EXISTS " + quoteIdentifier(indexName) + " ON " + quoteIdentifier(name) + " (" +
              cols + ")"))
      return false;
  }
  return true;
}

// Returns true at once if the key is already declared. SQLite cannot add a primary key to an
// existing table, so otherwise the rows are copied into a new table that takes over the name.
// Columns outside the schema are not copied.
bool Database::addAutoIncrementKey(const std::string& name, const Schema& schema, const Column& key) {
  std::vector<Row> info;
  Schema infoSchema{{{"name", ColumnType::Text}, {"pk", ColumnType::Integer}}, {}};
  if (!run("SELECT name, pk FROM pragma_table_info(?)", {Value(name)}, &infoSchema, &info)) return false;
  for (const auto& r : info) {
    const std::string* column = r["name"].asString();
    if (column && *column == key.name && r["pk"].int64Value() != 0) return true;  // declared already
  }
  // The copy names every schema column, so a missing one stops the rebuild before anything is
  // changed.
  for (const auto& c : schema.columns) {
    bool stored = false;
    for (const auto& r : info)
      if (const std::string* column = r["name"].asString(); column && *column == c.name) stored = true;
    if (!stored) {
      AG_LOG("table %@ lacks column %@, not rebuilt", name, c.name);
      return false;
    }
  }
  AG_LOG("table %@ is rebuilt with %@ as its autoincrement key", name, key.name);
  const std::string table = quoteIdentifier(name);
  const std::string rebuilt = quoteIdentifier(name + ".rebuilt");
  const std::string keyName = quoteIdentifier(key.name);
  const std::string all = columnNames(schema), rest = columnNames(schema, &key);
  // The first row of each key value keeps it; the others, and rows without one, are numbered
  // after every kept value, in their stored order.
  const std::string firsts = "SELECT min(rowid) FROM " + table + " WHERE " + keyName + " IS NOT NULL GROUP BY " + keyName;
  // A savepoint works inside an open transaction as well, where BEGIN would fail.
  if (!exec("SAVEPOINT lodestore_rebuild")) return false;
  // Keys 5, 5, NULL, 2 in rowids 1 to 4: rowids 4 and 1 go first and keep 2 and 5; then rowids 2
  // and 3 are inserted without a key and get 6 and 7. The chain stops at the first failure, so the
  // old table is dropped only after both copies succeeded.
  bool ok = exec("DROP TABLE IF EXISTS " + rebuilt) &&
            exec("CREATE TABLE " + rebuilt + " (" + columnDefinitions(schema) + ")") &&
            exec("INSERT INTO " + rebuilt + " (" + all + ") SELECT " + all + " FROM " + table + " WHERE rowid IN (" +
                 firsts + ") ORDER BY " + keyName) &&
            exec("INSERT INTO " + rebuilt + " (" + rest + ") SELECT " + rest + " FROM " + table +
                 " WHERE rowid NOT IN (" + firsts + ") ORDER BY rowid") &&
            exec("DROP TABLE " + table) && exec("ALTER TABLE " + rebuilt + " RENAME TO " + table);
  if (!ok) {
    // Rolling back leaves the savepoint open; the release then removes it.
    exec("ROLLBACK TO lodestore_rebuild");
    exec("RELEASE lodestore_rebuild");
    return false;
  }
  return exec("RELEASE lodestore_rebuild");
}

std::unique_ptr<Table> Database::table(const std::string& name, const Schema& schema) {
  std::lock_guard lock(mutex_);
  std::vector<Row> rows;
  Schema info{{{"name", ColumnType::Text}}, {}};
  if (!run("SELECT name FROM pragma_table_info(?)", {Value(name)}, &info, &rows) || rows.empty()) return nullptr;
  for (const auto& c : schema.columns) {
    bool found = false;
    for (const auto& r : rows)
      if (const std::string* s = r["name"].asString(); s && *s == c.name) found = true;
    if (!found) return nullptr;
  }
  return std::unique_ptr<Table>(new Table(*this, name, schema));
}

// IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and not
// at the first write. Fails if a transaction is already open.
bool Database::beginTransaction() { return exec("BEGIN IMMEDIATE"); }

bool Database::commitTransaction() {
  std::lock_guard lock(mutex_);
  if (exec("COMMIT")) return true;
  // A failed COMMIT, for instance on a busy database, can leave the transaction open. It is undone
  // here so that the next begin can succeed; autocommit is on if SQLite has already ended it.
  if (!sqlite3_get_autocommit(db_)) exec("ROLLBACK");
  return false;
}

bool Database::checkpoint() {
  std::lock_guard lock(mutex_);
  int logFrames = -1, checkpointed = -1;
  // TRUNCATE copies the whole log into the database file and cuts the log to zero length. It waits
  // for readers and writers through the busy timeout and fails if they stay.
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &checkpointed);
  if (rc != SQLITE_OK) {
    AG_LOG("checkpoint of %@ failed: %@", path_, std::string(sqlite3_errmsg(db_)));
    return false;
  }
  return true;
}

std::string Database::quickCheck() {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA quick_check(1)", -1, &stmt, nullptr) != SQLITE_OK) {
    std::string why = sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return why;
  }
  std::string result;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    result = text ? reinterpret_cast<const char*>(text) : "";
  } else {
    result = sqlite3_errmsg(db_);
  }
  sqlite3_finalize(stmt);
  return result;
}

bool Database::savepoint(const std::string& name) { return exec("SAVEPOINT " + quoteIdentifier(name)); }

bool Database::releaseSavepoint(const std::string& name) { return exec("RELEASE " + quoteIdentifier(name)); }

// The lock spans both statements, so no other thread's statement runs between the rollback and the
// release.
bool Database::rollbackToSavepoint(const std::string& name) {
  std::lock_guard lock(mutex_);
  return exec("ROLLBACK TO " + quoteIdentifier(name)) && exec("RELEASE " + quoteIdentifier(name));
}

bool Database::rollbackTransaction() {
  std::lock_guard lock(mutex_);
  // Autocommit is on when no transaction is open, and there is nothing to roll back.
  if (sqlite3_get_autocommit(db_)) return false;
  return exec("ROLLBACK");
}

bool Database::inTransaction() const {
  std::lock_guard lock(mutex_);
  return !sqlite3_get_autocommit(db_);
}

// A failure, such as a missing table, gives nullopt and is thus distinct from an empty table's 0.
std::optional<int64_t> Database::count(const std::string& tableName) {
  std::vector<Row> rows;
  Schema s{{{"n", ColumnType::Integer}}, {}};
  if (!run("SELECT count(*) AS n FROM " + quoteIdentifier(tableName), {}, &s, &rows) || rows.size() != 1)
    return std::nullopt;
  return rows[0]["n"].asInt64();
}

// --- Table --------------------------------------------------------------------------------------

bool Table::whereClause(const std::vector<Eq>& conditions, std::string& sql) const {
  // Conditions on a and b give WHERE "a" = ? AND "b" = ?, and none adds nothing, which selects
  // every row. A null value matches no row, since = with NULL is not true in SQL.
  for (size_t i = 0; i < conditions.size(); ++i) {
    if (!schema_.column(conditions[i].column)) return false;
    sql += i ? " AND " : " WHERE ";
    sql += quoteIdentifier(conditions[i].column) + " = ?";
  }
  return true;
}

namespace {
// Same order as the question marks whereClause() wrote; the two have to stay in step.
std::vector<Value> condValues(const std::vector<Eq>& conditions) {
  std::vector<Value> v;
  for (const auto& c : conditions) v.push_back(c.value);
  return v;
}
std::string columnList(const Schema& s) {
  std::string out;
  for (size_t i = 0; i < s.columns.size(); ++i) {
    if (i) out += ", ";
    out += quoteIdentifier(s.columns[i].name);
  }
  return out;
}
}  // namespace

std::optional<std::vector<Row>> Table::where(const std::vector<Eq>& conditions, const std::string& orderBy,
                                             bool descending, std::optional<int64_t> limit) {
  std::string sql = "SELECT " + columnList(schema_) + " FROM " + quoteIdentifier(name_);
  if (!whereClause(conditions, sql)) return std::nullopt;
  std::vector<Value> binds = condValues(conditions);
  if (!orderBy.empty()) {
    if (!schema_.column(orderBy)) return std::nullopt;
    // rowid as the tie-breaker keeps rows of equal keys in a stable order.
    sql += " ORDER BY " + quoteIdentifier(orderBy) + (descending ? " DESC, rowid DESC" : " ASC, rowid ASC");
  }
  if (limit) {
    // Bound last, as its question mark comes after those of the conditions. SQLite takes a
    // negative limit as none.
    sql += " LIMIT ?";
    binds.push_back(Value(*limit));
  }
  std::vector<Row> rows;
  if (!db_.run(sql, binds, &schema_, &rows)) return std::nullopt;
  return rows;
}

std::optional<std::vector<Row>> Table::orderBy(const std::string& column, bool descending, std::optional<int64_t> limit) {
  return where({}, column, descending, limit);
}

bool Cursor::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// The view points into SQLite's memory and ends with the next step, so a row callback must copy
// what it keeps. NULL and empty text both give an empty view; isNull() tells them apart.
std::string_view Cursor::text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(stmt_, column)));
}

int64_t Cursor::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Cursor::real(int column) const { return sqlite3_column_double(stmt_, column); }

// Streams rows to the callback without collecting them. mutex_ is held throughout, so other
// threads wait, while the callback itself may query the same database. False from the callback
// ends the walk early and still counts as success; false from this method means a refused name or
// a SQLite error.
bool Table::each(const std::vector<std::string>& columns, const std::vector<Eq>& conditions, const std::string& orderBy,
                 bool descending, const SideMatch* side, const std::function<bool(const Cursor&)>& row) {
  if (columns.empty() || !schema_.column(orderBy)) return false;
  std::string sql = "SELECT ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!schema_.column(columns[i])) return false;
    sql += (i ? ", t." : "t.") + quoteIdentifier(columns[i]);
  }
  // Both tables can have columns of the same name, so each one is prefixed with t or s.
  sql += " FROM " + quoteIdentifier(name_) + " AS t";
  std::vector<Value> binds;
  const char* joiner = " WHERE ";
  for (const auto& c : conditions) {
    if (!schema_.column(c.column)) return false;
    sql += joiner + std::string("t.") + quoteIdentifier(c.column) + " = ?";
    binds.push_back(c.value);
    joiner = " AND ";
  }
  if (side) {
    // One statement reads both tables, so they must share a connection. Without a key the subquery
    // would not depend on the current row.
    if (!side->side || &side->side->db_ != &db_ || side->keys.empty() || !side->side->schema_.column(side->column))
      return false;
    // whenMissing stands in when there is no side row and also when its column is NULL. With
    // whenMissing 0 and value 0, a row without a side row compares 0 = 0 and is kept; with value 1
    // it is left out.
    sql += joiner + std::string("coalesce((SELECT s.") + quoteIdentifier(side->column) + " FROM " +
           quoteIdentifier(side->side->name_) + " AS s";
    for (size_t i = 0; i < side->keys.size(); ++i) {
      const std::string& k = side->keys[i];
      if (!schema_.column(k) || !side->side->schema_.column(k)) return false;
      sql += (i ? " AND s." : " WHERE s.") + quoteIdentifier(k) + " = t." + quoteIdentifier(k);
    }
    sql += " LIMIT 1), ?) = ?";
    // Follows the conditions' values, in the order of the two question marks just written.
    binds.push_back(side->whenMissing);
    binds.push_back(side->value);
  }
  sql += " ORDER BY t." + quoteIdentifier(orderBy) + (descending ? " DESC, t.rowid DESC" : " ASC, t.rowid ASC");

  std::lock_guard lock(db_.mutex_);
  Database::Prepared st = db_.prepare(sql);
  if (!st.stmt) return false;
  for (size_t i = 0; i < binds.size(); ++i)
    if (!bindValue(st.stmt, int(i + 1), binds[i])) {
      AG_LOG("sqlite bind failed for parameter %lu (%@)", (unsigned long)(i + 1), sql);
      return false;
    }
  const Cursor cursor(st.stmt);
  for (;;) {
    int rc = sqlite3_step(st.stmt);
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) {
      AG_LOG("sqlite step failed: %@ (%@)", std::string(sqlite3_errmsg(db_.db_)), sql);
      return false;
    }
    if (!row(cursor)) return true;
  }
}

bool Table::insert(const Row& row) { return insert(row, false, nullptr); }

// With autoIncrement the key column is left out of the statement and SQLite numbers the row; a key
// value in the row is then ignored. Without it, every schema column is bound from the row.
bool Table::insert(const Row& row, bool autoIncrement, int64_t* lastInsertedRowId) {
  const Column* key = autoIncrement ? schema_.autoIncrementKey() : nullptr;
  if (autoIncrement && !key) return false;
  std::string sql = "INSERT INTO " + quoteIdentifier(name_) + " (" + columnNames(schema_, key) + ") VALUES (";
  std::vector<Value> binds;
  for (const auto& c : schema_.columns) {
    if (&c == key) continue;
    sql += binds.empty() ? "?" : ", ?";
    binds.push_back(row[c.name]);
  }
  // A name the schema lacks refuses the insert, so its value is not lost silently.
  for (const auto& [k, v] : row) {
    const std::string* name = k.asString();
    if (!name || !schema_.column(*name)) return false;
  }
  sql += ")";
  // Held until the row id is read: the id belongs to the connection, and another thread's insert
  // in between would replace it.
  std::lock_guard lock(db_.mutex_);
  if (!db_.run(sql, binds, nullptr, nullptr)) return false;
  if (lastInsertedRowId) *lastInsertedRowId = sqlite3_last_insert_rowid(db_.db_);
  return true;
}

// Without conditions every row is changed, and true is returned even if no row matched.
bool Table::update(const std::vector<std::string>& columns, const Row& row, const std::vector<Eq>& conditions) {
  if (columns.empty()) return false;
  std::string sql = "UPDATE " + quoteIdentifier(name_) + " SET ";
  std::vector<Value> binds;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!schema_.column(columns[i])) return false;
    if (i) sql += ", ";
    sql += quoteIdentifier(columns[i]) + " = ?";
    binds.push_back(row[columns[i]]);
  }
  if (!whereClause(conditions, sql)) return false;
  // Added after the new values, because SET comes before WHERE in the statement.
  for (auto& v : condValues(conditions)) binds.push_back(std::move(v));
  return db_.run(sql, binds, nullptr, nullptr);
}

// Empty conditions delete every row; an unknown column name deletes nothing and returns false.
bool Table::deleteWhere(const std::vector<Eq>& conditions) {
  std::string sql = "DELETE FROM " + quoteIdentifier(name_);
  if (!whereClause(conditions, sql)) return false;
  return db_.run(sql, condValues(conditions), nullptr, nullptr);
}

std::optional<int64_t> Table::count(const std::vector<Eq>& conditions) {
  std::string sql = "SELECT count(*) AS n FROM " + quoteIdentifier(name_);
  if (!whereClause(conditions, sql)) return std::nullopt;
  std::vector<Row> rows;
  Schema s{{{"n", ColumnType::Integer}}, {}};
  if (!db_.run(sql, condValues(conditions), &s, &rows) || rows.size() != 1) return std::nullopt;
  return rows[0]["n"].asInt64();
}

}  // namespace lode

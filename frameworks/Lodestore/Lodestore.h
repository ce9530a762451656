// Lodestore: a small object-relational layer over SQLite 3.
//
// A table is described by a Schema (its columns and their storage kinds); a record class maps
// itself to and from a Row (column name -> Value). Every statement binds its values as
// parameters; table and column names are taken only from the schema and quoted, so no text from a
// row can change a statement.
//
// Storage kinds and the Values they take and give back:
//   Text    <- String                   -> String
//   Integer <- any integer kind, Bool   -> Int64
//   Real    <- any number               -> Double
//   Blob    <- Data                     -> Data
// A Null value is stored as NULL and read back as Null.
//
// Durability: databases are opened in WAL mode with synchronous=FULL, so a committed transaction
// survives a crash or a power loss. Memory: each database's page cache holds at most
// kCacheBytes, and releaseMemory() empties it. The database file (and its -wal and -shm companions) is created
// with mode 0600.
//
// Statements: each distinct statement is prepared once and kept (at most kMaxStatements), reset
// and its bindings cleared after every use; a statement asked for while it is being stepped (a
// query inside another's row) is prepared afresh for that use.
//
// Thread-safety: a Database and its Tables may be used from several threads; each call runs under
// the database's recursive lock. A transaction is per database, not per thread: callers that run
// transactions from several threads must hold their own lock across begin ... commit (lock() gives
// the database's, which is recursive).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/value/Value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lode {

enum class ColumnType { Text, Integer, Real, Blob };

struct Column {
  std::string name;
  ColumnType type = ColumnType::Text;
  // "INTEGER PRIMARY KEY AUTOINCREMENT": the database assigns a new row's value, never one given
  // before (Integer columns only; at most one per schema).
  bool autoIncrementKey = false;
};

struct Schema {
  std::vector<Column> columns;
  // Each index is a list of column names (an index changes no behaviour, only speed).
  std::vector<std::vector<std::string>> indexes;

  const Column* column(const std::string& name) const;
  // The autoincrement key column, or null.
  const Column* autoIncrementKey() const;
};

using Row = platform::Dictionary;

// One "column = value" condition; several are joined by AND.
struct Eq {
  std::string column;
  platform::Value value;
};

class Database;
class Table;

// The current row of a streamed query (Table::each): its columns by their position in the query,
// read in place. Valid only during the call it is given to; text is not kept past it.
class Cursor {
 public:
  bool isNull(int column) const;
  // The column as UTF-8 text ("" for NULL).
  std::string_view text(int column) const;
  int64_t int64(int column) const;  // 0 for NULL
  double real(int column) const;    // 0 for NULL

 private:
  friend class Table;
  explicit Cursor(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_;
};

// A condition on a side table, for Table::each: a row passes when the side table's row with the
// same values in keys (the first one, when there are several) has value in column; a row with no
// such side row passes when whenMissing equals value.
struct SideMatch {
  const Table* side = nullptr;
  std::vector<std::string> keys;  // columns of both tables
  std::string column;             // a column of the side table
  platform::Value value;
  platform::Value whenMissing;
};

class Table {
 public:
  const std::string& name() const { return name_; }
  const Schema& schema() const { return schema_; }

  // The rows matching every condition (all rows for none), optionally ordered; none on failure
  // (an unknown column included).
  std::optional<std::vector<Row>> where(const std::vector<Eq>& conditions,
                                        const std::string& orderBy = {}, bool descending = false,
                                        std::optional<int64_t> limit = std::nullopt);
  // All rows ordered by one column.
  std::optional<std::vector<Row>> orderBy(const std::string& column, bool descending,
                                          std::optional<int64_t> limit = std::nullopt);
  // Streams the listed columns of the rows matching every condition (and side, when given),
  // ordered by one column (rowid breaking ties the same way), to each row by row, without copying
  // them; each returns false to stop early. False when the query failed (an unknown column
  // included); rows already given stay given.
  bool each(const std::vector<std::string>& columns, const std::vector<Eq>& conditions, const std::string& orderBy,
            bool descending, const SideMatch* side, const std::function<bool(const Cursor&)>& row);
  // Inserts one row (columns missing from it are NULL). True on success.
  bool insert(const Row& row);
  // With autoIncrement, the schema's key column is left to the database whatever row holds, and
  // lastInsertedRowId (when given) receives the value it assigned.
  bool insert(const Row& row, bool autoIncrement, int64_t* lastInsertedRowId);
  // Sets the listed columns of every matching row to row's values. True on success (also when no
  // row matched).
  bool update(const std::vector<std::string>& columns, const Row& row, const std::vector<Eq>& conditions);
  // Deletes every matching row. True on success.
  bool deleteWhere(const std::vector<Eq>& conditions);
  std::optional<int64_t> count(const std::vector<Eq>& conditions = {});

 private:
  friend class Database;
  Table(Database& db, std::string name, Schema schema)
      : db_(db), name_(std::move(name)), schema_(std::move(schema)) {}
  bool whereClause(const std::vector<Eq>& conditions, std::string& sql) const;

  Database& db_;
  std::string name_;
  Schema schema_;
};

class Database {
 public:
  // The most statements kept prepared.
  static constexpr size_t kMaxStatements = 64;
  // The most a database's page cache holds.
  static constexpr int64_t kCacheBytes = int64_t(1) << 20;

  // Opens (or creates) the database at path; none on failure (the reason is logged).
  static std::unique_ptr<Database> open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& path() const { return path_; }

  // CREATE TABLE IF NOT EXISTS with the schema's columns, and its indexes. True on success.
  // A stored table of the same name whose schema has an autoincrement key that the stored table
  // lacks (a file written before the key was declared) is rebuilt with the key, in one transaction
  // and keeping every row: rows keep their key values, and rows whose value is missing or taken by
  // an earlier row get new ones above every kept value.
  bool createTable(const std::string& name, const Schema& schema);
  // A table object bound to the schema; none when the table does not exist or lacks a column.
  std::unique_ptr<Table> table(const std::string& name, const Schema& schema);

  bool beginTransaction();
  // False when the commit failed; the transaction is then rolled back.
  bool commitTransaction();
  bool rollbackTransaction();
  bool inTransaction() const;
  // A savepoint inside (or outside) a transaction: released keeps what was done since, rolled back
  // undoes it (and releases it). True on success.
  bool savepoint(const std::string& name);
  bool releaseSavepoint(const std::string& name);
  bool rollbackToSavepoint(const std::string& name);

  std::optional<int64_t> count(const std::string& tableName);

  // Copies every committed transaction from the -wal file into the database file and empties the
  // -wal file, so that the database file alone holds them. False when that did not complete.
  bool checkpoint();
  // "ok" when SQLite's quick check finds the file sound, else its first finding (or the error that
  // stopped the check).
  std::string quickCheck();

  // Gives the memory of the cached pages back (outside a transaction: its pages stay); the next
  // statements read what they need from the file again.
  void releaseMemory();
  // Bytes the page cache holds now.
  size_t cacheBytes() const;

  // The database's recursive lock, for callers that group several calls.
  std::recursive_mutex& lock() { return mutex_; }

  // The last SQLite error message (for logs).
  std::string lastError() const;

 private:
  friend class Table;
  Database(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  bool exec(const std::string& sql);
  bool addAutoIncrementKey(const std::string& name, const Schema& schema, const Column& key);
  // Runs a statement with bound values; rows (when wanted) are read with the schema's kinds.
  bool run(const std::string& sql, const std::vector<platform::Value>& binds, const Schema* schema,
           std::vector<Row>* rows);

  // A statement ready to bind and step; given back (reset) or finalized when it goes.
  struct Prepared {
    sqlite3_stmt* stmt = nullptr;
    bool owned = false;
    Prepared() = default;
    Prepared(Prepared&& other) noexcept : stmt(other.stmt), owned(other.owned) { other.stmt = nullptr; }
    Prepared& operator=(Prepared&&) = delete;
    ~Prepared();
  };
  // The kept statement of sql (prepared on first use); null stmt on failure (logged).
  Prepared prepare(const std::string& sql);

  mutable std::recursive_mutex mutex_;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
  sqlite3* db_;
  std::string path_;
};

// "name" with embedded quotes doubled.
std::string quoteIdentifier(const std::string& name);

}  // namespace lode

/*
 * Opens one SQLite connection, runs statements on it and turns failures into lastError_. Both
 * execUpdate and execQuery go through prepare, which sets the executing mark and binds the
 * arguments; they clear the mark once their part is done. An update is stepped once and finished
 * on the spot, while a query hands its statement to a result set that reports back through
 * resultSetDidClose. Whether a statement is reset for reuse or closed depends on its still being
 * the cache's entry for its text. A null db_ stands for a closed connection throughout.
 */
#include "components/DornComponents/DB/DornDatabase.h"

#include "platform/fs/FileSystem.h"

using platform::Array;
using platform::Error;
using platform::Value;

namespace {

constexpr const char* kUpdateReturnedRow = "Error: An executeUpdate is being called with a query string.";
constexpr const char* kNotOpen = "Error: Not available database connection.";
constexpr const char* kEmptySQL = "Error: Empty sqlString.";
constexpr const char* kExecuting = "Error: The database is executing statement.";

}  // namespace

DornDatabase::DornDatabase(std::string path) : dbPath_(std::move(path)) {
  std::string parent = platform::fs::deletingLastPathComponent(dbPath_);
  if (!platform::fs::exists(parent)) (void)platform::fs::createDirectories(parent);
}

std::shared_ptr<DornDatabase> DornDatabase::databaseWithPath(std::string path) {
  return std::make_shared<DornDatabase>(std::move(path));
}

DornDatabase::~DornDatabase() {
  if (!close() && db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void DornDatabase::setError(int64_t code, std::string description) {
  lastError_ = Error::withDescription(std::string(DornDatabaseErrorDomain), code, std::move(description));
}

void DornDatabase::setSqliteError() {
  const char* message = db_ ? sqlite3_errmsg(db_) : nullptr;
  // SQLite keeps only the latest call's code and message, so this has to run before another call
  // on the connection replaces them. Without a handle the error is SQLITE_MISUSE with an empty
  // text.
  setError(db_ ? sqlite3_errcode(db_) : SQLITE_MISUSE, message ? message : "");
}

bool DornDatabase::open() {
  if (db_) return true;
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(dbPath_.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and must be closed.
    // It is null when SQLite could not allocate one; then the text comes from the code alone, and
    // sqlite3_close(nullptr) does nothing.
    const char* message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    setError(rc, message ? message : "");
    sqlite3_close(handle);
    return false;
  }
  db_ = handle;
  return true;
}

bool DornDatabase::close() {
  // The cache goes first: statements used by open result sets are then no longer cached, so
  // closing those result sets closes the statements instead of resetting them. A statement merely
  // reset would keep the connection busy.
  clearCachedStatements();
  closeAllOpenResultSets();
  if (!db_) return true;
  int rc = sqlite3_close(db_);
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    while (sqlite3_stmt* leftover = sqlite3_next_stmt(db_, nullptr)) sqlite3_finalize(leftover);
    rc = sqlite3_close(db_);
  }
  if (rc != SQLITE_OK) {
    setSqliteError();
    return false;
  }
  db_ = nullptr;
  return true;
}

bool DornDatabase::reopen() { return close() && open(); }

// Closing a result set erases it from openResultSets_ through resultSetDidClose, so the loop takes
// begin() afresh each time; an iterator kept across the close would be invalid.
void DornDatabase::closeAllOpenResultSets() {
  while (!openResultSets_.empty()) (*openResultSets_.begin())->close();
}

void DornDatabase::clearCachedStatements() {
  for (auto& [sql, statement] : cachedStmtsDict_) {
    // A statement still stepped by a result set is finalized when that result set closes.
    if (!statement->inUse) statement->close();
  }
  cachedStmtsDict_.clear();
}

bool DornDatabase::isCached(const std::shared_ptr<DornDBStatement>& statement) const {
  auto it = cachedStmtsDict_.find(statement->sqlString());
  // Compares the statement itself, not just the text. With two result sets on the same SQL, the
  // second has its own statement while the entry belongs to the first, so the second's is closed,
  // not reset.
  return it != cachedStmtsDict_.end() && it->second == statement;
}

void DornDatabase::resultSetDidClose(DornDBResultSet* resultSet, const std::shared_ptr<DornDBStatement>& statement) {
  openResultSets_.erase(resultSet);
  if (!statement) return;
  statement->inUse = false;
  if (isCached(statement)) {
    statement->reset();
  } else {
    statement->close();
  }
}

bool DornDatabase::prepare(std::string_view sql, const Array& arguments, std::shared_ptr<DornDBStatement>& statement,
                           bool& fromCache) {
  fromCache = false;
  if (sql.empty()) {
    setError(DornDatabaseErrorEmptySQL, kEmptySQL);
    return false;
  }
  if (!db_) {
    setError(DornDatabaseErrorNotOpen, kNotOpen);
    return false;
  }
  if (isExecutingStatement_) {
    setError(DornDatabaseErrorExecuting, kExecuting);
    return false;
  }
  // The failure paths below clear this mark again. On success it stays set, and execUpdate or
  // execQuery must clear it.
  isExecutingStatement_ = true;
  if (isCachedStatements_) {
    auto it = cachedStmtsDict_.find(sql);
    // An entry still in use is passed over, which leaves statement empty and leads to a fresh
    // prepare below.
    if (it != cachedStmtsDict_.end() && !it->second->inUse && it->second->stmt()) {
      statement = it->second;
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      statement->reset();
      fromCache = true;
    }
  }
  if (!statement) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed because a string_view need not end in a zero byte.
    if (sqlite3_prepare_v2(db_, sql.data(), int(sql.size()), &stmt, nullptr) != SQLITE_OK) {
      setSqliteError();
      sqlite3_finalize(stmt);
      isExecutingStatement_ = false;
      return false;
    }
    if (!stmt) {  // only blanks or comments: there is no statement to run
      setError(DornDatabaseErrorEmptySQL, kEmptySQL);
      isExecutingStatement_ = false;
      return false;
    }
    statement = std::make_shared<DornDBStatement>(stmt, std::string(sql));
  }
  sqlite3_stmt* stmt = statement->stmt();
  sqlite3_clear_bindings(stmt);
  const int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 0; i < count; ++i) {
    // Arguments count from 0 and SQLite parameters from 1. With two parameters and one argument, i
    // = 0 binds arguments[0] to parameter 1 and i = 1 binds NULL to parameter 2.
    bindObject(size_t(i) < arguments.size() ? arguments[size_t(i)] : Value::null(), i + 1, stmt);
  }
  return true;
}

bool DornDatabase::execUpdate(std::string_view sql, const Array& arguments) {
  std::shared_ptr<DornDBStatement> statement;
  bool fromCache = false;
  if (!prepare(sql, arguments, statement, fromCache)) return false;
  const int rc = sqlite3_step(statement->stmt());
  bool ok = rc == SQLITE_DONE;
  if (ok) {
    lastError_.reset();
    // An update is cached only after it succeeded, and only if its text has no entry yet; an
    // existing entry may be in use by a result set and must not be replaced.
    if (isCachedStatements_ && !fromCache && !cachedStmtsDict_.contains(sql)) {
      statement->reset();
      cachedStmtsDict_.emplace(std::string(sql), statement);
      // The cache now holds this statement, so the end of the method must reset it rather than
      // close it.
      fromCache = true;
    }
  } else if (rc == SQLITE_ROW) {
    setError(DornDatabaseErrorUpdateReturnedRow, kUpdateReturnedRow);
  } else {
    setSqliteError();
  }
  if (fromCache) {
    statement->reset();
  } else {
    statement->close();
  }
  isExecutingStatement_ = false;
  return ok;
}

std::unique_ptr<DornDBResultSet> DornDatabase::execQuery(std::string_view sql, const Array& arguments) {
  std::shared_ptr<DornDBStatement> statement;
  bool fromCache = false;
  if (!prepare(sql, arguments, statement, fromCache)) return nullptr;
  if (isCachedStatements_ && !fromCache && !cachedStmtsDict_.contains(sql)) {
    cachedStmtsDict_.emplace(std::string(sql), statement);
  }
  // Keeps prepare from handing this statement out again and clearCachedStatements from closing it
  // until resultSetDidClose clears the flag.
  statement->inUse = true;
  std::unique_ptr<DornDBResultSet> resultSet(new DornDBResultSet(statement, this));
  // A plain pointer, since the caller owns the result set; the entry lets close() reach it.
  openResultSets_.insert(resultSet.get());
  // Cleared before any row is stepped, so other statements may run between the rows of this query.
  isExecutingStatement_ = false;
  lastError_.reset();
  return resultSet;
}

// Success leaves lastError_ as it was, so after a 0 an error found there may come from an earlier
// call.
template <class T>
T DornDatabase::countCall(T (*read)(sqlite3*)) {
  if (!db_) {
    setError(DornDatabaseErrorNotOpen, kNotOpen);
    return 0;
  }
  if (isExecutingStatement_) {
    setError(DornDatabaseErrorExecuting, kExecuting);
    return 0;
  }
  isExecutingStatement_ = true;
  T n = read(db_);
  isExecutingStatement_ = false;
  return n;
}

int DornDatabase::changes() { return countCall<int>(sqlite3_changes); }

// The template argument is SQLite's own integer type, which must match the function pointer
// exactly even where int64_t is a different type of the same width.
int64_t DornDatabase::lastInsertRowId() { return countCall<sqlite3_int64>(sqlite3_last_insert_rowid); }

void DornDatabase::bindObject(const Value& object, int column, sqlite3_stmt* statement) {
  using Kind = Value::Kind;
  switch (object.kind()) {
    case Kind::Null:
      sqlite3_bind_null(statement, column);
      return;
    case Kind::Data: {
      const platform::Data& bytes = *object.asData();
      if (bytes.empty()) {
        // Empty data may have a null pointer, and binding a null blob pointer would store NULL.
        sqlite3_bind_zeroblob(statement, column, 0);
      } else {
        sqlite3_bind_blob64(statement, column, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
      }
      return;
    }
    case Kind::Date:
      sqlite3_bind_double(statement, column, object.asDate()->unixSeconds());
      return;
    case Kind::Bool:
      sqlite3_bind_int(statement, column, object.boolValue() ? 1 : 0);
      return;
    case Kind::Char:
    case Kind::Int8:
    case Kind::UInt8:
    case Kind::Int16:
    case Kind::UInt16:
    case Kind::Int32:
      sqlite3_bind_int(statement, column, int(object.int64Value()));
      return;
    // A uint32 can exceed the 32-bit signed maximum: 4000000000 is above 2147483647, so it takes
    // the 64-bit call.
    case Kind::UInt32:
    case Kind::Int64:
      sqlite3_bind_int64(statement, column, object.int64Value());
      return;
    case Kind::UInt64:
      // SQLite integers are signed, so values above 9223372036854775807 are stored as negatives:
      // 18446744073709551615 becomes -1.
      sqlite3_bind_int64(statement, column, sqlite3_int64(object.uint64Value()));
      return;
    case Kind::Float:
    case Kind::Double:
      sqlite3_bind_double(statement, column, object.doubleValue());
      return;
    case Kind::String: {
      const std::string& text = *object.asString();
      sqlite3_bind_text64(statement, column, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      return;
    }
    case Kind::Array:
    case Kind::Dictionary:
    case Kind::Object: {
      const std::string text = object.description();
      // SQLITE_TRANSIENT makes SQLite copy the text, which is needed here because the local string
      // dies on return.
      sqlite3_bind_text64(statement, column, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      return;
    }
  }
}

// Adds no surrounding quotes; the caller supplies them. "it's" comes out as "it''s", and null
// cannot be told from an empty string in the result.
std::string DornDatabase::sqlString(const Value& value) {
  if (value.isNull()) return "";
  std::string text = value.isString() ? *value.asString() : value.description();
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

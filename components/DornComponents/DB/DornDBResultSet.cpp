/*
 * Steps a prepared SQLite statement row by row and converts the columns of the current row. The
 * numeric, text and blob getters pass through rowStatement(), which gives null unless a row is
 * current and the index is in range, so they need no checks of their own. Lookups by name turn
 * into an index first. When the rows end or a step fails, next() closes the set, which hands the
 * statement back to the connection.
 */
#include "components/DornComponents/DB/DornDBResultSet.h"

#include "components/DornComponents/DB/DornDatabase.h"

using platform::Value;

namespace {

std::string lowered(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

DornDBResultSet::~DornDBResultSet() { close(); }

void DornDBResultSet::close() {
  hasRow_ = false;
  // Both members are cleared before the connection is told, so a nested or repeated close() finds
  // nothing left to do. The local pointer keeps the statement alive during the call.
  std::shared_ptr<DornDBStatement> statement = std::move(statement_);
  statement_.reset();
  if (mDB_) {
    DornDatabase* db = mDB_;
    mDB_ = nullptr;
    db->resultSetDidClose(this, statement);
  } else if (statement) {
    // The connection has already let go of this set, so only the mark is cleared; the statement is
    // finalized when its last owner goes.
    statement->inUse = false;
  }
}

bool DornDBResultSet::next() {
  if (!statement_ || !statement_->stmt()) return false;
  sqlite3_stmt* stmt = statement_->stmt();
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    error_.reset();
    hasRow_ = true;
    return true;
  }
  if (rc != SQLITE_DONE) {
    // The error is read before close(), because giving the statement back can change what the
    // connection reports as its latest error.
    sqlite3* db = sqlite3_db_handle(stmt);
    const char* message = sqlite3_errmsg(db);
    error_ = platform::Error::withDescription(std::string(DornDatabaseErrorDomain), sqlite3_errcode(db),
                                              message ? message : "");
  }
  close();
  return false;
}

sqlite3_stmt* DornDBResultSet::rowStatement(int index) const {
  if (!hasRow_ || !statement_ || index < 0) return nullptr;
  sqlite3_stmt* stmt = statement_->stmt();
  if (!stmt || index >= sqlite3_column_count(stmt)) return nullptr;
  return stmt;
}

std::optional<platform::Dictionary> DornDBResultSet::resultRowDictionary() const {
  if (!hasRow_ || !statement_ || !statement_->stmt()) return std::nullopt;
  sqlite3_stmt* stmt = statement_->stmt();
  platform::Dictionary row;
  const int count = sqlite3_column_count(stmt);
  for (int i = 0; i < count; ++i) {
    if (sqlite3_column_type(stmt, i) == SQLITE_NULL) continue;
    const char* name = sqlite3_column_name(stmt, i);
    row.set(Value(name ? name : ""), objectForColumnIndex(i));
  }
  return row;
}

std::optional<platform::Array> DornDBResultSet::resultArray() {
  platform::Array rows;
  // Starts after the current row, and leaves the set closed. A row read earlier with next() is not
  // included.
  while (next()) {
    if (auto row = resultRowDictionary()) rows.emplace_back(std::move(*row));
  }
  // next() returns false both at the end and on failure; only error_ tells them apart, and the
  // rows gathered so far are dropped.
  if (error_) return std::nullopt;
  return rows;
}

int DornDBResultSet::intForColumnIndex(int index) const {
  sqlite3_stmt* stmt = rowStatement(index);
  return stmt ? sqlite3_column_int(stmt, index) : 0;
}

int64_t DornDBResultSet::longLongForColumnIndex(int index) const {
  sqlite3_stmt* stmt = rowStatement(index);
  return stmt ? sqlite3_column_int64(stmt, index) : 0;
}

double DornDBResultSet::doubleForColumnIndex(int index) const {
  sqlite3_stmt* stmt = rowStatement(index);
  return stmt ? sqlite3_column_double(stmt, index) : 0;
}

bool DornDBResultSet::boolForColumnIndex(int index) const { return intForColumnIndex(index) != 0; }

std::optional<platform::Data> DornDBResultSet::dataForColumnIndex(int index) const {
  sqlite3_stmt* stmt = rowStatement(index);
  if (!stmt || sqlite3_column_type(stmt, index) == SQLITE_NULL) return std::nullopt;
  // The blob is fetched before its size, since fetching may convert the value and change the size.
  // SQLite gives a null pointer for an empty blob.
  auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, index));
  const int size = sqlite3_column_bytes(stmt, index);
  if (!bytes || size <= 0) return std::nullopt;
  return platform::Data(bytes, bytes + size);
}

std::optional<std::string> DornDBResultSet::stringForColumnIndex(int index) const {
  sqlite3_stmt* stmt = rowStatement(index);
  if (!stmt || sqlite3_column_type(stmt, index) == SQLITE_NULL) return std::nullopt;
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  // Asked for after the text, so it counts the UTF-8 bytes. Using it instead of the terminator
  // keeps text with embedded zero bytes whole.
  const int size = sqlite3_column_bytes(stmt, index);
  return text ? std::string(text, size_t(size)) : std::string();
}

Value DornDBResultSet::objectForColumnIndex(int index) const {
  sqlite3_stmt* stmt = rowStatement(index);
  if (!stmt) return Value();
  switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_INTEGER:
      return Value(int64_t(sqlite3_column_int64(stmt, index)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt, index));
    case SQLITE_TEXT:
      return Value(*stringForColumnIndex(index));
    case SQLITE_BLOB:
      // dataForColumnIndex() gives nothing for an empty blob; here that becomes empty data, to
      // keep it distinct from NULL.
      return Value(dataForColumnIndex(index).value_or(platform::Data{}));
    default:
      return Value();
  }
}

int DornDBResultSet::columnIndexForName(std::string_view name) const {
  if (!statement_ || !statement_->stmt()) return -1;
  // Built at the first lookup and kept. It needs only the statement, not a current row, so names
  // resolve before the first next().
  if (!columnNameToIndexMap_) {
    columnNameToIndexMap_.emplace();
    sqlite3_stmt* stmt = statement_->stmt();
    const int count = sqlite3_column_count(stmt);
    // When names are equal after lowering, the last column wins: "ID" at 0 and "id" at 2 give 2.
    for (int i = 0; i < count; ++i) {
      const char* column = sqlite3_column_name(stmt, i);
      (*columnNameToIndexMap_)[lowered(column ? column : "")] = i;
    }
  }
  auto it = columnNameToIndexMap_->find(lowered(name));
  return it == columnNameToIndexMap_->end() ? -1 : it->second;
}

// A cursor over the rows of a query (made by DornDatabase::execQuery).
//
// next() steps to the next row: true when there is one; at the end, or on a failed step (whose
// error is kept in error()), the result set closes itself. Getters read the current row; without
// one (before the first next(), after the end, after close) and for a column index out of range
// they give 0, false, nothing or null. Names are looked up without regard to ASCII case; a name
// that no column has is index -1.
//
// Closing (close(), the end of the rows, a failed step, the destruction of the result set or the
// closing of its connection) gives the statement back to the connection: a cached statement is
// reset for its next use, any other is finalized.
//
// Thread-safety: none; used on its connection's queue only.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "components/DornComponents/DB/DornDBStatement.h"
#include "platform/value/Value.h"

class DornDatabase;

class DornDBResultSet {
 public:
  ~DornDBResultSet();
  DornDBResultSet(const DornDBResultSet&) = delete;
  DornDBResultSet& operator=(const DornDBResultSet&) = delete;

  bool next();
  // The current row: column name (as SQLite reports it) to value; NULL columns are left out.
  std::optional<platform::Dictionary> resultRowDictionary() const;
  // Steps through the remaining rows; nothing when a step failed.
  std::optional<platform::Array> resultArray();

  int intForColumnIndex(int index) const;
  int64_t longLongForColumnIndex(int index) const;
  double doubleForColumnIndex(int index) const;
  bool boolForColumnIndex(int index) const;
  // A copy of the blob; nothing for a NULL value or an empty blob.
  std::optional<platform::Data> dataForColumnIndex(int index) const;
  // The UTF-8 text; nothing for a NULL value.
  std::optional<std::string> stringForColumnIndex(int index) const;
  // Integer as int64, float as double, text as string, blob as data, NULL as null.
  platform::Value objectForColumnIndex(int index) const;

  int intForColumnName(std::string_view name) const { return intForColumnIndex(columnIndexForName(name)); }
  int64_t longLongForColumnName(std::string_view name) const { return longLongForColumnIndex(columnIndexForName(name)); }
  double doubleForColumnName(std::string_view name) const { return doubleForColumnIndex(columnIndexForName(name)); }
  bool boolForColumnName(std::string_view name) const { return boolForColumnIndex(columnIndexForName(name)); }
  std::optional<platform::Data> dataForColumnName(std::string_view name) const {
    return dataForColumnIndex(columnIndexForName(name));
  }
  std::optional<std::string> stringForColumnName(std::string_view name) const {
    return stringForColumnIndex(columnIndexForName(name));
  }
  platform::Value objectForColumnName(std::string_view name) const {
    return objectForColumnIndex(columnIndexForName(name));
  }
  int columnIndexForName(std::string_view name) const;

  void close();
  bool isClosed() const { return !statement_; }
  const std::optional<platform::Error>& error() const { return error_; }

 private:
  friend class DornDatabase;
  DornDBResultSet(std::shared_ptr<DornDBStatement> statement, DornDatabase* db)
      : statement_(std::move(statement)), mDB_(db) {}
  // The statement when there is a current row and index names one of its columns.
  sqlite3_stmt* rowStatement(int index) const;

  std::shared_ptr<DornDBStatement> statement_;
  DornDatabase* mDB_;  // not owned; cleared when the connection closes
  std::optional<platform::Error> error_;
  mutable std::optional<std::unordered_map<std::string, int>> columnNameToIndexMap_;
  bool hasRow_ = false;
};

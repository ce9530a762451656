// One SQLite connection: open, close, statements with bound values, errors.
//
// Statements: execUpdate runs one statement that returns no rows; execQuery prepares and binds one
// query and returns an open result set positioned before the first row (the rows are stepped
// later, through the result set). Only the first statement of the SQL text runs. Parameters 1 to
// the statement's parameter count are bound from the arguments in order; a missing argument binds
// NULL and surplus arguments are ignored.
//
// Binding (bindObject): null NULL; data a blob of its bytes (empty data an empty blob, not NULL);
// a date its seconds since 1970 as a double; a boolean 0 or 1; char, int8, uint8, int16, uint16 and
// int32 numbers a 32-bit integer; uint32, int64 and uint64 a 64-bit integer; float and double a
// double; a string its UTF-8 text; anything else the text of its description. Text and blobs are
// copied by SQLite when bound, so arguments may go away before the rows are read.
//
// Statement cache (off at creation): with caching on, the statement prepared for an SQL text is
// kept and reset for the next use of the same text; a cached statement that an open result set
// still steps is never handed out again (the second user gets a statement of its own), and a
// cached statement whose result set closes is reset, so it holds no lock.
//
// Errors: failures answer false, nothing or 0 and leave an error (domain "DornDatabase", the code
// and description below, or SQLite's code and message) in lastError(); a successful update or
// query clears it. Nothing is thrown.
//
// Thread-safety: none. A connection, its statements and result sets are used only on the queue of
// the DornDBWrapper that owns it (inside its blocks).
#pragma once

#include <sqlite3.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "components/DornComponents/DB/DornDBResultSet.h"
#include "components/DornComponents/DB/DornDBStatement.h"
#include "platform/value/Value.h"

inline constexpr std::string_view DornDatabaseErrorDomain = "DornDatabase";

enum DornDatabaseErrorCode : int64_t {
  DornDatabaseErrorUpdateReturnedRow = 1000,  // "Error: An executeUpdate is being called with a query string."
  DornDatabaseErrorNotOpen = 1001,            // "Error: Not available database connection."
  DornDatabaseErrorEmptySQL = 1002,           // "Error: Empty sqlString."
  DornDatabaseErrorExecuting = 1003,          // "Error: The database is executing statement."
};

class DornDBWrapper;

class DornDatabase {
 public:
  // Records the path and makes its parent folder (with intermediate folders) when missing;
  // failures there are ignored.
  explicit DornDatabase(std::string path);
  static std::shared_ptr<DornDatabase> databaseWithPath(std::string path);
  // Closes the connection; when SQLite still refuses to close it, the handle is handed to SQLite
  // to be freed once its last statement or backup is done.
  ~DornDatabase();
  DornDatabase(const DornDatabase&) = delete;
  DornDatabase& operator=(const DornDatabase&) = delete;

  // True when already open; else opens (creating) the file.
  bool open();
  // Closes every cached statement and open result set, then the connection. When SQLite answers
  // busy or locked, the statements it still lists for the connection are finalized and it is
  // closed again; if it is still busy (an unfinished backup), the error is recorded, the connection
  // stays open and false is returned.
  bool close();
  bool reopen();

  bool execUpdate(std::string_view sql, const platform::Array& arguments);
  template <class... Args>
  bool execUpdate(std::string_view sql, const Args&... args) {
    return execUpdate(sql, platform::Array{platform::Value(args)...});
  }
  std::unique_ptr<DornDBResultSet> execQuery(std::string_view sql, const platform::Array& arguments);
  template <class... Args>
  std::unique_ptr<DornDBResultSet> execQuery(std::string_view sql, const Args&... args) {
    return execQuery(sql, platform::Array{platform::Value(args)...});
  }

  // SQLite's counts for the connection; 0 with error 1001 or 1003 when closed or executing.
  int changes();
  int64_t lastInsertRowId();

  const std::optional<platform::Error>& lastError() const { return lastError_; }
  sqlite3* sqliteHandle() const { return db_; }
  const std::string& dbPath() const { return dbPath_; }

  bool hasOpenResultSet() const { return !openResultSets_.empty(); }
  void closeAllOpenResultSets();
  void clearCachedStatements();
  bool isCachedStatements() const { return isCachedStatements_; }
  void setIsCachedStatements(bool cached) { isCachedStatements_ = cached; }

  static void bindObject(const platform::Value& object, int column, sqlite3_stmt* statement);
  // A value for inclusion in SQL text: single quotes doubled; null gives "".
  static std::string sqlString(const platform::Value& value);

 private:
  friend class DornDBResultSet;
  friend class DornDBWrapper;

  // Steps 1 to 4 of an update or a query: checks, executing mark, statement (cached or fresh),
  // bindings. On failure the error is recorded and the mark cleared.
  bool prepare(std::string_view sql, const platform::Array& arguments, std::shared_ptr<DornDBStatement>& statement,
               bool& fromCache);
  bool isCached(const std::shared_ptr<DornDBStatement>& statement) const;
  void resultSetDidClose(DornDBResultSet* resultSet, const std::shared_ptr<DornDBStatement>& statement);
  // changes and lastInsertRowId: the count under the executing mark.
  template <class T>
  T countCall(T (*read)(sqlite3*));
  void setError(int64_t code, std::string description);
  void setSqliteError();

  sqlite3* db_ = nullptr;
  const std::string dbPath_;
  std::optional<platform::Error> lastError_;
  bool isCachedStatements_ = false;
  bool isExecutingStatement_ = false;
  std::map<std::string, std::shared_ptr<DornDBStatement>, std::less<>> cachedStmtsDict_;
  std::set<DornDBResultSet*> openResultSets_;
};

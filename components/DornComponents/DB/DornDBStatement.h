// One prepared SQLite statement, owned: finalized by close() or when the object goes away.
//
// Thread-safety: none; statements belong to their connection's queue (DornDBWrapper).
#pragma once

#include <sqlite3.h>

#include <string>

class DornDBStatement {
 public:
  DornDBStatement(sqlite3_stmt* stmt, std::string sqlString) : stmt_(stmt), sqlString_(std::move(sqlString)) {}
  ~DornDBStatement() { close(); }
  DornDBStatement(const DornDBStatement&) = delete;
  DornDBStatement& operator=(const DornDBStatement&) = delete;

  sqlite3_stmt* stmt() const { return stmt_; }
  const std::string& sqlString() const { return sqlString_; }

  // Finalizes the statement (nothing when already closed).
  void close() {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  void reset() {
    if (stmt_) sqlite3_reset(stmt_);
  }

  // Set while an open result set steps this statement: a cached statement in use is never handed
  // to another query or update.
  bool inUse = false;

 private:
  sqlite3_stmt* stmt_;
  std::string sqlString_;
};

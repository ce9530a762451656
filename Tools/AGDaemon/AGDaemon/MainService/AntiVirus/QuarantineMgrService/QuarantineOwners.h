// Whose the quarantine's rows are: the table "QuarantineOwner" beside "Quarantine", one row
// (origPath, origMd5, ownerUid) per quarantined row, naming the user who owned the original file
// when it was detected. A database written before owners were kept opens as it is: its rows are
// given, once, the owner of the home folder their path lies in, else root.
//
// Thread-safety: none of its own; the quarantine store calls it under its store lock, inside its
// transactions.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "frameworks/Lodestore/Lodestore.h"

// Whose rows an operation may see and act on: one user's, or everyone's (none).
using AGQuarantineScope = std::optional<uid_t>;

class AGQuarantineOwners {
 public:
  static constexpr const char* kTableName = "QuarantineOwner";
  static const lode::Schema& schema();

  // Creates and binds the table, then gives every row of quarantine that has no owner one.
  bool open(lode::Database& database, lode::Table& quarantine);
  bool isOpen() const { return table_ != nullptr; }
  // The table, null while not open.
  const lode::Table* table() const { return table_.get(); }

  // The owner of a row (root for a row without one).
  uid_t ownerOf(const std::string& origPath, const std::string& origMd5);
  // Every row's owner, by (origPath, origMd5).
  std::map<std::pair<std::string, std::string>, uid_t> all();
  bool set(const std::string& origPath, const std::string& origMd5, uid_t owner);
  bool remove(const std::string& origPath, const std::string& origMd5);

  // Whether scope holds the row.
  bool inScope(const AGQuarantineScope& scope, const std::string& origPath, const std::string& origMd5) {
    return !scope || ownerOf(origPath, origMd5) == *scope;
  }

  // The owner of the home folder path lies in ("<R>/home/<name>", "<R>/Users/<name>" or a home of the
  // user database), root when it lies in none.
  static uid_t ownerOfHomeContaining(const std::string& path);

  // Lets go of the table before its database is closed.
  void close() { table_.reset(); }

 private:
  std::unique_ptr<lode::Table> table_;
};

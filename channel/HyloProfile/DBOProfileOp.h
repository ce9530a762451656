// The profile items last accepted by the back end: the table kv_profile (one row per key id) of
// one SQLite file, behind a DornDBWrapper.
//
// Types 1, 2 and 5 keep their value in int_value, type 3 in string_value, type 4 in blob_value;
// other types are not stored. Every change is one transaction: all of it or nothing.
//
// Thread-safety: every member may be called from any thread (the wrapper serialises).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/HyloProfile/DornKVProfileItem.h"
#include "components/DornComponents/DB/DornDBWrapper.h"

class DBOProfileOp {
 public:
  // initWithFilePath: opens the file (its folder is made) and creates the table and its index.
  explicit DBOProfileOp(const std::string& path);

  // Stores the items of types 1 to 5 (INSERT OR REPLACE); true when every statement and the commit
  // succeeded, otherwise nothing is stored.
  bool insertProfileItems(const std::vector<DornKVProfileItem>& items);
  // Removes the rows of these key ids; true when every statement and the commit succeeded,
  // otherwise nothing is removed.
  bool deleteProfileItemsWithKeyIDs(const std::vector<int64_t>& keyIDs);
  std::optional<DornKVProfileItem> profileItemForKeyID(int64_t keyID);
  // The rows of these key ids in result order; nothing when there is none.
  std::optional<std::vector<DornKVProfileItem>> getProfileItemsWithKeyIDs(const std::vector<int64_t>& keyIDs);
  bool isEmpty();

  const std::shared_ptr<DornDBWrapper>& wrapper() const { return db_; }

 private:
  std::shared_ptr<DornDBWrapper> db_;
};

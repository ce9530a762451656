// What restores a stored copy, kept beside it in the store folder: "<name>.record" next to the
// stored file "<name>", a binary property list of the copy's key, method and digest and of every
// row that uses it (each with its owner), the same values the database holds. The store folder is
// 0700 and the file 0600, both the daemon's: only root reads the keys.
//
// The database is what the store reads while it is sound; the records are what it is rebuilt from
// when it is new or was damaged, and what tells at start whether a stored copy without a row can
// be finished. A store written before records were kept has none; they are written at start from
// its rows.
//
// Layout of the list (a dictionary): "format" 1, "quaranName", "quaranMd5", "encryptMethod",
// "encryptParam", and "rows", an array of dictionaries holding the columns of each row as the table
// stores them (origAttrs as its binary property list) and "ownerUid".
//
// Thread-safety: no state; the store calls it under its lock.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/QuaranFileRecord.h"
#include "platform/value/Value.h"

struct AGStoredCopyRecord {
  static constexpr const char* kSuffix = ".record";

  struct Row {
    QuaranFileRecord record;
    uid_t owner = 0;
  };
  std::string quaranName;
  std::string quaranMd5;
  int64_t encryptMethod = 0;
  std::string encryptParam;
  std::vector<Row> rows;  // ordered by (origPath, origMd5)

  // The record of a copy's rows (each row's own copy fields are taken from the first one).
  static AGStoredCopyRecord of(const std::string& quaranName, std::vector<Row> rows);

  // The file's bytes: the same rows give the same bytes.
  platform::Data encode() const;
  // None when the bytes are no record of this layout (damaged, another format).
  static std::optional<AGStoredCopyRecord> decode(const platform::Data& bytes);

  // The name of the record beside the stored file quaranName.
  static std::string fileName(const std::string& quaranName) { return quaranName + kSuffix; }

  // Writes the record of quaranName in the store folder (a temporary renamed over it, 0600); with
  // flush, the file's content is on disk before the rename (the folder is the caller's to flush).
  // errno is set on failure.
  bool write(int storeFolder, bool flush) const;
  // The record beside quaranName; none when it is missing or unreadable.
  static std::optional<AGStoredCopyRecord> read(int storeFolder, const std::string& quaranName);
  // Removes the record beside quaranName (true when it is gone, also when it was never there).
  static bool remove(int storeFolder, const std::string& quaranName);
  // Whether name is a temporary of write() left by a run that was killed.
  static bool isTemporaryName(const std::string& name);
};

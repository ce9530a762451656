// What restores a stored copy for one of its rows, kept beside it in the store folder:
// "<name>-<tag>.record" next to the stored file "<name>" for each row that uses it (tag: the first
// 16 hex digits of the MD5 of the row's original path), a binary property list of the copy's key,
// method and digest and of the row with its owner, the same values the database holds. One file a
// row: adding or removing a row of a copy that many paths share touches that row's file alone.
// The store folder is 0700 and the files 0600, all the daemon's: only root reads the keys.
//
// The database is what the store reads while it is sound; the records are what it is rebuilt from
// when it is new or was damaged, and what tells at start whether a stored copy without a row can
// be finished. A store written before records were kept has none; they are written at start from
// its rows.
//
// Layout of the list (a dictionary): "format" 1, "quaranName", "quaranMd5", "encryptMethod",
// "encryptParam", and "rows", an array of one dictionary holding the columns of the row as the
// table stores them (origAttrs as its binary property list) and "ownerUid".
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
  std::vector<Row> rows;  // one (a file holds one row)

  // The record of one row of the copy quaranName (the copy's fields are the row's).
  static AGStoredCopyRecord of(const std::string& quaranName, Row row);

  // The file's bytes: the same rows give the same bytes.
  platform::Data encode() const;
  // None when the bytes are no record of this layout (damaged, another format).
  static std::optional<AGStoredCopyRecord> decode(const platform::Data& bytes);

  // The name of the record of the row of origPath beside the stored file quaranName.
  static std::string fileName(const std::string& quaranName, const std::string& origPath);
  // The stored file a record's name is beside; none for a name that is no record's.
  static std::optional<std::string> copyOfFileName(const std::string& name);

  // Writes the record in the store folder (a temporary renamed over it, 0600); with flush, the
  // file's content is on disk before the rename (the folder is the caller's to flush). errno is set
  // on failure.
  bool write(int storeFolder, bool flush) const;
  // The record in the file name; none when it is missing, unreadable or not that name's.
  static std::optional<AGStoredCopyRecord> read(int storeFolder, const std::string& fileName);
  // Removes the record of a row (true when it is gone, also when it was never there).
  static bool remove(int storeFolder, const std::string& quaranName, const std::string& origPath);
  // Whether name is a temporary of write() left by a run that was killed.
  static bool isTemporaryName(const std::string& name);
};

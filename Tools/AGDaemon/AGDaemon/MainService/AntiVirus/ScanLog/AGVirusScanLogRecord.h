// One row of the table "AGViruScanLog": one finished on-demand scan, or one real-time detection.
//
// Storage: ID INTEGER PRIMARY KEY AUTOINCREMENT (assigned by the database), scanType INTEGER, scanEngineMask INTEGER
// (always 0), scanBeginTime REAL (seconds since 1970), scanCostSeconds REAL, isCancled INTEGER,
// scanFileNum, foundVirusNum, handleVirusSucNum INTEGER, virusData BLOB (the archive of the array
// of AGFoundVirusMessage, which reads back as the same array).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "frameworks/AGCommon/AGFoundVirusMessage.h"
#include "frameworks/AGCommon/AGVirusScanLogMessage.h"
#include "frameworks/Lodestore/Lodestore.h"
#include "platform/value/Value.h"

enum SCAN_TYPE : int64_t {
  SCAN_TYPE_USER_DIRS = 0,    // the users' folders
  SCAN_TYPE_DATA_VOLUME = 1,  // the whole data volume
  SCAN_TYPE_CHOSEN_PATHS = 2, // paths chosen by the user
  SCAN_TYPE_REAL_TIME = 3,    // a real-time detection
};

class AGVirusScanLogRecord {
 public:
  virtual ~AGVirusScanLogRecord() = default;

  int32_t ID = 0;
  int64_t scanType = SCAN_TYPE_USER_DIRS;
  uint64_t scanEngineMask = 0;
  platform::Date scanBeginTime;
  double scanCostSeconds = 0;
  bool isCancled = false;
  uint64_t scanFileNum = 0;
  uint64_t foundVirusNum = 0;
  uint64_t handleVirusSucNum = 0;
  // Set before an insert so that the database assigns ID; the new row's id lands in
  // lastInsertedRowID.
  bool isAutoIncrement = false;
  int64_t lastInsertedRowID = 0;

  // The detections; a record that has none gives an empty array, ready to be appended to.
  std::vector<std::shared_ptr<const AGFoundVirusMessage>>& virusData();
  const std::vector<std::shared_ptr<const AGFoundVirusMessage>>& virusData() const;

  // The table's columns, in order. Refuses subclasses: the mapping is for this class only.
  static const lode::Schema& objectRelationalMappingForLodestore(
      const std::type_info& cls = typeid(AGVirusScanLogRecord));
  static const std::vector<std::string>& AllProperties();
  static const lode::Column* PropertyNamed(const std::string& name);

  lode::Row toRow() const;
  // The record of a row; none when a column holds a value of the wrong kind.
  static std::optional<AGVirusScanLogRecord> fromRow(const lode::Row& row);

  // The message fields, copied one to one (ID and scanEngineMask are not carried in messages).
  static AGVirusScanLogRecord fromMessage(const AGVirusScanLogMessage& message);
  std::shared_ptr<AGVirusScanLogMessage> toMessage() const;

 private:
  std::vector<std::shared_ptr<const AGFoundVirusMessage>> virusData_;
};

// A mapping asked for a class other than AGVirusScanLogRecord.
class AGScanLogOrmInheritanceError : public std::logic_error {
 public:
  AGScanLogOrmInheritanceError() : std::logic_error("Inheritance is not supported for ORM") {}
};

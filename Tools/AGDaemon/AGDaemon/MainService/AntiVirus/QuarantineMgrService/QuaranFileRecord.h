// One row of the table "Quarantine": a quarantined path and the stored file of its content.
//
// The description never shows encryptParam (the stored file's key).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "frameworks/Lodestore/Lodestore.h"
#include "platform/value/Value.h"

class QuaranFileRecord {
 public:
  std::string origPath;
  std::string origMd5;
  std::string quaranName;
  std::string quaranMd5;
  int64_t encryptMethod = 0;
  std::string encryptParam;
  int64_t detectEngine = 0;
  int64_t virusType = 0;
  std::string virusName;
  std::optional<platform::Dictionary> origAttrs;
  platform::Date addTime;

  virtual ~QuaranFileRecord() = default;

  // The table's columns, in order. Refuses subclasses: a mapping is for this class only.
  static const lode::Schema& objectRelationalMappingForLodestore(const std::type_info& cls = typeid(QuaranFileRecord));
  static const std::vector<std::string>& AllProperties();
  static const lode::Column* PropertyNamed(const std::string& name);
  // One descriptor per column.
  static const lode::Column& origPathProperty();
  static const lode::Column& origMd5Property();
  static const lode::Column& quaranNameProperty();
  static const lode::Column& quaranMd5Property();
  static const lode::Column& encryptMethodProperty();
  static const lode::Column& encryptParamProperty();
  static const lode::Column& detectEngineProperty();
  static const lode::Column& virusTypeProperty();
  static const lode::Column& virusNameProperty();
  static const lode::Column& origAttrsProperty();
  static const lode::Column& addTimeProperty();

  lode::Row toRow() const;
  // The record of a row; none when a column holds a value of the wrong kind.
  static std::optional<QuaranFileRecord> fromRow(const lode::Row& row);

  // Path, MD5s, names, engine and type; never the key.
  std::string description() const;
};

// A mapping asked for a class other than QuaranFileRecord.
class OrmInheritanceError : public std::logic_error {
 public:
  OrmInheritanceError() : std::logic_error("Inheritance is not supported for ORM") {}
};

/*
 * Converts a quarantine record between its in-memory form and a row of its table. One schema,
 * built on first use, fixes the column names, types, order and indexes; the property functions
 * reach into it by position, while toRow and fromRow go by name. A new column therefore has to be
 * added in the schema, in both conversions and among the property functions. Reading demands only
 * a path and an MD5, and falls back to defaults for the rest.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/QuaranFileRecord.h"

#include "platform/log/Log.h"
#include "platform/plist/Plist.h"

using lode::Column;
using lode::ColumnType;
using platform::Value;

namespace {

// A function-local static is built once, even with several threads calling, and lives until exit,
// so the references handed out by the functions below stay valid.
const lode::Schema& schema() {
  static const lode::Schema s{
      {
          {"origPath", ColumnType::Text},
          {"origMd5", ColumnType::Text},
          {"quaranName", ColumnType::Text},
          {"quaranMd5", ColumnType::Text},
          {"encryptMethod", ColumnType::Integer},
          {"encryptParam", ColumnType::Text},
          {"detectEngine", ColumnType::Integer},
          {"virusType", ColumnType::Integer},
          {"virusName", ColumnType::Text},
          {"origAttrs", ColumnType::Blob},  // binary property list of the attribute dictionary
          {"addTime", ColumnType::Real},    // seconds since 1970
      },
      // The last index serves the count of a stored copy's rows after each restore and delete; a
      // database written before it gets it when the table is opened.
      {{"origMd5"}, {"origPath", "origMd5"}, {"quaranName", "quaranMd5"}},
  };
  return s;
}

// The index is the column's position in schema(). A column inserted anywhere but at the end shifts
// those after it, and the numbers in the property functions must shift too.
const Column& col(size_t i) { return schema().columns[i]; }

// Null when the column holds no text; fromRow relies on this to tell a missing value from an empty
// string.
const std::string* text(const lode::Row& row, const char* name) { return row[name].asString(); }

}  // namespace

const lode::Schema& QuaranFileRecord::objectRelationalMappingForLodestore(const std::type_info& cls) {
  // type_info compares exact types, so the typeid of a derived class is unequal and throws. The
  // default argument passes.
  if (cls != typeid(QuaranFileRecord)) throw OrmInheritanceError();
  return schema();
}

const std::vector<std::string>& QuaranFileRecord::AllProperties() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& c : schema().columns) v.push_back(c.name);
    return v;
  }();
  return names;
}

const Column* QuaranFileRecord::PropertyNamed(const std::string& name) { return schema().column(name); }

const Column& QuaranFileRecord::origPathProperty() { return col(0); }
const Column& QuaranFileRecord::origMd5Property() { return col(1); }
const Column& QuaranFileRecord::quaranNameProperty() { return col(2); }
const Column& QuaranFileRecord::quaranMd5Property() { return col(3); }
const Column& QuaranFileRecord::encryptMethodProperty() { return col(4); }
const Column& QuaranFileRecord::encryptParamProperty() { return col(5); }
const Column& QuaranFileRecord::detectEngineProperty() { return col(6); }
const Column& QuaranFileRecord::virusTypeProperty() { return col(7); }
const Column& QuaranFileRecord::virusNameProperty() { return col(8); }
const Column& QuaranFileRecord::origAttrsProperty() { return col(9); }
const Column& QuaranFileRecord::addTimeProperty() { return col(10); }

lode::Row QuaranFileRecord::toRow() const {
  lode::Row row;
  row.set("origPath", origPath);
  row.set("origMd5", origMd5);
  row.set("quaranName", quaranName);
  row.set("quaranMd5", quaranMd5);
  row.set("encryptMethod", int64_t(encryptMethod));
  row.set("encryptParam", encryptParam);
  row.set("detectEngine", int64_t(detectEngine));
  row.set("virusType", int64_t(virusType));
  row.set("virusName", virusName);
  // Attributes that are absent and attributes that fail to encode both end up as an empty value:
  // the row is still stored, and only the attributes are lost.
  if (origAttrs) {
    auto encoded = platform::plist::encodeBinary(Value(*origAttrs));
    if (encoded.ok()) row.set("origAttrs", Value(std::move(encoded.value())));
    else row.set("origAttrs", Value());
  } else {
    row.set("origAttrs", Value());
  }
  row.set("addTime", addTime.unixSeconds());
  return row;
}

std::optional<QuaranFileRecord> QuaranFileRecord::fromRow(const lode::Row& row) {
  QuaranFileRecord r;
  const std::string* path = text(row, "origPath");
  const std::string* md5 = text(row, "origMd5");
  // Path and MD5 together identify a row, also in the owner table, so a row without either gives
  // no record. The other texts just stay empty.
  if (!path || !md5) return std::nullopt;
  r.origPath = *path;
  r.origMd5 = *md5;
  if (auto s = text(row, "quaranName")) r.quaranName = *s;
  if (auto s = text(row, "quaranMd5")) r.quaranMd5 = *s;
  if (auto s = text(row, "encryptParam")) r.encryptParam = *s;
  if (auto s = text(row, "virusName")) r.virusName = *s;
  // A null method becomes -1 and not 0, because 0 means a plain copy to
  // FileEncryptor::decryptFile, while -1 is a method it refuses.
  r.encryptMethod = row["encryptMethod"].isNull() ? -1 : row["encryptMethod"].int64Value();
  r.detectEngine = row["detectEngine"].int64Value();
  r.virusType = row["virusType"].int64Value();
  // A blob that does not decode, or decodes to something other than a dictionary, leaves origAttrs
  // unset and does not fail the record.
  if (const platform::Data* blob = row["origAttrs"].asData()) {
    auto decoded = platform::plist::decode(*blob);
    if (decoded.ok())
      if (const platform::Dictionary* d = decoded.value().asDictionary()) r.origAttrs = *d;
  }
  r.addTime = platform::Date::fromUnix(row["addTime"].doubleValue());
  return r;
}

std::string QuaranFileRecord::description() const {
  return platform::log::format(
      "<QuaranFileRecord origPath=%@ origMd5=%@ quaranName=%@ quaranMd5=%@ encryptMethod=%lld detectEngine=%lld "
      "virusType=%lld virusName=%@ addTime=%@>",
      origPath, origMd5, quaranName, quaranMd5, (long long)encryptMethod, (long long)detectEngine,
      (long long)virusType, virusName, addTime.description());
}

/*
 * Converts one scan record between its three forms: the object, the database row and the message
 * exchanged with the application. A save goes through fromMessage() and toRow(), a listing through
 * fromRow() and toMessage(). The static schema fixes the column names, which toRow() and fromRow()
 * repeat as literals, so a renamed column must change in all three places. Detections travel as an
 * array of objects in a message and as one archived blob in a row.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanLog/AGVirusScanLogRecord.h"

#include "frameworks/AGCommon/AGMessageIds.h"
#include "platform/archive/Archive.h"
#include "platform/log/Log.h"

using lode::ColumnType;
using platform::Value;

namespace {

// Built on first use and shared from then on. The index on scanBeginTime serves the scan log's
// listing, which sorts by that column.
const lode::Schema& schema() {
  static const lode::Schema s{
      {
          {"ID", ColumnType::Integer, /*autoIncrementKey=*/true},
          {"scanType", ColumnType::Integer},
          {"scanEngineMask", ColumnType::Integer},
          {"scanBeginTime", ColumnType::Real},  // seconds since 1970
          {"scanCostSeconds", ColumnType::Real},
          {"isCancled", ColumnType::Integer},
          {"scanFileNum", ColumnType::Integer},
          {"foundVirusNum", ColumnType::Integer},
          {"handleVirusSucNum", ColumnType::Integer},
          {"virusData", ColumnType::Blob},  // archive of the array of AGFoundVirusMessage
      },
      {{"scanBeginTime"}},
  };
  return s;
}

// A null column reads as 0, so it does not cost the row. A value that asInt64() cannot give as an
// integer yields nothing, and fromRow() then rejects the row.
std::optional<int64_t> integer(const lode::Row& row, const char* name) {
  const Value& v = row[name];
  if (v.isNull()) return 0;
  return v.asInt64();
}

std::optional<double> real(const lode::Row& row, const char* name) {
  const Value& v = row[name];
  if (v.isNull()) return 0.0;
  return v.asDouble();
}

}  // namespace

std::vector<std::shared_ptr<const AGFoundVirusMessage>>& AGVirusScanLogRecord::virusData() { return virusData_; }
const std::vector<std::shared_ptr<const AGFoundVirusMessage>>& AGVirusScanLogRecord::virusData() const {
  return virusData_;
}

const lode::Schema& AGVirusScanLogRecord::objectRelationalMappingForLodestore(const std::type_info& cls) {
  // The comparison is for the exact type, so a class derived from the record throws as well.
  if (cls != typeid(AGVirusScanLogRecord)) throw AGScanLogOrmInheritanceError();
  return schema();
}

// The names are copied from the schema once, in column order, so the list follows the schema
// without upkeep.
const std::vector<std::string>& AGVirusScanLogRecord::AllProperties() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& c : schema().columns) v.push_back(c.name);
    return v;
  }();
  return names;
}

const lode::Column* AGVirusScanLogRecord::PropertyNamed(const std::string& name) { return schema().column(name); }

lode::Row AGVirusScanLogRecord::toRow() const {
  lode::Row row;
  // Written even for a new record; the insert is told separately to assign an ID.
  row.set("ID", Value(int64_t(ID)));
  row.set("scanType", Value(scanType));
  row.set("scanEngineMask", Value(scanEngineMask));
  row.set("scanBeginTime", Value(scanBeginTime.unixSeconds()));
  row.set("scanCostSeconds", Value(scanCostSeconds));
  row.set("isCancled", Value(isCancled));
  row.set("scanFileNum", Value(scanFileNum));
  row.set("foundVirusNum", Value(foundVirusNum));
  row.set("handleVirusSucNum", Value(handleVirusSucNum));
  platform::Array viruses;
  for (const auto& v : virusData_) viruses.push_back(Value(v));
  auto archive = platform::archive::encode(Value(std::move(viruses)));
  // If archiving fails, the row is still returned without a virusData value, so the scan's times
  // and counts are not lost with its detections.
  if (archive) {
    row.set("virusData", Value(std::move(archive.value())));
  } else {
    AG_LOG("virusData archive error: %@", archive.error());
  }
  return row;
}

// All or nothing: one unreadable column or detection gives no record at all, so callers never see
// a partly filled one.
std::optional<AGVirusScanLogRecord> AGVirusScanLogRecord::fromRow(const lode::Row& row) {
  AGVirusScanLogRecord r;
  auto id = integer(row, "ID");
  auto type = integer(row, "scanType");
  auto mask = integer(row, "scanEngineMask");
  auto begin = real(row, "scanBeginTime");
  auto cost = real(row, "scanCostSeconds");
  auto cancelled = integer(row, "isCancled");
  auto files = integer(row, "scanFileNum");
  auto found = integer(row, "foundVirusNum");
  auto handled = integer(row, "handleVirusSucNum");
  if (!id || !type || !mask || !begin || !cost || !cancelled || !files || !found || !handled) return std::nullopt;
  r.ID = int32_t(*id);
  r.scanType = *type;
  // The row holds signed integers. The cast keeps the bits, so a stored -1 comes back as a mask
  // with all 64 bits set.
  r.scanEngineMask = uint64_t(*mask);
  r.scanBeginTime = platform::Date::fromUnix(*begin);
  r.scanCostSeconds = *cost;
  r.isCancled = *cancelled != 0;
  r.scanFileNum = uint64_t(*files);
  r.foundVirusNum = uint64_t(*found);
  r.handleVirusSucNum = uint64_t(*handled);
  const Value& blob = row["virusData"];
  // Three cases: data with content is decoded, a null or empty blob means no detections, and a
  // value of some other type rejects the row in the else branch.
  if (const platform::Data* data = blob.asData(); data && !data->empty()) {
    // Decoding is limited to the allowed classes, and each item must also be an
    // AGFoundVirusMessage; a single item of another class rejects the whole row.
    auto decoded = platform::archive::decode(*data, AGEnvelopeAllowedClasses());
    if (!decoded) return std::nullopt;
    const platform::Array* array = decoded.value().asArray();
    if (!array) return std::nullopt;
    for (const Value& item : *array) {
      auto v = item.objectAs<AGFoundVirusMessage>();
      if (!v) return std::nullopt;
      r.virusData_.push_back(std::move(v));
    }
  } else if (!blob.isNull() && !data) {
    return std::nullopt;
  }
  return r;
}

// ID and scanEngineMask are not taken from the message and keep the record's defaults; the ID is
// assigned when the record is saved. A message without a begin time gets a default Date. The
// detections are shared pointers to const objects, so they are shared with the message, not
// copied.
AGVirusScanLogRecord AGVirusScanLogRecord::fromMessage(const AGVirusScanLogMessage& message) {
  AGVirusScanLogRecord r;
  r.scanType = message.scanType;
  r.scanBeginTime = message.scanBeginTime.value_or(platform::Date{});
  r.scanCostSeconds = message.scanCostSeconds;
  r.isCancled = message.isCancled;
  r.scanFileNum = message.scanFileNum;
  r.foundVirusNum = message.foundVirusNum;
  r.handleVirusSucNum = message.handleVirusSucNum;
  r.virusData_ = message.virusData;
  return r;
}

// Leaves out ID and scanEngineMask, as fromMessage() does. The new message shares the detection
// objects with the record.
std::shared_ptr<AGVirusScanLogMessage> AGVirusScanLogRecord::toMessage() const {
  auto m = std::make_shared<AGVirusScanLogMessage>();
  m->scanType = scanType;
  m->scanBeginTime = scanBeginTime;
  m->scanCostSeconds = scanCostSeconds;
  m->isCancled = isCancled;
  m->scanFileNum = scanFileNum;
  m->foundVirusNum = foundVirusNum;
  m->handleVirusSucNum = handleVirusSucNum;
  m->virusData = virusData_;
  return m;
}

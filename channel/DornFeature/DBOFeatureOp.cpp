/*
 * Stores feature records as rows of an SQLite table and reads them back as models. The constructor
 * sets up the table before any other method runs. Writes go through a transaction that stops at
 * the first failing statement, and they report success only if the statements and the transaction
 * both succeeded. Queries pass their result set through featuresOf and featureOfRow, while archive
 * and unarchive convert the two extra lists on the way in and out.
 */
#include "channel/DornFeature/DBOFeatureOp.h"

#include "platform/log/Log.h"
#include "platform/plist/Plist.h"

namespace {

// An existing table is left as it is, so a column added here does not reach files already made.
// record_id is SQLite's row id and is assigned on insert. The datetime default applies only to
// inserts that omit the column, and kInsert names it.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS features ( record_id INTEGER PRIMARY KEY,  feature_id INTEGER,  datetime TIMESTAMP "
    "DEFAULT CURRENT_TIMESTAMP,  count INTEGER DEFAULT 1,  int_array_ex BLOB,  string_array_ex BLOB );";
constexpr const char* kCreateIndex = "CREATE INDEX IF NOT EXISTS features_key ON features (record_id DESC);";
// The five marks are filled by position: the order of args in insertFeatures must follow this
// column list.
constexpr const char* kInsert =
    "INSERT INTO features (    feature_id, datetime, count, int_array_ex, string_array_ex)VALUES (    ?, ?, ?, ?, ?);";

// Keeps a missing list apart from an empty one: the first gives an empty value, the second an
// encoded empty array, which unarchive turns back into an empty vector. A list that cannot be
// encoded is stored as if missing.
template <class T>
platform::Value archive(const std::optional<std::vector<T>>& list) {
  if (!list) return platform::Value();
  platform::Array array;
  for (const T& v : *list) array.emplace_back(v);
  auto encoded = platform::plist::encodeBinary(platform::Value(std::move(array)));
  return encoded ? platform::Value(std::move(encoded.value())) : platform::Value();
}

// A list column back, when it holds one; entries of another kind are passed over.
template <class T>
std::optional<std::vector<T>> unarchive(const platform::Value* column) {
  if (!column || !column->isData()) return std::nullopt;
  auto decoded = platform::plist::decode(*column->asData());
  if (!decoded || !decoded.value().isArray()) return std::nullopt;
  std::vector<T> out;
  for (const platform::Value& v : *decoded.value().asArray()) {
    // The result can be shorter than the stored array: read as strings, "a", 3, "b" gives "a",
    // "b".
    if constexpr (std::is_same_v<T, std::string>) {
      if (const std::string* s = v.asString()) out.push_back(*s);
    } else if (v.isNumber()) {
      out.push_back(v.int64Value());
    }
  }
  return out;
}

// saveMode is not a column; DornFeatureContainer sets it on the models it gets from here.
DornFeatureModel featureOfRow(const platform::Dictionary& row) {
  DornFeatureModel f;
  f.recordID = row["record_id"].int64Value();
  f.featureID = row["feature_id"].int64Value();
  // Only a numeric date is taken over. A null, or text such as CURRENT_TIMESTAMP writes, leaves
  // the date unset.
  if (const platform::Value* v = row.find(std::string_view("datetime")); v && v->isNumber())
    f.date = platform::Date::fromUnix(v->doubleValue());
  f.count = row["count"].int64Value();
  f.intExArray = unarchive<int64_t>(row.find(std::string_view("int_array_ex")));
  f.stringExArray = unarchive<std::string>(row.find(std::string_view("string_array_ex")));
  return f;
}

// A null result set and one without rows both give nothing, so callers cannot tell them apart.
std::optional<std::vector<DornFeatureModel>> featuresOf(std::unique_ptr<DornDBResultSet> rows) {
  std::vector<DornFeatureModel> out;
  while (rows && rows->next())
    if (auto row = rows->resultRowDictionary()) out.push_back(featureOfRow(*row));
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

DBOFeatureOp::DBOFeatureOp(const std::string& path) : db_(DornDBWrapper::databaseWrapperWithPath(path)) {
  db_->inDatabase([](DornDatabase& db) {
    db.execUpdate(kCreateTable, platform::Array());
    db.execUpdate(kCreateIndex, platform::Array());
  });
}

bool DBOFeatureOp::insertFeatures(const std::vector<DornFeatureModel>& features) {
  bool ok = true;
  bool ended = db_->inTransaction([&](DornDatabase& db, bool& rollback) {
    for (const DornFeatureModel& f : features) {
      platform::Array args{platform::Value(f.featureID), f.date ? platform::Value(*f.date) : platform::Value(),
                           platform::Value(f.count), archive(f.intExArray), archive(f.stringExArray)};
      if (!db.execUpdate(kInsert, args)) {
        AG_LOG("feature %lld not stored: %@", (long long)f.featureID,
               db.lastError() ? db.lastError()->description() : std::string());
        ok = false;
        // Undoes the records already inserted. If the second of three fails, the first is taken
        // back and the third is not tried.
        rollback = true;
        return;
      }
    }
  });
  return ok && ended;
}

// Rows are matched by record_id, so the models must have been read from the table; a freshly made
// one has no row id yet.
bool DBOFeatureOp::deleteFeatures(const std::vector<DornFeatureModel>& features) {
  bool ok = true;
  bool ended = db_->inTransaction([&](DornDatabase& db, bool& rollback) {
    for (const DornFeatureModel& f : features) {
      if (!db.execUpdate("DELETE FROM features WHERE record_id = ?;", platform::Array{platform::Value(f.recordID)})) {
        ok = false;
        rollback = true;
        return;
      }
    }
  });
  return ok && ended;
}

// Removes the rows without a date. ok starts as false, so the result is true only if the statement
// ran and succeeded.
bool DBOFeatureOp::deleteDirtyFeatures() {
  bool ok = false;
  db_->inDatabase([&](DornDatabase& db) { ok = db.execUpdate("DELETE FROM features WHERE datetime IS NULL;", platform::Array()); });
  return ok;
}

std::optional<std::vector<DornFeatureModel>> DBOFeatureOp::featuresWithIDList(const std::vector<int64_t>& featureIDs) {
  if (featureIDs.empty()) return std::nullopt;
  std::string marks;
  platform::Array args;
  for (int64_t id : featureIDs) {
    // Builds one mark per id: three ids give "?,?,?". The values are bound and never become part
    // of the SQL text. An id given twice still returns its rows once.
    marks += marks.empty() ? "?" : ",?";
    args.emplace_back(id);
  }
  std::optional<std::vector<DornFeatureModel>> out;
  db_->inDatabase([&](DornDatabase& db) {
    out = featuresOf(db.execQuery("SELECT * FROM features WHERE feature_id IN (" + marks + ");", args));
  });
  return out;
}

std::optional<std::vector<DornFeatureModel>> DBOFeatureOp::allFeatures() {
  std::optional<std::vector<DornFeatureModel>> out;
  db_->inDatabase([&](DornDatabase& db) { out = featuresOf(db.execQuery("SELECT * FROM features ORDER BY record_id ASC;", platform::Array())); });
  return out;
}

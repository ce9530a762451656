// The feature records of one container: the table features of one SQLite file, behind a
// DornDBWrapper. The date is kept as seconds since 1970 in a 64-bit column value; the two extra
// lists as binary property lists.
//
// Inserting and deleting are each one transaction: all of it or nothing, with the real result.
//
// Thread-safety: every member may be called from any thread (the wrapper serialises).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/DornFeature/DornFeatureModel.h"
#include "components/DornComponents/DB/DornDBWrapper.h"

class DBOFeatureOp {
 public:
  // initWithFilePath: opens the file (its folder is made) and creates the table and its index.
  explicit DBOFeatureOp(const std::string& path);

  bool insertFeatures(const std::vector<DornFeatureModel>& features);
  bool deleteFeatures(const std::vector<DornFeatureModel>& features);
  bool deleteDirtyFeatures();
  // The rows of these feature ids, or of all ids in record order; nothing when there is no row.
  std::optional<std::vector<DornFeatureModel>> featuresWithIDList(const std::vector<int64_t>& featureIDs);
  std::optional<std::vector<DornFeatureModel>> allFeatures();

  const std::shared_ptr<DornDBWrapper>& wrapper() const { return db_; }

 private:
  std::shared_ptr<DornDBWrapper> db_;
};

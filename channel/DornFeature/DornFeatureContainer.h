// A store of feature records: the default container ("<home>/Library/Application Support/<bundle
// id>/Feature/.features.db", save mode 0) and, while a group identifier is set and its group
// container exists, the group container ("<group container>/Library/.features.db", save mode 1).
//
// Records of the default container added for later reporting are buffered in memory and written
// to the table five at a time (a buffer that could not be written stays for the next attempt;
// what is still buffered when the process ends is lost). Records added for an immediate report,
// and every record of the group container, go to the table at once; an immediate report then
// hands every stored record with one of the new records' feature ids to the reporter.
//
// Thread-safety: every member may be called from any thread; each container guards its buffer
// with its own plain lock, a class-wide lock guards the group identifier and the group container;
// the reporter is called with neither held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channel/DornFeature/DBOFeatureOp.h"

class DornFeatureReporter;

enum DornFeatureReportType : int64_t {
  DornFeatureReportTypeLater = 0,
  DornFeatureReportTypeNow = 1,
};

class DornFeatureContainer {
 public:
  static std::string defaultFilePath(const std::string& bundleIdentifier);
  static std::shared_ptr<DornFeatureContainer> defaultContainer();
  // Nothing while no group identifier is set or the system has no container for the group.
  static std::shared_ptr<DornFeatureContainer> defaultGroupContainer();
  static std::optional<std::string> defaultGroupIdentifier();
  static void setDefaultGroupIdentifier(std::optional<std::string> identifier);

  // initWithFilePath: keeps the path and opens the table. Immediate reports go to reporter, by
  // default the process's.
  DornFeatureContainer(std::string filePath, int64_t saveMode, std::weak_ptr<DornFeatureReporter> reporter = {});

  void addFeatures(std::vector<DornFeatureModel> features, int64_t reportType);
  void addFeatureWithID(int64_t featureID, std::optional<std::vector<std::string>> stringArray, int64_t reportType);
  // The table's records (with these ids), then the buffered ones.
  std::vector<DornFeatureModel> allFeaturesWithIDList(const std::vector<int64_t>& featureIDs);
  std::vector<DornFeatureModel> allFeatures();
  // After an accepted report: buffered records equal to one of these leave the buffer, the others
  // leave the table. False when the table refused the delete (nothing was deleted then).
  bool removeFeatures(std::vector<DornFeatureModel> features);
  // Writes the buffer to the table; it is emptied only when that worked.
  bool flushFeatures();

  static std::vector<int64_t> _IDListFromFeatures(const std::vector<DornFeatureModel>& features);

  void setReporter(std::weak_ptr<DornFeatureReporter> reporter);
  int64_t saveMode() const { return saveMode_; }
  const std::string& filePath() const { return filePath_; }
  size_t countOfBufferedFeatures() const;
  DBOFeatureOp& featureDB() { return *featureDB_; }

 private:
  // With mutex_ held.
  bool flushLocked();
  void appendBufferedLocked(std::vector<DornFeatureModel>& out, const std::vector<int64_t>& featureIDs) const;
  std::shared_ptr<DornFeatureReporter> reporter() const;
  std::vector<DornFeatureModel> marked(std::optional<std::vector<DornFeatureModel>> rows) const;

  mutable std::mutex mutex_;
  std::unique_ptr<DBOFeatureOp> featureDB_;
  int64_t saveMode_;
  std::vector<DornFeatureModel> tempFeatureArray_;
  std::string filePath_;
  std::weak_ptr<DornFeatureReporter> reporter_;
};

/*
 * Collects feature occurrences in a memory buffer and a database, and hands them to a reporter on
 * request. Sandbox records for a later report wait in the buffer until it holds five or is
 * flushed; group records and those to be reported now are inserted at once. Reads join the table's
 * rows with the buffer, and removal looks in both. mutex_ guards the buffer and the reporter,
 * while a separate class lock guards the shared group container and its identifier.
 */
#include "channel/DornFeature/DornFeatureContainer.h"

#include <algorithm>
#include <sys/stat.h>

#include "channel/Config/ZULPelagonCenterConfiguration.h"
#include "channel/Core/ZULPelagonPaths.h"
#include "channel/DornFeature/DornFeatureReporter.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/root/Root.h"

namespace {

// Hold this lock while using the two statics below. It is not recursive, which is why
// defaultGroupContainer reads groupIdentifier() directly instead of calling
// defaultGroupIdentifier().
std::mutex& classLock() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& groupIdentifier() {
  static std::optional<std::string> id;
  return id;
}
std::shared_ptr<DornFeatureContainer>& groupContainer() {
  static std::shared_ptr<DornFeatureContainer> c;
  return c;
}

}  // namespace

std::string DornFeatureContainer::defaultFilePath(const std::string& bundleIdentifier) {
  return platform::root::inHome(ZULPelagonHomeDirectory(), "Library/Application Support/" + bundleIdentifier + "/Feature/.features.db");
}

// The path is fixed by the first call; a later change of the bundle identifier does not move the
// container.
std::shared_ptr<DornFeatureContainer> DornFeatureContainer::defaultContainer() {
  static std::shared_ptr<DornFeatureContainer> container = std::make_shared<DornFeatureContainer>(
      defaultFilePath(ZULPelagonCenterConfiguration::masterConfiguration().bundleIdentifier()), DornFeatureSaveModeSandbox);
  return container;
}

std::shared_ptr<DornFeatureContainer> DornFeatureContainer::defaultGroupContainer() {
  std::lock_guard lock(classLock());
  // Once made, the group container stays, even if another identifier is set later. A null result
  // is not remembered, so the next call tries again.
  if (groupContainer()) return groupContainer();
  if (!groupIdentifier() || groupIdentifier()->empty()) return nullptr;
  std::string folder = platform::defaults::UserDefaults::groupContainerPath(*groupIdentifier(), platform::root::effectiveUserName());
  struct stat st {};
  // The group folder has to exist already. Opening the database makes missing folders, so without
  // this check a folder would be created for a group that is not there.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  groupContainer() = std::make_shared<DornFeatureContainer>(folder + "/Library/.features.db", DornFeatureSaveModeAppGroup);
  return groupContainer();
}

std::optional<std::string> DornFeatureContainer::defaultGroupIdentifier() {
  std::lock_guard lock(classLock());
  return groupIdentifier();
}

void DornFeatureContainer::setDefaultGroupIdentifier(std::optional<std::string> identifier) {
  std::lock_guard lock(classLock());
  groupIdentifier() = std::move(identifier);
}

// featureDB_ must be declared before filePath_ in the class: members are initialised in
// declaration order, and the path is moved from when filePath_ is set.
DornFeatureContainer::DornFeatureContainer(std::string filePath, int64_t saveMode, std::weak_ptr<DornFeatureReporter> reporter)
    : featureDB_(std::make_unique<DBOFeatureOp>(filePath)), saveMode_(saveMode), filePath_(std::move(filePath)),
      reporter_(std::move(reporter)) {}

void DornFeatureContainer::setReporter(std::weak_ptr<DornFeatureReporter> reporter) {
  std::lock_guard lock(mutex_);
  reporter_ = std::move(reporter);
}

std::shared_ptr<DornFeatureReporter> DornFeatureContainer::reporter() const {
  std::lock_guard lock(mutex_);
  // The container does not keep its reporter alive; once that is gone, or if none was set, the
  // default one takes over.
  if (auto r = reporter_.lock()) return r;
  return DornFeatureReporter::defaultReporter();
}

// Keeps each id once, in order of first appearance: 4, 7, 4 gives 4, 7.
std::vector<int64_t> DornFeatureContainer::_IDListFromFeatures(const std::vector<DornFeatureModel>& features) {
  std::vector<int64_t> ids;
  for (const DornFeatureModel& f : features)
    if (std::find(ids.begin(), ids.end(), f.featureID) == ids.end()) ids.push_back(f.featureID);
  return ids;
}

void DornFeatureContainer::addFeatures(std::vector<DornFeatureModel> features, int64_t reportType) {
  std::vector<DornFeatureModel> toReport;
  {
    std::lock_guard lock(mutex_);
    for (DornFeatureModel& f : features) f.saveMode = saveMode_;
    // The buffer exists only in this process, so group records go straight to the shared file.
    if (reportType == DornFeatureReportTypeNow || saveMode_ == DornFeatureSaveModeAppGroup) {
      if (!featureDB_->insertFeatures(features)) return;
      if (reportType != DornFeatureReportTypeNow) return;
      std::vector<int64_t> ids = _IDListFromFeatures(features);
      // Reads the new records back instead of using features: the rows carry the record ids needed
      // to delete them later, and older rows with the same ids are reported too. With two records
      // of id 4 in the buffer and a third added now, at least three are reported.
      toReport = marked(featureDB_->featuresWithIDList(ids));
      appendBufferedLocked(toReport, ids);
    } else {
      tempFeatureArray_.insert(tempFeatureArray_.end(), features.begin(), features.end());
      // The fifth record triggers the write. If it fails, the buffer is kept and the next buffered
      // add tries again.
      if (tempFeatureArray_.size() >= 5) flushLocked();
      return;
    }
  }
  // The reporter is called outside the container's lock: its completions may come back here.
  if (!toReport.empty()) reporter()->reportFeatures(std::move(toReport), nullptr);
}

void DornFeatureContainer::addFeatureWithID(int64_t featureID, std::optional<std::vector<std::string>> stringArray,
                                            int64_t reportType) {
  DornFeatureModel f(featureID, platform::Date::now());
  f.stringExArray = std::move(stringArray);
  addFeatures({std::move(f)}, reportType);
}

// Restores the save mode, which the table does not hold, and turns "no rows" into an empty vector.
std::vector<DornFeatureModel> DornFeatureContainer::marked(std::optional<std::vector<DornFeatureModel>> rows) const {
  std::vector<DornFeatureModel> out = rows.value_or(std::vector<DornFeatureModel>());
  for (DornFeatureModel& f : out) f.saveMode = saveMode_;
  return out;
}

std::vector<DornFeatureModel> DornFeatureContainer::allFeaturesWithIDList(const std::vector<int64_t>& featureIDs) {
  std::vector<DornFeatureModel> out = marked(featureDB_->featuresWithIDList(featureIDs));
  std::lock_guard lock(mutex_);
  appendBufferedLocked(out, featureIDs);
  return out;
}

// The caller holds mutex_. Buffered records already have their save mode from addFeatures, so they
// are copied as they are.
void DornFeatureContainer::appendBufferedLocked(std::vector<DornFeatureModel>& out, const std::vector<int64_t>& featureIDs) const {
  for (const DornFeatureModel& f : tempFeatureArray_)
    if (std::find(featureIDs.begin(), featureIDs.end(), f.featureID) != featureIDs.end()) out.push_back(f);
}

std::vector<DornFeatureModel> DornFeatureContainer::allFeatures() {
  std::vector<DornFeatureModel> out = marked(featureDB_->allFeatures());
  std::lock_guard lock(mutex_);
  out.insert(out.end(), tempFeatureArray_.begin(), tempFeatureArray_.end());
  return out;
}

// Each given record takes at most one equal record out of the buffer; those not found there are
// deleted from the table by record id. The result speaks for the table only: buffered records are
// gone even if the delete fails.
bool DornFeatureContainer::removeFeatures(std::vector<DornFeatureModel> features) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = features.begin(); it != features.end();) {
      auto buffered = std::find(tempFeatureArray_.begin(), tempFeatureArray_.end(), *it);
      if (buffered != tempFeatureArray_.end()) {
        tempFeatureArray_.erase(buffered);
        // erase returns the next element, so the iterator moves on only in the other branch.
        it = features.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (features.empty()) return true;
  return featureDB_->deleteFeatures(features);
}

bool DornFeatureContainer::flushFeatures() {
  std::lock_guard lock(mutex_);
  return flushLocked();
}

// The caller holds mutex_. The buffer is cleared only after a successful insert, and since a
// failed insert stores nothing, trying again makes no duplicates.
bool DornFeatureContainer::flushLocked() {
  if (tempFeatureArray_.empty()) return true;
  if (!featureDB_->insertFeatures(tempFeatureArray_)) return false;
  tempFeatureArray_.clear();
  return true;
}

size_t DornFeatureContainer::countOfBufferedFeatures() const {
  std::lock_guard lock(mutex_);
  return tempFeatureArray_.size();
}

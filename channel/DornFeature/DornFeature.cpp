/*
 * Turns each public call into one call of add, which picks the container and passes on the strings
 * and the report type. Nothing is kept here; buffering, storing and reporting are up to the
 * container.
 */
#include "channel/DornFeature/DornFeature.h"

#include "channel/DornFeature/DornFeatureContainer.h"

namespace {

// The container is looked up on each call, so a group container that becomes available later is
// used from then on. Until then the lookup gives null and the occurrence is dropped.
void add(bool group, int64_t featureID, std::optional<std::vector<std::string>> strings, int64_t reportType) {
  auto container = group ? DornFeatureContainer::defaultGroupContainer() : DornFeatureContainer::defaultContainer();
  if (container) container->addFeatureWithID(featureID, std::move(strings), reportType);
}

}  // namespace

void DornAddFeature(int64_t featureID) { add(false, featureID, std::nullopt, DornFeatureReportTypeLater); }
void DornAddFeatureAndReport(int64_t featureID) { add(false, featureID, std::nullopt, DornFeatureReportTypeNow); }
// An empty vector is passed on as a present but empty list, unlike the std::nullopt of the plain
// variants.
void DornAddExtendedFeature(int64_t featureID, const std::vector<std::string>& strings) {
  add(false, featureID, strings, DornFeatureReportTypeLater);
}
void DornAddExtendedFeatureAndReport(int64_t featureID, const std::vector<std::string>& strings) {
  add(false, featureID, strings, DornFeatureReportTypeNow);
}
void DornAddGroupFeature(int64_t featureID) { add(true, featureID, std::nullopt, DornFeatureReportTypeLater); }
void DornAddGroupFeatureAndReport(int64_t featureID) { add(true, featureID, std::nullopt, DornFeatureReportTypeNow); }
void DornAddGroupExtendedFeature(int64_t featureID, const std::vector<std::string>& strings) {
  add(true, featureID, strings, DornFeatureReportTypeLater);
}
void DornAddGroupExtendedFeatureAndReport(int64_t featureID, const std::vector<std::string>& strings) {
  add(true, featureID, strings, DornFeatureReportTypeNow);
}

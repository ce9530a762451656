// The entry points that record one occurrence of a feature, dated now: in the default container or
// the group container (which do nothing while there is none), for a later report or reported at
// once, optionally with extra string values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

void DornAddFeature(int64_t featureID);
void DornAddFeatureAndReport(int64_t featureID);
void DornAddExtendedFeature(int64_t featureID, const std::vector<std::string>& strings);
void DornAddExtendedFeatureAndReport(int64_t featureID, const std::vector<std::string>& strings);
void DornAddGroupFeature(int64_t featureID);
void DornAddGroupFeatureAndReport(int64_t featureID);
void DornAddGroupExtendedFeature(int64_t featureID, const std::vector<std::string>& strings);
void DornAddGroupExtendedFeatureAndReport(int64_t featureID, const std::vector<std::string>& strings);

// One feature record: a feature id, when it occurred, how often, optional extra integer and string
// values, the row it was read from (-1 until read from a table) and its container (0 the default
// one, "Sandbox"; 1 the group one, "AppGroup").
//
// Two records are equal when id, row and count agree, and the dates and each extra list agree
// where both records have one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/Value.h"

enum DornFeatureSaveMode : int64_t {
  DornFeatureSaveModeSandbox = 0,
  DornFeatureSaveModeAppGroup = 1,
};

struct DornFeatureModel {
  int64_t featureID = 0;
  std::optional<platform::Date> date;
  int64_t count = 1;
  std::optional<std::vector<std::string>> stringExArray;
  int64_t recordID = -1;
  int64_t saveMode = DornFeatureSaveModeSandbox;
  std::optional<std::vector<int64_t>> intExArray;

  DornFeatureModel() = default;
  DornFeatureModel(int64_t featureID, platform::Date date) : featureID(featureID), date(date) {}
  static DornFeatureModel featureWithID(int64_t featureID, platform::Date date) { return DornFeatureModel(featureID, date); }

  bool isEqual(const DornFeatureModel& other) const;
  bool operator==(const DornFeatureModel& other) const { return isEqual(other); }
  std::string description() const;
};

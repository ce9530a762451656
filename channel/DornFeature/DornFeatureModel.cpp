/*
 * Compares two feature records, the test by which the reporter spots and releases records in
 * reporting, and renders a record as labelled text.
 */
#include "channel/DornFeature/DornFeatureModel.h"

#include <cstdio>

bool DornFeatureModel::isEqual(const DornFeatureModel& other) const {
  if (featureID != other.featureID || recordID != other.recordID || count != other.count) return false;
  // An absent date or list matches whatever the other record holds, so equality is not transitive:
  // a record without a date can equal two records whose dates differ.
  if (date && other.date && *date != *other.date) return false;
  if (intExArray && other.intExArray && *intExArray != *other.intExArray) return false;
  if (stringExArray && other.stringExArray && *stringExArray != *other.stringExArray) return false;
  return true;
}

namespace {

template <class T>
std::string listText(const std::optional<std::vector<T>>& list) {
  // An absent list prints as (null), an empty one as (), and the integers 3 and 5 as (3, 5).
  if (!list) return "(null)";
  std::string out = "(";
  for (size_t i = 0; i < list->size(); ++i) {
    if (i) out += ", ";
    if constexpr (std::is_same_v<T, std::string>) out += (*list)[i];
    else out += std::to_string((*list)[i]);
  }
  return out + ")";
}

}  // namespace

std::string DornFeatureModel::description() const {
  std::string dateText = "(null)";
  if (date) dateText = std::to_string(date->unixSeconds());
  char head[160];
  std::snprintf(head, sizeof head, "\r  RecordID  : %ld\r  FeatureID : %ld\r  Date      : ", long(recordID), long(featureID));
  char middle[64];
  std::snprintf(middle, sizeof middle, "\r  Count     : %ld\r  SaveMode  : ", long(count));
  return head + dateText + middle + (saveMode == DornFeatureSaveModeAppGroup ? "AppGroup" : "Sandbox") +
         "\r  IntEx     : " + listText(intExArray) + "\r  StringEx  : " + listText(stringExArray);
}

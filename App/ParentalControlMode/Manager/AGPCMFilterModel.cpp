/*
 * Builds the filter's status from a loosely typed dictionary, starting from the defaults and
 * overwriting just the fields whose values have a usable type.
 */
#include "App/ParentalControlMode/Manager/AGPCMFilterModel.h"

#include "platform/app/OSVersion.h"

AGPCMFilterModel::AGPCMFilterModel() : isSupported(platform::app::isOSVersionAtLeast(11, 0)) {}

AGPCMFilterModel AGPCMFilterModel::modelWithDictionary(const platform::Dictionary& dictionary) {
  AGPCMFilterModel model;
  if (const platform::Value* v = dictionary.find(std::string_view("isSupported")); v && v->isNumber())
    model.isSupported = v->boolValue();
  if (const platform::Value* v = dictionary.find(std::string_view("isEnabled")); v && v->isNumber())
    model.isEnabled = v->boolValue();
  if (const platform::Value* v = dictionary.find(std::string_view("totalFilterCount")); v && v->isNumber()) {
    // An exact unsigned value is taken as it is. A floating one is cut, 12.7 to 12, but only from
    // 0 to below 2^64, since converting a double outside that range is undefined in C++.
    if (auto count = v->asUInt64()) model.totalFilterCount = *count;
    else if (v->isFloating() && v->doubleValue() >= 0 && v->doubleValue() < 1.8446744073709552e19)
      model.totalFilterCount = uint64_t(v->doubleValue());
  }
  return model;
}

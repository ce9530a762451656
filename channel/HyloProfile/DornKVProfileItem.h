// One profile item: a key id, a value type and the value (number, string or data by type).
//
// Value types: 1 int, 2 long and 5 bool hold a number, 3 a string, 4 data, 6 short a number. Two
// items are equal when key id and type agree and, for types 1, 2 and 5, the numbers are
// numerically equal, for type 3 the strings, for type 4 the bytes; a missing value equals nothing,
// and items of any other type (6 included) never compare equal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/Value.h"

enum DornKVProfileValueType : int64_t {
  DornKVProfileValueTypeInt = 1,
  DornKVProfileValueTypeLong = 2,
  DornKVProfileValueTypeString = 3,
  DornKVProfileValueTypeData = 4,
  DornKVProfileValueTypeBool = 5,
  DornKVProfileValueTypeShort = 6,
};

struct DornKVProfileItem {
  int64_t keyID = 0;
  int64_t valueType = 0;
  std::optional<platform::Value> number;
  std::optional<std::string> string;
  std::optional<platform::Data> data;

  static DornKVProfileItem itemWithKeyID(int64_t keyID, platform::Value number, int64_t valueType);
  static DornKVProfileItem itemWithKeyID(int64_t keyID, std::string string);
  static DornKVProfileItem itemWithKeyID(int64_t keyID, platform::Data data);

  bool isEqual(const DornKVProfileItem& other) const;
  bool operator==(const DornKVProfileItem& other) const { return isEqual(other); }
};

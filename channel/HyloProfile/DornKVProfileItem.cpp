/*
 * Builds items whose value sits in the field that fits their type, and compares two items by that
 * field alone.
 */
#include "channel/HyloProfile/DornKVProfileItem.h"

DornKVProfileItem DornKVProfileItem::itemWithKeyID(int64_t keyID, platform::Value number, int64_t valueType) {
  DornKVProfileItem item;
  item.keyID = keyID;
  item.valueType = valueType;
  // A value that is not a number is dropped while the type is kept. Such an item is not equal even
  // to itself, since isEqual requires a value on both sides.
  if (number.isNumber()) item.number = std::move(number);
  return item;
}

DornKVProfileItem DornKVProfileItem::itemWithKeyID(int64_t keyID, std::string string) {
  DornKVProfileItem item;
  item.keyID = keyID;
  item.valueType = DornKVProfileValueTypeString;
  item.string = std::move(string);
  return item;
}

DornKVProfileItem DornKVProfileItem::itemWithKeyID(int64_t keyID, platform::Data data) {
  DornKVProfileItem item;
  item.keyID = keyID;
  item.valueType = DornKVProfileValueTypeData;
  item.data = std::move(data);
  return item;
}

bool DornKVProfileItem::isEqual(const DornKVProfileItem& other) const {
  // The type is compared before the value, so int 1 and bool 1 under the same key are different
  // items.
  if (keyID != other.keyID || valueType != other.valueType) return false;
  switch (valueType) {
    case DornKVProfileValueTypeInt:
    case DornKVProfileValueTypeLong:
    case DornKVProfileValueTypeBool:
      return number && other.number && *number == *other.number;
    case DornKVProfileValueTypeString:
      return string && other.string && *string == *other.string;
    case DornKVProfileValueTypeData:
      return data && other.data && *data == *other.data;
    default:
      return false;
  }
}

// The two namings of the object runtime. They behave identically; only class names, prefixes and
// texts differ. Every object-layer template takes one of these as its parameter, and the two
// hierarchies stay apart: a Quarn stream writes and reads only Quarn objects.
#pragma once

#include <string_view>

namespace vell {

struct VellNaming {
  static constexpr std::string_view exceptionName = "KezSerializableException";
  static constexpr std::string_view streamClass = "VellStream";
  static constexpr std::string_view inputStreamClass = "VellInputStream";
  static constexpr std::string_view outputStreamClass = "VellOutputStream";
  static constexpr std::string_view objectClass = "VellObject";
  static constexpr std::string_view objectV2Class = "VellObjectV2";
  static constexpr std::string_view propertyInfoClass = "VellPropertyInfo";
  static constexpr std::string_view pairClass = "VellPair";
  static constexpr std::string_view enumHelperClass = "VellEnumHelper";
  static constexpr std::string_view propertyPrefix = "vellv2_p_";
  static constexpr std::string_view accessorPrefix = "vell_";
  static constexpr std::string_view tableLock = "KezSerializableVellObjectV2";
  static constexpr std::string_view refObjectKey = "AssociatedObjectKeyVellRefObject";
  static constexpr std::string_view cacheCondition = "vellv2_class_props_descriptions != ((void *)0)";
  static constexpr std::string_view objectClassCondition = "[object isKindOfClass:[VellObject class]]";
  static constexpr std::string_view pairClassCondition = "[pair isKindOfClass:[VellPair class]]";
};

struct QuarnNaming {
  static constexpr std::string_view exceptionName = "SellaSerializableException";
  static constexpr std::string_view streamClass = "QuarnStream";
  static constexpr std::string_view inputStreamClass = "QuarnInputStream";
  static constexpr std::string_view outputStreamClass = "QuarnOutputStream";
  static constexpr std::string_view objectClass = "QuarnObject";
  static constexpr std::string_view objectV2Class = "QuarnObjectV2";
  static constexpr std::string_view propertyInfoClass = "QuarnPropertyInfo";
  static constexpr std::string_view pairClass = "QuarnPair";
  static constexpr std::string_view enumHelperClass = "QuarnEnumHelper";
  static constexpr std::string_view propertyPrefix = "quarnv2_p_";
  static constexpr std::string_view accessorPrefix = "quarn_";
  static constexpr std::string_view tableLock = "KezSerializableQuarnObjectV2";
  static constexpr std::string_view refObjectKey = "AssociatedObjectKeyQuarnRefObject";
  static constexpr std::string_view cacheCondition = "quarnv2_class_props_descriptions != ((void *)0)";
  static constexpr std::string_view objectClassCondition = "[object isKindOfClass:[QuarnObject class]]";
  static constexpr std::string_view pairClassCondition = "[pair isKindOfClass:[QuarnPair class]]";
};

}  // namespace vell

// The two namings of the object runtime. They behave identically; only class names, prefixes and
// texts differ. Every object-layer template takes one of these as its parameter, and the two
// hierarchies stay apart: a Quarn stream writes and reads only Quarn objects.
#pragma once

#include <string_view>

namespace vell {

// How the object layer behaves. The shared components' namings (Vell, Quarn) use these; a naming of
// its own (the crash reporter's) may override any of them.
struct ComponentRules {
  // toData and fromData catch the naming's exception, log it and answer nothing; otherwise it
  // reaches the caller.
  static constexpr bool kEntryPointsCatch = true;
  // Keyed decoding starts from every field nil or 0 (the class's defaults do not apply) and keeps
  // what was read before a failure; otherwise it starts from the defaults and a failure fails the
  // decode.
  static constexpr bool kCoderStartsFromNil = true;
  // An optional nested message that is its class's reference instance is left out when packing.
  static constexpr bool kSkipOptionalReferenceInstance = true;
  // A field's ext must be under 128 characters and describe a list or a map, and an unknown letter
  // raises; otherwise an unknown or malformed ext describes nothing and "O<class>" is allowed.
  static constexpr bool kStrictExt = true;
  // The field table also takes the fields declared by the class's message superclasses.
  static constexpr bool kTableWalksSuperclasses = false;
  // The description lists the tagged fields in tag order by accessor name; otherwise every
  // writable property in declaration order by property name.
  static constexpr bool kDescribeTaggedFields = false;
  // PropertyInfo::name is the property's full name; otherwise the accessor name.
  static constexpr bool kInfoNameIsPropertyName = false;
  // The exception for a field property name of fewer than five parts: empty means the naming's
  // exception with the condition "[strs count] >= 5"; otherwise this name with the reason
  // "Invalid VELL ext string: <name>".
  static constexpr std::string_view declarationExceptionName = {};
};

struct VellNaming : ComponentRules {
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
  static constexpr std::string_view tableMethod = "-[VellObjectV2 vellPropsDescription]";
  static constexpr std::string_view refObjectKey = "AssociatedObjectKeyVellRefObject";
  static constexpr std::string_view cacheCondition = "vellv2_class_props_descriptions != ((void *)0)";
  static constexpr std::string_view objectClassCondition = "[object isKindOfClass:[VellObject class]]";
  static constexpr std::string_view pairClassCondition = "[pair isKindOfClass:[VellPair class]]";
};

struct QuarnNaming : ComponentRules {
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
  static constexpr std::string_view tableMethod = "-[QuarnObjectV2 quarnPropsDescription]";
  static constexpr std::string_view refObjectKey = "AssociatedObjectKeyQuarnRefObject";
  static constexpr std::string_view cacheCondition = "quarnv2_class_props_descriptions != ((void *)0)";
  static constexpr std::string_view objectClassCondition = "[object isKindOfClass:[QuarnObject class]]";
  static constexpr std::string_view pairClassCondition = "[pair isKindOfClass:[QuarnPair class]]";
};

}  // namespace vell

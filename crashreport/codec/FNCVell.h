// The crash reporter's tagged codec: the shared tagged-encoding runtime (components/Uvex) under the
// SDK's names, with the SDK's message base and rules.
//
// Streams: FNCVellStream, FNCVellOutputStreamV2, FNCVellInputStreamV2 - the wire rules, bounds and
// exception ("KezSerializableException", reason "<method>, <line>: assert(<condition>) fail!") of
// the shared streams; they write and read only FNCVellObject messages, with FNCVELLPair containers.
//
// Messages: a class derives from FNCVellObjectV2 and declares its fields as properties named
// "vellv2_p_<tag>_<r|o>_<name>[__b0x9i_<ext>]" (see components/Uvex/CocoaVELL/VellObject.h for the
// C++ form). Where the SDK differs from the shared components:
// - toData / fromData let the stream exception through: the SDK's entry points catch it;
// - keyed decoding starts from the class's defaults, and bytes that do not decode fail the decode;
// - an ext with an unknown first letter describes nothing (the field is read with its declared
//   class), and "O<class>" describes that class;
// - the field table also takes the fields of message superclasses;
// - a field property name of fewer than five parts raises "VELLBaseObjectException" with
//   "Invalid VELL ext string: <name>";
// - the description lists the tagged fields by accessor name;
// - PropertyInfo::name is the property's full name (getter holds the accessor name).
#pragma once

#include <string>
#include <string_view>

#include "components/Uvex/CocoaVELL/VellObject.h"

namespace fennic {

struct FennicNaming : vell::ComponentRules {
  static constexpr bool kEntryPointsCatch = false;
  static constexpr bool kCoderStartsFromNil = false;
  static constexpr bool kSkipOptionalReferenceInstance = false;
  static constexpr bool kStrictExt = false;
  static constexpr bool kTableWalksSuperclasses = true;
  static constexpr bool kDescribeTaggedFields = true;
  static constexpr bool kInfoNameIsPropertyName = true;
  static constexpr std::string_view declarationExceptionName = "VELLBaseObjectException";

  static constexpr std::string_view exceptionName = "KezSerializableException";
  static constexpr std::string_view streamClass = "FNCVellStream";
  static constexpr std::string_view inputStreamClass = "FNCVellInputStreamV2";
  static constexpr std::string_view outputStreamClass = "FNCVellOutputStreamV2";
  static constexpr std::string_view objectClass = "FNCVellObject";
  static constexpr std::string_view objectV2Class = "FNCVellObjectV2";
  static constexpr std::string_view propertyInfoClass = "FNCVELLPropertyInfo";
  static constexpr std::string_view pairClass = "FNCVELLPair";
  static constexpr std::string_view enumHelperClass = "FNCVellEnumHelper";
  static constexpr std::string_view propertyPrefix = "vellv2_p_";
  static constexpr std::string_view accessorPrefix = "vell_";
  static constexpr std::string_view tableLock = "gMutex";
  static constexpr std::string_view tableMethod = "+[FNCVELLBaseObject propertyInfos]";
  static constexpr std::string_view refObjectKey = "AssociatedObjectKeyFNCVellRefObject";
  static constexpr std::string_view cacheCondition = "VELLCachedPropertyInfosKey != ((void *)0)";
  static constexpr std::string_view objectClassCondition = "[object isKindOfClass:[FNCVellObject class]]";
  static constexpr std::string_view pairClassCondition = "[pair isKindOfClass:[FNCVELLPair class]]";
};

using FNCVellStream = vell::BasicStream<FennicNaming>;
using FNCVellOutputStreamV2 = vell::BasicOutputStream<FennicNaming>;
using FNCVellInputStreamV2 = vell::BasicInputStream<FennicNaming>;
// The root of the SDK's messages; FNCVELLBaseObject and FNCVellObject are one class here (the
// reflective base has nothing of its own once fields come from per-class tables).
using FNCVellObject = vell::BasicObject<FennicNaming>;
using FNCVELLBaseObject = FNCVellObject;
using FNCVellObjectV2 = vell::BasicObjectV2<FennicNaming>;
using FNCVELLPropertyInfo = vell::PropertyInfo<FennicNaming>;
using FNCVELLPair = vell::BasicPair<FennicNaming>;
using FNCVELLDescription = vell::Description<FennicNaming>;
using FNCVELLFieldTable = vell::FieldTable<FennicNaming>;

// The exception of malformed field declarations.
inline constexpr std::string_view kVELLBaseObjectException = FennicNaming::declarationExceptionName;
// Runtime classes of messages are named with this prefix before the declared class's name.
inline constexpr std::string_view FNCVELLDynamicSubclassPrefix = "VELLBaseObject_";

// The class's field table (tagged fields in ascending tag order).
inline const FNCVELLFieldTable& propertyInfos(const vell::MessageClassInfo<FennicNaming>& cls) {
  return FNCVellObjectV2::vellPropsDescription(cls);
}
// Visits the properties declared by the class, then by each message superclass in turn (up to the
// SDK's base); the visitor ends the walk by setting stop.
template <class F>
void enumerateProperties(const vell::MessageClassInfo<FennicNaming>& cls, F&& visit) {
  bool stop = false;
  for (const vell::ClassInfo* c = &cls; c && !stop; c = c->superclass) {
    auto* m = vell::asMessageClass<FennicNaming>(c);
    if (!m) break;
    for (const auto& p : m->properties()) {
      visit(p, stop);
      if (stop) break;
    }
  }
}

// The ext grammar: "M<nn><key><value>" a map, "V<ext>" a list, "O<class>" that class; anything
// else describes nothing.
inline FNCVELLDescription parseExtString(std::string_view ext) { return FNCVELLPair::analyzeExtStr(ext); }
inline FNCVELLDescription pairFromExtString(std::string_view ext) { return parseExtString(ext); }

// The name of a message's runtime class ("VELLBaseObject_" + its class) and the class a keyed
// archive names (its declared class).
inline std::string runtimeClassName(const FNCVellObject& o) {
  return std::string(FNCVELLDynamicSubclassPrefix) + o.className();
}
inline std::string classForKeyedArchiver(const FNCVellObject& o) { return o.className(); }

// The names of every message class of the SDK (the classes a keyed archive of its objects may hold).
std::vector<std::string> messageClassNames();

// True for the exceptions of this layer ("KezSerializableException", "VELLBaseObjectException").
bool isCodecException(const uvex::ObjectException& e);

}  // namespace fennic

extern template struct vell::BasicPair<fennic::FennicNaming>;
extern template class vell::BasicStream<fennic::FennicNaming>;
extern template class vell::BasicOutputStream<fennic::FennicNaming>;
extern template class vell::BasicInputStream<fennic::FennicNaming>;
extern template struct vell::PropertyInfo<fennic::FennicNaming>;
extern template struct vell::FieldTable<fennic::FennicNaming>;
extern template class vell::BasicObject<fennic::FennicNaming>;
extern template class vell::BasicObjectV2<fennic::FennicNaming>;

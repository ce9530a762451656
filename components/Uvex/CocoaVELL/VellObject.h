// Tagged message objects. A message class declares its fields as properties whose names carry the
// field: "vellv2_p_<tag>_<r|o>_<name>[__b0x9i_<ext>]" (r: required; ext: the element types of a
// list or map). In C++ a class lists its own properties once, in a static table of property names
// and member pointers; the runtime parses the names once per class into a field table sorted by
// tag and caches it, so encoding and decoding walk a vector of function pointers and never look a
// field up by name.
//
//   struct AG_CreateQRCodeReq final : vell::VellObjectV2 {
//     std::optional<std::string> guid = "";
//     int32_t width = 430;
//     std::optional<platform::Array> pages;
//     VELL_CLASS(AG_CreateQRCodeReq, vell::VellObjectV2, "ACCT_MGR.CreateQRCodeReq")
//     static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
//       static const vell::PropertyDesc<Naming> t[] = {
//           vell::prop<&AG_CreateQRCodeReq::guid>("vellv2_p_0_r_guid"),
//           vell::prop<&AG_CreateQRCodeReq::width>("vellv2_p_2_o_width"),
//           vell::prop<&AG_CreateQRCodeReq::pages>("vellv2_p_3_o_pages__b0x9i_VONSString")};
//       return t;
//     }
//   };
//
// Member types and their type codes: bool B, char/int8_t c, int16_t s, int32_t i, int64_t q,
// uint8_t C, uint16_t S, uint32_t I, uint64_t Q (refused when packed), float f, double d;
// optional<string> @"NSString", optional<Data> @"NSData", optional<Array> @"NSArray",
// optional<Dictionary> @"NSDictionary", platform::Value @"NSNumber", shared_ptr<Message> @"Message".
// nil is nullopt / null.
//
// Thread-safety: field tables and reference instances may be built from any thread; a message
// object itself is not guarded.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "components/Uvex/CocoaVELL/Naming.h"
#include "components/Uvex/CocoaVELL/VellClass.h"
#include "components/Uvex/CocoaVELL/VellStreams.h"
#include "components/Uvex/wire/ObjectException.h"
#include "platform/archive/Archive.h"
#include "platform/value/Value.h"

namespace vell {

template <class N>
class BasicObject;
template <class N>
struct PropertyInfo;

// One declared property: its name, type code, whether it is read-only, and accessors.
template <class N>
struct PropertyDesc {
  std::string_view name;
  std::string typeEncoding;
  bool readOnly = false;
  platform::Value (*get)(const BasicObject<N>&) = nullptr;
  void (*clear)(BasicObject<N>&) = nullptr;
  void (*pack)(const BasicObject<N>&, BasicOutputStream<N>&, const PropertyInfo<N>&) = nullptr;
  void (*unpack)(BasicObject<N>&, BasicInputStream<N>&, const PropertyInfo<N>&) = nullptr;
};

// One field of a class, parsed from its property name.
template <class N>
struct PropertyInfo {
  int64_t tag = 0;
  bool flag = false;       // required
  std::string name;        // accessor name "vell_" + field name (the property's name where the
                           // naming says so, see ComponentRules::kInfoNameIsPropertyName)
  std::string type;        // type encoding, e.g. "i" or "@\"NSString\""
  std::shared_ptr<const BasicPair<N>> ext;
  const ClassInfo* extClass = nullptr;    // an ext of the form "O<class>" (lenient namings only)
  const PropertyDesc<N>* property = nullptr;
  const ClassInfo* valueClass = nullptr;  // the class named by an "@" type encoding
  bool isVELL = true;      // a tagged field (every entry of the table is one)
  std::string getter;      // "vell_" + field name
  std::string setter;      // "setVell_" + field name + ":"

  bool required() const { return flag; }
  // The field has an ext that describes its value.
  bool hasExt() const { return ext || extClass; }

  std::string description() const;
  // -1 when this tag is lower, 0 when equal, 1 when higher.
  int compareWithTag(const PropertyInfo& other) const {
    return tag < other.tag ? -1 : tag == other.tag ? 0 : 1;
  }
};

template <class N>
struct FieldTable {
  std::vector<PropertyInfo<N>> fields;  // ascending tag
  const PropertyInfo<N>* find(int64_t tag) const;
};

template <class N>
class MessageClassInfo : public ClassInfo {
 public:
  using Properties = std::span<const PropertyDesc<N>> (*)();
  MessageClassInfo(std::string_view name, const ClassInfo* superclass, std::shared_ptr<platform::Object> (*create)(),
                   Properties properties, std::optional<std::string_view> vellType)
      : ClassInfo(name, superclass, ClassKind::Message, create, namingTag<N>()),
        properties(properties),
        vellType(vellType),
        registered(registerClass(this)) {
    // Keyed archives name the class and make it through the archive registry.
    if (registered)
      platform::archive::ClassRegistry::shared().registerClass(std::string(name), [create] {
        return std::static_pointer_cast<platform::archive::Archivable>(create());
      });
  }

  const Properties properties;
  const std::optional<std::string_view> vellType;
  // False when another class already holds the name: such a class is refused on every encode and
  // decode (its name would resolve to the other class).
  const bool registered;
  // Filled once, on first use (see BasicObjectV2::vellPropsDescription / vellRefObject).
  mutable std::atomic<const FieldTable<N>*> table{nullptr};
  mutable std::atomic<const BasicObject<N>*> refRaw{nullptr};
  mutable std::shared_ptr<const BasicObject<N>> ref;
};

// The message class of this naming, or nullptr.
template <class N>
const MessageClassInfo<N>* asMessageClass(const ClassInfo* c) {
  if (!c || c->kind != ClassKind::Message || c->naming != namingTag<N>()) return nullptr;
  return static_cast<const MessageClassInfo<N>*>(c);
}

template <class N>
class BasicObject : public platform::archive::Archivable {
 public:
  using Naming = N;

  static const MessageClassInfo<N>& vellClassInfo();
  virtual const MessageClassInfo<N>& vellClass() const { return vellClassInfo(); }
  static std::span<const PropertyDesc<N>> vellDeclaredProperties() { return {}; }
  static std::optional<std::string_view> vellType() { return std::nullopt; }
  std::optional<std::string_view> instanceVellType() const { return vellClass().vellType; }

  std::string className() const override { return std::string(vellClass().name); }
  std::string description() const override;

  // The fields as a top-level body; nothing when encoding fails (logged).
  std::optional<platform::Data> toData() const;
  // Reads the fields from a top-level body into this object: this object, or nullptr for empty
  // data and when decoding fails (logged; the fields read so far stay).
  BasicObject* fillFromData(const uint8_t* bytes, size_t length);
  BasicObject* fillFromData(const platform::Data& data) { return fillFromData(data.data(), data.size()); }

  // The field walkers; abstract here.
  virtual void __pack(BasicOutputStream<N>& stream) const;
  virtual void __unpack(BasicInputStream<N>& stream);

  // Property name to type encoding for the writable properties the class itself declares.
  static platform::Dictionary vellPropertiesWithEncodedTypes(const MessageClassInfo<N>& cls);

  // Keyed coding: the message is stored as its toData bytes under kArchiveDataKey. Decoding starts
  // from every field nil or 0 (the class's defaults do not apply) and reads the bytes; when they
  // do not decode, the object keeps the fields read before the failure (logged).
  static constexpr std::string_view kArchiveDataKey = "data";
  void encodeWithCoder(platform::archive::Coder& coder) const override;
  void initWithCoder(platform::archive::Decoder& decoder) override;
  // Sets every declared field of the class and its message superclasses to nil or 0.
  void clearAllFields();

  // A property's value by its name (numbers boxed); null for unknown names.
  platform::Value valueForKey(std::string_view propertyName) const;
};

template <class N>
class BasicObjectV2 : public BasicObject<N> {
 public:
  static const MessageClassInfo<N>& vellClassInfo();
  const MessageClassInfo<N>& vellClass() const override { return vellClassInfo(); }

  void __pack(BasicOutputStream<N>& stream) const override;
  void __unpack(BasicInputStream<N>& stream) override;

  // The class's field table, parsed on first use and cached for the process's lifetime. A class
  // whose names do not parse, or whose name another class holds, raises on every use, and no
  // partial table is ever kept.
  static const FieldTable<N>& vellPropsDescription(const MessageClassInfo<N>& cls);
  const FieldTable<N>& vellPropsDescription() const { return vellPropsDescription(this->vellClass()); }
  // The class's reference instance (made with the plain initialiser on first request).
  static std::shared_ptr<const BasicObject<N>> vellRefObject(const MessageClassInfo<N>& cls);
};

using VellObject = BasicObject<VellNaming>;
using VellObjectV2 = BasicObjectV2<VellNaming>;
using VellPropertyInfo = PropertyInfo<VellNaming>;
using QuarnObject = BasicObject<QuarnNaming>;
using QuarnObjectV2 = BasicObjectV2<QuarnNaming>;
using QuarnPropertyInfo = PropertyInfo<QuarnNaming>;

// A new T filled from a body: nothing for empty data or when decoding fails.
template <class T>
std::shared_ptr<T> fromDataAs(const uint8_t* bytes, size_t length) {
  if (length == 0) return nullptr;
  auto o = std::make_shared<T>();
  if (!o->fillFromData(bytes, length)) return nullptr;
  return o;
}

// The class-level conveniences of a message class (both forms below).
#define VELL_CLASS_HELPERS_(Cls)                                                                         \
  static std::optional<std::string_view> vellType() { return vellClassInfo().vellType; }                 \
  static std::shared_ptr<Cls> object() { return std::make_shared<Cls>(); }                               \
  static std::shared_ptr<Cls> fromData(const ::platform::Data& d) {                                      \
    return ::vell::fromDataAs<Cls>(d.data(), d.size());                                                  \
  }                                                                                                      \
  static std::shared_ptr<const Cls> vellRefObject() {                                                    \
    return std::static_pointer_cast<const Cls>(::vell::BasicObjectV2<Naming>::vellRefObject(vellClassInfo())); \
  }

// Declares the class-level members of a message class.
#define VELL_CLASS(Cls, Base, VellTypeName)                                                              \
 public:                                                                                                 \
  using Super = Base;                                                                                    \
  static const ::vell::MessageClassInfo<Naming>& vellClassInfo() {                                       \
    static const ::vell::MessageClassInfo<Naming> info(                                                  \
        #Cls, &Base::vellClassInfo(),                                                                    \
        []() -> std::shared_ptr<::platform::Object> { return std::make_shared<Cls>(); },                 \
        &Cls::vellDeclaredProperties, std::optional<std::string_view>(VellTypeName));                    \
    return info;                                                                                         \
  }                                                                                                      \
  const ::vell::MessageClassInfo<Naming>& vellClass() const override { return vellClassInfo(); }         \
  VELL_CLASS_HELPERS_(Cls)                                                                               \
                                                                                                         \
 private:                                                                                                \
  static inline const bool vellRegistered_ = (vellClassInfo(), true);                                    \
                                                                                                         \
 public:

// The same members for a class declared in a header: the header says VELL_CLASS_DECLARE(Cls, Base)
// (and declares nothing else of the class level), one source file says VELL_CLASS_DEFINE(Cls, Type)
// and defines Cls::vellDeclaredProperties(). The field table and its codecs are then compiled once,
// in that source, rather than in every source that sees the class; the class registers when that
// source's object is linked, which it is wherever the class is made (it holds the class's vtable).
#define VELL_CLASS_DECLARE(Cls, Base)                                                                    \
 public:                                                                                                 \
  using Super = Base;                                                                                    \
  static const ::vell::MessageClassInfo<Naming>& vellClassInfo();                                        \
  const ::vell::MessageClassInfo<Naming>& vellClass() const override;                                    \
  static std::span<const ::vell::PropertyDesc<Naming>> vellDeclaredProperties();                         \
  VELL_CLASS_HELPERS_(Cls)

#define VELL_CLASS_DEFINE(Cls, VellTypeName)                                                             \
  const ::vell::MessageClassInfo<Cls::Naming>& Cls::vellClassInfo() {                                    \
    static const ::vell::MessageClassInfo<Naming> info(                                                  \
        #Cls, &Super::vellClassInfo(),                                                                   \
        []() -> std::shared_ptr<::platform::Object> { return std::make_shared<Cls>(); },                 \
        &Cls::vellDeclaredProperties, std::optional<std::string_view>(VellTypeName));                    \
    return info;                                                                                         \
  }                                                                                                      \
  const ::vell::MessageClassInfo<Cls::Naming>& Cls::vellClass() const { return vellClassInfo(); }        \
  [[maybe_unused]] static const bool vellRegistered_##Cls = (Cls::vellClassInfo(), true);

// ---- member codecs -------------------------------------------------------------------------------

namespace detail {

template <class N>
[[noreturn]] void raisePack(long line, std::string_view condition) {
  static const std::string m = "-[" + std::string(N::objectV2Class) + " __pack:]";
  uvex::raiseAssert(N::exceptionName, m, line, condition);
}
template <class N>
[[noreturn]] void raiseUnpack(long line, std::string_view condition) {
  static const std::string m = "-[" + std::string(N::objectV2Class) + " __unpack:]";
  uvex::raiseAssert(N::exceptionName, m, line, condition);
}

template <class F>
struct IntCode;
template <> struct IntCode<bool> { static constexpr const char* v = "B"; };
template <> struct IntCode<char> { static constexpr const char* v = "c"; };
template <> struct IntCode<signed char> { static constexpr const char* v = "c"; };
template <> struct IntCode<short> { static constexpr const char* v = "s"; };
template <> struct IntCode<int> { static constexpr const char* v = "i"; };
template <> struct IntCode<long> { static constexpr const char* v = "q"; };
template <> struct IntCode<long long> { static constexpr const char* v = "q"; };
template <> struct IntCode<unsigned char> { static constexpr const char* v = "C"; };
template <> struct IntCode<unsigned short> { static constexpr const char* v = "S"; };
template <> struct IntCode<unsigned int> { static constexpr const char* v = "I"; };
template <> struct IntCode<unsigned long> { static constexpr const char* v = "Q"; };
template <> struct IntCode<unsigned long long> { static constexpr const char* v = "Q"; };

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class N, class F>
struct Codec;

// A double as a 64-bit integer, truncated toward zero; NaN gives 0 and values beyond the range
// saturate.
inline int64_t truncateToInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d < -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return int64_t(d);
}

// Integers and booleans: always written (a scalar is never nil), narrowed on the wire. A number read
// for the field is converted the way the platform stores a number into a scalar property: an
// integer keeps the low bits that fit the field, a float or double is truncated toward zero (NaN
// gives 0, values beyond the 64-bit range saturate first), a boolean is true for any non-zero
// value.
template <class N, class F>
  requires std::is_integral_v<F>
struct Codec<N, F> {
  static constexpr bool kUnsigned64 = std::is_unsigned_v<F> && sizeof(F) == 8;
  static std::string typeEncoding() { return IntCode<F>::v; }
  static platform::Value box(const F& v) {
    if constexpr (std::is_same_v<F, bool> || std::is_same_v<F, char>) return platform::Value(v);
    else if constexpr (std::is_signed_v<F>) {
      if constexpr (sizeof(F) == 1) return platform::Value(int8_t(v));
      else if constexpr (sizeof(F) == 2) return platform::Value(int16_t(v));
      else if constexpr (sizeof(F) == 4) return platform::Value(int32_t(v));
      else return platform::Value((long long)(v));
    } else {
      if constexpr (sizeof(F) == 1) return platform::Value(uint8_t(v));
      else if constexpr (sizeof(F) == 2) return platform::Value(uint16_t(v));
      else if constexpr (sizeof(F) == 4) return platform::Value(uint32_t(v));
      else return platform::Value((unsigned long long)(v));
    }
  }
  static void clear(F& v) { v = F{}; }
  static void pack(const F& v, BasicOutputStream<N>& os, const PropertyInfo<N>& info) {
    if constexpr (kUnsigned64) {
      (void)v, (void)os, (void)info;
      raisePack<N>(__LINE__, "0");
    } else {
      os.writeInt(int64_t(v), int(info.tag));
    }
  }
  static void unpack(F& v, BasicInputStream<N>& is, const PropertyInfo<N>& info) {
    if constexpr (kUnsigned64) {
      (void)v, (void)is, (void)info;
      raiseUnpack<N>(__LINE__, "0");
    } else {
      typename BasicInputStream<N>::RawNumber n;
      if (!is.readNumber(int(info.tag), info.flag, n)) return;
      if constexpr (std::is_same_v<F, bool>) {
        v = n.type >= 4 && n.type <= 5 ? n.d != 0 : n.i != 0;
      } else {
        int64_t i = n.i;
        if (n.type == uvex::wire::kFloat || n.type == uvex::wire::kDouble) i = truncateToInt64(n.d);
        v = F(uint64_t(i));  // modulo 2^width: the low bits that fit the field
      }
    }
  }
};

template <class N, class F>
  requires std::is_floating_point_v<F>
struct Codec<N, F> {
  static std::string typeEncoding() { return std::is_same_v<F, float> ? "f" : "d"; }
  static platform::Value box(const F& v) { return platform::Value(v); }
  static void clear(F& v) { v = 0; }
  static void pack(const F& v, BasicOutputStream<N>& os, const PropertyInfo<N>& info) {
    if constexpr (std::is_same_v<F, float>) os.writeFloat(v, int(info.tag));
    else os.writeDouble(double(v), int(info.tag));
  }
  static void unpack(F& v, BasicInputStream<N>& is, const PropertyInfo<N>& info) {
    typename BasicInputStream<N>::RawNumber n;
    if (!is.readNumber(int(info.tag), info.flag, n)) return;
    v = F(n.type == uvex::wire::kFloat || n.type == uvex::wire::kDouble ? n.d : double(n.i));
  }
};

// Object fields: nil is left out when optional; a required nil raises.
template <class N>
[[noreturn]] inline void raiseRequiredNil(BasicOutputStream<N>& os, const PropertyInfo<N>& info) {
  os.writeAnything(platform::Value(), int(info.tag), info.flag);
  raisePack<N>(__LINE__, "0");  // not reached: writeAnything raises for nil
}

// Reads a field with a container ext (or any other description) and checks its class.
template <class N>
platform::Value readGeneric(BasicInputStream<N>& is, const PropertyInfo<N>& info) {
  Description<N> d = info.ext ? Description<N>(info.ext)
                              : Description<N>(info.extClass ? info.extClass : info.valueClass);
  platform::Value v = is.readAnything(int(info.tag), info.flag, d);
  if (v.isNull()) return v;
  const ClassInfo* c = classOfReadValue(v);
  if (!c || !info.valueClass || !c->isSubclassOf(info.valueClass))
    raiseUnpack<N>(__LINE__, "[[value class] isSubclassOfClass:cls]");
  return v;
}

template <class N>
struct Codec<N, std::optional<std::string>> {
  using F = std::optional<std::string>;
  static std::string typeEncoding() { return "@\"NSString\""; }
  static platform::Value box(const F& v) { return v ? platform::Value(*v) : platform::Value(); }
  static void clear(F& v) { v.reset(); }
  static void pack(const F& v, BasicOutputStream<N>& os, const PropertyInfo<N>& info) {
    if (v) os.writeString(*v, int(info.tag));
    else if (info.flag) raiseRequiredNil(os, info);
  }
  static void unpack(F& v, BasicInputStream<N>& is, const PropertyInfo<N>& info) {
    if (info.hasExt()) {  // read by the ext's description; anything but a string raises
      platform::Value r = readGeneric(is, info);
      if (auto t = r.asString()) v = *t;
      return;
    }
    std::string s;
    if (is.readString(int(info.tag), info.flag, s)) v = std::move(s);
  }
};

template <class N>
struct Codec<N, std::optional<platform::Data>> {
  using F = std::optional<platform::Data>;
  static std::string typeEncoding() { return "@\"NSData\""; }
  static platform::Value box(const F& v) { return v ? platform::Value(*v) : platform::Value(); }
  static void clear(F& v) { v.reset(); }
  static void pack(const F& v, BasicOutputStream<N>& os, const PropertyInfo<N>& info) {
    if (v) os.writeData(v->data(), v->size(), int(info.tag));
    else if (info.flag) raiseRequiredNil(os, info);
  }
  static void unpack(F& v, BasicInputStream<N>& is, const PropertyInfo<N>& info) {
    if (info.hasExt()) {
      platform::Value r = readGeneric(is, info);
      if (auto t = r.asData()) v = *t;
      return;
    }
    platform::Data d;
    if (is.readData(int(info.tag), info.flag, d)) v = std::move(d);
  }
};

template <class N>
struct Codec<N, std::optional<platform::Array>> {
  using F = std::optional<platform::Array>;
  static std::string typeEncoding() { return "@\"NSArray\""; }
  static platform::Value box(const F& v) { return v ? platform::Value(*v) : platform::Value(); }
  static void clear(F& v) { v.reset(); }
  static void pack(const F& v, BasicOutputStream<N>& os, const PropertyInfo<N>& info) {
    if (v) os.writeArray(*v, int(info.tag));
    else if (info.flag) raiseRequiredNil(os, info);
  }
  static void unpack(F& v, BasicInputStream<N>& is, const PropertyInfo<N>& info) {
    platform::Value r = readGeneric(is, info);
    if (auto a = r.mutableArray()) v = std::move(*a);
  }
};

template <class N>
struct Codec<N, std::optional<platform::Dictionary>> {
  using F = std::optional<platform::Dictionary>;
  static std::string typeEncoding() { return "@\"NSDictionary\""; }
  static platform::Value box(const F& v) { return v ? platform::Value(*v) : platform::Value(); }
  static void clear(F& v) { v.reset(); }
  static void pack(const F& v, BasicOutputStream<N>& os, const PropertyInfo<N>& info) {
    if (v) os.writeDictionary(*v, int(info.tag));
    else if (info.flag) raiseRequiredNil(os, info);
  }
  static void unpack(F& v, BasicInputStream<N>& is, const PropertyInfo<N>& info) {
    platform::Value r = readGeneric(is, info);
    if (auto d = r.mutableDictionary()) v = std::move(*d);
  }
};

// A number object (null: nil). Written by its kind like any dynamic value; read as a number.
template <class N>
struct Codec<N, platform::Value> {
  using F = platform::Value;
  static std::string typeEncoding() { return "@\"NSNumber\""; }
  static platform::Value box(const F& v) { return v; }
  static void clear(F& v) { v = platform::Value(); }
  static void pack(const F& v, BasicOutputStream<N>& os, const PropertyInfo<N>& info) {
    if (v.isNull() && !info.flag) return;
    os.writeAnything(v, int(info.tag), info.flag);
  }
  static void unpack(F& v, BasicInputStream<N>& is, const PropertyInfo<N>& info) {
    platform::Value r = readGeneric(is, info);
    if (!r.isNull()) v = std::move(r);
  }
};

// A nested message; an optional one that is the class's reference instance is left out.
template <class N, class T>
  requires std::is_base_of_v<BasicObject<N>, T>
struct Codec<N, std::shared_ptr<T>> {
  using F = std::shared_ptr<T>;
  static std::string typeEncoding() { return "@\"" + std::string(T::vellClassInfo().name) + "\""; }
  static platform::Value box(const F& v) { return v ? platform::Value(platform::ObjectRef(v)) : platform::Value(); }
  static void clear(F& v) { v.reset(); }
  static void pack(const F& v, BasicOutputStream<N>& os, const PropertyInfo<N>& info) {
    if (!v) {
      if (info.flag) raiseRequiredNil(os, info);
      return;
    }
    if (N::kSkipOptionalReferenceInstance && !info.flag &&
        v.get() == T::vellClassInfo().refRaw.load(std::memory_order_acquire))
      return;
    os.writeObject(*v, int(info.tag));
  }
  static void unpack(F& v, BasicInputStream<N>& is, const PropertyInfo<N>& info) {
    if (info.hasExt()) {
      platform::Value r = readGeneric(is, info);
      if (auto o = r.objectAs<T>()) v = std::const_pointer_cast<T>(std::move(o));
      return;
    }
    auto o = is.readObject(int(info.tag), info.flag, info.valueClass);
    if (!o) return;
    if (!o->vellClass().isSubclassOf(&T::vellClassInfo()))
      raiseUnpack<N>(__LINE__, "[[value class] isSubclassOfClass:cls]");
    v = std::static_pointer_cast<T>(std::move(o));
  }
};

template <class M>
struct MemberTraits;
template <class C, class F>
struct MemberTraits<F C::*> {
  using Class = C;
  using Field = F;
};

}  // namespace detail

// The table entry of a member declared as the property `name`. typeEncoding names a subclass of
// the member's value class where the declaration does (e.g. "@\"NSMutableDictionary\"").
template <auto M>
auto prop(std::string_view name, bool readOnly = false, std::string_view typeEncoding = {}) {
  using C = typename detail::MemberTraits<decltype(M)>::Class;
  using F = typename detail::MemberTraits<decltype(M)>::Field;
  using N = typename C::Naming;
  using Codec = detail::Codec<N, F>;
  PropertyDesc<N> d;
  d.name = name;
  d.typeEncoding = typeEncoding.empty() ? Codec::typeEncoding() : std::string(typeEncoding);
  d.readOnly = readOnly;
  d.get = [](const BasicObject<N>& o) { return Codec::box(static_cast<const C&>(o).*M); };
  d.clear = [](BasicObject<N>& o) { Codec::clear(static_cast<C&>(o).*M); };
  d.pack = [](const BasicObject<N>& o, BasicOutputStream<N>& os, const PropertyInfo<N>& info) {
    Codec::pack(static_cast<const C&>(o).*M, os, info);
  };
  d.unpack = [](BasicObject<N>& o, BasicInputStream<N>& is, const PropertyInfo<N>& info) {
    Codec::unpack(static_cast<C&>(o).*M, is, info);
  };
  return d;
}

extern template struct PropertyInfo<VellNaming>;
extern template struct PropertyInfo<QuarnNaming>;
extern template struct FieldTable<VellNaming>;
extern template struct FieldTable<QuarnNaming>;
extern template class BasicObject<VellNaming>;
extern template class BasicObject<QuarnNaming>;
extern template class BasicObjectV2<VellNaming>;
extern template class BasicObjectV2<QuarnNaming>;

}  // namespace vell

/*
 * Turns request packets and their named attributes into tagged byte streams and back, and declares
 * the field tables of the report messages. On the way out, a put method on the packet encodes one
 * value into its own small buffer, files it under a name and a type in FNCUniAttribute, and
 * FNCUniPacket::__pack serialises that map into the packet's buffer field behind a length prefix.
 * On the way in, __unpack checks the prefix, reads the packet fields and rebuilds the map, from
 * which values are decoded one at a time by name. Encoder and decoder share no description of the
 * packet layout, so tags and order must be changed in both.
 */
#include "crashreport/model/FNCWireModel.h"

#include <chrono>
#include <functional>

#include "platform/clock/Clock.h"

namespace fennic {

using platform::Data;
using platform::Dictionary;
using platform::Value;

namespace {

// Callers rely on this not returning: attrValueWithName and setAttrValue dereference pointers and
// optionals straight after a failed check would have come here. The method and condition texts go
// into the assertion as given, in Objective-C notation, so they do not follow a rename in C++.
[[noreturn]] void raise(std::string_view method, long line, std::string_view condition) {
  uvex::raiseAssert(FennicNaming::exceptionName, method, line, condition);
}

// A one-field body: the writer gets the value's length plus 64 bytes up front.
template <class F>
Data fieldBytes(size_t sizeHint, F&& write) {
  // Each value gets a stream of its own, so its tag can be 0 whatever else the packet holds. The
  // bytes are returned by value because the stream ends with this call.
  auto os = FNCVellOutputStreamV2::streamWithCapability(int64_t(sizeHint));
  write(*os);
  return *os->data();
}

// The type code of a number ("i", "q", "d", ...).
std::string typeCode(const Value& number) {
  // The result becomes the type key under which setNumberInAttributes files the value, so it
  // depends on how the number is held and not on its size: 5 held as Int16 gives "s", 5 held as
  // Int32 gives "i". Bool shares "c" with the 8-bit signed kinds. Int64, and any kind not listed,
  // falls through to "q".
  switch (number.kind()) {
    case Value::Kind::Bool: case Value::Kind::Char: case Value::Kind::Int8: return "c";
    case Value::Kind::Int16: return "s";
    case Value::Kind::Int32: return "i";
    case Value::Kind::UInt8: return "C";
    case Value::Kind::UInt16: return "S";
    case Value::Kind::UInt32: return "I";
    case Value::Kind::UInt64: return "Q";
    case Value::Kind::Float: return "f";
    case Value::Kind::Double: return "d";
    default: return "q";
  }
}

// Built on first use and kept for the life of the process, so the returned reference stays valid
// for every caller.
const FNCVELLDescription& textClass() {
  static const FNCVELLDescription d(&vell::builtin::NSString());
  return d;
}

}  // namespace

// ---- FNCWexoStrategy ---------------------------------------------------------------------------

std::string FNCWexoSecurity::description() const {
  // The keys are masked on a copy, so printing never alters the object that is still in use.
  // Missing and empty keys are left as they are, which lets a log show that a key was not set.
  FNCWexoSecurity shown(*this);
  for (auto* key : {&shown.encKey, &shown.encPubKey})
    if (*key && !(*key)->empty()) *key = "<hidden>";
  // The base version has to be named here: a plain shown.description() would call this method
  // again without end.
  return shown.FNCVellObjectV2::description();
}

// Two strategies count as equal when their update times match, whatever their URLs or switches
// say. With time 100 on both sides, different url values still compare equal. An object of another
// class is unequal because the cast gives null.
bool FNCWexoStrategy::isEqual(const platform::Object& other) const {
  if (this == &other) return true;
  auto* o = dynamic_cast<const FNCWexoStrategy*>(&other);
  return o && o->strategylastUpdateTime == strategylastUpdateTime;
}

// Must use the same field as isEqual, since equal objects have to hash alike.
size_t FNCWexoStrategy::hash() const { return std::hash<int64_t>()(strategylastUpdateTime); }

// ---- FNCUniAttribute ---------------------------------------------------------------------------

std::shared_ptr<FNCUniAttribute> FNCUniAttribute::fromAttributeData(const Data& bytes) {
  // The pairs are given value first, key second, and are built from the inside out: type name to
  // bytes, then attribute name to that inner map. This is the shape setAttrValue creates.
  auto a = object();
  FNCVellInputStreamV2 is(bytes.data(), bytes.size());
  auto inner = FNCVELLPair::pairWithValue(&vell::builtin::NSData(), &vell::builtin::NSString());
  auto pair = FNCVELLPair::pairWithValue(FNCVELLDescription(inner), &vell::builtin::NSString());
  a->uniAttributes = is.readDictionary(0, true, *pair);
  return a;
}

// Writes the map under tag 0, where fromAttributeData looks for it. A map that was never created
// is passed on as a null Value, not as an empty dictionary.
Data FNCUniAttribute::attributeData() const {
  FNCVellOutputStreamV2 os;
  os.writeDictionary(uniAttributes ? Value(*uniAttributes) : Value(), 0, true);
  return *os.data();
}

// Absence and misuse are kept apart. A missing map or an unknown name gives nullopt, while an
// entry that is not a one-element dictionary, or whose type differs from the one asked for,
// raises. Passing no type skips the type check. An entry whose value is not data also gives
// nullopt.
std::optional<Data> FNCUniAttribute::attrValueWithName(const std::string& name,
                                                       const std::optional<std::string>& type) const {
  static constexpr std::string_view method = "-[FNCUniAttribute attrValueWithName:andType:]";
  if (!uniAttributes) return std::nullopt;
  const Value* entry = uniAttributes->find(Value(name));
  if (!entry) return std::nullopt;
  const Dictionary* attribute = entry->asDictionary();
  if (!attribute || attribute->size() != 1) raise(method, __LINE__, "[attribute count] == 1");
  // Taking the first element is valid only because the size was just checked to be 1.
  const auto& [key, value] = *attribute->begin();
  if (type && !(key.asString() && *key.asString() == *type))
    raise(method, __LINE__, "(type == ((void *)0) || (attribute[type] == [[attribute allValues] lastObject]))");
  if (auto d = value.asData()) return *d;
  return std::nullopt;
}

// Stores name -> {type -> bytes}. For example, name "id" with type "string" becomes {"id":
// {"string": bytes}}. Both name and type are required, and a missing one raises before the map is
// touched.
void FNCUniAttribute::setAttrValue(const Data& bytes, const std::optional<std::string>& name,
                                   const std::optional<std::string>& type) {
  if (!name || !type)
    raise("-[FNCUniAttribute setAttrValue:withName:andType:]", __LINE__,
          "name != ((void *)0) && type != ((void *)0)");
  if (!uniAttributes) uniAttributes = Dictionary();
  // A new one-element dictionary is set instead of adding to the old one, so a name keeps a single
  // type, as attrValueWithName demands.
  uniAttributes->set(Value(*name), Value(Dictionary{{Value(*type), Value(bytes)}}));
}

// More lenient than attrValueWithName: an entry of the wrong shape gives nullopt here instead of
// raising, so it can be used to probe a name before reading it.
std::optional<std::string> FNCUniAttribute::typeOfAttribute(const std::string& name) const {
  if (!uniAttributes) return std::nullopt;
  const Value* entry = uniAttributes->find(Value(name));
  const Dictionary* attribute = entry ? entry->asDictionary() : nullptr;
  if (!attribute || attribute->size() == 0) return std::nullopt;
  if (auto k = attribute->begin()->first.asString()) return *k;
  return std::nullopt;
}

// ---- attribute values --------------------------------------------------------------------------

void setInAttributes(const FNCVellObject& object, FNCUniAttribute& attributes, const std::string& name,
                     const std::optional<std::string>& type) {
  // The value goes under tag 0 of its own buffer, and objectWithName reads it back from the same
  // tag. A missing type is not caught here but in setAttrValue, after the object has been encoded.
  Data bytes = fieldBytes(4096, [&](FNCVellOutputStreamV2& os) { os.writeObject(object, 0); });
  attributes.setAttrValue(bytes, name, type);
}

void setInAttributes(const FNCVellObjectV2& object, FNCUniAttribute& attributes, const std::string& name) {
  // The type key is the object's own wire type name. An object whose instanceVellType() gives none
  // ends in the raise of setAttrValue; such an object needs the overload that takes an explicit
  // type.
  auto t = object.instanceVellType();
  setInAttributes(object, attributes, name, t ? std::optional<std::string>(std::string(*t)) : std::nullopt);
}

void setDataInAttributes(const Data& data, FNCUniAttribute& attributes, const std::string& name) {
  // Filed as "list<char>", so a reader that names a type must ask for exactly that text.
  Data bytes = fieldBytes(data.size(), [&](FNCVellOutputStreamV2& os) { os.writeData(data.data(), data.size(), 0); });
  attributes.setAttrValue(bytes, name, std::string("list<char>"));
}

void setStringInAttributes(const std::string& text, FNCUniAttribute& attributes, const std::string& name) {
  // The "string" key is what stringWithName asks for; changing one without the other makes that
  // reader raise.
  Data bytes = fieldBytes(text.size(), [&](FNCVellOutputStreamV2& os) { os.writeString(std::string_view(text), 0); });
  attributes.setAttrValue(bytes, name, std::string("string"));
}

// The element type cannot be derived from the array here, so the caller supplies the full type
// name.
void setArrayInAttributes(const platform::Array& array, FNCUniAttribute& attributes, const std::string& name,
                          const std::string& type) {
  Data bytes = fieldBytes(4096, [&](FNCVellOutputStreamV2& os) { os.writeArray(array, 0); });
  attributes.setAttrValue(bytes, name, type);
}

void setNumberInAttributes(const Value& number, FNCUniAttribute& attributes, const std::string& name) {
  Data bytes = fieldBytes(16, [&](FNCVellOutputStreamV2& os) { os.writeNumber(number, 0, true); });
  // The type key follows the kind of the Value, so storing the same number as another kind changes
  // the key that a typed lookup must name.
  attributes.setAttrValue(bytes, name, typeCode(number));
}

void setLonglongInAttributes(int64_t value, FNCUniAttribute& attributes, const std::string& name) {
  Data bytes = fieldBytes(16, [&](FNCVellOutputStreamV2& os) { os.writeInt(value, 0); });
  // Uses the fixed name "int64", whereas setNumberInAttributes files an Int64 value under "q". The
  // two are therefore distinct types to a lookup that checks the type.
  attributes.setAttrValue(bytes, name, std::string("int64"));
}

// Gives null when the name is absent. With a type given, a mismatch raises in attrValueWithName
// before any decoding; without one, the bytes are decoded as cls whatever type they were filed
// under.
std::shared_ptr<FNCVellObject> objectWithName(const vell::MessageClassInfo<FennicNaming>& cls, const std::string& name,
                                              const std::optional<std::string>& type,
                                              const FNCUniAttribute& attributes) {
  auto bytes = attributes.attrValueWithName(name, type);
  if (!bytes) return nullptr;
  FNCVellInputStreamV2 is(bytes->data(), bytes->size());
  return is.readObject(0, true, &cls);
}

std::optional<std::string> stringWithName(const std::string& name, const FNCUniAttribute& attributes) {
  // An attribute that exists under another type raises; nullopt from this lookup means there are
  // no bytes to read.
  auto bytes = attributes.attrValueWithName(name, std::string("string"));
  if (!bytes) return std::nullopt;
  FNCVellInputStreamV2 is(bytes->data(), bytes->size());
  return is.readString(0, true);
}

// An absent attribute gives 0, so a caller that must tell it from a stored 0 has to check for the
// name first, for example with typeOfAttribute.
int32_t intValueWithName(const std::string& name, const FNCUniAttribute& attributes) {
  auto bytes = attributes.attrValueWithName(name, std::string("int32"));
  if (!bytes) return 0;
  FNCVellInputStreamV2 is(bytes->data(), bytes->size());
  return int32_t(is.readInt(0));
}

// ---- FNCRequestPacket --------------------------------------------------------------------------

int32_t FNCRequestPacket::requestIdNow() {
  using namespace std::chrono;
  // 2001-01-01 00:00:00 UTC in seconds since 1970.
  constexpr int64_t kReferenceDate = 978307200;
  // Whole seconds since the reference date, so two calls within the same second give the same id.
  // A clock at 978307205 gives 5.
  int64_t s = duration_cast<seconds>(platform::clock::wallNow().time_since_epoch()).count() - kReferenceDate;
  // Keeps the low 32 bits and reads them as signed, so a large count wraps instead of failing:
  // 2147483648 seconds becomes -2147483648.
  return int32_t(uint32_t(uint64_t(s)));
}

// The buffer is a parameter so that FNCUniPacket can send its encoded attributes in field 7
// without changing sBuffer from a const method. Tags run from 1 to 10 and must stay matched with
// those in __unpack.
void FNCRequestPacket::packFields(FNCVellOutputStreamV2& os, const Data& buffer) const {
  os.writeNumber(Value(iVersion), 1, true);
  os.writeNumber(Value(cPacketType), 2, true);
  os.writeNumber(Value(iMessageType), 3, true);
  os.writeNumber(Value(iRequestId), 4, true);
  os.writeString(Value(sServantName), 5, true);
  os.writeString(Value(sFuncName), 6, true);
  os.writeData(Value(buffer), 7, true);
  os.writeNumber(Value(iTimeout), 8, true);
  os.writeDictionary(Value(context), 9, true);
  os.writeDictionary(Value(status), 10, true);
}

// A plain packet sends sBuffer as it stands and writes no length prefix; FNCUniPacket adds that
// itself.
void FNCRequestPacket::__pack(FNCVellOutputStreamV2& os) const { packFields(os, sBuffer); }

void FNCRequestPacket::__unpack(FNCVellInputStreamV2& is) {
  auto pair = FNCVELLPair::pairWithValue(textClass(), textClass());
  // Numbers are read wide and then narrowed to the member's width without a range check, so a
  // version of 65537 on the wire would be held as 1.
  iVersion = int16_t(is.readNumber(1, true).int64Value());
  cPacketType = int16_t(is.readNumber(2, true).int64Value());
  iMessageType = int32_t(is.readNumber(3, true).int64Value());
  iRequestId = int32_t(is.readNumber(4, true).int64Value());
  sServantName = *is.readString(5, true);
  sFuncName = *is.readString(6, true);
  sBuffer = *is.readData(7, true);
  iTimeout = int32_t(is.readNumber(8, true).int64Value());
  // Both maps are read as text to text, using the pair built above. The fields are taken in the
  // ascending tag order in which packFields wrote them.
  context = *is.readDictionary(9, true, *pair);
  status = *is.readDictionary(10, true, *pair);
}

// ---- FNCUniPacket ------------------------------------------------------------------------------

void FNCUniPacket::__pack(FNCVellOutputStreamV2& os) const {
  // A packet without attributes still sends an encoded FNCUniAttribute in the buffer field, since
  // the receiving side decodes that field as one.
  Data buffer = attributes ? attributes->attributeData() : FNCUniAttribute().attributeData();
  // The size is known only after the fields are written, so four bytes are reserved and filled in
  // afterwards. The position is remembered because the stream may already hold data.
  const int32_t start = os.cursor();
  os.writeInt4(0);
  packFields(os, buffer);
  // The prefix counts itself: 96 bytes of fields give a prefix of 100.
  os.writeInt4At(start, os.cursor() - start);
}

void FNCUniPacket::__unpack(FNCVellInputStreamV2& is) {
  const int32_t size = is.readInt4();
  // The prefix is compared with the size of the whole stream, so a packet must be alone in its
  // stream; bytes before or after it make this raise. Checking first keeps a cut-off packet from
  // reaching the field reads.
  if (size != is.streamSize()) raise("-[FNCUniPacket __unpack:]", __LINE__, "stream.streamSize == size");
  FNCRequestPacket::__unpack(is);
  // After unpacking, the content is held twice, raw in sBuffer and decoded in attributes. Packing
  // again uses attributes, so a later change to sBuffer alone would not be sent.
  attributes = FNCUniAttribute::fromAttributeData(sBuffer);
}

// The buffer line shows sBuffer, which __pack does not send. For a packet under construction, the
// content that will go out is the attribute map printed at the end.
std::string FNCUniPacket::description() const {
  auto num = [](int64_t v) { return std::to_string(v); };
  std::string s = "\n--------------- UniPacket ---------------\n";
  s += "version     : " + num(iVersion) + "\n";
  s += "packet-type : " + num(cPacketType) + "\n";
  s += "message-type: " + num(iMessageType) + "\n";
  s += "request-id  : " + num(iRequestId) + "\n";
  s += "servant-name: " + sServantName + "\n";
  s += "func-name   : " + sFuncName + "\n";
  s += "buffer      : " + Value(sBuffer).description() + "\n";
  s += "timeout     : " + num(iTimeout) + "\n";
  s += "context     : " + Value(context).description() + "\n";
  s += "status      : " + Value(status).description() + "\n";
  s += "----------------- Attributes --------------\n";
  // The conditional is evaluated before +=, so a missing attributes object and a missing map both
  // print "(null)" after the heading.
  s += attributes && attributes->uniAttributes ? Value(*attributes->uniAttributes).description() : "(null)";
  return s;
}

// Returns the type name the attribute was filed under, not its value.
std::optional<std::string> FNCUniPacket::objectKeyWithName(const std::string& name) const {
  return attributes ? attributes->typeOfAttribute(name) : std::nullopt;
}

// The class is checked before the attributes, so a class that is not a message class raises even
// on an empty packet. The stored type name is not compared with the class, as no type is passed
// on; the caller must choose the class that fits.
std::shared_ptr<FNCVellObject> FNCUniPacket::getObjectAttr(const std::string& name, const vell::ClassInfo* cls) const {
  auto* m = vell::asMessageClass<FennicNaming>(cls);
  if (!m)
    raise("-[FNCUniPacket getObjectAttr:forClass:]", __LINE__, "[theClass isSubclassOfClass:[FNCVellObject class]]");
  if (!attributes) return nullptr;
  return objectWithName(*m, name, std::nullopt, *attributes);
}

void FNCUniPacket::putDataAttr(const std::string& name, const Data& value) {
  // The map is created on the first put, so a packet that only carries header fields keeps
  // attributes null.
  if (!attributes) attributes = FNCUniAttribute::object();
  setDataInAttributes(value, *attributes, name);
}

void FNCUniPacket::putObjectAttr(const std::string& name, const FNCVellObjectV2& value) {
  if (!attributes) attributes = FNCUniAttribute::object();
  setInAttributes(value, *attributes, name);
}

// Lets an object travel under a type name other than its own, and also accepts an object for which
// no type name can be derived.
void FNCUniPacket::putObjectAttr(const std::string& name, const std::string& type, const FNCVellObject& value) {
  if (!attributes) attributes = FNCUniAttribute::object();
  setInAttributes(value, *attributes, name, type);
}


// ---- field tables ------------------------------------------------------------------------------

auto FNCRequestPkg::vellDeclaredProperties() -> std::span<const vell::PropertyDesc<Naming>> {
  // The returned span does not own the entries, so the table has to be static. The number in each
  // name counts up from 0 in table order, and the text after it repeats the member's name; a new
  // field needs a number of its own.
  static const vell::PropertyDesc<Naming> t[] = {
      vell::prop<&FNCRequestPkg::platformId>("vellv2_p_0_r_platformId"),
      vell::prop<&FNCRequestPkg::prodId>("vellv2_p_1_r_prodId"),
      vell::prop<&FNCRequestPkg::bundleId>("vellv2_p_2_r_bundleId"),
      vell::prop<&FNCRequestPkg::version>("vellv2_p_3_r_version"),
      vell::prop<&FNCRequestPkg::channel>("vellv2_p_4_o_channel"),
      vell::prop<&FNCRequestPkg::sdkVer>("vellv2_p_5_r_sdkVer"),
      vell::prop<&FNCRequestPkg::cmd>("vellv2_p_6_r_cmd"),
      vell::prop<&FNCRequestPkg::sBuffer>("vellv2_p_7_r_sBuffer"),
      vell::prop<&FNCRequestPkg::model>("vellv2_p_8_o_model"),
      vell::prop<&FNCRequestPkg::osVer>("vellv2_p_9_o_osVer"),
      vell::prop<&FNCRequestPkg::reserved>("vellv2_p_10_o_reserved__b0x9i_M09ONSStringONSString"),
      vell::prop<&FNCRequestPkg::sessionId>("vellv2_p_11_o_sessionId"),
      vell::prop<&FNCRequestPkg::strategylastUpdateTime>("vellv2_p_12_o_strategylastUpdateTime"),
      vell::prop<&FNCRequestPkg::sdkId>("vellv2_p_13_o_sdkId"),
      vell::prop<&FNCRequestPkg::deviceId>("vellv2_p_14_o_deviceId"),
      vell::prop<&FNCRequestPkg::apn>("vellv2_p_15_o_apn"),
      vell::prop<&FNCRequestPkg::uploadTime>("vellv2_p_16_o_uploadTime"),
      vell::prop<&FNCRequestPkg::imei>("vellv2_p_17_o_imei"),
      vell::prop<&FNCRequestPkg::oskel>("vellv2_p_18_o_oskel"),
      vell::prop<&FNCRequestPkg::imsi>("vellv2_p_19_o_imsi"),
      vell::prop<&FNCRequestPkg::mac>("vellv2_p_20_o_mac"),
      vell::prop<&FNCRequestPkg::androidId>("vellv2_p_21_o_androidId"),
      vell::prop<&FNCRequestPkg::networkType>("vellv2_p_22_o_networkType"),
      vell::prop<&FNCRequestPkg::idfv>("vellv2_p_23_o_idfv"),
  };
  return t;
}
VELL_CLASS_DEFINE(FNCRequestPkg, "wexo.RequestPkg")

auto FNCResponsePkg::vellDeclaredProperties() -> std::span<const vell::PropertyDesc<Naming>> {
  // Numbered independently of the request: cmd is 6 there and 1 here, so entries cannot be copied
  // between the two tables. The map field carries a suffix naming its key and value classes.
  static const vell::PropertyDesc<Naming> t[] = {
      vell::prop<&FNCResponsePkg::result>("vellv2_p_0_r_result"),
      vell::prop<&FNCResponsePkg::cmd>("vellv2_p_1_r_cmd"),
      vell::prop<&FNCResponsePkg::sBuffer>("vellv2_p_2_o_sBuffer"),
      vell::prop<&FNCResponsePkg::gatewayIp>("vellv2_p_3_o_gatewayIp"),
      vell::prop<&FNCResponsePkg::serverTime>("vellv2_p_4_o_serverTime"),
      vell::prop<&FNCResponsePkg::status>("vellv2_p_5_o_status"),
      vell::prop<&FNCResponsePkg::oskel>("vellv2_p_6_o_oskel"),
      vell::prop<&FNCResponsePkg::valueMap>("vellv2_p_7_o_valueMap__b0x9i_M09ONSStringONSString"),
  };
  return t;
}
VELL_CLASS_DEFINE(FNCResponsePkg, "wexo.ResponsePkg")

auto FNCWexoSecurity::vellDeclaredProperties() -> std::span<const vell::PropertyDesc<Naming>> {
  // description() masks these two members by name, so another secret field added here would also
  // have to be added to its list.
  static const vell::PropertyDesc<Naming> t[] = {
      vell::prop<&FNCWexoSecurity::encKey>("vellv2_p_0_r_encKey"),
      vell::prop<&FNCWexoSecurity::encPubKey>("vellv2_p_1_r_encPubKey"),
  };
  return t;
}
VELL_CLASS_DEFINE(FNCWexoSecurity, "wexo.WexoSecurity")

auto FNCWexoStrategy::vellDeclaredProperties() -> std::span<const vell::PropertyDesc<Naming>> {
  // strategylastUpdateTime is the one field that isEqual and hash look at, so a change to any
  // other entry goes unnoticed by a comparison unless the time changes too.
  static const vell::PropertyDesc<Naming> t[] = {
      vell::prop<&FNCWexoStrategy::enable>("vellv2_p_0_r_enable"),
      vell::prop<&FNCWexoStrategy::enableUserInfo>("vellv2_p_1_r_enableUserInfo"),
      vell::prop<&FNCWexoStrategy::enableQuery>("vellv2_p_2_r_enableQuery"),
      vell::prop<&FNCWexoStrategy::url>("vellv2_p_3_o_url"),
      vell::prop<&FNCWexoStrategy::expUrl>("vellv2_p_4_o_expUrl"),
      vell::prop<&FNCWexoStrategy::security>("vellv2_p_5_o_security"),
      vell::prop<&FNCWexoStrategy::valueMap>("vellv2_p_6_o_valueMap__b0x9i_M09ONSStringONSString"),
      vell::prop<&FNCWexoStrategy::strategylastUpdateTime>("vellv2_p_7_o_strategylastUpdateTime"),
      vell::prop<&FNCWexoStrategy::httpsUrl>("vellv2_p_8_o_httpsUrl"),
      vell::prop<&FNCWexoStrategy::httpsExpUrl>("vellv2_p_9_o_httpsExpUrl"),
      vell::prop<&FNCWexoStrategy::eventRecordCount>("vellv2_p_10_o_eventRecordCount"),
      vell::prop<&FNCWexoStrategy::eventTimeInterval>("vellv2_p_11_o_eventTimeInterval"),
  };
  return t;
}
VELL_CLASS_DEFINE(FNCWexoStrategy, "wexo.WexoStrategy")

auto FNCAppSession::vellDeclaredProperties() -> std::span<const vell::PropertyDesc<Naming>> {
  static const vell::PropertyDesc<Naming> t[] = {
      vell::prop<&FNCAppSession::sessionId>("vellv2_p_0_r_sessionId"),
      vell::prop<&FNCAppSession::events>("vellv2_p_1_o_events__b0x9i_VONSString"),
  };
  return t;
}
VELL_CLASS_DEFINE(FNCAppSession, "wexo.AppSession")

auto FNCAppInfo::vellDeclaredProperties() -> std::span<const vell::PropertyDesc<Naming>> {
  static const vell::PropertyDesc<Naming> t[] = {
      vell::prop<&FNCAppInfo::name>("vellv2_p_0_r_name"),
      vell::prop<&FNCAppInfo::arch>("vellv2_p_1_o_arch"),
      vell::prop<&FNCAppInfo::UUID>("vellv2_p_2_o_UUID"),
      vell::prop<&FNCAppInfo::baseAddr>("vellv2_p_3_o_baseAddr"),
      vell::prop<&FNCAppInfo::ver>("vellv2_p_4_o_ver"),
      vell::prop<&FNCAppInfo::valueMap>("vellv2_p_5_o_valueMap__b0x9i_M09ONSStringONSString"),
  };
  return t;
}
VELL_CLASS_DEFINE(FNCAppInfo, "wexo.AppInfo")

auto FNCAttachment::vellDeclaredProperties() -> std::span<const vell::PropertyDesc<Naming>> {
  static const vell::PropertyDesc<Naming> t[] = {
      vell::prop<&FNCAttachment::type>("vellv2_p_0_r_type"),
      vell::prop<&FNCAttachment::fileName>("vellv2_p_1_r_fileName"),
      vell::prop<&FNCAttachment::data>("vellv2_p_2_o_data"),
  };
  return t;
}
VELL_CLASS_DEFINE(FNCAttachment, "wexo.Attachment")

auto FNCExceptionUpload::vellDeclaredProperties() -> std::span<const vell::PropertyDesc<Naming>> {
  // The list fields name their element class in the text: FNCAppInfo for both libInfos and
  // plugins, FNCAttachment for attaches. Renaming one of those classes means changing these
  // strings as well.
  static const vell::PropertyDesc<Naming> t[] = {
      vell::prop<&FNCExceptionUpload::type>("vellv2_p_0_r_type"),
      vell::prop<&FNCExceptionUpload::crashTime>("vellv2_p_1_r_crashTime"),
      vell::prop<&FNCExceptionUpload::expName>("vellv2_p_2_r_expName"),
      vell::prop<&FNCExceptionUpload::expMessage>("vellv2_p_3_o_expMessage"),
      vell::prop<&FNCExceptionUpload::expAddr>("vellv2_p_4_o_expAddr"),
      vell::prop<&FNCExceptionUpload::crashThread>("vellv2_p_5_o_crashThread"),
      vell::prop<&FNCExceptionUpload::callStack>("vellv2_p_6_o_callStack"),
      vell::prop<&FNCExceptionUpload::allStacks>("vellv2_p_7_o_allStacks__b0x9i_M09ONSStringONSString"),
      vell::prop<&FNCExceptionUpload::expuid>("vellv2_p_8_o_expuid"),
      vell::prop<&FNCExceptionUpload::session>("vellv2_p_9_o_session"),
      vell::prop<&FNCExceptionUpload::crashCount>("vellv2_p_10_o_crashCount"),
      vell::prop<&FNCExceptionUpload::userid>("vellv2_p_11_o_userid"),
      vell::prop<&FNCExceptionUpload::deviceId>("vellv2_p_12_o_deviceId"),
      vell::prop<&FNCExceptionUpload::appInfo>("vellv2_p_13_o_appInfo"),
      vell::prop<&FNCExceptionUpload::libInfos>("vellv2_p_14_o_libInfos__b0x9i_VOFNCAppInfo"),
      vell::prop<&FNCExceptionUpload::plugins>("vellv2_p_15_o_plugins__b0x9i_VOFNCAppInfo"),
      vell::prop<&FNCExceptionUpload::attaches>("vellv2_p_16_o_attaches__b0x9i_VOFNCAttachment"),
      vell::prop<&FNCExceptionUpload::valueMap>("vellv2_p_17_o_valueMap__b0x9i_M09ONSStringONSString"),
      vell::prop<&FNCExceptionUpload::userMap>("vellv2_p_18_o_userMap__b0x9i_M09ONSStringONSString"),
      vell::prop<&FNCExceptionUpload::gatewayIp>("vellv2_p_19_o_gatewayIp"),
      vell::prop<&FNCExceptionUpload::coldStart>("vellv2_p_20_o_coldStart"),
  };
  return t;
}
VELL_CLASS_DEFINE(FNCExceptionUpload, "wexo.ExceptionUpload")

auto FNCExceptionUploadPackage::vellDeclaredProperties() -> std::span<const vell::PropertyDesc<Naming>> {
  // The package is only a list of FNCExceptionUpload, so several reports can travel in one
  // message.
  static const vell::PropertyDesc<Naming> t[] = {
      vell::prop<&FNCExceptionUploadPackage::list>("vellv2_p_0_r_list__b0x9i_VOFNCExceptionUpload"),
  };
  return t;
}
VELL_CLASS_DEFINE(FNCExceptionUploadPackage, "wexo.ExceptionUploadPackage")

auto FNCSummaryInfo::vellDeclaredProperties() -> std::span<const vell::PropertyDesc<Naming>> {
  static const vell::PropertyDesc<Naming> t[] = {
      vell::prop<&FNCSummaryInfo::startTime>("vellv2_p_0_r_startTime"),
      vell::prop<&FNCSummaryInfo::startType>("vellv2_p_1_r_startType"),
      vell::prop<&FNCSummaryInfo::userId>("vellv2_p_2_o_userId"),
      vell::prop<&FNCSummaryInfo::proceName>("vellv2_p_3_o_proceName"),
      vell::prop<&FNCSummaryInfo::sessionId>("vellv2_p_4_o_sessionId"),
      vell::prop<&FNCSummaryInfo::valueMap>("vellv2_p_5_o_valueMap__b0x9i_M09ONSStringONSString"),
      vell::prop<&FNCSummaryInfo::gatewayIp>("vellv2_p_6_o_gatewayIp"),
      vell::prop<&FNCSummaryInfo::coldStart>("vellv2_p_7_o_coldStart"),
  };
  return t;
}
VELL_CLASS_DEFINE(FNCSummaryInfo, "wexo.SummaryInfo")

auto FNCUserInfoPackage::vellDeclaredProperties() -> std::span<const vell::PropertyDesc<Naming>> {
  // The list holds FNCSummaryInfo entries, while process name and device id sit beside it and are
  // given once for the package; each entry can carry a process name of its own too.
  static const vell::PropertyDesc<Naming> t[] = {
      vell::prop<&FNCUserInfoPackage::type>("vellv2_p_0_r_type"),
      vell::prop<&FNCUserInfoPackage::proceName>("vellv2_p_1_o_proceName"),
      vell::prop<&FNCUserInfoPackage::deviceId>("vellv2_p_2_o_deviceId"),
      vell::prop<&FNCUserInfoPackage::list>("vellv2_p_3_o_list__b0x9i_VOFNCSummaryInfo"),
      vell::prop<&FNCUserInfoPackage::valueMap>("vellv2_p_4_o_valueMap__b0x9i_M09ONSStringONSString"),
  };
  return t;
}
VELL_CLASS_DEFINE(FNCUserInfoPackage, "wexo.UserInfoPackage")

auto FNCUniAttribute::vellDeclaredProperties() -> std::span<const vell::PropertyDesc<Naming>> {
  // The nested map described here is the same shape that fromAttributeData builds by hand from two
  // pairs, and its number 0 agrees with the tag used there and in attributeData. A change of shape
  // has to be made in both places.
  static const vell::PropertyDesc<Naming> t[] = {
      vell::prop<&FNCUniAttribute::uniAttributes>(
          "vellv2_p_0_r_uniAttributes__b0x9i_M09ONSStringM09ONSStringONSData", false,
          "@\"NSMutableDictionary\""),
  };
  return t;
}
// No wire type name is given, unlike the "wexo." messages above: the map travels as bytes inside a
// packet's buffer field and is not looked up by type.
VELL_CLASS_DEFINE(FNCUniAttribute, std::nullopt)

auto FNCRequestPacket::vellDeclaredProperties() -> std::span<const vell::PropertyDesc<Naming>> { return {}; }
// The field table is empty because __pack and __unpack write and read the fields by hand; a new
// packet field belongs in those two methods, not in the table.
VELL_CLASS_DEFINE(FNCRequestPacket, std::nullopt)

auto FNCUniPacket::vellDeclaredProperties() -> std::span<const vell::PropertyDesc<Naming>> { return {}; }
// Also without a table: it reuses the base packet's fields and adds only the length prefix and the
// encoded attributes.
VELL_CLASS_DEFINE(FNCUniPacket, std::nullopt)

}  // namespace fennic

// The crash reporter's wire model: every structure it exchanges with its report service, the
// envelope that carries a request or a response (FNCRequestPacket, FNCUniPacket: a length prefix and
// ten fields) and the attribute map inside it (FNCUniAttribute), with the attribute readers and
// writers.
//
// Structures declare their fields as tagged properties (crashreport/codec); their initial values are
// those the service expects (every required text starts as the empty text, flags start as 1 where
// the schema says YES). Lists of structures hold the structures as object references
// (objectsIn<T> reads them back as typed pointers); maps of text to text are dictionaries.
//
// Encoding errors raise the codec's exception (uvex::ObjectException named
// "KezSerializableException"); the request layer catches it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crashreport/codec/FNCVell.h"
#include "platform/value/Value.h"

namespace fennic {

// Report types of FNCExceptionUpload::type.
inline constexpr std::string_view FNCCrashTypeNormal = "100";
inline constexpr std::string_view FNCCrashTypeMerged = "200";
inline constexpr std::string_view FNCCrashTypeCatchedNormal = "102";
inline constexpr std::string_view FNCCrashTypeCatchedMerged = "202";
inline constexpr std::string_view FNCCrashTypeBlockNormal = "103";
inline constexpr std::string_view FNCCrashTypeCSharpNormal = "104";
inline constexpr std::string_view FNCCrashTypeCSharpMerged = "204";
inline constexpr std::string_view FNCCrashTypeExtensionNormal = "105";
inline constexpr std::string_view FNCCrashTypeExtensionMerged = "205";
inline constexpr std::string_view FNCCrashTypeLuaNormal = "106";
inline constexpr std::string_view FNCCrashTypeJavaScriptNormal = "107";

// FNCRequestPkg ("wexo.RequestPkg"): one request to the report service.
struct FNCRequestPkg final : FNCVellObjectV2 {
  int32_t platformId = 0;
  std::optional<std::string> prodId = "";
  std::optional<std::string> bundleId = "";
  std::optional<std::string> version = "";
  std::optional<std::string> channel = "";
  std::optional<std::string> sdkVer = "";
  int32_t cmd = 0;
  std::optional<platform::Data> sBuffer = platform::Data();
  std::optional<std::string> model = "";
  std::optional<std::string> osVer = "";
  std::optional<platform::Dictionary> reserved;
  std::optional<std::string> sessionId = "";
  int64_t strategylastUpdateTime = 0;
  std::optional<std::string> sdkId = "";
  std::optional<std::string> deviceId = "";
  std::optional<std::string> apn = "";
  int64_t uploadTime = 0;
  std::optional<std::string> imei = "";
  std::optional<std::string> oskel = "";
  std::optional<std::string> imsi = "";
  std::optional<std::string> mac = "";
  std::optional<std::string> androidId = "";
  std::optional<std::string> networkType = "";
  std::optional<std::string> idfv = "";

  VELL_CLASS_DECLARE(FNCRequestPkg, FNCVellObjectV2)
};

// FNCResponsePkg ("wexo.ResponsePkg"): the service's answer.
struct FNCResponsePkg final : FNCVellObjectV2 {
  int8_t result = 0;
  int32_t cmd = 0;
  std::optional<platform::Data> sBuffer;
  std::optional<std::string> gatewayIp = "";
  int64_t serverTime = 0;
  std::optional<std::string> status = "";
  std::optional<std::string> oskel = "";
  std::optional<platform::Dictionary> valueMap;

  VELL_CLASS_DECLARE(FNCResponsePkg, FNCVellObjectV2)
};

// FNCWexoSecurity ("wexo.WexoSecurity"): key block of a strategy.
struct FNCWexoSecurity final : FNCVellObjectV2 {
  std::optional<std::string> encKey = "";
  std::optional<std::string> encPubKey = "";

  VELL_CLASS_DECLARE(FNCWexoSecurity, FNCVellObjectV2)
  // The keys are never printed: a key that is set shows as "<hidden>" (descriptions reach logs).
  std::string description() const override;
};

// FNCWexoStrategy ("wexo.WexoStrategy"): the server strategy.
struct FNCWexoStrategy final : FNCVellObjectV2 {
  int8_t enable = 1;
  int8_t enableUserInfo = 1;
  int8_t enableQuery = 1;
  std::optional<std::string> url = "";
  std::optional<std::string> expUrl = "";
  std::shared_ptr<FNCWexoSecurity> security;
  std::optional<platform::Dictionary> valueMap;
  int64_t strategylastUpdateTime = 0;
  std::optional<std::string> httpsUrl = "";
  std::optional<std::string> httpsExpUrl = "";
  int32_t eventRecordCount = 0;
  int32_t eventTimeInterval = 0;

  VELL_CLASS_DECLARE(FNCWexoStrategy, FNCVellObjectV2)
  // Equal when both hold the same strategylastUpdateTime (an object is equal to itself); the hash
  // follows the same value.
  bool isEqual(const platform::Object& other) const override;
  size_t hash() const;
};

// FNCAppSession ("wexo.AppSession"): a session.
struct FNCAppSession final : FNCVellObjectV2 {
  std::optional<std::string> sessionId = "";
  std::optional<platform::Array> events;

  VELL_CLASS_DECLARE(FNCAppSession, FNCVellObjectV2)
};

// FNCAppInfo ("wexo.AppInfo"): one loaded image or the application.
struct FNCAppInfo final : FNCVellObjectV2 {
  std::optional<std::string> name = "";
  std::optional<std::string> arch = "";
  std::optional<std::string> UUID = "";
  std::optional<std::string> baseAddr = "";
  std::optional<std::string> ver = "";
  std::optional<platform::Dictionary> valueMap;

  VELL_CLASS_DECLARE(FNCAppInfo, FNCVellObjectV2)
};

// FNCAttachment ("wexo.Attachment"): an attached text.
struct FNCAttachment final : FNCVellObjectV2 {
  int8_t type = 0;
  std::optional<std::string> fileName = "";
  std::optional<platform::Data> data;

  VELL_CLASS_DECLARE(FNCAttachment, FNCVellObjectV2)
};

// FNCExceptionUpload ("wexo.ExceptionUpload"): one exception report.
struct FNCExceptionUpload final : FNCVellObjectV2 {
  std::optional<std::string> type = "";
  int64_t crashTime = 0;
  std::optional<std::string> expName = "";
  std::optional<std::string> expMessage = "";
  std::optional<std::string> expAddr = "";
  std::optional<std::string> crashThread = "";
  std::optional<std::string> callStack = "";
  std::optional<platform::Dictionary> allStacks;
  std::optional<std::string> expuid = "";
  std::shared_ptr<FNCAppSession> session;
  int32_t crashCount = 0;
  std::optional<std::string> userid = "";
  std::optional<std::string> deviceId = "";
  std::shared_ptr<FNCAppInfo> appInfo;
  std::optional<platform::Array> libInfos;
  std::optional<platform::Array> plugins;
  std::optional<platform::Array> attaches;
  std::optional<platform::Dictionary> valueMap;
  std::optional<platform::Dictionary> userMap;
  std::optional<std::string> gatewayIp = "";
  int8_t coldStart = 1;

  VELL_CLASS_DECLARE(FNCExceptionUpload, FNCVellObjectV2)
};

// FNCExceptionUploadPackage ("wexo.ExceptionUploadPackage"): body of command 631.
struct FNCExceptionUploadPackage final : FNCVellObjectV2 {
  std::optional<platform::Array> list = platform::Array();

  VELL_CLASS_DECLARE(FNCExceptionUploadPackage, FNCVellObjectV2)
};

// FNCSummaryInfo ("wexo.SummaryInfo"): one launch or activation summary.
struct FNCSummaryInfo final : FNCVellObjectV2 {
  int64_t startTime = 0;
  int8_t startType = 0;
  std::optional<std::string> userId = "";
  std::optional<std::string> proceName = "";
  std::optional<std::string> sessionId = "";
  std::optional<platform::Dictionary> valueMap;
  std::optional<std::string> gatewayIp = "";
  int8_t coldStart = 1;

  VELL_CLASS_DECLARE(FNCSummaryInfo, FNCVellObjectV2)
};

// FNCUserInfoPackage ("wexo.UserInfoPackage"): body of command 641.
struct FNCUserInfoPackage final : FNCVellObjectV2 {
  int8_t type = 0;
  std::optional<std::string> proceName = "";
  std::optional<std::string> deviceId = "";
  std::optional<platform::Array> list;
  std::optional<platform::Dictionary> valueMap;

  VELL_CLASS_DECLARE(FNCUserInfoPackage, FNCVellObjectV2)
};
// The structures of a list field, typed (elements of another class are left out).
template <class T>
std::vector<std::shared_ptr<const T>> objectsIn(const std::optional<platform::Array>& list) {
  std::vector<std::shared_ptr<const T>> out;
  if (!list) return out;
  for (const platform::Value& v : *list)
    if (auto o = v.objectAs<T>()) out.push_back(std::move(o));
  return out;
}
// A list field's value from typed structures.
template <class T>
platform::Array arrayOf(const std::vector<std::shared_ptr<T>>& items) {
  platform::Array out;
  out.reserve(items.size());
  for (const auto& i : items) out.emplace_back(platform::ObjectRef(i));
  return out;
}

// The attribute map of an envelope: attribute name -> {type name -> bytes}.
struct FNCUniAttribute final : FNCVellObjectV2 {
  std::optional<platform::Dictionary> uniAttributes = platform::Dictionary();

  VELL_CLASS_DECLARE(FNCUniAttribute, FNCVellObjectV2)

  // A new attribute map read from bytes (the map at tag 0, required).
  static std::shared_ptr<FNCUniAttribute> fromAttributeData(const platform::Data& bytes);
  // The map as a bare field at tag 0.
  platform::Data attributeData() const;
  // The bytes of an attribute, nothing when the name is absent. The entry must hold exactly one
  // type, and the given type (when there is one) must be it; otherwise the codec's exception.
  std::optional<platform::Data> attrValueWithName(const std::string& name,
                                                  const std::optional<std::string>& type = std::nullopt) const;
  // Replaces the entry of the name with {type: bytes}; name and type must both be present.
  void setAttrValue(const platform::Data& bytes, const std::optional<std::string>& name,
                    const std::optional<std::string>& type);
  // The type name under which an attribute is held, or nothing.
  std::optional<std::string> typeOfAttribute(const std::string& name) const;
};

// ---- attribute values (the forms of the platform's (uniAttribute) category) ----
// A message as a structure at tag 0 under the given type (its vellType when none is given).
void setInAttributes(const FNCVellObject& object, FNCUniAttribute& attributes, const std::string& name,
                     const std::optional<std::string>& type);
void setInAttributes(const FNCVellObjectV2& object, FNCUniAttribute& attributes, const std::string& name);
// Bytes as a byte list at tag 0 ("list<char>"), text at tag 0 ("string"), a list at tag 0 (the given
// type), a number at tag 0 (its type code as the type), a 64-bit integer at tag 0 ("int64").
void setDataInAttributes(const platform::Data& data, FNCUniAttribute& attributes, const std::string& name);
void setStringInAttributes(const std::string& text, FNCUniAttribute& attributes, const std::string& name);
void setArrayInAttributes(const platform::Array& array, FNCUniAttribute& attributes, const std::string& name,
                          const std::string& type);
void setNumberInAttributes(const platform::Value& number, FNCUniAttribute& attributes, const std::string& name);
void setLonglongInAttributes(int64_t value, FNCUniAttribute& attributes, const std::string& name);

// The attribute read as a structure at tag 0 (required) of class cls; nothing when absent.
std::shared_ptr<FNCVellObject> objectWithName(const vell::MessageClassInfo<FennicNaming>& cls, const std::string& name,
                                              const std::optional<std::string>& type,
                                              const FNCUniAttribute& attributes);
template <class T>
std::shared_ptr<T> objectWithName(const std::string& name, const std::optional<std::string>& type,
                                  const FNCUniAttribute& attributes) {
  return std::static_pointer_cast<T>(objectWithName(T::vellClassInfo(), name, type, attributes));
}
// The same with the class's vellType as the type.
template <class T>
std::shared_ptr<T> objectWithName(const std::string& name, const FNCUniAttribute& attributes) {
  auto t = T::vellType();
  return objectWithName<T>(name, t ? std::optional<std::string>(std::string(*t)) : std::nullopt, attributes);
}
// Text at tag 0 of the "string" attribute; nothing when absent.
std::optional<std::string> stringWithName(const std::string& name, const FNCUniAttribute& attributes);
// Integer at tag 0 of the "int32" attribute; 0 when absent.
int32_t intValueWithName(const std::string& name, const FNCUniAttribute& attributes);

// The envelope of every request and response: ten required fields packed in tag order.
struct FNCRequestPacket : FNCVellObjectV2 {
  int16_t iVersion = 2;
  int16_t cPacketType = 0;
  int32_t iMessageType = 0;
  int32_t iRequestId = requestIdNow();
  std::string sServantName;
  std::string sFuncName;
  platform::Data sBuffer;
  int32_t iTimeout = 0;
  platform::Dictionary context;
  platform::Dictionary status;

  VELL_CLASS_DECLARE(FNCRequestPacket, FNCVellObjectV2)
  void __pack(FNCVellOutputStreamV2& stream) const override;
  void __unpack(FNCVellInputStreamV2& stream) override;

  // Whole seconds since 2001-01-01 00:00:00 UTC now, cut to 32 bits.
  static int32_t requestIdNow();

 protected:
  // The ten fields, with buffer as sBuffer.
  void packFields(FNCVellOutputStreamV2& stream, const platform::Data& buffer) const;
};

// A packet with its attribute map: packed behind a 4-byte big-endian total length, the map packed
// into sBuffer.
struct FNCUniPacket final : FNCRequestPacket {
  std::shared_ptr<FNCUniAttribute> attributes = FNCUniAttribute::object();

  VELL_CLASS_DECLARE(FNCUniPacket, FNCRequestPacket)
  static std::shared_ptr<FNCUniPacket> packet() { return object(); }
  void __pack(FNCVellOutputStreamV2& stream) const override;
  void __unpack(FNCVellInputStreamV2& stream) override;
  std::string description() const override;

  std::optional<std::string> objectKeyWithName(const std::string& name) const;
  // The attribute read as an object of cls with whatever type it is held under.
  std::shared_ptr<FNCVellObject> getObjectAttr(const std::string& name, const vell::ClassInfo* cls) const;
  void putDataAttr(const std::string& name, const platform::Data& value);
  void putObjectAttr(const std::string& name, const FNCVellObjectV2& value);
  void putObjectAttr(const std::string& name, const std::string& type, const FNCVellObject& value);
};

}  // namespace fennic

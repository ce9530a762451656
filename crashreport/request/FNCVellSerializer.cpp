/*
 * Turns a report object into the bytes of a request packet, and turns received bytes back into
 * response and strategy objects. On the way out, dataWithVELLObject fills a request package from
 * the store, bundle and device, adds the report's gzipped fields and a command number, and puts it
 * in a packet under a fixed attribute name. On the way in, responsePkgWithData looks up that same
 * name, while strategyWithData decrypts and inflates first when asked to. An ObjectException
 * raised while packing or parsing is logged and becomes an empty result, so callers check for that
 * instead of catching.
 */
#include "crashreport/request/FNCVellSerializer.h"

#include <typeinfo>

#include "crashreport/core/FNCConstants.h"
#include "crashreport/core/FNCEnvironmentInfo.h"
#include "crashreport/core/FNCSDKManager.h"
#include "crashreport/env/FNCBundle.h"
#include "crashreport/env/FNCDevice.h"
#include "crashreport/env/FNCDiagnostics.h"
#include "crashreport/env/FNCSettings.h"
#include "crashreport/request/FNCDataCoding.h"
#include "crashreport/store/FNCDataManager.h"

namespace fennic {

using platform::Data;
using platform::Dictionary;
using platform::Error;
using platform::Value;

// Each of these three uses the object set in the environment and falls back to the shared one when
// the pointer is null, so a caller can replace one source and keep the others.
FNCDataManager& FNCRequestEnvironment::theStore() const { return store ? *store : FNCDataManager::sharedManager(); }
FNCBundle& FNCRequestEnvironment::theBundle() const { return bundle ? *bundle : FNCBundle::currentBundle(); }
FNCDevice& FNCRequestEnvironment::theDevice() const { return device ? *device : FNCDevice::currentDevice(); }

// Unlike the getters above, the shared object may be absent here, and the text "unknown" stands in
// for it.
std::string FNCRequestEnvironment::networkAPN() const {
  if (environmentInfo) return environmentInfo->networkAPN();
  auto shared = FNCEnvironmentInfo::sharedInfo();
  return shared ? shared->networkAPN() : std::string("unknown");
}

// Counts UTF-16 code units in UTF-8 text by looking at lead bytes only, without validating the
// text. A one-byte "a", a two-byte "é" and a four-byte emoji make 7 bytes but 1 + 1 + 2 = 4 units.
size_t FNCTextLength(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs
  }
  return units;
}

// The instance is never deleted, so it stays usable while other static objects are being destroyed
// at exit.
FNCVellSerializer& FNCVellSerializer::defaultSerializer() {
  static FNCVellSerializer* s = new FNCVellSerializer();
  return *s;
}

std::shared_ptr<FNCRequestPkg> FNCVellSerializer::requestPackageWithReserveInfo(const Value& reserveInfo,
                                                                                const FNCRequestEnvironment& env) {
  FNCDataManager& store = env.theStore();
  std::string appId = store.fetchStringForKey(std::string(FNCTemporaryValueAppId));
  // The limit is in UTF-16 units, not bytes, so an id in a non-Latin script is not cut short by
  // its longer encoding. A null result here makes dataWithVELLObject give up before it serialises
  // the report.
  if (appId.empty() || FNCTextLength(appId) > FNCMaxAppIdLength) {
    FNC_LOG_DEBUG("[Fennic][Debug] appid invalid,will not request");
    return nullptr;
  }
  FNCBundle& bundle = env.theBundle();
  FNCDevice& device = env.theDevice();
  auto pkg = FNCRequestPkg::object();
  pkg->platformId = 4;
  pkg->prodId = appId;
  pkg->bundleId = bundle.bundleIdentifier();
  pkg->version = bundle.fullBundleVersion();
  pkg->channel = bundle.customizedChannel();
  pkg->sdkVer = FNCSDKManager::sdkVersion();
  pkg->model = device.hardwareModel();
  pkg->osVer = device.fullSystemVersion();

  std::string userId = store.fetchStringForKey(std::string(FNCTemporaryValueUserId));
  Dictionary reserved;
  reserved.set(Value("A56"), Value(device.hardwareFingerPrint()));
  reserved.set(Value("A21"), Value(userId.empty() ? std::string("Unknown") : userId));
  // Flags travel as the texts "1" and "0", not as booleans or numbers.
  reserved.set(Value("F12"), Value(device.developmentDevice() ? "1" : "0"));
  reserved.set(Value("F11"),
               Value(FNCBoolReading(store.fetchValueForKey(std::string(FNCTemporaryValueFirstInstallation))) ? "1" : "0"));
  reserved.set(Value("F09"), Value(bundle.bundleBuild()));
  reserved.set(Value("D3"), Value(bundle.applicatiionName()));
  pkg->sessionId = store.fetchStringForKey(std::string(FNCTemporaryValueSessionId));
  // The caller's entries are set after the built-in ones, so the order matters when both use a key
  // such as A21. A reserveInfo that is not a dictionary adds nothing.
  if (const Dictionary* extra = reserveInfo.asDictionary())
    for (const auto& [k, v] : *extra) reserved.set(k, v);
  pkg->reserved = std::move(reserved);

  Value time = store.fetchValueForKey(std::string(FNCPersistentStrategyUpdateTime));
  // A time that is missing from the store or is not a number is sent as 0.
  pkg->strategylastUpdateTime = time.isNumber() ? time.int64Value() : 0;
  pkg->sdkId = std::string(FNCSDKIdentifier);
  pkg->deviceId = device.deviceIdentifier();
  pkg->apn = env.networkAPN();
  pkg->oskel = store.fetchStringForKey(std::string(FNCPersistentOSKEL));
  pkg->networkType = std::string(FNCNetworkTypeUnknown);
  pkg->idfv = device.idfv();
  return pkg;
}

std::optional<Data> FNCVellSerializer::dataWithVELLObject(const FNCVellObject* package, const Value& reserveInfo,
                                                          const FNCRequestEnvironment& env) {
  // The cast also gives null for a null package, so this one test guards the dereferences of
  // package below.
  if (!dynamic_cast<const FNCVellObjectV2*>(package)) return std::nullopt;
  try {
    auto pkg = requestPackageWithReserveInfo(reserveInfo, env);
    if (!pkg) return std::nullopt;
    std::optional<Data> fields = package->toData();
    if (!fields) return std::nullopt;
    pkg->sBuffer = encode(*fields);
    const std::type_info& cls = typeid(*package);
    // typeid compares the exact class, unlike the cast above: an object of a class derived from
    // FNCUserInfoPackage passes the cast but gets command 0. A new kind of package needs its own
    // branch here.
    pkg->cmd = cls == typeid(FNCUserInfoPackage)          ? FNCAnalyticRequestCMD
               : cls == typeid(FNCExceptionUploadPackage) ? FNCCrashRequestCMD
                                                          : 0;
    auto packet = uniPacket();
    // The package goes in once sBuffer and cmd are filled, under the name by which
    // responsePkgWithData finds its answer.
    setInAttributes(*pkg, *packet->attributes, std::string(FNCUniPacketAttributeName));
    // The package itself stays out of the log: device id, fingerprint and user id.
    FNC_LOG_DEBUG("[Fennic][Debug] start requestPkg cmd %@, %@ bytes of package", pkg->cmd, pkg->sBuffer->size());
    return packet->toData();
  } catch (const uvex::ObjectException& e) {
    FNC_LOG_DEBUG("[Fennic][Debug] %@", e.reason());
    return std::nullopt;
  }
}

// Never comes back empty: if compression fails, the input is returned uncompressed, and the error
// argument is what tells the two apart.
Data FNCVellSerializer::encode(const Data& data, std::optional<Error>* error) {
  auto z = dataByGZipCompressingWithError(data, error);
  return z ? *z : data;
}

// Decryption comes first because the gzip data lies inside the ciphertext. The inflated result is
// held to the default limit of FNCMaxInflatedLength. Empty input passes through both steps and
// comes back as empty data, not as a failure.
std::optional<Data> FNCVellSerializer::decode(const Data& data, std::optional<Error>* error) {
  auto plain = dataByDECryptDESWithKey(data, FNCSettings::current().strategyKey, error);
  if (!plain) return std::nullopt;
  return dataByGZipDecompressingDataWithError(*plain, error);
}

// Gives null for a value that is not data, for empty data and for a packet without attributes, as
// well as for bytes that raise an ObjectException.
std::shared_ptr<FNCResponsePkg> FNCVellSerializer::responsePkgWithData(const Value& data) {
  const Data* bytes = data.asData();
  if (!bytes || bytes->empty()) return nullptr;
  try {
    auto packet = FNCUniPacket::fromData(*bytes);
    if (!packet || !packet->attributes) return nullptr;
    return objectWithName<FNCResponsePkg>(std::string(FNCUniPacketAttributeName), *packet->attributes);
  } catch (const uvex::ObjectException& e) {
    FNC_LOG_DEBUG("[Fennic][Debug] %@", e.reason());
    return nullptr;
  }
}

std::shared_ptr<FNCWexoStrategy> FNCVellSerializer::strategyWithData(const Value& data, bool decodeIt) {
  const Data* bytes = data.asData();
  if (!bytes) return nullptr;
  // Without decodeIt the bytes are parsed as they stand. With it, body is replaced by the decoded
  // data, and the check below ensures that it holds a value before it is dereferenced.
  std::optional<Data> body = *bytes;
  if (decodeIt) {
    std::optional<Error> error;
    body = decode(*bytes, &error);
    if (!body) {
      FNC_LOG_DEBUG("[Fennic][Debug] strategy refused: %@", error ? error->localizedDescription() : std::string());
      return nullptr;
    }
  }
  try {
    return FNCWexoStrategy::fromData(*body);
  } catch (const uvex::ObjectException& e) {
    FNC_LOG_DEBUG("[Fennic][Debug] %@", e.reason());
    return nullptr;
  }
}

// Makes a new packet for each call, so the attributes of one request do not mix with those of
// another.
std::shared_ptr<FNCUniPacket> FNCVellSerializer::uniPacket() {
  auto p = FNCUniPacket::packet();
  p->sServantName = std::string(FNCUniPacketServantName);
  p->sFuncName = std::string(FNCUniPacketFuncName);
  return p;
}

}  // namespace fennic

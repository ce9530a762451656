// The request packet and the reading of answers: a package (an exception list or an analytics
// package) becomes the bytes of one packet to the report service, and a response packet gives its
// response package and the strategy it may carry.
//
// A request packet is the envelope ("WexoServer", "sync") whose attribute "detail" holds the request
// package (type "wexo.RequestPkg") with the facts of the application, the device and the SDK, and
// the package's fields gzip-compressed in its sBuffer; command 631 for an FNCExceptionUploadPackage,
// 641 for an FNCUserInfoPackage, 0 for anything else. No packet is made without a valid application
// identifier (1 to 50 characters under "com.veltrano.fennic.appid").
//
// The request package is never written to the log: it carries the device id, the hardware
// fingerprint and the user id.
//
// A strategy payload is decrypted with the strategy key of the deployment settings
// (FNCSettings::strategyKey) and then decompressed; when either step fails there is no strategy
// (the payload is never read as it came), and decompression refuses more than FNCMaxInflatedLength.
//
// Every entry point catches the codec's exceptions and answers nothing.
//
// Thread-safety: every function is reentrant; the facts come from the store, bundle, device and
// environment module given (the shared ones when null).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crashreport/model/FNCWireModel.h"
#include "platform/value/Value.h"

namespace fennic {

class FNCBundle;
class FNCDataManager;
class FNCDevice;
class FNCEnvironmentInfo;

inline constexpr int32_t FNCCrashRequestCMD = 631;
inline constexpr int32_t FNCAnalyticRequestCMD = 641;
inline constexpr int32_t FNCStrategyResponseCMD = 510;
inline constexpr std::string_view FNCUniPacketServantName = "WexoServer";
inline constexpr std::string_view FNCUniPacketFuncName = "sync";
inline constexpr std::string_view FNCUniPacketAttributeName = "detail";
inline constexpr std::string_view FNCNetworkTypeUnknown = "Unknown";
inline constexpr std::string_view FNCTemporaryValueSessionId = "com.veltrano.fennic.sessionid";
inline constexpr std::string_view FNCPersistentStrategyUpdateTime = "com.veltrano.fennic.strategyTime";
inline constexpr size_t FNCMaxAppIdLength = 50;

// Where requests take their facts from; null members are the shared instances.
struct FNCRequestEnvironment {
  FNCDataManager* store = nullptr;
  FNCBundle* bundle = nullptr;
  FNCDevice* device = nullptr;
  FNCEnvironmentInfo* environmentInfo = nullptr;

  FNCDataManager& theStore() const;
  FNCBundle& theBundle() const;
  FNCDevice& theDevice() const;
  // "unknown" when there is no environment module.
  std::string networkAPN() const;
};

class FNCVellSerializer {
 public:
  // One process-wide instance (nothing needs it: every member is static).
  static FNCVellSerializer& defaultSerializer();

  // The request package, or null when the application identifier is not valid. reserveInfo: a
  // dictionary whose entries are added to (and replace) the built reserved entries, or null.
  static std::shared_ptr<FNCRequestPkg> requestPackageWithReserveInfo(const platform::Value& reserveInfo,
                                                                      const FNCRequestEnvironment& env = {});
  // The request packet's bytes, or nothing.
  static std::optional<platform::Data> dataWithVELLObject(const FNCVellObject* package, const platform::Value& reserveInfo,
                                                          const FNCRequestEnvironment& env = {});
  static std::optional<platform::Data> dataWithVELLObject(const FNCVellObject* package,
                                                          const FNCRequestEnvironment& env = {}) {
    return dataWithVELLObject(package, platform::Value(), env);
  }
  // gzip of the bytes, or the bytes themselves when compression fails (the error out then says why).
  static platform::Data encode(const platform::Data& data, std::optional<platform::Error>* error = nullptr);
  // The decrypted and decompressed bytes; nothing when decryption or decompression fails (the
  // error out says which).
  static std::optional<platform::Data> decode(const platform::Data& data, std::optional<platform::Error>* error = nullptr);
  // The response package of a response packet, or null.
  static std::shared_ptr<FNCResponsePkg> responsePkgWithData(const platform::Value& data);
  static std::shared_ptr<FNCResponsePkg> responsePkgWithData(const platform::Data& data) {
    return responsePkgWithData(platform::Value(data));
  }
  // The strategy of the bytes (decoded first when asked), or null.
  static std::shared_ptr<FNCWexoStrategy> strategyWithData(const platform::Value& data, bool decode);
  // A new envelope named "WexoServer" / "sync".
  static std::shared_ptr<FNCUniPacket> uniPacket();

 private:
  FNCVellSerializer() = default;
};

// The length of a text as the platform's strings count it (UTF-16 code units).
size_t FNCTextLength(std::string_view utf8);

}  // namespace fennic

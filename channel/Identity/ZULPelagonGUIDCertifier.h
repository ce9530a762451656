// The device identity of one centre: the GUID the back end assigns, kept in the user defaults, and
// the registration that obtains it (command 3 while no GUID is known) or keeps the device record
// current (command 4 once one is).
//
// Stores: the GUID ("kDornGUID<dataIdentifier>") and the time of its last save
// ("GuidRegistrationTime") go to every defaults store that exists - a further store when one is
// set, the application group's suite when the group's container exists, and the application's
// standard defaults (configuration bundleIdentifier); reads take the first value found in that
// order. The record sent with the last successful registration is kept under "ui" in
// "<group container or home>/Library/.pelagongi<dataIdentifier>"; a registration is due when the
// current record differs from it.
//
// Outcome of each registration: the delegate (the centre) is told, always on the main queue in a
// later turn, with nothing on success or an error: the exchange's own error, or one of
// "ZULPelagonErrorDomain" 2001, 2002, 2005, 2302, 2305, 2306, 2308, 2309, 2310, and 2311 when the
// GUID could not be written to every store.
//
// Thread-safety: GUID() and userInfo() may be called from any thread (the certifier's plain lock,
// under which neither the delegate nor an exchange is called); registration and its bookkeeping
// run on the main queue.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "channel/Core/ZULPelagonComponents.h"
#include "channel/Core/ZULPelagonData.h"
#include "channel/Wire/ZUL_MIOSGUID.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/value/Value.h"

inline constexpr std::string_view kZULPelagonGuidRegistrationTimeKey = "GuidRegistrationTime";
inline constexpr std::string_view kZULPelagonUserInfoKey = "ui";

enum ZULPelagonGUIDErrorCode : int64_t {
  kZULPelagonGUIDErrorRegisterEncoding = 2001,
  kZULPelagonGUIDErrorUpdateEncoding = 2002,
  kZULPelagonGUIDErrorNoExchange = 2005,
  kZULPelagonGUIDErrorEmptyResponseData = 2302,
  kZULPelagonGUIDErrorNoResponseTessik = 2305,
  kZULPelagonGUIDErrorResponseCode = 2306,
  kZULPelagonGUIDErrorRegisterDecoding = 2308,
  kZULPelagonGUIDErrorUpdateDecoding = 2309,
  kZULPelagonGUIDErrorEmptyGUID = 2310,
  kZULPelagonGUIDErrorNotStored = 2311,
};

class ZULPelagonGUIDCertifier final : public ZULPelagonGUIDCertifying,
                                      public ZULPelagonDataDelegate,
                                      public std::enable_shared_from_this<ZULPelagonGUIDCertifier> {
 public:
  using Defaults = platform::defaults::UserDefaults;

  // initWithPelagonCenter: the stores, the info file's path, the stored GUID (or the configured
  // extraneousGUID when none is stored).
  static std::shared_ptr<ZULPelagonGUIDCertifier> initWithPelagonCenter(ZULPelagonCenter& center);

  std::optional<std::string> GUID() const override;
  void setGUID(std::optional<std::string> guid);
  bool shouldRegisterGUID() override;
  // On the main queue (inline when already there).
  void registerGUID() override;
  void _saveGUID(const std::string& guid) override { saveGUID(guid); }
  // The same, saying whether every store took the GUID.
  bool saveGUID(const std::string& guid);
  void _resetGUID() override;
  std::optional<platform::Date> lastRegisteredTime() const;
  void clearLastRegisteredTime();

  platform::Value objectForKey(std::string_view key) const;
  void setObject(platform::Value value, std::string_view key);
  void removeObjectForKey(std::string_view key);
  // True when every existing store took every change since the last call and re-read cleanly.
  bool synchronize();

  // On the main queue: no delegate, the exchange in flight withdrawn.
  void clearDelegateAndCancel();

  // --- (UserInfo) ---
  ZUL_MIOSGUID::IosUserInfo userInfo();
  // The 13 keys of the saved record: "uu", "idv", "ida", "mac", "ver", "dm", "fw", "jb", "chn",
  // "lc", "tk", "ud", "uid".
  platform::Dictionary dictionaryFromUserInfo();
  bool userInfoChanged();
  bool saveUserInfo();
  std::string UUIDString() const;
  std::string identifierForVendor() const { return std::string(); }
  bool hasSavedValidIdentifierForVendor() const { return true; }
  std::string advertisingIdentifier() const { return std::string(); }
  std::string MACString() const { return std::string(); }
  std::string deviceModel() const { return _UIDevice_dornIdentifier(); }
  std::string firmware() const;
  std::string UDID() const;
  // The machine (uname's machine field, "x86_64").
  static std::string _UIDevice_dornIdentifier();
  // Whether "/private/var/lib/apt/" exists below the root directory; tested once per process.
  static bool _UIDevice_hasAPT();
  // The link-level address of "en0" as "%02X:..." (remembered once found); nothing without one.
  static std::optional<std::string> _UIDevice_wifiMac();
  static bool isUUIDStringValid(const std::optional<std::string>& text);
  // The operating system's version as "major.minor.patch", from "/etc/debian_version" or the
  // VERSION_ID of "/etc/os-release" below the root directory; "0.0.0" when neither gives one.
  static std::string operatingSystemVersion();

  // --- the exchange ---
  void pelagonDataDidFinish(ZULPelagonData& data) override;
  void pelagonDataDidFail(ZULPelagonData& data, const platform::Error& error) override;
  std::shared_ptr<ZULPelagonData> pelagonDataForRequest(std::optional<platform::Error>* error);
  void acquireGuidFromVectorData(ZULPelagonData& data);
  void didFinishRegisting();
  void didFailToRegist(const platform::Error& error);

  const std::string& infoFilePath() const { return infoFilePath_; }
  const std::string& GUIDKey() const { return GUIDKey_; }
  bool gotUserInfo() const;
  const std::shared_ptr<ZULPelagonData>& pelagonData() const { return pelagonData_; }
  std::shared_ptr<ZULPelagonCenter> pelagonCenter() const { return center_.lock(); }
  const std::shared_ptr<Defaults>& standardUserDefaults() const { return standard_.defaults; }
  const std::shared_ptr<Defaults>& appGroupUserDefaults() const { return appGroup_.defaults; }
  const std::shared_ptr<Defaults>& guidDefaults() const { return guid_.defaults; }
  // Nothing in the system sets one.
  void setGuidDefaults(std::shared_ptr<Defaults> defaults) { guid_ = Store{std::move(defaults)}; }

 private:
  // One defaults store and whether a change failed since its last synchronisation.
  struct Store {
    std::shared_ptr<Defaults> defaults;
    bool failed = false;
  };

  explicit ZULPelagonGUIDCertifier(ZULPelagonCenter& center);
  void detachExchange();
  void tellDelegate(std::optional<platform::Error> error);

  mutable std::mutex mutex_;
  std::optional<std::string> GUID_;
  ZUL_MIOSGUID::IosUserInfo userInfo_;
  bool gotUserInfo_ = false;
  std::weak_ptr<ZULPelagonCenter> center_;
  Store standard_;
  Store appGroup_;
  Store guid_;
  std::shared_ptr<ZULPelagonData> pelagonData_;
  std::string infoFilePath_;
  std::string GUIDKey_;
};

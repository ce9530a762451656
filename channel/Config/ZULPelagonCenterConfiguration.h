// Every setting of a channel: product identity, build, endpoints, back-end keys, time-out,
// connection and retry limits, merging and identity options.
//
// The application fills the master configuration at start (ZULPelagonInitialize); the centre,
// envelopes, exchanges, transport, device identity and reports read it when they need a value, so
// a change takes effect at its next use. Thread-safety: every getter and setter may be called from
// any thread; strings and data are copied in and out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ZULPelagon {

// The integer value of a text: leading white space, an optional sign and the digits that follow;
// 0 when there are none; clamped to the int32 range.
int32_t ZULIntValue(std::string_view text);

struct ZULBuildVersion {
  int32_t major = 0;
  int32_t minor = 0;
  int32_t patch = 0;
};

}  // namespace ZULPelagon

class ZULPelagonCenterConfiguration {
 public:
  // The defaults: merging on, VID required, platform 3, subplatform 301, time-out 15 s, the
  // build's version as version and build number, nothing else set.
  ZULPelagonCenterConfiguration();
  ZULPelagonCenterConfiguration(const ZULPelagonCenterConfiguration&) = delete;
  ZULPelagonCenterConfiguration& operator=(const ZULPelagonCenterConfiguration&) = delete;

  // The process-wide configuration, created once, with isMasterConfiguration true.
  static ZULPelagonCenterConfiguration& masterConfiguration();

  bool mergesQueuedRequests() const { return mergesQueuedRequests_; }
  void setMergesQueuedRequests(bool v) { mergesQueuedRequests_ = v; }
  bool requiresVID() const { return requiresVID_; }
  void setRequiresVID(bool v) { requiresVID_ = v; }
  bool isMasterConfiguration() const { return isMasterConfiguration_; }
  void setIsMasterConfiguration(bool v) { isMasterConfiguration_ = v; }
  int64_t productID() const { return productID_; }
  void setProductID(int64_t v) { productID_ = v; }
  std::string buildVersion() const { return get(buildVersion_); }
  void setBuildVersion(std::optional<std::string> v) { set(buildVersion_, std::move(v)); }
  std::string buildNumber() const { return get(buildNumber_); }
  void setBuildNumber(std::optional<std::string> v) { set(buildNumber_, std::move(v)); }
  std::optional<std::string> LCString() const { return getOpt(LCString_); }
  void setLCString(std::optional<std::string> v) { set(LCString_, std::move(v)); }
  std::optional<std::string> channelID() const { return getOpt(channelID_); }
  void setChannelID(std::optional<std::string> v) { set(channelID_, std::move(v)); }
  int64_t platform() const { return platform_; }
  void setPlatform(int64_t v) { platform_ = v; }
  int64_t subplatform() const { return subplatform_; }
  void setSubplatform(int64_t v) { subplatform_ = v; }
  std::optional<std::string> HTTPURL() const { return getOpt(HTTPURL_); }
  void setHTTPURL(std::optional<std::string> v) { set(HTTPURL_, std::move(v)); }
  std::optional<std::string> HTTPURL_IPv4() const { return getOpt(HTTPURL_IPv4_); }
  void setHTTPURL_IPv4(std::optional<std::string> v) { set(HTTPURL_IPv4_, std::move(v)); }
  std::optional<std::string> productKey() const { return getOpt(productKey_); }
  void setProductKey(std::optional<std::string> v) { set(productKey_, std::move(v)); }
  std::optional<std::string> RSAPublicKey() const { return getOpt(RSAPublicKey_); }
  void setRSAPublicKey(std::optional<std::string> v) { set(RSAPublicKey_, std::move(v)); }
  std::optional<std::string> SM2PublicKey() const { return getOpt(SM2PublicKey_); }
  // Stores a copy and sets SM2PublicKeyData to the bytes of the hexadecimal text (none for none,
  // and none for a text that is not whole pairs of hexadecimal digits).
  void setSM2PublicKey(std::optional<std::string> v);
  double timeoutIntervalForRequest() const { return timeoutIntervalForRequest_; }
  void setTimeoutIntervalForRequest(double v) { timeoutIntervalForRequest_ = v; }
  int64_t HTTPMaximumConnections() const { return HTTPMaximumConnections_; }
  void setHTTPMaximumConnections(int64_t v) { HTTPMaximumConnections_ = v; }
  uint64_t HTTPRetryCountPerRequest() const { return HTTPRetryCountPerRequest_; }
  void setHTTPRetryCountPerRequest(uint64_t v) { HTTPRetryCountPerRequest_ = v; }
  std::optional<std::string> appGroup() const { return getOpt(appGroup_); }
  void setAppGroup(std::optional<std::string> v) { set(appGroup_, std::move(v)); }
  std::optional<std::string> customizedUUID() const { return getOpt(customizedUUID_); }
  void setCustomizedUUID(std::optional<std::string> v) { set(customizedUUID_, std::move(v)); }
  std::optional<std::string> customizedUDID() const { return getOpt(customizedUDID_); }
  void setCustomizedUDID(std::optional<std::string> v) { set(customizedUDID_, std::move(v)); }
  std::optional<std::string> extraneousGUID() const { return getOpt(extraneousGUID_); }
  void setExtraneousGUID(std::optional<std::string> v) { set(extraneousGUID_, std::move(v)); }
  std::optional<std::string> keychainAccessGroup() const { return getOpt(keychainAccessGroup_); }
  void setKeychainAccessGroup(std::optional<std::string> v) { set(keychainAccessGroup_, std::move(v)); }
  std::optional<std::string> customerID() const { return getOpt(customerID_); }
  void setCustomerID(std::optional<std::string> v) { set(customerID_, std::move(v)); }
  int64_t accountID() const { return accountID_; }
  void setAccountID(int64_t v) { accountID_ = v; }
  std::optional<std::vector<uint8_t>> SM2PublicKeyData() const;
  void setSM2PublicKeyData(std::optional<std::vector<uint8_t>> v);

  // The CA certificates (PEM file) the transport trusts for HTTPS; none: the system's.
  std::optional<std::string> CAFilePath() const { return getOpt(CAFilePath_); }
  void setCAFilePath(std::optional<std::string> v) { set(CAFilePath_, std::move(v)); }
  // True: responses whose body is not encrypted are refused, and so are endpoints over plain HTTP.
  bool requiresProtectedTraffic() const { return requiresProtectedTraffic_; }
  void setRequiresProtectedTraffic(bool v) { requiresProtectedTraffic_ = v; }

  // The identifier of the application's standard defaults (the device identity keeps its copy of
  // the GUID there); "com.veltrano.Aegiron" unless set.
  std::string bundleIdentifier() const { return get(bundleIdentifier_); }
  void setBundleIdentifier(std::optional<std::string> v) { set(bundleIdentifier_, std::move(v)); }
  // The code requirement a process of the same user must satisfy for its broadcast pushes to be
  // accepted; none: only the process's own broadcasts are.
  std::optional<std::string> pushSenderRequirement() const { return getOpt(pushSenderRequirement_); }
  void setPushSenderRequirement(std::optional<std::string> v) { set(pushSenderRequirement_, std::move(v)); }

  // (ProfileGetter): the values the device record and the reports use.
  int64_t _product() const { return productID(); }
  // The first three "."-separated parts of buildVersion as integers, missing parts 0.
  ZULPelagon::ZULBuildVersion _buildVersion() const;
  int32_t _buildNumber() const { return ZULPelagon::ZULIntValue(buildNumber()); }
  int64_t _platform() const { return platform(); }
  int64_t _subplatform() const { return subplatform(); }
  // The UTF-8 bytes of the text, empty for none.
  std::string _channelID() const { return channelID().value_or(""); }
  std::string _LCString() const { return LCString().value_or(""); }

  // (Debug): a process-wide value that nothing reads.
  static uint64_t logLevels();
  static void setLogLevels(uint64_t levels);

 private:
  std::string get(const std::optional<std::string>& field) const;
  std::optional<std::string> getOpt(const std::optional<std::string>& field) const;
  void set(std::optional<std::string>& field, std::optional<std::string> v);

  mutable std::mutex mutex_;
  std::atomic<bool> mergesQueuedRequests_{true};
  std::atomic<bool> requiresVID_{true};
  std::atomic<bool> isMasterConfiguration_{false};
  std::atomic<int64_t> productID_{0};
  std::optional<std::string> buildVersion_;
  std::optional<std::string> buildNumber_;
  std::optional<std::string> LCString_;
  std::optional<std::string> channelID_;
  std::atomic<int64_t> platform_{3};
  std::atomic<int64_t> subplatform_{301};
  std::optional<std::string> HTTPURL_;
  std::optional<std::string> HTTPURL_IPv4_;
  std::optional<std::string> productKey_;
  std::optional<std::string> RSAPublicKey_;
  std::optional<std::string> SM2PublicKey_;
  std::atomic<double> timeoutIntervalForRequest_{15.0};
  std::atomic<int64_t> HTTPMaximumConnections_{0};
  std::atomic<uint64_t> HTTPRetryCountPerRequest_{0};
  std::optional<std::string> appGroup_;
  std::optional<std::string> customizedUUID_;
  std::optional<std::string> customizedUDID_;
  std::optional<std::string> extraneousGUID_;
  std::optional<std::string> keychainAccessGroup_;
  std::optional<std::string> customerID_;
  std::atomic<int64_t> accountID_{0};
  std::optional<std::vector<uint8_t>> SM2PublicKeyData_;
  std::optional<std::string> CAFilePath_;
  std::atomic<bool> requiresProtectedTraffic_{true};
  std::optional<std::string> bundleIdentifier_{"com.veltrano.Aegiron"};
  std::optional<std::string> pushSenderRequirement_;
};

// The endpoints of one centre: the configured gateway URL, its IPv4-only twin, and one plain-HTTP
// URL per IP address the back end pushed, in failover order.
//
// - The current endpoint moves to the next one (wrapping around) after five consecutive failures
//   counted against it, or at once after a connection-level URL error (-1000 to -1004, -1006);
//   -1009 (not connected) and "no body" change nothing; a success resets the count.
// - A command whose settings require IPv4 goes to the IPv4-only endpoint; its outcome never moves
//   the endpoint of ordinary traffic.
// - The pushed lists (10155 "hipl" {"std"}, 10150 "ipl" {"cm", "cu", "ct"}; never both) are checked
//   (every entry a host name or address with an optional port in range; a list with any other entry
//   is refused whole, logged, neither stored nor acknowledged), stored
//   in "<home>/Documents/.pelagoni<dataIdentifier>", acknowledged (156 / 151 with the list's hash)
//   and merged into the endpoint list at once; the current endpoint changes only at the next
//   switch. Carriers are taken in the order "cm", "cu", "ct", the preferred one ("ct" on a working
//   network, else "cm") first.
// - With the configuration's requiresProtectedTraffic on, plain-HTTP endpoints are left out of the
//   list (pushed lists are still stored and acknowledged).
// - The client's IPv4 reachability is reported (command 993 to the IPv4-only endpoint) by the first
//   send of the process, then at most every 300 s, and at once on push 10171 or when the network
//   changes to a working one.
//
// Thread-safety: used on the main queue (checked in debug builds), and so without a lock; only
// start(), from initWithPelagonCenter, may run on the queue that makes the centre, before anything
// else reaches the manager.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/Core/ZULPelagonComponents.h"
#include "components/DornComponents/Foundation/DornUserDefaults.h"
#include "platform/net/UrlSession/Url.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/value/Value.h"

class ZULPelagonNetworkRequest;

class ZULPelagonHostListManager final : public ZULPelagonHostListManaging,
                                        public std::enable_shared_from_this<ZULPelagonHostListManager> {
 public:
  using Url = platform::net::Url;

  // initWithPelagonCenter: loads the stored lists, builds the endpoint list, takes the first
  // endpoint and registers for the pushes and the network-change notification.
  static std::shared_ptr<ZULPelagonHostListManager> initWithPelagonCenter(ZULPelagonCenter& center);
  ~ZULPelagonHostListManager() override;

  // "<home>/Documents/.pelagoni<dataIdentifier>".
  static std::string hostListFilePath(std::string_view dataIdentifier);

  std::shared_ptr<ZULPelagonNetworkRequesting> generateNetworkRequestWithCmdSettings(
      const ZULOCPelagonCmdSettings* settings) override;
  void networkRequestDidFinish(ZULPelagonNetworkRequest& request);
  void networkRequestDidFailWithError(ZULPelagonNetworkRequest& request, const platform::Error& error);

  void switchToNextHTTPURL();
  void switchToNextHTTPURLIfNeeded();
  void updateResult(bool success, const std::optional<Url>& url);
  void resortIPList();
  void regenerateHTTPURLs();
  void regenerateHTTPURLsIfNeeded();
  std::string preferredCarrierKey() const;
  // Whether a pushed entry is a host name or address with an optional port from 1 to 65535.
  static bool isValidPushedEndpoint(std::string_view entry);
  void updateHIPList(const std::optional<platform::Data>& data);
  void updateIPListV1(const std::optional<platform::Data>& data);
  void observeEventsForIPList();
  void observePushForHIPList();
  void observePushForIPListV1();

  bool shouldReportIPv4();
  void didReportIPv4();
  void resetRecordsForIPv4Report();
  void reportIPv4() { reportIPv4(true); }
  void reportIPv4(bool now);
  void observeEventsForIPv4Report();
  void observePushForIPv4Report();
  void IPv4Report_networkInfoDidChange(const platform::notify::Notification& notification);

  void _reloadHostList() override;

  // The same operations on the stored lists.
  platform::Value objectForKey(std::string_view key) const;
  bool boolForKey(std::string_view key) const;
  void setObject(platform::Value value, std::string_view key);
  void setBool(bool value, std::string_view key);
  void removeObjectForKey(std::string_view key);
  bool synchronize();

  uint64_t errorCount() const;
  std::vector<std::string> IPList() const;
  std::optional<Url> HTTPURL_main() const;
  std::optional<Url> HTTPURL_IPv4() const;
  std::vector<Url> HTTPURLList() const;
  std::string currentEndpointHost() const override;
  std::optional<Url> currentHTTPURL() const;
  std::optional<platform::Date> lastTimeThatReportsIPv4() const;
  std::shared_ptr<ZULPelagonCenter> pelagonCenter() const { return center_.lock(); }
  DornUserDefaults* hostDefaults() const { return hostDefaults_.get(); }

 private:
  explicit ZULPelagonHostListManager(ZULPelagonCenter& center);
  void start();
  void storeList(std::string_view key, platform::Dictionary list, std::string_view obsoleteKey);
  bool acceptsPushedList(int64_t cmd, int32_t hash, const std::vector<const std::vector<std::string>*>& lists);
  void acknowledge(int32_t hash, bool isHIPList);
  void observeListPush(int64_t cmd, void (ZULPelagonHostListManager::*update)(const std::optional<platform::Data>&));
  void sendIPv4Report();

  uint64_t errorCount_ = 0;
  std::weak_ptr<ZULPelagonCenter> center_;
  std::unique_ptr<DornUserDefaults> hostDefaults_;
  std::vector<std::string> IPList_;
  std::optional<Url> HTTPURL_main_;
  std::optional<Url> HTTPURL_IPv4_;
  std::vector<Url> HTTPURLList_;
  std::optional<Url> currentHTTPURL_;
  std::optional<platform::Date> lastTimeThatReportsIPv4_;
  platform::notify::ObserverToken networkObservation_ = 0;
};

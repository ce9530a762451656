// The process's source of network information: the kind of network (0 none, 1 cellular, 2 Wi-Fi;
// every working connection counts as Wi-Fi here), the last values seen, and the notification
// "DornNetworkInfoDidChangeNotification" (no object, no user information), posted on the main
// queue to the default notification centre.
//
// An instance watches the internet's reachability (DornSecureReachability) on the main run loop.
// For each change that its own reachability object reports, it reads the network on the global
// queue, then on the main queue stores the values as the cached ones and posts the notification,
// whether or not they changed. checkNetworkIfChanged() does the same reading but posts only when
// the type or the Wi-Fi information (by BSSID) differs from the cached values; the cached values
// are updated in either case.
//
// The shared instance: call DornNetworkInfoInitialize() from main, once the platform runs, on the
// main thread; sharedInfo() returns that instance (made on first use if nobody initialised it). It
// lives for the whole process. Tests build their own instances with a provider of their own.
//
// Interface addresses (localIPAddress, broadcastIPAddress): those of the interface named by
// setInterfaceName(), by default (empty name) the interface of the default route.
//
// Thread-safety: every member may be called from any thread; the cached values are written on the
// main queue only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "components/DornComponents/Network/DornSecureReachability.h"
#include "platform/dispatch/Queue.h"

inline constexpr std::string_view DornNetworkInfoDidChangeNotification = "DornNetworkInfoDidChangeNotification";

enum DornNetworkType : int {
  DornNetworkTypeNone = 0,
  DornNetworkTypeCellular = 1,
  DornNetworkTypeWiFi = 2,
};

struct DornWiFiInfo {
  std::optional<std::string> SSID;
  std::optional<std::string> BSSID;
};

class DornNetworkInfo {
 public:
  static DornNetworkInfo& sharedInfo();

  // provider null: the process's provider (platform::reachability::defaultProvider()). The network
  // is read on readingQueue (by default the global queue).
  explicit DornNetworkInfo(DornSecureReachability::Provider provider = nullptr,
                           std::optional<platform::dispatch::Queue> readingQueue = std::nullopt);
  ~DornNetworkInfo();
  DornNetworkInfo(const DornNetworkInfo&) = delete;
  DornNetworkInfo& operator=(const DornNetworkInfo&) = delete;

  // The type now, from the reachability status: 1 gives 2 (Wi-Fi), 2 gives 1 (cellular), else 0.
  int currentNetworkType() const;
  int cachedNetworkType() const;
  std::optional<DornWiFiInfo> cachedWiFiInfo() const;
  void checkNetworkIfChanged();

  static bool networkTypeIsEqualToNetworkType(int a, int b) { return a == b; }
  // Equal when both BSSIDs are missing or both are equal strings.
  static bool wifiInfoIsEqualToWiFiInfo(const std::optional<DornWiFiInfo>& a, const std::optional<DornWiFiInfo>& b);

  // Telephony: there is no radio access technology here.
  static bool supportsCurrentRadioAccessTechnology() { return false; }

  // Wi-Fi: no details are reported.
  static std::optional<DornWiFiInfo> currentWiFiInfo() { return std::nullopt; }
  // 2 when the reachability status is 1, otherwise 1 when Wi-Fi information exists (never here),
  // otherwise 0.
  int currentWiFiStatus() const;
  // Pads each ":"-separated part of one character with a leading "0" ("a:b:cc" gives "0a:0b:cc").
  static std::string formattedBSSID(std::string_view bssid);
  // The IPv4 address and broadcast address of the interface, in dotted form; nothing when absent.
  std::optional<std::string> localIPAddress() const;
  std::optional<std::string> broadcastIPAddress() const;
  bool getLocalIPAddress(std::optional<std::string>* local, std::optional<std::string>* broadcast) const;
  void setInterfaceName(std::string name);
  std::string interfaceName() const;

  const std::shared_ptr<DornSecureReachability>& reachability() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Makes the shared instance (on the main thread, watching on the main run loop).
void DornNetworkInfoInitialize();

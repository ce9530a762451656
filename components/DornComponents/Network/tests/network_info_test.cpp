/*
 * Drives DornNetworkInfo with fake providers whose state the tests set, and counts the
 * notifications that come out. The fixture supplies its own serial queue for the readings, so
 * settle() can wait for them by running an empty block behind them. Values asked for directly
 * follow setState() at once, while a change reaches the cached values and the counters only after
 * settle() has run the main loop.
 */
#include "components/DornComponents/Network/DornNetworkInfo.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "components/DornComponents/Network/tests/NetworkTestSupport.h"
#include "platform/notify/NotificationCenter.h"

namespace {

using namespace dorn_network_test;
using platform::dispatch::Queue;
using platform::notify::NotificationCenter;

// Counts a notification and where it was posted.
class Counter {
 public:
  // The observer holds this, so a Counter must stay at its address until the destructor removes
  // it. The counts are declared before token_ and are therefore initialised before the observer is
  // registered.
  explicit Counter(std::string_view name)
      : token_(NotificationCenter::defaultCenter().addObserver(std::string(name), [this](const auto& n) {
          ++count;
          // Adds 1 for a post made outside the main queue, so zero means that each one counted ran
          // on it.
          offMain += !Queue::main().isCurrent();
          withObject += !n.object.isNull();
        })) {}
  ~Counter() { NotificationCenter::defaultCenter().removeObserver(token_); }
  int count = 0, offMain = 0, withObject = 0;

 private:
  platform::notify::ObserverToken token_;
};

// Member order matters: provider and reading must exist before info, which is built from them. The
// counters come last, so they see nothing from construction and are removed first. Each test
// starts offline, with a cached type of none.
class NetworkInfo : public ::testing::Test {
 protected:
  std::shared_ptr<FakeNetworkProvider> provider = std::make_shared<FakeNetworkProvider>(offline());
  Queue reading = Queue::serial("network reading");
  DornNetworkInfo info{provider, reading};
  Counter changes{DornNetworkInfoDidChangeNotification};
  Counter reachabilityChanges{kDornSecureNetworkReachabilityChangedNotification};

  void change(NetworkState state) {
    provider->setState(std::move(state));
    settle(reading);
  }
};

TEST_F(NetworkInfo, TypeIsWiFiForAnyWorkingConnection) {
  EXPECT_EQ(info.currentNetworkType(), DornNetworkTypeNone);
  EXPECT_EQ(info.cachedNetworkType(), DornNetworkTypeNone);
  provider->setState(online());
  // No settle() is needed, since this reads the flags directly.
  EXPECT_EQ(info.currentNetworkType(), DornNetworkTypeWiFi);
  EXPECT_EQ(info.currentWiFiStatus(), 2);
  EXPECT_FALSE(info.cachedWiFiInfo());
  EXPECT_FALSE(DornNetworkInfo::currentWiFiInfo());
  EXPECT_FALSE(DornNetworkInfo::supportsCurrentRadioAccessTechnology());
  provider->setState(std::nullopt);  // the network cannot be read
  EXPECT_EQ(info.currentNetworkType(), DornNetworkTypeNone);
  EXPECT_EQ(info.currentWiFiStatus(), 0);
}

TEST_F(NetworkInfo, EveryChangePostsOnceOnTheMainQueue) {
  change(online("eth0"));
  EXPECT_EQ(changes.count, 1);
  EXPECT_EQ(info.cachedNetworkType(), DornNetworkTypeWiFi);
  change(online("wlan0", "192.168.1.30", 3));  // another connection, the same type: posted all the same
  EXPECT_EQ(changes.count, 2);
  change(online("wlan0", "192.168.1.30", 3));  // no change at all
  EXPECT_EQ(changes.count, 2);
  change(offline());
  EXPECT_EQ(changes.count, 3);
  EXPECT_EQ(info.cachedNetworkType(), DornNetworkTypeNone);
  // Four states were set but only three reported, because the repeated one was no change.
  EXPECT_EQ(reachabilityChanges.count, 3);
  EXPECT_EQ(reachabilityChanges.withObject, 3);  // the reachability object rides along
  // Neither count can be negative, so a zero sum means both are zero.
  EXPECT_EQ(changes.offMain + reachabilityChanges.offMain, 0);
  EXPECT_EQ(changes.withObject, 0);
}

TEST_F(NetworkInfo, ExplicitCheckPostsOnlyWhenTheTypeChanged) {
  info.checkNetworkIfChanged();
  settle(reading);
  // The constructor already cached the offline values, so the check finds them equal and stays
  // silent.
  EXPECT_EQ(changes.count, 0);
  // A change that the watch has not reported yet (it is stopped here) is found by the check.
  info.reachability()->stopNotifier();
  provider->setState(online());
  info.checkNetworkIfChanged();
  settle(reading);
  // With the watch stopped, this post can come only from the check.
  EXPECT_EQ(changes.count, 1);
  EXPECT_EQ(info.cachedNetworkType(), DornNetworkTypeWiFi);
  // The previous check stored the new type, so this one compares Wi-Fi with Wi-Fi.
  info.checkNetworkIfChanged();
  settle(reading);
  EXPECT_EQ(changes.count, 1);
}

TEST_F(NetworkInfo, OtherReachabilityObjectsAreNotThisInstancesChanges) {
  // A provider of its own, so the change below does not touch the network that info watches.
  auto otherProvider = std::make_shared<FakeNetworkProvider>(offline());
  auto other = DornSecureReachability::reachabilityWithHostName("backend.example", otherProvider);
  ASSERT_TRUE(other->startNotifier(&platform::runloop::RunLoop::main()));
  otherProvider->setState(online());
  settle(reading);
  // Both objects post under the same name, so the counter hears this one; only the comparison of
  // object pointers keeps info from refreshing.
  EXPECT_EQ(reachabilityChanges.count, 1);
  EXPECT_EQ(changes.count, 0);
}

TEST_F(NetworkInfo, InterfaceAddressesOfTheDefaultRouteOrTheNamedInterface) {
  EXPECT_FALSE(info.localIPAddress());  // no default route
  NetworkState two = online();
  // The default route still points to index 2, so this interface is not used until it is named.
  two.interfaces.push_back({3, "wlan0", true, true, false, {v4("10.1.2.3", 16, "10.1.255.255")}});
  provider->setState(two);
  EXPECT_EQ(info.localIPAddress(), "192.168.1.20");
  EXPECT_EQ(info.broadcastIPAddress(), "192.168.1.255");
  info.setInterfaceName("wlan0");
  std::optional<std::string> local, broadcast;
  EXPECT_TRUE(info.getLocalIPAddress(&local, &broadcast));
  EXPECT_EQ(local, "10.1.2.3");
  EXPECT_EQ(broadcast, "10.1.255.255");
  // A name that matches no interface does not fall back to the default route, and the values left
  // in local and broadcast by the earlier call are cleared.
  info.setInterfaceName("en0");
  EXPECT_FALSE(info.getLocalIPAddress(&local, &broadcast));
  EXPECT_FALSE(local);
  EXPECT_FALSE(broadcast);
}

TEST(DornNetworkInfoHelpers, FormattedBSSIDAndWiFiEquality) {
  struct Case {
    const char *in, *out;
  } cases[] = {{"a:b:cc", "0a:0b:cc"}, {"", ""}, {"1", "01"}, {"aa:bb", "aa:bb"}, {"a::b", "0a::0b"}};
  for (const auto& c : cases) EXPECT_EQ(DornNetworkInfo::formattedBSSID(c.in), c.out) << c.in;

  // a and b differ only in SSID and count as equal; none has an SSID but no BSSID, so it equals
  // missing details.
  DornWiFiInfo a{"home", "aa:bb"}, b{"other name", "aa:bb"}, c{"home", "cc:dd"}, none{"home", std::nullopt};
  struct Equal {
    std::optional<DornWiFiInfo> x, y;
    bool equal;
  } pairs[] = {{std::nullopt, std::nullopt, true}, {a, b, true},  {a, c, false},
               {a, std::nullopt, false},           {none, std::nullopt, true}};
  for (const auto& p : pairs) EXPECT_EQ(DornNetworkInfo::wifiInfoIsEqualToWiFiInfo(p.x, p.y), p.equal);
  EXPECT_TRUE(DornNetworkInfo::networkTypeIsEqualToNetworkType(2, 2));
  EXPECT_FALSE(DornNetworkInfo::networkTypeIsEqualToNetworkType(2, 0));
}

TEST(DornNetworkInfoShared, InitializedFromMainWithTheProcesssProvider) {
  auto provider = std::make_shared<FakeNetworkProvider>(online());
  // Must come before the shared instance is made, because the constructor fetches the default
  // provider once. It also relies on nothing else in the process having made that instance
  // earlier, as call_once will not build it again.
  platform::reachability::setDefaultProvider(provider);
  DornNetworkInfoInitialize();
  DornNetworkInfo& shared = DornNetworkInfo::sharedInfo();
  EXPECT_EQ(&shared, &DornNetworkInfo::sharedInfo());
  EXPECT_EQ(shared.cachedNetworkType(), DornNetworkTypeWiFi);
  provider->setState(offline());
  EXPECT_EQ(shared.currentNetworkType(), DornNetworkTypeNone);
  // The shared instance keeps its own reference to the provider, so resetting the default does not
  // take it away.
  platform::reachability::setDefaultProvider(nullptr);
}

}  // namespace

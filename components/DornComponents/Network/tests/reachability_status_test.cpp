/*
 * Runs a table of flag combinations through the two status functions of one reachability object
 * built on a fake provider, then checks its initial state and that an empty host name yields no
 * object.
 */
#include "components/DornComponents/Network/DornSecureReachability.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::reachability;

TEST(DornSecureReachability, StatusForFlags) {
  auto reach = DornSecureReachability::reachabilityForInternetConnection(std::make_shared<FakeNetworkProvider>());
  ASSERT_TRUE(reach);
  const uint32_t R = kFlagReachable, C = kFlagConnectionRequired, T = kFlagConnectionOnTraffic,
                 D = kFlagConnectionOnDemand, I = kFlagInterventionRequired, Direct = kFlagIsDirect;
  struct Case {
    uint32_t flags;
    int network, localWiFi;
  } cases[] = {
      {0, 0, 0},         {R, 1, 0},         {R | C, 0, 0},         {R | C | T, 1, 0}, {R | C | D, 1, 0},
      {R | C | T | I, 0, 0}, {R | T | I, 1, 0}, {C | T, 0, 0},       {R | Direct, 1, 1}, {Direct, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reach->networkStatusForFlags(c.flags), c.network) << std::hex << c.flags;
    EXPECT_EQ(reach->localWiFiStatusForFlags(c.flags), c.localWiFi) << std::hex << c.flags;
  }
  EXPECT_FALSE(reach->connectionRequired());
  EXPECT_EQ(reach->currentReachabilityStatus(), DornNotReachable);
  EXPECT_FALSE(DornSecureReachability::reachabilityWithHostName("", std::make_shared<FakeNetworkProvider>()));
}

}  // namespace

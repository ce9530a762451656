// ag_resetData empties the endpoints, resets the centre and says so.
#include <gtest/gtest.h>

#include "Tools/AGPelagon/ZULPelagonCenterAGHelper.h"
#include "Tools/AGPelagon/tests/TestCertifier.h"
#include "channel/Core/ZULPelagonCenter.h"
#include "platform/dispatch/MainQueueDriver.h"
#include "platform/log/Log.h"

namespace {

// Runs one reset on a centre built with two endpoints and a certifier that holds the GUID "G",
// then checks what is left of each.
TEST(ZULPelagonCenterAGHelper, ResetData) {
  ZULPelagonCenterConfiguration config;
  config.setHTTPURL("https://a.example/");
  config.setHTTPURL_IPv4("https://b.example/");
  auto certifier = std::make_shared<TestCertifier>();
  ZULPelagonCenterComponents components;
  components.GUIDCertifier = [&](ZULPelagonCenter&) { return certifier; };
  auto center = ZULPelagonCenter::create(config, components);
  while (platform::dispatch::mainQueueHasPending()) platform::dispatch::drainMainQueue();
  auto key = center->cryptCenter().encodeKey();
  platform::log::Capture log;
  ZULPelagonCenterAGHelper::ag_resetData(*center);
  // Read through the test's own config object, so this passes only if the reset reaches the
  // settings that object sees.
  EXPECT_EQ(config.HTTPURL(), "");
  EXPECT_EQ(config.HTTPURL_IPv4(), "");
  // The certifier's registerGUID only counts and stores nothing, so the GUID stays empty even
  // though one registration was asked for.
  EXPECT_FALSE(certifier->guid);
  EXPECT_EQ(certifier->registrations, 1);
  EXPECT_NE(center->cryptCenter().encodeKey(), key);
  EXPECT_TRUE(log.contains("ag_resetData Done"));
}

}  // namespace

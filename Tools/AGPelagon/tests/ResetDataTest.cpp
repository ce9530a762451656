// ag_resetData empties the endpoints, resets the centre and says so.
#include <gtest/gtest.h>

#include "Tools/AGPelagon/ZULPelagonCenterAGHelper.h"
#include "channel/Core/ZULPelagonCenter.h"
#include "platform/dispatch/MainQueueDriver.h"
#include "platform/log/Log.h"

namespace {

struct Certifier final : ZULPelagonGUIDCertifying {
  std::optional<std::string> GUID() const override { return guid; }
  bool shouldRegisterGUID() override { return !guid; }
  void registerGUID() override { ++registrations; }
  void _saveGUID(const std::string& g) override { guid = g; }
  void _resetGUID() override { guid.reset(); }
  std::optional<std::string> guid = std::string("G");
  int registrations = 0;
};

TEST(ZULPelagonCenterAGHelper, ResetData) {
  ZULPelagonCenterConfiguration config;
  config.setHTTPURL("https://a.example/");
  config.setHTTPURL_IPv4("https://b.example/");
  auto certifier = std::make_shared<Certifier>();
  ZULPelagonCenterComponents components;
  components.GUIDCertifier = [&](ZULPelagonCenter&) { return certifier; };
  auto center = ZULPelagonCenter::create(config, components);
  while (platform::dispatch::mainQueueHasPending()) platform::dispatch::drainMainQueue();
  auto key = center->cryptCenter().encodeKey();
  platform::log::Capture log;
  ZULPelagonCenterAGHelper::ag_resetData(*center);
  EXPECT_EQ(config.HTTPURL(), "");
  EXPECT_EQ(config.HTTPURL_IPv4(), "");
  EXPECT_FALSE(certifier->guid);
  EXPECT_EQ(certifier->registrations, 1);
  EXPECT_NE(center->cryptCenter().encodeKey(), key);
  EXPECT_TRUE(log.contains("ag_resetData Done"));
}

}  // namespace

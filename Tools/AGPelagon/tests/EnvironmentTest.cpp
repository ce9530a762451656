// The channel's environments: each pair of the settings file is offered, the options pick the one
// to start in, and a switch moves the configuration and the centre to another back end.
#include <gtest/gtest.h>
#include "aegiron_build_paths.h"

#include "Tools/AGPelagon/ZULPelagonCenterAGHelper.h"
#include "Tools/AGPelagon/tests/TestCertifier.h"
#include "Tools/AGPelagon/ZULPelagonInitialize.h"
#include "channel/Core/ZULPelagonCenter.h"
#include "platform/dispatch/MainQueueDriver.h"
#include "platform/testing/TempFolder.h"
#include "platform/log/Log.h"
#include "platform/plist/Plist.h"

using platform::Dictionary;
using platform::Value;
using platform::testing::TempDir;
using Env = ZULPelagonEnvironment;

namespace {

struct EnvironmentTest : ::testing::Test {
  TempDir dir;
  ZULPelagonCenterConfiguration config;
  // The release switch belongs to the process and not to the fixture, so it is put back to its
  // default for the tests that follow.
  ~EnvironmentTest() override { ZULPelagonCenterAGHelper::setReleaseEnv(true); }

  // Takes the settings file from the source tree and adds a dev pair. The switch test also counts
  // on there being no valid pre-release pair in it.
  Dictionary settings() {
    auto v = platform::plist::readFile(std::string(AEGIRON_SOURCE_DIR) + "/Tools/AGPelagon/Resources/channel.plist");
    EXPECT_TRUE(v.ok());
    Dictionary d = *v->asDictionary();
    d.set("devHTTPURL", "https://dev.example/");
    d.set("devHTTPURL_IPv4", "https://dev-v4.example/");
    return d;
  }
  platform::Status initWith(const Dictionary& d, std::optional<Env> env = std::nullopt) {
    std::string path = dir / "channel.plist";
    EXPECT_TRUE(platform::plist::writeFile(path, Value(d), platform::plist::Format::Xml).ok());
    // Missing.app is never created, so no version is read from a bundle; the settings path is
    // explicit and does not depend on it.
    ZULPelagonInitializeOptions options{dir / "Missing.app", path, &config};
    // An empty env leaves the choice to the file's isReleaseEnv.
    options.environment = env;
    return ZULPelagonInitialize(options);
  }
};

TEST_F(EnvironmentTest, EveryValidPairIsOfferedAndTheOptionsPickTheStart) {
  Dictionary d = settings();
  d.set("preReleaseHTTPURL", "https://pre.example/x");  // not valid: not offered
  d.set("preReleaseHTTPURL_IPv4", "https://pre-v4.example/");
  // Installed before the first initialisation and kept to the end of the test, so it also holds
  // the fallback message checked last.
  platform::log::Capture log;
  ASSERT_TRUE(initWith(d).ok());
  // The order is that of the enumerators, since the pairs are kept in a std::map.
  EXPECT_EQ(ZULPelagonAvailableEnvironments(), (std::vector<Env>{Env::Online, Env::Test, Env::Dev}));
  EXPECT_EQ(ZULPelagonCurrentEnvironment(), Env::Online);
  EXPECT_TRUE(log.contains("the prerelease environment is not offered"));

  struct Case {
    std::optional<Env> asked;
    Env started;
    std::string url;
    bool release;
  } cases[] = {
      {Env::Dev, Env::Dev, "https://dev.example/", false},
      {Env::Test, Env::Test, *d["testHTTPURL"].asString(), false},
      {Env::Online, Env::Online, *d["releaseHTTPURL"].asString(), true},
      // No pair for it: the release switch decides, and the log says so.
      {Env::PreRelease, Env::Online, *d["releaseHTTPURL"].asString(), true},
  };
  // Each round initialises again from the same dictionary, so it also shows that a later
  // initialisation replaces the recorded environment, the endpoints and the release switch.
  for (const Case& c : cases) {
    ASSERT_TRUE(initWith(d, c.asked).ok());
    EXPECT_EQ(ZULPelagonCurrentEnvironment(), c.started);
    EXPECT_EQ(config.HTTPURL(), c.url);
    EXPECT_EQ(ZULPelagonCenterAGHelper::ag_isReleaseEnv(), c.release);
  }
  EXPECT_TRUE(log.contains("the channel has no prerelease endpoints; the online ones are used"));
}

TEST_F(EnvironmentTest, ASwitchMovesTheConfigurationAndResetsTheCentre) {
  ASSERT_TRUE(initWith(settings()).ok());
  // The test keeps its own pointer to the certifier, so it can look at the GUID and the
  // registration count from outside the centre.
  auto certifier = std::make_shared<TestCertifier>();
  ZULPelagonCenterComponents components;
  components.GUIDCertifier = [&](ZULPelagonCenter&) { return certifier; };
  // The loop after this runs the main queue until nothing is pending, because work may queue more
  // work; the centre has then settled before the switch.
  auto center = ZULPelagonCenter::create(config, components);
  while (platform::dispatch::mainQueueHasPending()) platform::dispatch::drainMainQueue();

  ASSERT_TRUE(ZULPelagonSwitchEnvironment(Env::Dev, center.get()).ok());
  EXPECT_EQ(config.HTTPURL(), "https://dev.example/");
  EXPECT_EQ(config.HTTPURL_IPv4(), "https://dev-v4.example/");
  EXPECT_EQ(ZULPelagonCurrentEnvironment(), Env::Dev);
  EXPECT_FALSE(ZULPelagonCenterAGHelper::ag_isReleaseEnv());
  // The main queue is not drained again after the switch, so these checks see the state right
  // after the reset: the GUID is gone and the count still stands at the one earlier registration.
  EXPECT_FALSE(certifier->guid) << "another back end: the device registers again";
  EXPECT_EQ(certifier->registrations, 1);

  // An environment without endpoints changes nothing.
  platform::Status none = ZULPelagonSwitchEnvironment(Env::PreRelease, center.get());
  // ASSERT and not EXPECT, because the next line reads the error, which only a failed status has.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, kZULPelagonConfigurationMissingValue);
  EXPECT_EQ(config.HTTPURL(), "https://dev.example/");
  EXPECT_EQ(ZULPelagonCurrentEnvironment(), Env::Dev);

  // Without a centre there is nothing to reset, yet the configuration and the release switch still
  // have to move.
  ASSERT_TRUE(ZULPelagonSwitchEnvironment(Env::Online, nullptr).ok());
  EXPECT_EQ(config.HTTPURL(), *settings()["releaseHTTPURL"].asString());
  EXPECT_TRUE(ZULPelagonCenterAGHelper::ag_isReleaseEnv());
}

TEST(ZULPelagonEnvironment, NamesGoBothWays) {
  // Covers both switches of names: an enumerator left out of kEnvironments would come back as
  // nullopt.
  for (Env e : {Env::Online, Env::Test, Env::Dev, Env::PreRelease})
    EXPECT_EQ(ZULPelagonEnvironmentNamed(ZULPelagonEnvironmentName(e)), e);
  // "release" is the key prefix of the online pair in the settings file and not an environment's
  // name.
  EXPECT_FALSE(ZULPelagonEnvironmentNamed("release"));
}

}  // namespace

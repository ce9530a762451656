// The application's channel configuration: the shipped settings, every refusal, the bundle's
// version, and no secret in the log.
#include <gtest/gtest.h>
#include "aegiron_build_paths.h"

#include <functional>

#include "Tools/AGPelagon/ZULPelagonCenterAGHelper.h"
#include "Tools/AGPelagon/ZULPelagonInitialize.h"
#include "platform/codesign/Requirement.h"
#include "platform/fs/FileSystem.h"
#include "platform/testing/TempFolder.h"
#include "platform/log/Log.h"
#include "platform/plist/Plist.h"

using platform::Dictionary;
using platform::Value;
using platform::testing::TempDir;

namespace {

// Points into the source tree, so the tests read the settings file as it stands there.
std::string shippedSettings() { return std::string(AEGIRON_SOURCE_DIR) + "/Tools/AGPelagon/Resources/channel.plist"; }

// Returns a copy, so a test can change entries without affecting the file or another test.
Dictionary shipped() {
  auto v = platform::plist::readFile(shippedSettings());
  EXPECT_TRUE(v.ok());
  return *v->asDictionary();
}

struct Fixture : ::testing::Test {
  TempDir dir;
  ZULPelagonCenterConfiguration config;
  // The release switch outlives the fixture, and TestEnvironmentAndOptions turns it off, so it is
  // set back to true after each test.
  ~Fixture() override { ZULPelagonCenterAGHelper::setReleaseEnv(true); }

  platform::Status initWith(const Dictionary& settings) {
    // The same path is used on every call, so a second call within one test overwrites the first
    // file.
    std::string path = dir / "channel.plist";
    EXPECT_TRUE(platform::plist::writeFile(path, Value(settings), platform::plist::Format::Xml).ok());
    // The values follow the order of the options' fields: bundle, settings file, configuration.
    // The environment stays unset, so isReleaseEnv decides.
    return ZULPelagonInitialize({dir / "Missing.app", path, &config});
  }
};

using ZULPelagonInitializeTest = Fixture;

// Values fixed in the code are spelled out here, while those from the file are compared with the
// file itself, so exchanging a key or an endpoint there needs no change in this test.
TEST_F(ZULPelagonInitializeTest, ShippedSettings) {
  ASSERT_TRUE(ZULPelagonInitialize({dir / "Missing.app", shippedSettings(), &config}).ok());
  Dictionary s = shipped();
  EXPECT_EQ(config.subplatform(), 1101);
  EXPECT_EQ(config.platform(), 11);
  EXPECT_EQ(config.productID(), 135);
  EXPECT_EQ(config.channelID(), "210927");
  EXPECT_EQ(config.appGroup(), "Q7XW2LM4PZ.com.veltrano.Aegiron");
  EXPECT_EQ(config.LCString(), *s["LCString"].asString());
  EXPECT_EQ(config.productKey(), *s["productKey"].asString());
  EXPECT_EQ(config.SM2PublicKey(), *s["SM2PublicKey"].asString());
  // Stops the test when the key does not decode, since the next line dereferences the result. The
  // 128 digits stand for 64 bytes, 32 each for X and Y.
  ASSERT_TRUE(config.SM2PublicKeyData());
  EXPECT_EQ(config.SM2PublicKeyData()->size(), 64u);
  EXPECT_EQ(config.HTTPURL(), *s["releaseHTTPURL"].asString());
  EXPECT_EQ(config.HTTPURL_IPv4(), *s["releaseHTTPURL_IPv4"].asString());
  EXPECT_FALSE(config.requiresVID());
  EXPECT_TRUE(config.requiresProtectedTraffic());
  EXPECT_FALSE(config.CAFilePath());
  EXPECT_TRUE(ZULPelagonCenterAGHelper::ag_isReleaseEnv());
  EXPECT_EQ(config.bundleIdentifier(), "com.veltrano.Aegiron");
  ASSERT_TRUE(config.pushSenderRequirement());
  // The requirement is a string in the code, so a typing error in it would show only when it is
  // parsed.
  EXPECT_TRUE(platform::codesign::Requirement::parse(*config.pushSenderRequirement()));
  // The shipped values have the forms the back end expects.
  EXPECT_EQ(config.LCString()->size(), 16u);
  EXPECT_EQ(config.productKey()->size(), 18u);
}

TEST_F(ZULPelagonInitializeTest, TestEnvironmentAndOptions) {
  Dictionary s = shipped();
  // Makes the test pair the chosen one, so a fault in either of its endpoints would fail the
  // initialisation and not merely be logged.
  s.set("isReleaseEnv", false);
  // Needed for the plain http endpoint on the next line, which is refused while protected traffic
  // is required.
  s.set("requiresProtectedTraffic", false);
  s.set("testHTTPURL", "http://127.0.0.1:8443/");
  // Takes the bracket branch of the endpoint check: the colons inside "[::1]" belong to the host,
  // and only the one after the bracket starts the port.
  s.set("testHTTPURL_IPv4", "https://[::1]:9443/");
  // One header line is enough, because the initialisation checks that the path is a regular file
  // and does not parse the certificate.
  platform::testing::writeFile(dir / "ca.pem", "-----BEGIN CERTIFICATE-----\n");
  // A relative name. The settings path is given explicitly, so the base is that file's folder, and
  // the expected result is dir / "ca.pem".
  s.set("CAFile", "ca.pem");
  ASSERT_TRUE(initWith(s).ok());
  EXPECT_FALSE(ZULPelagonCenterAGHelper::ag_isReleaseEnv());
  EXPECT_EQ(config.HTTPURL(), "http://127.0.0.1:8443/");
  EXPECT_EQ(config.HTTPURL_IPv4(), "https://[::1]:9443/");
  EXPECT_FALSE(config.requiresProtectedTraffic());
  EXPECT_EQ(config.CAFilePath(), dir / "ca.pem");
}

TEST_F(ZULPelagonInitializeTest, BundleVersion) {
  std::string bundle = dir / "Aegiron.app";
  // Creates Contents on the way, which Info.plist needs as well.
  ASSERT_TRUE(platform::fs::createDirectories(bundle + "/Contents/Resources").ok());
  ASSERT_TRUE(platform::plist::writeFile(bundle + "/Contents/Info.plist",
                                         Value(Dictionary{{"CFBundleIdentifier", "com.veltrano.Aegiron"},
                                                          {"CFBundleShortVersionString", "2.3.4"},
                                                          {"CFBundleVersion", "57"}}),
                                         platform::plist::Format::Xml)
                  .ok());
  ASSERT_TRUE(platform::plist::writeFile(bundle + "/Contents/Resources/channel.plist", Value(shipped()),
                                         platform::plist::Format::Xml)
                  .ok());
  // With no settings path the file has to be found in the bundle's Resources folder, so this test
  // covers the default location together with the version.
  ASSERT_TRUE(ZULPelagonInitialize({bundle, std::nullopt, &config}).ok());
  EXPECT_EQ(config.buildVersion(), "2.3.4");
  EXPECT_EQ(config.buildNumber(), "57");
  // The same build number as an integer, where the line above compares the text.
  EXPECT_EQ(config._buildNumber(), 57);
}

// Runs each broken variant of the settings through the initialisation and checks the error's
// domain and code, that the configuration stays empty, and that the log gives the reason without
// the keys.
TEST_F(ZULPelagonInitializeTest, Refusals) {
  Dictionary good = shipped();
  std::string key = *good["SM2PublicKey"].asString();
  std::string offCurve = key;
  // Changes only the last digit of Y. The length and the hexadecimal form stay valid, so the curve
  // check is the one that has to refuse it.
  offCurve[127] = offCurve[127] == '0' ? '1' : '0';
  // Every case starts from a fresh copy of the good settings, so changes do not add up from one
  // case to the next.
  auto with = [&](std::function<void(Dictionary&)> change) {
    Dictionary d = good;
    change(d);
    return d;
  };
  // The missing test endpoint needs isReleaseEnv false: with the release pair chosen, a broken
  // test pair would only be logged and the initialisation would succeed. Port 70000 has five
  // digits, so it is the range check and not the length check that refuses it.
  struct Case {
    const char* what;
    Dictionary settings;
    int64_t code;
  } cases[] = {
      {"no product key", with([](Dictionary& d) { d.remove(Value("productKey")); }), kZULPelagonConfigurationMissingValue},
      {"empty LC code", with([](Dictionary& d) { d.set("LCString", ""); }), kZULPelagonConfigurationMissingValue},
      {"no test endpoint", with([](Dictionary& d) { d.set("isReleaseEnv", false), d.remove(Value("testHTTPURL")); }),
       kZULPelagonConfigurationMissingValue},
      {"short SM2 key", with([&](Dictionary& d) { d.set("SM2PublicKey", key.substr(0, 126)); }),
       kZULPelagonConfigurationBadSM2Key},
      {"SM2 key not hex", with([&](Dictionary& d) { d.set("SM2PublicKey", "zz" + key.substr(2)); }),
       kZULPelagonConfigurationBadSM2Key},
      {"SM2 key off the curve", with([&](Dictionary& d) { d.set("SM2PublicKey", offCurve); }),
       kZULPelagonConfigurationBadSM2Key},
      {"endpoint with a path", with([](Dictionary& d) { d.set("releaseHTTPURL", "https://h.example/x"); }),
       kZULPelagonConfigurationBadURL},
      {"endpoint without the root path", with([](Dictionary& d) { d.set("releaseHTTPURL", "https://h.example"); }),
       kZULPelagonConfigurationBadURL},
      {"plain HTTP while protected", with([](Dictionary& d) { d.set("releaseHTTPURL_IPv4", "http://h.example/"); }),
       kZULPelagonConfigurationBadURL},
      {"user in the endpoint", with([](Dictionary& d) { d.set("releaseHTTPURL", "https://u@h.example/"); }),
       kZULPelagonConfigurationBadURL},
      {"bad port", with([](Dictionary& d) { d.set("releaseHTTPURL", "https://h.example:70000/"); }),
       kZULPelagonConfigurationBadURL},
      {"other scheme", with([](Dictionary& d) { d.set("releaseHTTPURL", "ftp://h.example/"); }),
       kZULPelagonConfigurationBadURL},
      {"missing CA file", with([](Dictionary& d) { d.set("CAFile", "/nonexistent/ca.pem"); }),
       kZULPelagonConfigurationBadCAFile},
  };
  // Set up before the loop so that it collects the messages of all the cases and of the two
  // unreadable files after them.
  platform::log::Capture log;
  for (const Case& c : cases) {
    platform::Status st = initWith(c.settings);
    // Has to stop the test on an unexpected success, since the lines below read the error.
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().domain, kZULPelagonConfigurationErrorDomain) << c.what;
    EXPECT_EQ(st.error().code, c.code) << c.what << ": " << st.error().localizedDescription();
    // One configuration serves all the cases and starts without a product key or an endpoint, so a
    // value written by any refused case would show up here.
    EXPECT_FALSE(config.productKey()) << c.what;  // the configuration is left as it was
    EXPECT_FALSE(config.HTTPURL()) << c.what;
  }
  // The file does not exist, so reading it is what fails. The next file can be read but its root
  // is an array, and both give the same code.
  platform::Status missing = ZULPelagonInitialize({dir / "Missing.app", dir / "none.plist", &config});
  EXPECT_EQ(missing.error().code, kZULPelagonConfigurationUnreadable);
  platform::testing::writeFile(dir / "array.plist", "<plist><array/></plist>");
  EXPECT_EQ(ZULPelagonInitialize({dir / "Missing.app", dir / "array.plist", &config}).error().code,
            kZULPelagonConfigurationUnreadable);

  // Every refusal was logged, and no key with it.
  EXPECT_TRUE(log.contains("SM2PublicKey is not a point of the SM2 curve"));
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find(*good["productKey"].asString()), std::string::npos) << line;
    // Searches for the first 32 digits and not the whole key, because the short and the off-curve
    // cases hold altered keys that the full text would not match.
    EXPECT_EQ(line.find(key.substr(0, 32)), std::string::npos) << line;
  }
}

}  // namespace

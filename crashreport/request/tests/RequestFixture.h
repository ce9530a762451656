// A process's worth of SDK state for the request and upload tests: a store in a temporary folder,
// the machine's device facts over it, a bundle with known information, an environment module on a
// network of our own, the deployment settings (report host, strategy key) and the test CA.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "crashreport/core/FNCEnvironmentInfo.h"
#include "crashreport/core/FNCReachability.h"
#include "crashreport/core/FNCSDKManager.h"
#include "crashreport/env/FNCBundle.h"
#include "crashreport/env/FNCDevice.h"
#include "crashreport/env/FNCSettings.h"
#include "crashreport/request/FNCVellSerializer.h"
#include "crashreport/store/FNCDataManager.h"
#include "platform/net/Reachability/NetworkProvider.h"
#include "platform/net/TlsTrust/TlsTrust.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/testing/TempFolder.h"

namespace fennic::testing {

// SetUp saves it under FNCTemporaryValueAppId, so code that asks the store for the app id gets
// this value.
inline constexpr const char* kAppId = "3c04be1f58";

// Each test gets a new set of these objects. The device, the bundle and the environment module are
// built over raw pointers to store_, and the environment module also over one to center_, so the
// order in SetUp and TearDown matters.
class RequestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testing::makeTempFolder("fennic-request");
    ASSERT_FALSE(dir_.empty());
    // The folder does not exist yet: the store's constructor makes it, so a test starts without
    // saved entries.
    store_ = std::make_unique<FNCDataManager>(dir_ + "/Application Support");
    device_ = std::make_shared<FNCDevice>(FNCSystemFacts::system(), store_.get());
    platform::Dictionary info{{"CFBundleIdentifier", "com.veltrano.Aegiron"},
                              {"CFBundleShortVersionString", "1.0.1"},
                              {"CFBundleVersion", "7"},
                              {"CFBundleDisplayName", "Aegiron 安全"}};
    bundle_ = std::make_shared<FNCBundle>(dir_ + "/Aegiron.app", info, std::nullopt, "Aegiron", store_.get());
    provider_ = std::make_shared<platform::reachability::FakeNetworkProvider>();
    reachability_ = FNCReachability::create("127.0.0.1", provider_);
    info_ = FNCEnvironmentInfo::create(reachability_, &center_, store_.get());
    info_->setReachabilityState(FNCReachabilityStateWiFi);
    store_->saveValue(platform::Value(kAppId), std::string(FNCTemporaryValueAppId));
    setReportHost("127.0.0.1:9");
  }

  void TearDown() override {
    // Settings and the default CA file are set outside the fixture's members; left in place, they
    // would carry over into the next test of the process.
    FNCSettings::install(std::nullopt);
    platform::net::tls::setDefaultCaFile({});
    info_.reset();
    reachability_.reset();
    // Destroying the store waits for its queued file operations, so no late write runs into the
    // removal of the folder below.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Installs a fresh FNCSettings instead of editing the current one: a second call drops whatever
  // else was set and, without a strategyKey argument, goes back to the default key.
  void setReportHost(const std::string& host, const std::string& strategyKey = "R[#M$N#]") {
    FNCSettings s;
    s.reportHost = host;
    s.strategyKey = strategyKey;
    FNCSettings::install(s);
  }

  // The four pointers are borrowed from the fixture and end with TearDown.
  FNCRequestEnvironment env() const { return {store_.get(), bundle_.get(), device_.get(), info_.get()}; }

  std::string dir_;
  std::unique_ptr<FNCDataManager> store_;
  std::shared_ptr<FNCDevice> device_;
  std::shared_ptr<FNCBundle> bundle_;
  std::shared_ptr<platform::reachability::FakeNetworkProvider> provider_;
  std::shared_ptr<FNCReachability> reachability_;
  platform::notify::NotificationCenter center_;
  std::shared_ptr<FNCEnvironmentInfo> info_;
};

}  // namespace fennic::testing

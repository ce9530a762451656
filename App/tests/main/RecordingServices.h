// The application's services for tests: every call is recorded in order; the workspace, the
// connection tests, the defaults and the notification centres are the test's own.
#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "App/Main/AGAppServices.h"
#include "App/Main/AGMainWindowController.h"
#include "platform/app/RecordingWorkspace.h"
#include "platform/root/Root.h"

// Stands in for the application's services, turning calls from the delegate into strings such as
// "pin Ab12Cd34" that a test compares with an expected list. Overrides that act go through
// record(), which appends under mu_; plain getters and the connection test leave no entry. A test
// sets the answers first, by script, offered environments or defaults, then launches and reads
// calls() or count(). The same mutex guards the list, the scripted answers and the environments,
// so these may be used from different threads.
class RecordingServices : public AGAppServices {
 public:
  // The counter gives each instance in the process its own preferences file (prefs-1.plist, then
  // prefs-2.plist), so a second instance on the same root starts without the first one's defaults.
  // The home folder and the distnote path depend on dir alone and are shared by such instances.
  explicit RecordingServices(const std::string& dir)
      : home_(platform::root::under(dir, "/Users/demo")),
        defaults_(platform::defaults::UserDefaults::atPath(dir + "/prefs-" + std::to_string(++instances_) + ".plist")),
        distributed_(dir + "/distnote") {}

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Matches whole entries: count("pin") is 0 when the list holds "pin Ab12Cd34".
  size_t count(const std::string& call) const {
    std::lock_guard lock(mu_);
    return size_t(std::count(calls_.begin(), calls_.end(), call));
  }
  // The answers of the next connection tests (true: "OK"); none left answers false.
  void scriptConnectionTests(std::deque<bool> answers) {
    // Replaces answers still left over. With {false, true} the first test fails, the second passes
    // and a third would fail.
    std::lock_guard lock(mu_);
    tests_ = std::move(answers);
  }
  int connectionTests() const { return testsRun_; }
  // Takes no lock, so call it before the launch. Handing one store to two instances lets a value
  // survive from one launch to the next.
  void useDefaults(std::shared_ptr<platform::defaults::UserDefaults> d) { defaults_ = std::move(d); }
  const std::string& home() const { return home_; }
  platform::app::RecordingWorkspace recordingWorkspace;

  // Recorded, and the library really loaded: the tests see when it comes.
  void loadNetworking() override {
    record("networking");
    AGAppServices::loadNetworking();
  }
  void installCrashCapture() override { record("capture"); }
  // Recorded, and the configuration really read ahead.
  void prepareFonts() override {
    record("fonts");
    AGAppServices::prepareFonts();
  }
  void startCrashReporting(const std::string& appId) override { record("crash " + appId); }
  void reportProfile() override { record("profile"); }
  void reportInitialize() override { record("reportInitialize"); }
  void reportUninitialize() override { record("reportUninitialize"); }
  void reportButtonClick(int64_t eventId) override { record("report " + std::to_string(eventId)); }
  void sendMessage(const platform::Value& payload, uint64_t id, uint64_t node) override {
    record("send " + std::to_string(id) + " " + std::to_string(node) + " " + payload.description());
  }
  bool runConnectionTest() override {
    std::lock_guard lock(mu_);
    // Counted before the script is looked at, so a test without a scripted answer counts too. The
    // run stays out of calls_, so exact comparisons of that list don't depend on when it happens.
    ++testsRun_;
    if (tests_.empty()) return false;
    bool ok = tests_.front();
    tests_.pop_front();
    return ok;
  }
  void flushDaemonLink() override { record("flush"); }
  std::string homeDirectory() override { return home_; }
  std::optional<std::string> userHomeDir() override { return home_; }
  void loadLocalConfig() override { record("localConfig"); }
  void setPinCode(const std::string& code) override { record("pin " + code); }
  std::shared_ptr<platform::defaults::UserDefaults> userDefaults() override { return defaults_; }
  bool launchAppWithBundleId(const std::string& id, const std::string& path, const std::vector<std::string>& config) override {
    record("launchApp " + id + " " + path + " " + std::to_string(config.size()));
    return true;
  }
  void applyLightAppearance() override { record("light"); }
  platform::app::AppWorkspace& workspace() override { return recordingWorkspace; }
  void activateApplication() override { record("activate"); }
  void terminate() override { record("terminate"); }
  std::string channelGUID() override {
    record("guid");
    return "guid-1";
  }
  bool channelIsReleaseEnv() override { return true; }
  // The channel's environments: those offered, and a switch that records itself.
  void offerEnvironments(std::vector<std::string> names) {
    std::lock_guard lock(mu_);
    environments_ = std::move(names);
  }
  std::vector<std::string> channelEnvironments() override {
    std::lock_guard lock(mu_);
    return environments_;
  }
  std::string currentChannelEnvironment() override {
    std::lock_guard lock(mu_);
    return environment_;
  }
  platform::Status switchChannelEnvironment(const std::string& name) override {
    // Must come before the lock below: record() takes mu_ itself, and a std::mutex can't be locked
    // twice by one thread. A refused switch is therefore recorded as well.
    record("switch " + name);
    std::lock_guard lock(mu_);
    // A name not offered leaves the current environment as it was; until offerEnvironments() is
    // called, even "online" is refused.
    if (std::find(environments_.begin(), environments_.end(), name) == environments_.end())
      return platform::Error::withDescription("test", 1, "no endpoints for " + name);
    environment_ = name;
    return platform::Status::success();
  }
  void pcmInitialize() override { record("pcmInitialize"); }
  void pcmReportDeviceInfo() override { record("pcmReportDeviceInfo"); }
  platform::notify::DistributedNotificationCenter& distributedCenter() override { return distributed_; }
  platform::notify::NotificationCenter& localCenter() override { return local_; }
  std::unique_ptr<AGMainWindowController> createMainWindowController() override {
    record("window");
    return std::make_unique<AGMainWindowController>();
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Neither atomic nor under mu_, so instances must not be constructed on several threads at once.
  static inline int instances_ = 0;
  std::string home_;
  std::shared_ptr<platform::defaults::UserDefaults> defaults_;
  platform::notify::DistributedNotificationCenter distributed_;
  platform::notify::NotificationCenter local_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::deque<bool> tests_;
  std::vector<std::string> environments_;
  std::string environment_ = "online";
  // Atomic because connectionTests() reads it without mu_ while a test may be running on another
  // thread.
  std::atomic<int> testsRun_{0};
};

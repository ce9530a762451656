// Shared pieces of the quarantine tests: a temporary support folder, files with chosen attributes,
// and a recording message sender.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/AGQuarantineManager.h"
#include "frameworks/AGCommon/AGMessageSender.h"
#include "platform/testing/TempFolder.h"
#include "platform/testing/Testing.h"
#include "platform/root/Root.h"

namespace quartest {

using platform::testing::readFile;
using platform::testing::writeFile;

// One recorded sendMessageData() call; node holds its toClient argument.
struct Sent {
  platform::Value payload;
  uint64_t id;
  uint64_t node;
};

// Stores each message in sending order under mutex_, so code on other threads may send while a
// test reads or waits.
class RecordingSender : public AGMessageSender {
 public:
  void sendMessageData(const platform::Value& payload, uint64_t messageId, uint64_t toClient) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({payload, messageId, toClient});
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, so a test can walk it while further messages arrive.
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<Sent> withId(uint64_t id) const {
    std::vector<Sent> out;
    for (auto& s : sent())
      if (s.id == id) out.push_back(s);
    return out;
  }
  // Blocks until a message with the id has been sent (a generous bound keeps a broken test from
  // hanging the suite).
  bool waitFor(uint64_t id) {
    // The predicate is tested before the first wait, so a message sent earlier counts too. Nothing
    // is consumed: a second wait for the same id returns true at once unless clear() ran in
    // between. After 60 seconds without a match the answer is false.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (auto& s : sent_)
        if (s.id == id) return true;
      return false;
    });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
};

class StoreFixture : public ::testing::Test {
 protected:
  // Only the home folder is created here; the support folder is just named and handed to the
  // manager. The ASSERT lines end the set-up at the first failure, so no test body runs on a store
  // that did not start.
  void SetUp() override {
    root_ = platform::testing::makeTempFolder("quarantine-test");
    support_ = platform::root::under(root_, "/Library/Application Support/Aegiron");
    home_ = platform::root::under(root_, "/Users/u");
    std::filesystem::create_directories(home_);
    manager_ = std::make_unique<AGQuarantineManager>(sender_, support_);
    ASSERT_TRUE(manager_->start().ok());
    ASSERT_TRUE(manager_->started());
  }
  // The manager goes first, so that it is destroyed while the folder it was given still exists.
  void TearDown() override {
    manager_.reset();
    std::filesystem::remove_all(root_);
  }
  // Creates a file below the test home and returns its full path. The explicit chmod makes the
  // mode exact, whatever the process's umask took away at creation.
  std::string file(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    std::string p = home_ + "/" + rel;
    writeFile(p, content);
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string storedPathOf(const std::string& md5) const { return support_ + "/Quarantine/" + md5; }
  static VirusInfo info(const std::string& name = "Test.Virus", uint32_t type = 3) {
    VirusInfo v;
    v.virusName = name;
    v.virusType = type;
    v.detectEngine = 2;
    return v;
  }
  // A failed read is recorded as a test failure and yields an empty list, so the caller can go on
  // without testing for null.
  std::vector<QuaranFileRecord> records() {
    auto r = manager_->allRecords();
    EXPECT_TRUE(r);
    return r ? *r : std::vector<QuaranFileRecord>{};
  }

  std::string root_, support_, home_;
  // Declared before manager_, which was constructed with it; members are destroyed in reverse
  // order, so the sender outlives the manager.
  RecordingSender sender_;
  std::unique_ptr<AGQuarantineManager> manager_;
};

}  // namespace quartest

// What the monitor tests share: a store in a folder of its own (a new store on the same folder is
// the next run of the application), the virtual clock, a crash link that records what the
// monitors hand over and answers with canned samples, and a deadline poll.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crashreport/core/FNCCrashUserException.h"
#include "crashreport/crash/capture/FNCCrashReport.h"
#include "crashreport/monitor/FNCBlockLogic.h"
#include "crashreport/monitor/FNCMonitorCrashLink.h"
#include "crashreport/store/FNCDataManager.h"
#include "platform/clock/Clock.h"
#include "platform/testing/TempFolder.h"
#include "platform/testing/Testing.h"

namespace fennic::testing {

// Polls pred for up to 10 s of real time.
inline bool eventually(const std::function<bool()>& pred) { return platform::testing::eventually(pred); }

class RecordingLink final : public FNCMonitorCrashLink {
 public:
  bool hasCrashIncident() override { return incident; }
  std::optional<std::vector<uint64_t>> mainThreadCallStackReturnAddresses() override {
    std::lock_guard g(lock);
    return mainStack;
  }
  std::shared_ptr<FNCCrashReport> allThreadCallStackSymbols() override {
    auto sample = std::make_shared<FNCCrashReport>();
    sample->crashedTime = 1765851000123.0;
    auto thread = [](uint8_t index, std::string name, uint64_t address) {
      auto t = std::make_shared<FNCThreadInfo>();
      t->index = index;
      t->name = std::move(name);
      auto frame = std::make_shared<FNCStackFrame>();
      frame->module = "Aegiron";
      frame->loadAddress = address;
      frame->baseAddress = 0x400000;
      frame->offset = address - 0x400000;
      frame->symbol = "busyWork + 16";
      t->stackFrames = {frame};
      return t;
    };
    // "1" + "1x" and "11" + "x" would be one key without a separator.
    sample->setThreadList({thread(0, "main", 0x401010), thread(1, "1x", 0x402020), thread(11, "x", 0x403030)});
    auto image = std::make_shared<FNCBinaryImage>();
    image->name = "Aegiron";
    image->uuid = "0f1e2d3c";
    image->arch = "x86_64";
    image->baseAddress = 0x400000;
    image->endAddress = 0x4fffff;
    sample->setImageList({image});
    return sample;
  }
  bool isSymbolicationOnDeviceEnabled() override { return symbolication; }
  void addLogic(const std::shared_ptr<FNCBlockLogic>& logic) override {
    std::lock_guard g(lock);
    logics.push_back(logic);
  }
  void reportUserException(const std::shared_ptr<FNCCrashUserException>& exception) override {
    std::lock_guard g(lock);
    exceptions.push_back(exception);
  }

  std::vector<std::shared_ptr<FNCExceptionUpload>> records() {
    std::lock_guard g(lock);
    std::vector<std::shared_ptr<FNCExceptionUpload>> out;
    for (auto& l : logics)
      if (l->record()) out.push_back(l->record());
    return out;
  }
  size_t pendingJobs() {
    std::lock_guard g(lock);
    size_t n = 0;
    for (auto& l : logics) n += l->record() ? 0 : 1;
    return n;
  }
  size_t exceptionCount() {
    std::lock_guard g(lock);
    return exceptions.size();
  }
  void setMainStack(std::optional<std::vector<uint64_t>> stack) {
    std::lock_guard g(lock);
    mainStack = std::move(stack);
  }

  std::atomic<bool> incident{false};
  std::atomic<bool> symbolication{true};
  std::mutex lock;
  std::optional<std::vector<uint64_t>> mainStack = std::vector<uint64_t>{0x401010, 0x401200};
  std::vector<std::shared_ptr<FNCBlockLogic>> logics;
  std::vector<std::shared_ptr<FNCCrashUserException>> exceptions;
};

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testing::makeTempFolder("fennic-monitor");
    store_ = std::make_unique<FNCDataManager>(dir_ + "/Application Support");
  }
  void TearDown() override {
    store_->waitForFileOperations();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The store of the application's next run: everything written so far is on the disk.
  void nextRun() {
    store_->waitForFileOperations();
    store_ = std::make_unique<FNCDataManager>(dir_ + "/Application Support");
  }

  std::shared_ptr<platform::clock::VirtualClock> vc_ = std::make_shared<platform::clock::VirtualClock>();
  platform::clock::ScopedClock scoped_{vc_};
  std::shared_ptr<RecordingLink> link_ = std::make_shared<RecordingLink>();
  std::string dir_;
  std::unique_ptr<FNCDataManager> store_;
};

}  // namespace fennic::testing

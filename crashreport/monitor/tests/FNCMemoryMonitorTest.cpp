// The memory sampler on the virtual clock: a sample every 400 ms, written at most every 5 s and at
// the end of the run.
#include <gtest/gtest.h>

#include <atomic>

#include "crashreport/core/FNCEnvironmentInfo.h"
#include "crashreport/core/FNCReachability.h"
#include "crashreport/monitor/FNCMemoryMonitorManager.h"
#include "crashreport/monitor/tests/MonitorFixture.h"
#include "platform/app/Lifecycle.h"
#include "platform/net/Reachability/NetworkProvider.h"

namespace fennic::testing {
namespace {

using std::chrono::milliseconds;

// Counts the writes of one key.
struct Writes final : FNCDataManagerKVOProtocol {
  void dataManagerNotifyValue(const platform::Value& value, const std::string&) override {
    std::lock_guard g(lock);
    if (const std::string* s = value.asString()) values.push_back(*s);
  }
  std::vector<std::string> seen() {
    std::lock_guard g(lock);
    return values;
  }
  std::mutex lock;
  std::vector<std::string> values;
};

class MemorySampler : public MonitorTest {
 protected:
  std::shared_ptr<FNCMemoryMonitorManager> make(std::function<std::optional<std::string>()> memoryInfo) {
    FNCMemoryMonitorManager::Environment env;
    env.store = store_.get();
    env.center = &center_;
    env.memoryInfo = std::move(memoryInfo);
    return FNCMemoryMonitorManager::create(env);
  }
  // Steps the clock one interval at a time, each tick taken before the next step.
  void run(FNCMemoryMonitorManager& sampler, int intervals) {
    for (int i = 0; i < intervals; ++i) {
      const uint64_t before = sampler.samples();
      vc_->advance(milliseconds(400));
      ASSERT_TRUE(eventually([&] { return sampler.samples() == before + 1; }));
    }
  }

  platform::notify::NotificationCenter center_;
};

TEST_F(MemorySampler, SamplesEvery400MsAndWritesAtMostEvery5SecondsAndAtTheEnd) {
  auto writes = std::make_shared<Writes>();
  store_->addSubscriber(writes, std::string(FNCPersistentMemoryInfo));
  std::atomic<int> n{0};
  auto sampler = make([&]() -> std::optional<std::string> { return "sample " + std::to_string(++n); });
  EXPECT_EQ(sampler->dumpMemoryInterval(), 400);
  ASSERT_TRUE(sampler->enableModule());
  ASSERT_TRUE(eventually([&] { return sampler->samples() == 1; }));  // at once
  run(*sampler, 25);                                                   // 10 s
  EXPECT_EQ(sampler->samples(), 26u);
  EXPECT_EQ(sampler->lastMemoryInfo(), "sample 26");
  // The first sample, then the first one 5 s after the last write (5.2 s), and at 10.4 s the next.
  EXPECT_EQ(writes->seen(), (std::vector<std::string>{"sample 1", "sample 14"}));

  // "Will terminate" writes the latest sample before it returns.
  auto info = FNCEnvironmentInfo::create(
      FNCReachability::create("reports.example.net",
                              std::make_shared<platform::reachability::FakeNetworkProvider>(platform::reachability::NetworkState{})),
      &center_, store_.get());
  ASSERT_TRUE(info->enableModule());
  center_.post(std::string(platform::app::kWillTerminate));
  EXPECT_EQ(writes->seen().back(), "sample 26");
  store_->removeSubscriber(writes, std::nullopt);
  ASSERT_TRUE(sampler->disableModule());
  EXPECT_FALSE(sampler->isSampling());
  info->disableModule();

  // The next run keeps what the previous one wrote last for its report.
  nextRun();
  auto next = make([] { return std::optional<std::string>("next run"); });
  ASSERT_TRUE(next->enableModule());
  EXPECT_EQ(next->previousSessionMemoryInfo(), "sample 26");
  ASSERT_TRUE(eventually([&] { return next->samples() == 1; }));
  next->disableModule();
}

TEST_F(MemorySampler, ACrashStopsSamplingAndKeepsTheLastSample) {
  std::atomic<int> n{0};
  auto sampler = make([&]() -> std::optional<std::string> {
    if (++n == 2) return std::nullopt;  // an unreadable moment is skipped
    return "sample " + std::to_string(n.load());
  });
  ASSERT_TRUE(sampler->enableModule());
  ASSERT_TRUE(eventually([&] { return sampler->samples() == 1; }));
  vc_->advance(milliseconds(400));
  ASSERT_TRUE(eventually([&] { return n == 2; }));
  run(*sampler, 1);
  EXPECT_EQ(sampler->lastMemoryInfo(), "sample 3");
  center_.post(std::string(FNCCrashedNotification));
  EXPECT_FALSE(sampler->isSampling());
  store_->waitForFileOperations();
  EXPECT_EQ(store_->fetchStringForKey(std::string(FNCPersistentMemoryInfo)), "sample 3");
  vc_->advance(milliseconds(4000));
  EXPECT_EQ(sampler->samples(), 2u);
  sampler->disableModule();
}

TEST_F(MemorySampler, TheProcessFiguresOfThisMachine) {
  auto sampler = make(nullptr);
  ASSERT_TRUE(sampler->enableModule());
  ASSERT_TRUE(eventually([&] { return sampler->samples() == 1; }));
  const auto text = sampler->lastMemoryInfo();
  ASSERT_TRUE(text);
  const std::string label = "resident memory bytes : ";
  const size_t at = text->find(label);
  ASSERT_NE(at, std::string::npos) << *text;
  EXPECT_GT(std::stoull(text->substr(at + label.size())), 1024u * 1024u) << *text;
  EXPECT_NE(text->find("page faults : "), std::string::npos) << *text;
  sampler->disableModule();
}

}  // namespace
}  // namespace fennic::testing

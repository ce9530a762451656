// The breadcrumb tracker: the ring of 21 lines, the enable flag, the lifecycle texts and the page
// hook of the GUI layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crashreport/core/FNCEnvironmentInfo.h"
#include "crashreport/core/FNCReachability.h"
#include "crashreport/store/FNCDataManager.h"
#include "crashreport/tracker/FNCVospelTracker.h"
#include "platform/app/PageView.h"
#include "platform/app/Lifecycle.h"
#include "platform/net/Reachability/NetworkProvider.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/testing/Pattern.h"
#include "platform/testing/TempFolder.h"

namespace fennic {
namespace {

using platform::Value;

// An empty text gives no entries, while "a\nb" gives two. A line feed at the end would add an
// empty last entry, so a stray one in the log would show up in the counts.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size() && !text.empty()) {
    size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// Each test has its own centre, store and tracker, so lines and notifications do not leak from one
// test to the next or into the shared tracker.
class Tracker : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testing::makeTempFolder("fennic-tracker");
    ASSERT_FALSE(dir_.empty());
    store_ = std::make_unique<FNCDataManager>(dir_);
    tracker_ = FNCVospelTracker::create(&center_, store_.get());
  }
  void TearDown() override {
    // The tracker was given a plain pointer to the store, so it goes first; the folder is removed
    // once the store that was opened on it is gone.
    tracker_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string log() {
    // Messages are appended asynchronously, so without the flush a test could read the log before
    // its own lines are in it.
    tracker_->flush();
    return tracker_->log();
  }

  std::string dir_;
  std::unique_ptr<FNCDataManager> store_;
  platform::notify::NotificationCenter center_;
  std::shared_ptr<FNCVospelTracker> tracker_;
};

TEST_F(Tracker, KeepsTheNewest21LinesOldestFirst) {
  ASSERT_TRUE(tracker_->enableModule());
  // Four messages more than the list holds: events 0 to 3 fall out and 4 to 24 remain, which is
  // why entry i must be event i + 4.
  for (int i = 0; i < 25; ++i) tracker_->trackMessage("event " + std::to_string(i));
  const std::string text = log();
  EXPECT_NE(text.back(), '\n');
  auto got = lines(text);
  ASSERT_EQ(got.size(), 21u);
  const char* line = R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d event (\d+)$)";
  for (size_t i = 0; i < got.size(); ++i) {
    std::vector<std::string> m;
    ASSERT_TRUE(platform::testing::fullMatch(got[i], line, &m)) << got[i];
    EXPECT_EQ(m[1], std::to_string(i + 4));
  }
}

TEST_F(Tracker, RecordsAndHandsOutOnlyWhileEnabled) {
  tracker_->trackMessage("before");
  EXPECT_EQ(log(), "");
  ASSERT_TRUE(tracker_->enableModule());
  tracker_->trackMessage("on");
  // The enabled flag is read when the queued block runs. Without this wait, disabling could
  // overtake the block and "on" would be lost.
  tracker_->flush();
  ASSERT_TRUE(tracker_->disableModule());
  tracker_->trackMessage("off");
  EXPECT_EQ(log(), "");  // disabled: nothing handed out
  EXPECT_FALSE(tracker_->isAutoTrackingEnabled());
  ASSERT_TRUE(tracker_->enableModule());
  // Just one line proves two things: "before" and "off" were dropped for good, and "on" outlived
  // the time the module was disabled.
  auto got = lines(log());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(" on"), std::string::npos);
  // Anything but a text is not a page or an event.
  tracker_->trackPage(Value(int64_t(7)));
  // An empty value and the number above are ignored, so the count stays at the one line from
  // before.
  tracker_->trackAppLifeCycleEvent(Value());
  EXPECT_EQ(lines(log()).size(), 1u);
}

// Follows the whole path: a platform notification posted to the centre reaches the environment
// info, which announces its last event on the same centre, and the tracker turns that into a line.
// Both modules have to be enabled before the posts.
TEST_F(Tracker, LifecycleEventsBecomeTheirTexts) {
  auto provider = std::make_shared<platform::reachability::FakeNetworkProvider>();
  auto info = FNCEnvironmentInfo::create(FNCReachability::create("127.0.0.1", provider), &center_, store_.get());
  ASSERT_TRUE(info->enableModule());
  ASSERT_TRUE(tracker_->enableModule());
  for (std::string_view name : {platform::app::kDidFinishLaunching, platform::app::kDidBecomeActive,
                           platform::app::kWillResignActive, platform::app::kDidResignActive,
                                platform::app::kWillBecomeActive, platform::app::kWillTerminate})
    center_.post(std::string(name));
  auto got = lines(log());
  // The last two resign and activate notifications have other names here: kDidResignActive is
  // logged as DidEnterBackground and kWillBecomeActive as WillEnterForeground.
  const std::vector<std::string> texts = {"UIApplication DidFinishLaunching", "UIApplication DidBecomeActive",
                                          "UIApplication WillResignActive",   "UIApplication DidEnterBackground",
                                          "UIApplication WillEnterForeground", "UIApplication WillTerminate"};
  ASSERT_EQ(got.size(), texts.size()) << log();
  // The time stamp "MM-dd HH:mm:ss.SSS " takes 19 characters, so the text of the event starts at
  // index 19.
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(got[i].substr(19), texts[i]);
  // 0 and 7 lie just outside the known events 1 to 6 on either side.
  EXPECT_EQ(FNCVospelTracker::lifecycleText(0), "");
  EXPECT_EQ(FNCVospelTracker::lifecycleText(7), "");
  info->disableModule();
}

TEST(TrackerLine, FormatsLocalTimeToTheMillisecond) {
  std::tm t{};
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  // Month 0 prints as 01, and 6999 microseconds become 006 because the division drops the
  // remainder.
  EXPECT_EQ(FNCVospelTracker::formatLine(t, 6999, "x"), "01-02 03:04:05.006 x");
}

// Works on the shared tracker, since the page hook writes to no other. Its lines last as long as
// the process, so the checks look at the newest line or compare with the state before the call
// instead of expecting an empty log.
TEST(PageHook, NamesThePageByClassAndTitleAndSkipsContainers) {
  auto tracker = FNCVospelTracker::sharedTracker();
  ASSERT_TRUE(tracker->enableModule());
  struct Case {
    std::vector<std::string> chain;
    std::optional<std::string> title;
    const char* line;  // "" when nothing is recorded
  } cases[] = {
      {{"AGMainViewController", "QWidget"}, std::string("主页"), "[ AGMainViewController 主页 ] WillAppear"},
      {{"AGToolViewController"}, std::string(""), "[ AGToolViewController ] WillAppear"},
      {{"AGToolViewController"}, std::nullopt, "[ AGToolViewController ] WillAppear"},
      {{"AGTabs", "UITabBarController"}, std::string("t"), ""},
      {{"UINavigationController"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain.front());
    // allLogs() waits for no message of its own accord that this test relies on; the flush after
    // the hook call is what makes the comparison meaningful.
    const size_t before = lines(tracker->allLogs()).size();
    FNCVospelPageWillAppear(c.chain, c.title);
    tracker->flush();
    auto got = lines(tracker->allLogs());
    if (*c.line == 0) {
      EXPECT_EQ(got.size(), before);
    } else {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back().substr(19), c.line);
    }
  }
  // Pages are recorded only while automatic tracking is on.
  tracker->setAutoTrackingEnable(false);
  // The whole text is compared, not the number of lines: once the list is full, a new line
  // replaces the oldest and the count would not change.
  const std::string before = tracker->allLogs();
  FNCVospelPageWillAppear({"AGMainViewController"}, std::nullopt);
  tracker->flush();
  EXPECT_EQ(tracker->allLogs(), before);
  tracker->setAutoTrackingEnable(true);
  // A direct call goes past the hook, so neither a class chain nor the container test plays a part
  // and the name is logged as given.
  FNCVospelTracker::trackPageView(Value("Direct"));
  tracker->flush();
  EXPECT_EQ(lines(tracker->allLogs()).back().substr(19), "[ Direct ] WillAppear");
  EXPECT_EQ(FNCVospelTracker::trackLog(), tracker->allLogs());
  tracker->disableModule();
  // The lines are still in the list, but trackLog() hides them once the module is disabled.
  EXPECT_EQ(FNCVospelTracker::trackLog(), "");
}

TEST(PageHook, TheApplicationsPageViewsReachTheSharedTracker) {
  // This call must come before the page is reported, because creating the shared tracker is what
  // installs the page hook.
  auto tracker = FNCVospelTracker::sharedTracker();
  ASSERT_TRUE(tracker->enableModule());
  // What the GUI bridge reports for a window it shows.
  platform::app::pageDidAppear({"AGQuarantineWindow", "QWidget", "QObject"}, std::string("隔离区"));
  tracker->flush();
  auto got = lines(tracker->allLogs());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().substr(19), "[ AGQuarantineWindow 隔离区 ] WillAppear");
  tracker->disableModule();
}

}  // namespace
}  // namespace fennic

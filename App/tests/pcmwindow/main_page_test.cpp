// The parental-control main page offscreen, with the monitor's answers delivered as the daemon
// connection delivers them: the layout and load sequence, the cards' states and texts from the
// monitor's week of usage, filter count and rest interval, the timers and the day change on the
// virtual clock, the wait for the child's details, the click table, the header's avatars loaded
// from a loopback server and its letter hint, and the page's end.
#include <QBuffer>
#include <QTextDocumentFragment>

#include <ctime>

#include "App/ParentalControlMode/Guide/AGPCMPermissionViewController.h"
#include "App/ParentalControlMode/Guide/AGPCMProductView.h"
#include "App/ParentalControlMode/Guide/AGPCMQRCodeViewController.h"
#include "App/ParentalControlMode/Main/AGPCMExitEntranceView.h"
#include "App/ParentalControlMode/Main/AGPCMMainHeaderView.h"
#include "App/ParentalControlMode/Main/AGPCMMainViewController.h"
#include "App/ParentalControlMode/Main/AGPCMRestRemindCardView.h"
#include "App/ParentalControlMode/Main/AGPCMTimeUsagedCardView.h"
#include "App/ParentalControlMode/Main/AGPCMUnbindCodeViewController.h"
#include "App/ParentalControlMode/Main/AGPCMUrlFilterCardView.h"
#include "App/tests/pcmwindow/PCMWindowTesting.h"
#include "frameworks/AGCommon/Client/AGDateHelpers.h"
#include "frameworks/AGCommon/Client/AGRepeatingTimer.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGColor.h"
#include "frameworks/AGCommon/UI/AGCommonTipsWindowController.h"
#include "frameworks/AGCommon/UI/AGRemoteImage.h"
#include "platform/clock/Clock.h"
#include "platform/net/testserver/HttpTestServer.h"
#include "platform/notify/DistributedNotificationCenter.h"

using namespace pcmwindowtest;
using platform::Dictionary;
using platform::Value;

namespace {

// Thursday 16 May 2024, 15:00 local time (the week of Monday the 13th).
std::chrono::system_clock::time_point mainPageThursday() {
  // tm_year counts from 1900 and tm_mon from 0, so 4 is May. With tm_isdst at -1, mktime decides
  // about summer time itself, which keeps the hour at 15:00 local in whatever zone the tests run.
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 16;
  tm.tm_hour = 15;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Builds the key under which the monitor reports a day, with the day padded to two digits:
// dayKey(9) gives "2024-05-09". Year and month are fixed, so it serves for days 1 to 31 only.
std::string dayKey(int dayOfMay) {
  return "2024-05-" + std::string(dayOfMay < 10 ? "0" : "") + std::to_string(dayOfMay);
}

// The cards put markup into some labels, so text() would return tags as well. Going through an
// HTML fragment leaves the words alone, and a change of styling does not break a comparison of
// wording.
QString plain(QLabel* label) { return QTextDocumentFragment::fromHtml(label->text()).toPlainText(); }

// Empty strings for the names stand for details the guardian has not given yet; the header then
// falls back to its general texts. The avatar addresses stay unset, so a test that wants pictures
// adds them to the returned value.
AGPCMBindInfo mainPageBinding(std::string child = "小明", std::string nick = "妈妈") {
  AGPCMBindInfo info;
  info.unionID = "U-7";
  info.childName = std::move(child);
  info.nickName = std::move(nick);
  return info;
}

// Runs each test on a virtual clock that starts on a known Thursday, so that both the timers and
// the calendar can be checked exactly. Time moves only through advance(); waiting for the event
// loop or for a server leaves it where it is.
class MainPageTest : public PCMWindowTest {
 protected:
  // The clock is installed before any test body opens the page, so the page's timers and its idea
  // of today both start from the virtual time.
  void SetUp() override {
    PCMWindowTest::SetUp();
    clock = std::make_shared<platform::clock::VirtualClock>(std::chrono::steady_clock::now(), mainPageThursday());
    scopedClock = std::make_unique<platform::clock::ScopedClock>(clock);
  }
  // The base class tears down first, while the virtual clock is still installed. Dropping the
  // clock earlier would let whatever is left of the window finish on real time.
  void TearDown() override {
    PCMWindowTest::TearDown();
    scopedClock.reset();
  }
  // The mode on with a binding, and the window open on the main page.
  AGPCMMainViewController* openMain(const std::optional<AGPCMBindInfo>& info = mainPageBinding()) {
    // The binding has to be stored before the window opens, because the stored state decides which
    // page appears and what its header reads. EXPECT is used since gtest's fatal ASSERT macros do
    // not compile in a function that returns a value; callers therefore check the returned page
    // themselves.
    EXPECT_TRUE(AGPCMCommonManager().setState(true, info));
    settle();
    open();
    return content<AGPCMMainViewController>();
  }
  // Moves steady and wall time together, so one call can fire timers and also change the date. The
  // settle() afterwards lets the work they started run before the test looks at the result.
  void advance(double seconds) {
    clock->advance(platform::clock::seconds(seconds));
    settle();
  }
  void postDistributed(const char* name) {
    // A failed ASSERT leaves only this helper, not the test that called it; the test would then
    // fail at its own wait for the effect.
    ASSERT_TRUE(platform::notify::DistributedNotificationCenter::defaultCenter().post(name));
  }
  // The monitor's week: usage for Monday to Thursday.
  void answerWeek(int64_t monday, int64_t tuesday, int64_t wednesday, int64_t thursday) {
    // Values are seconds. The entry for the 9th is a decoy from the week before: if the card
    // counted it, the array and the average in the tests would come out far too high.
    answer(kAGMsgPCComputerTime, Value(Dictionary{{dayKey(13), monday}, {dayKey(14), tuesday}, {dayKey(15), wednesday},
                                                  {dayKey(16), thursday}, {dayKey(9), int64_t(99999)}}));
  }

  // The clock is shared between the fixture, which advances it, and scopedClock, which keeps it
  // installed for as long as that object exists.
  std::shared_ptr<platform::clock::VirtualClock> clock;
  std::unique_ptr<platform::clock::ScopedClock> scopedClock;
};

}  // namespace

// Checks the fixed geometry first, then what the page asked of the monitor on loading, and last
// how the cards look while nothing has been answered.
TEST_F(MainPageTest, ThePageIsLaidOutAndLoadsItsCardsOnce) {
  AGPCMBindInfo info = mainPageBinding("小明", "一二三四五六七八九十壹贰叁肆伍");  // a nick name of 15 characters
  AGPCMMainViewController* page = openMain(info);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), QSize(880, 540));
  EXPECT_EQ(AGAssets::recordedAsset(page->backgroundImageView(), "image"), "bg_parental_control_mode");
  EXPECT_EQ(page->backgroundImageView()->geometry(), QRect(0, 0, 880, 540));
  EXPECT_EQ(page->headerView()->geometry(), QRect(40, 91, 510, 70));
  // The cards start 33 below the header, which ends at 91 + 70 = 161, hence the 194 used for the
  // neighbouring card too.
  EXPECT_EQ(page->timeUsagedCardView()->geometry(), QRect(40, 91 + 70 + 33, 250, 230));
  EXPECT_EQ(page->urlFilterCardView()->geometry(), QRect(300, 194, 250, 110));
  // The right column starts 10 beyond the usage card (40 + 250 + 10 = 300). Its two cards with the
  // gap of 8 end at 422, just short of the usage card's 424.
  EXPECT_EQ(page->restRemindCardView()->geometry(), QRect(300, 194 + 110 + 8, 250, 110));
  EXPECT_EQ(page->exitEntranceView()->geometry(), QRect(880 - 17 - 145, 24, 145, 45));
  // The picture touches the right edge of the page: 575 + 305 = 880.
  EXPECT_EQ(page->familyImageView()->geometry(), QRect(880 - 305, 138, 305, 305));
  EXPECT_EQ(AGAssets::recordedAsset(page->familyImageView(), "image"), "img_pcm_family");
  // The way out.
  AGPCMExitEntranceView* exit = page->exitEntranceView();
  EXPECT_EQ(exit->productView()->geometry(), QRect(0, 0, 125, 45));
  EXPECT_EQ(exit->productView()->title(), QStringLiteral("退出青少年守护"));
  // The icon follows the 125 wide product view directly and is centred in the height of 45, with
  // 15 above and 15 below.
  EXPECT_EQ(exit->exitImageView()->geometry(), QRect(125, 15, 15, 15));

  // One question of each card to the monitor, usage event 3005, no bind polling (the child is known).
  EXPECT_EQ(sentWithId(kAGMsgPCComputerTime).size(), 1u);
  EXPECT_EQ(sentWithId(kAGMsgPCFilterStatus).size(), 1u);
  EXPECT_EQ(sentWithId(kAGMsgPCRestInterval).size(), 1u);
  EXPECT_EQ(log.count("usage report: event 3005"), 1u);
  // Five seconds is how long the page waits before it asks for missing details. Without this step
  // the absence of a poll would prove nothing, as the wait would not have run out.
  advance(5);
  EXPECT_TRUE(sentWithId(kAGMsgPCBindPoll).empty());

  // The header: the child, and the nick name cut to 12 characters.
  AGPCMMainHeaderView* header = page->headerView();
  EXPECT_EQ(header->childAvatarView()->geometry(), QRect(0, 0, 70, 70));
  EXPECT_TRUE(header->childAvatarView()->isVisible());
  EXPECT_EQ(header->childNameLabel()->text(), QStringLiteral("小明"));
  EXPECT_EQ(header->childNameLabel()->font().pixelSize(), 24);
  EXPECT_EQ(header->childNameLabel()->geometry().topLeft(), QPoint(85, 5));
  // The cut applies to the nick name alone: the last three of its 15 characters go, and the fixed
  // ending is added in full after it.
  EXPECT_EQ(header->familyNameLabel()->text(), QStringLiteral("一二三四五六七八九十壹贰在关注这台设备"));
  // Label sizes depend on the font, so the expected places are worked out from the neighbouring
  // views instead of being written as plain numbers.
  EXPECT_EQ(header->parentsAvatarView()->geometry(), QRect(85, agBottom(header->childNameLabel()) + 10, 20, 20));
  EXPECT_EQ(agLeft(header->familyNameLabel()), 85 + 20 + 5);
  EXPECT_EQ(header->parentsControlLabel()->geometry(),
            QRect(agRight(header->familyNameLabel()) + 10, agCenterY(header->parentsAvatarView()) - 8, 80, 16));
  EXPECT_EQ(header->parentsControlLabel()->text(), QStringLiteral("进入家长管理"));
  EXPECT_EQ(AGAssets::recordedAsset(header->parentsControlLabel(), "textColor"), "color_blue");
  // The icon sits at the header's right edge (480 + 30 = 510) and in the middle of its height (20
  // + 30 + 20 = 70).
  EXPECT_EQ(header->letterImageView()->geometry(), QRect(480, 20, 30, 30));

  // Before any answer (the monitor absent): the week's calendar; the usage, the filter's and the
  // reminder's states unknown alike, not a day without use.
  AGPCMTimeUsagedCardView* usage = page->timeUsagedCardView();
  EXPECT_EQ(usage->monthLabel()->text(), QStringLiteral("2024年05月"));
  // Indexes count from Monday as 0, so Thursday is 3. The calendar comes from the clock alone and
  // needs no answer from the monitor.
  EXPECT_EQ(usage->selectedIndex(), 3);
  EXPECT_EQ(plain(usage->thatDayTimeUsagedLabel()), QStringLiteral("状态未知"));
  EXPECT_FALSE(usage->averageTimeUsagedLabel()->isVisible()) << "no average of a week nobody told";
  // Status 0 is the normal look and 1 the look above the average. With no data there is nothing to
  // compare, so the card has to stay at 0.
  EXPECT_EQ(usage->status(), 0u);
  EXPECT_EQ(page->urlFilterCardView()->detailLabel()->text(), QStringLiteral("状态未知"));
  EXPECT_EQ(AGAssets::recordedAsset(page->urlFilterCardView()->detailLabel(), "textColor"), "color_gray");
  EXPECT_FALSE(page->urlFilterCardView()->countLabel()->isVisible()) << "a count the monitor never gave";
  EXPECT_FALSE(page->urlFilterCardView()->toEnabledLabel()->isVisible());
  EXPECT_EQ(page->restRemindCardView()->detailLabel()->text(), QStringLiteral("状态未知"));
  EXPECT_EQ(AGAssets::recordedAsset(page->restRemindCardView()->detailLabel(), "textColor"), "color_gray");
  EXPECT_FALSE(page->restRemindCardView()->countLabel()->isVisible());
  EXPECT_FALSE(grabToPng(pcm->window(), "pcm-main-monitor-absent").empty());
}

// Feeds each card an answer and checks the derived texts, the choice of a day in the calendar, and
// the renewed question after a change of the reminder.
TEST_F(MainPageTest, TheCardsShowTheMonitorsWeekCountAndInterval) {
  AGPCMMainViewController* page = openMain();
  ASSERT_TRUE(page);
  AGPCMTimeUsagedCardView* usage = page->timeUsagedCardView();
  // Monday 0, Tuesday 100, Wednesday 201, today 50 s: the average of the days with usage is 150 s.
  answerWeek(0, 6000, 12060, 3 * 3600 + 61);
  // The array always holds the seven days from Monday on. Days the monitor did not mention, here
  // Friday to Sunday, are 0, and the entry from the previous week is dropped.
  EXPECT_EQ(usage->model().timeUsagedArray, (std::vector<int64_t>{0, 6000, 12060, 3 * 3600 + 61, 0, 0, 0}));
  // Only earlier days with some use count: (6000 + 12060) / 2 = 9030. Counting Monday's zero would
  // give 6020, and counting today as well as the two used days would give 9640.
  EXPECT_EQ(usage->model().averageTimeUsaged, 9030);
  EXPECT_EQ(usage->selectedIndex(), 3);
  EXPECT_EQ(usage->titleLabel()->text(), QStringLiteral("今日使用时长"));
  // 3 * 3600 + 61 is 3 hours, 1 minute and 1 second; the seconds are dropped once there are
  // minutes to show. The average of 9030 loses its 30 seconds in the same way.
  EXPECT_EQ(plain(usage->thatDayTimeUsagedLabel()), QStringLiteral("3小时1分钟"));
  EXPECT_EQ(usage->averageTimeUsagedLabel()->text(), QStringLiteral("本周平均：2小时30分钟"));
  EXPECT_EQ(usage->status(), 1u);  // today is above the average
  // Today's 10861 seconds exceed the average of 9030, so the background and the mark on the chosen
  // day both change with the status.
  EXPECT_EQ(AGAssets::recordedAsset(usage->backgroundImageView(), "image"), "bg_time_usaged_overtime");
  EXPECT_EQ(AGAssets::recordedAsset(usage->dayLabelArray()[3], "background"), "color_red");

  // The week: Monday to Sunday, today and earlier days clickable, later ones dimmed.
  const char* days[] = {"13", "14", "15", "16", "17", "18", "19"};
  const char* words[] = {"周一", "周二", "周三", "周四", "周五", "周六", "周日"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(usage->dayLabelArray()[size_t(i)]->text(), QString::fromUtf8(days[i]));
    EXPECT_EQ(usage->weekLabelArray()[size_t(i)]->text(), QString::fromUtf8(words[i]));
    EXPECT_EQ(usage->isDayClickable(i), i <= 3) << i;
    // A step of 31 leaves 7 between labels 24 wide. The last one ends at 20 + 6 * 31 + 24 = 230,
    // which gives the same margin of 20 on the right of the 250 wide card.
    EXPECT_EQ(usage->dayLabelArray()[size_t(i)]->geometry(), QRect(20 + i * 31, agBottom(usage->monthLabel()) + 7, 24, 24));
  }
  EXPECT_EQ(AGAssets::recordedAsset(usage->dayLabelArray()[5], "textColor"), colorHexString(colorWithHex(0, 0.2)));
  // A later day takes no click; an earlier one shows that day.
  click(usage->dayLabelArray()[5]);
  EXPECT_EQ(usage->selectedIndex(), 3);
  click(usage->dayLabelArray()[1]);
  EXPECT_EQ(usage->selectedIndex(), 1);
  EXPECT_EQ(usage->titleLabel()->text(), QStringLiteral("当日使用时长"));
  // 6000 seconds are exactly 1 hour 40 minutes. That is below the average, so the status and the
  // icon return to normal although today itself is above it.
  EXPECT_EQ(plain(usage->thatDayTimeUsagedLabel()), QStringLiteral("1小时40分钟"));
  EXPECT_EQ(usage->status(), 0u);
  EXPECT_EQ(AGAssets::recordedAsset(usage->dayLabelArray()[1], "background"), colorHexString(colorWithHex(0x56C8EA)));
  EXPECT_EQ(AGAssets::recordedAsset(usage->weekLabelArray()[1], "textColor"), colorHexString(colorWithHex(0x56C8EA)));
  // The highlight belongs to the chosen day, not to today: once Tuesday is chosen, Thursday's
  // label goes back to plain black.
  EXPECT_EQ(AGAssets::recordedAsset(usage->dayLabelArray()[3], "textColor"), "color_black");
  EXPECT_EQ(AGAssets::recordedAsset(usage->iconImageView(), "image"), "icon_time_usaged_normal");

  // The risky-site card: 1000 blocked sites read "999+".
  answer(kAGMsgPCFilterStatus, Value(Dictionary{{"isSupported", true}, {"isEnabled", true}, {"totalFilterCount", uint64_t(1000)}}));
  AGPCMUrlFilterCardView* filter = page->urlFilterCardView();
  EXPECT_EQ(filter->detailLabel()->text(), QStringLiteral("已拦截"));
  EXPECT_EQ(AGAssets::recordedAsset(filter->detailLabel(), "textColor"), "color_black");
  // 1000 is the first count that is shortened; 999 is still written out, which the next test
  // checks from the other side.
  EXPECT_EQ(plain(filter->countLabel()), QStringLiteral("999+次"));
  EXPECT_TRUE(filter->countLabel()->isVisible());
  EXPECT_FALSE(filter->toEnabledLabel()->isVisible());
  EXPECT_EQ(filter->countLabel()->height(), 42);
  // The count keeps the card's margin of 20 on the right and shares its bottom line with the state
  // text, whatever width the number takes.
  EXPECT_EQ(agRight(filter->countLabel()), 250 - 20);
  EXPECT_EQ(agBottom(filter->countLabel()), agBottom(filter->detailLabel()));

  // The rest reminder: 45 minutes.
  answer(kAGMsgPCRestInterval, Value(int64_t(2700)));
  AGPCMRestRemindCardView* rest = page->restRemindCardView();
  EXPECT_EQ(rest->detailLabel()->text(), QStringLiteral("已开启"));
  EXPECT_EQ(AGAssets::recordedAsset(rest->detailLabel(), "textColor"), "color_black");
  // The interval arrives in seconds and is shown in minutes here: 2700 / 60 = 45.
  EXPECT_EQ(plain(rest->countLabel()), QStringLiteral("45分钟提醒一次"));
  EXPECT_TRUE(rest->countLabel()->isVisible());
  EXPECT_EQ(rest->setttingLabel()->text(), QStringLiteral("设置"));
  EXPECT_EQ(agCenterY(rest->setttingLabel()), agCenterY(rest->iconImageView()));
  EXPECT_FALSE(grabToPng(pcm->window(), "pcm-main-with-data").empty());

  // A changed reminder is asked for at once; hours, then off.
  size_t asked = sentWithId(kAGMsgPCRestInterval).size();
  // The distributed notification arrives some time after the post, so the test waits for one
  // question more than before. The count is taken ahead of the post so that a quick reaction is
  // not missed.
  postDistributed(kAGPCMRestRemindConfigChangedNotification);
  ASSERT_TRUE(waitUntil([&] { return sentWithId(kAGMsgPCRestInterval).size() == asked + 1; }, 20000));
  answer(kAGMsgPCRestInterval, Value(int64_t(7200)));
  // 7200 seconds are shown as 2 hours, not as 120 minutes.
  EXPECT_EQ(plain(rest->countLabel()), QStringLiteral("2小时提醒一次"));
  page->updateRestRemindData();
  answer(kAGMsgPCRestInterval, Value(int64_t(0)));
  // Zero is a real answer and means off. It must stay distinct from no answer at all, for which
  // the card says that the state is unknown.
  EXPECT_EQ(rest->detailLabel()->text(), QStringLiteral("已关闭"));
  EXPECT_FALSE(rest->countLabel()->isVisible());
}

// Goes through the filter card's states in turn on one page, so each step also checks that nothing
// of the state before it remains visible.
TEST_F(MainPageTest, TheFilterCardsOtherStatesAndTheAuthorisationLink) {
  AGPCMMainViewController* page = openMain();
  ASSERT_TRUE(page);
  AGPCMUrlFilterCardView* filter = page->urlFilterCardView();
  // The count of 3 is there on purpose: while the filter is not enabled, a number must not be
  // shown even when the monitor sends one.
  answer(kAGMsgPCFilterStatus, Value(Dictionary{{"isSupported", true}, {"isEnabled", false}, {"totalFilterCount", uint64_t(3)}}));
  EXPECT_EQ(filter->detailLabel()->text(), QStringLiteral("需授权后使用"));
  EXPECT_FALSE(filter->countLabel()->isVisible());
  EXPECT_TRUE(filter->toEnabledLabel()->isVisible());
  EXPECT_EQ(filter->toEnabledLabel()->text(), QStringLiteral("点击授权>"));
  EXPECT_FALSE(grabToPng(pcm->window(), "pcm-main-filter-disabled").empty());

  // "点击授权>": the permission guide in a tips window of its own, in front.
  click(filter->toEnabledLabel());
  // The guide lives in a window separate from the page's, so it cannot be found as a child of the
  // page. The search goes over all visible top-level windows and takes the one that contains the
  // guide.
  AGPCMPermissionViewController* guide = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->isVisible() && top->objectName() == "AGCommonTipsWindow")
      if (auto* g = top->findChild<AGPCMPermissionViewController*>()) guide = g;
  ASSERT_TRUE(guide);
  EXPECT_TRUE(guide->isModalWindow());
  EXPECT_EQ(agWindowCenter(guide->window()), agWindowCenter(pcm->window()));
  EXPECT_TRUE(AGWindowActivity::keyAndFrontWindows().contains("AGCommonTipsWindow"));

  // The filter step done: the card asks again (step 4 would not).
  size_t asked = sentWithId(kAGMsgPCFilterStatus).size();
  platform::notify::NotificationCenter::defaultCenter().post(kAGPCMPermissionViewControllerDidCompleteStepNotification, Value(uint64_t(4)));
  settle();
  // The step that must do nothing is posted first against the same count. If it caused a question,
  // this check would fail at once and could not be hidden by the question that step 1 causes.
  EXPECT_EQ(sentWithId(kAGMsgPCFilterStatus).size(), asked);
  platform::notify::NotificationCenter::defaultCenter().post(kAGPCMPermissionViewControllerDidCompleteStepNotification, Value(uint64_t(1)));
  settle();
  EXPECT_EQ(sentWithId(kAGMsgPCFilterStatus).size(), asked + 1);
  answer(kAGMsgPCFilterStatus, Value(Dictionary{{"isSupported", true}, {"isEnabled", true}, {"totalFilterCount", uint64_t(999)}}));
  // The highest count that is written out in full.
  EXPECT_EQ(plain(filter->countLabel()), QStringLiteral("999次"));
  EXPECT_FALSE(filter->toEnabledLabel()->isVisible());
  // The guide may be destroyed together with its window, so the pointer is not used after this.
  guide->window()->close();
  settle();

  // Not supported: the gray line alone.
  page->updateUrlFilterData();
  // Support is judged before anything else: isEnabled is true here and the card still shows only
  // the line for an unsupported system. The count is left out, which must do no harm.
  answer(kAGMsgPCFilterStatus, Value(Dictionary{{"isSupported", false}, {"isEnabled", true}}));
  EXPECT_EQ(filter->detailLabel()->text(), QStringLiteral("暂不支持macOS 10.15"));
  EXPECT_EQ(AGAssets::recordedAsset(filter->detailLabel(), "textColor"), "color_gray");
  EXPECT_FALSE(filter->countLabel()->isVisible());
  EXPECT_FALSE(filter->toEnabledLabel()->isVisible());
  // A payload that is no dictionary leaves the card as it was.
  page->updateUrlFilterData();
  // The card already shows the unsupported state, which differs from both the unknown and the
  // enabled one, so an unchanged text shows that the bad payload was ignored and not read as
  // empty.
  answer(kAGMsgPCFilterStatus, Value("nonsense"));
  EXPECT_EQ(filter->detailLabel()->text(), QStringLiteral("暂不支持macOS 10.15"));
  // A supported state afterwards draws its line in black again.
  page->updateUrlFilterData();
  // The gray of the unsupported state has to be undone explicitly. A count of 0 is shown as a
  // number, unlike a count that was never given.
  answer(kAGMsgPCFilterStatus, Value(Dictionary{{"isSupported", true}, {"isEnabled", true}, {"totalFilterCount", uint64_t(0)}}));
  EXPECT_EQ(AGAssets::recordedAsset(filter->detailLabel(), "textColor"), "color_black");
  EXPECT_EQ(plain(filter->countLabel()), QStringLiteral("0次"));
}

// Follows the page over several virtual days: the one-minute and one-hour timers first, then the
// calendar's change at midnight and at the end of the week.
TEST_F(MainPageTest, TimersRefreshAndTheFirstRefreshOfANewDayRebuildsTheCalendar) {
  AGPCMMainViewController* page = openMain();
  ASSERT_TRUE(page);
  AGPCMTimeUsagedCardView* usage = page->timeUsagedCardView();
  answerWeek(100, 200, 300, 400);
  // Monday is chosen so that keeping the choice can be told apart from falling back to today,
  // which is index 3.
  click(usage->dayLabelArray()[0]);
  int builds = usage->calendarBuilds();

  // Stopping just short of the minute shows that the timer does not fire early; the remaining
  // tenth then brings exactly one question.
  advance(59.9);
  EXPECT_EQ(sentWithId(kAGMsgPCComputerTime).size(), 1u);
  advance(0.1);
  EXPECT_EQ(sentWithId(kAGMsgPCComputerTime).size(), 2u);
  // A refresh later the same day keeps the chosen day.
  answerWeek(100, 200, 300, 500);
  // An answer on the same day only replaces the numbers. Rebuilding the calendar here would throw
  // away the day the user is looking at.
  EXPECT_EQ(usage->selectedIndex(), 0);
  EXPECT_EQ(usage->calendarBuilds(), builds);
  EXPECT_EQ(sentWithId(kAGMsgPCFilterStatus).size(), 1u);
  // Small steps let the minute timer fire once in each. The first minute has passed already, so
  // after the loop there are 60 refreshes plus the question at loading, 61 in all, and the hourly
  // timer has just fired once.
  for (int minute = 2; minute <= 60; ++minute) advance(60);
  EXPECT_EQ(sentWithId(kAGMsgPCFilterStatus).size(), 2u);
  EXPECT_EQ(sentWithId(kAGMsgPCRestInterval).size(), 2u);
  EXPECT_EQ(sentWithId(kAGMsgPCComputerTime).size(), 61u);

  // Past midnight (Friday the 17th): the next refresh rebuilds the week and selects the new today.
  advance(8 * 3600);
  // The clock stood at 16:00 after the first hour, so eight more bring it to midnight, the start
  // of Friday.
  answer(kAGMsgPCComputerTime, Value(Dictionary{{dayKey(17), int64_t(30)}}));
  EXPECT_EQ(usage->calendarBuilds(), builds + 1);
  // The chosen Monday is given up here: a rebuilt calendar starts from today, so the page does not
  // keep showing an old day after midnight.
  EXPECT_EQ(usage->selectedIndex(), 4);
  EXPECT_TRUE(usage->isDayClickable(4));
  EXPECT_FALSE(usage->isDayClickable(5));
  // Below one minute the usage is written in seconds.
  EXPECT_EQ(plain(usage->thatDayTimeUsagedLabel()), QStringLiteral("30秒"));
  EXPECT_EQ(usage->titleLabel()->text(), QStringLiteral("今日使用时长"));

  // Past Sunday: a new week.
  advance(3 * 86400);
  // Three days after the start of Friday is Monday the 20th. The empty answer still counts as an
  // answer and is enough to move the calendar on.
  answer(kAGMsgPCComputerTime, Value(Dictionary{}));
  EXPECT_EQ(usage->selectedIndex(), 0);
  EXPECT_EQ(usage->dayLabelArray()[0]->text(), QStringLiteral("20"));
  EXPECT_EQ(usage->dayLabelArray()[6]->text(), QStringLiteral("26"));
}

// Covers a binding whose names are still unknown: the header's general texts, the delayed request
// to poll, and the header's update once the monitor reports news.
TEST_F(MainPageTest, WithoutTheChildsDetailsThePageAsksTheMonitorToPollAfterFiveSeconds) {
  AGPCMBindInfo info = mainPageBinding("", "");
  AGPCMMainViewController* page = openMain(info);
  ASSERT_TRUE(page);
  AGPCMMainHeaderView* header = page->headerView();
  EXPECT_EQ(header->childNameLabel()->text(), QStringLiteral("这台设备还没有设置使用人哦"));
  // With the avatar hidden, the name moves from 85 to the left edge and leaves no gap.
  EXPECT_EQ(header->childNameLabel()->geometry().topLeft(), QPoint(0, 5));
  EXPECT_FALSE(header->childAvatarView()->isVisible());
  EXPECT_EQ(header->familyNameLabel()->text(), QStringLiteral("家长在关注这台设备"));
  // As with the timers, both sides of the limit are checked: nothing before the full five seconds,
  // and one request when they are complete.
  advance(4.9);
  EXPECT_TRUE(sentWithId(kAGMsgPCBindPoll).empty());
  advance(0.1);
  ASSERT_EQ(sentWithId(kAGMsgPCBindPoll).size(), 1u);
  EXPECT_EQ(sentWithId(kAGMsgPCBindPoll)[0], Value(true));
  // The guardian named the child meanwhile; the answer YES refreshes the header.
  ASSERT_TRUE(AGPCMCommonManager().setState(true, mainPageBinding("小红", "爸爸")));
  // The answer carries only a yes, no names. The header reads them from the stored binding, which
  // is why the new state is written before the answer is delivered.
  answer(kAGMsgPCBindPoll, Value(true));
  EXPECT_EQ(header->childNameLabel()->text(), QStringLiteral("小红"));
  EXPECT_EQ(header->familyNameLabel()->text(), QStringLiteral("爸爸在关注这台设备"));
  EXPECT_TRUE(header->childAvatarView()->isVisible());
}

// Two cases without a request to start polling: an avatar address counts as a detail that is
// known, and a page that ends during its wait must not act afterwards.
TEST_F(MainPageTest, AnAvatarAddressAloneAsksNothingAndAPageGoneBeforeTheWaitAsksNothingEither) {
  AGPCMBindInfo info = mainPageBinding("", "");
  // The loopback address keeps the test off any outside network. The picture never loads, and the
  // header still treats the child as unnamed.
  info.childAvatarURLString = "http://127.0.0.1:1/child.png";
  AGPCMMainViewController* page = openMain(info);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->headerView()->childNameLabel()->text(), QStringLiteral("这台设备还没有设置使用人哦"));
  EXPECT_FALSE(page->headerView()->childAvatarView()->isVisible());
  advance(5);
  EXPECT_TRUE(sentWithId(kAGMsgPCBindPoll).empty());

  // Neither field: the page goes within the 5 s; its end switches polling off and nothing turns it on again.
  ASSERT_TRUE(AGPCMCommonManager().setState(true, mainPageBinding("", "")));
  // This page starts a new wait of five seconds, since both names and the address are missing now.
  pcm->setContentViewController(new AGPCMMainViewController());
  settle();
  // Virtual time has not moved since the page was put in place, so the window goes while the wait
  // is still pending.
  pcm.reset();
  settle();
  // Six seconds reach past the end of the wait, so a delayed call that outlived its page would
  // have sent its request by now.
  advance(6);
  auto polls = sentWithId(kAGMsgPCBindPoll);
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls.back(), Value(false));
  // Looking at the last message alone would miss a request to start that was followed by one to
  // stop, so each of them is checked.
  for (auto& p : polls) EXPECT_EQ(p, Value(false));
}

// Clicks each control of the page once and checks the usage event together with what opens. Each
// window is closed before the next click, so the list of presented pages starts empty every time.
TEST_F(MainPageTest, TheClickTable) {
  AGPCMMainViewController* page = openMain();
  ASSERT_TRUE(page);
  QRect frame = pcm->window()->geometry();
  // 175 is half of 350, which puts the expected square in the middle of the page's window.
  QRect centred(frame.x() + frame.width() / 2 - 175, frame.y() + frame.height() / 2 - 175, 350, 350);
  // "进入家长管理": the management code, 350 by 350 on the page's window, 3014.
  click(page->headerView()->parentsControlLabel());
  EXPECT_EQ(log.count("usage report: event 3014"), 1u);
  ASSERT_EQ(page->presentedViewControllers().size(), 1u);
  // The cast gives null for a page of another kind, so the ASSERT after it also checks which page
  // was opened.
  auto* management = qobject_cast<AGPCMQRCodeViewController*>(page->presentedViewControllers()[0]);
  ASSERT_TRUE(management);
  EXPECT_EQ(management->QRCodeTitle(), QStringLiteral("Natter扫码进入家长管理小程序"));
  EXPECT_FALSE(management->localQRCodeImage().isNull());
  EXPECT_EQ(management->window()->geometry(), centred);
  EXPECT_EQ(management->window()->windowModality(), Qt::WindowModal);
  management->window()->close();
  settle();
  // Closing the window must also take the page off the list; otherwise the next click would find
  // two entries and the check for one would fail.
  EXPECT_TRUE(page->presentedViewControllers().empty());

  // "设置": the reminder page's code, 3015.
  click(page->restRemindCardView()->setttingLabel());
  EXPECT_EQ(log.count("usage report: event 3015"), 1u);
  ASSERT_EQ(page->presentedViewControllers().size(), 1u);
  auto* reminder = qobject_cast<AGPCMQRCodeViewController*>(page->presentedViewControllers()[0]);
  ASSERT_TRUE(reminder);
  EXPECT_EQ(reminder->pageDesintation(), QStringLiteral("pages/setting/eyeshieldremind/eyeshieldremind"));
  EXPECT_EQ(reminder->QRCodeTitle(), QStringLiteral("可让爸爸妈妈扫码进入管理小程序帮你更改"));
  EXPECT_EQ(reminder->window()->geometry(), centred);
  reminder->window()->close();
  settle();

  // The letter icon: 3017.
  QTest::mouseClick(page->headerView()->letterImageView(), Qt::LeftButton);
  settle();
  EXPECT_EQ(log.count("usage report: event 3017"), 1u);

  // The way out: the unbind code in a tips window, 3006, and the monitor polls.
  size_t polls = sentWithId(kAGMsgPCBindPoll).size();
  // The point lies within the product view's area, not on the small icon, but the click is sent to
  // the entrance view itself.
  QTest::mouseClick(page->exitEntranceView(), Qt::LeftButton, {}, QPoint(20, 20));
  settle();
  EXPECT_EQ(log.count("exitClickedBlock"), 1u);
  EXPECT_EQ(log.count("usage report: event 3006"), 1u);
  // Like the permission guide, the unbind code has a window of its own and is not among the pages
  // presented by the main page, so the top-level windows are searched.
  AGPCMUnbindCodeViewController* code = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->isVisible())
      if (auto* c = top->findChild<AGPCMUnbindCodeViewController*>()) code = c;
  ASSERT_TRUE(code);
  EXPECT_EQ(code->QRCodeTitle(), QStringLiteral("退出青少年守护需要爸爸妈妈扫码关闭"));
  EXPECT_EQ(code->pageDesintation(), QStringLiteral("pages/setting/unBind/unBind"));
  EXPECT_EQ(agWindowCenter(code->window()), agWindowCenter(pcm->window()));
  EXPECT_TRUE(AGWindowActivity::keyAndFrontWindows().contains("AGCommonTipsWindow"));
  // Other steps may have sent poll messages already, so the test counts from the number taken
  // before the click and then checks that the newest one switches polling on.
  ASSERT_EQ(sentWithId(kAGMsgPCBindPoll).size(), polls + 1);
  EXPECT_EQ(sentWithId(kAGMsgPCBindPoll).back(), Value(true));
  // Closing it switches polling off.
  code->window()->close();
  settle();
  EXPECT_EQ(sentWithId(kAGMsgPCBindPoll).back(), Value(false));
}

// Checks the end of the page: its window closes, the page is destroyed, polling is switched off
// and neither timer asks again.
TEST_F(MainPageTest, ClosingThePageStopsItsTimersAndPollingAndTheWindowClosesWhenTheModeGoesOff) {
  AGPCMMainViewController* page = openMain();
  ASSERT_TRUE(page);
  std::weak_ptr<bool> watch;
  // The timers are read only here, while the page is alive; the pointer is not used once the page
  // has gone.
  AGRepeatingTimer* usageTimer = page->refreshTimeUsagedTimer();
  ASSERT_TRUE(usageTimer && page->refreshConfigurationTimer());
  EXPECT_EQ(usageTimer->interval(), platform::clock::seconds(60));
  EXPECT_EQ(page->refreshConfigurationTimer()->interval(), platform::clock::seconds(3600));

  // The mode goes off elsewhere: the window closes; the page goes with it.
  ASSERT_TRUE(AGPCMCommonManager().setState(false, std::nullopt));
  ASSERT_TRUE(waitUntil([&] { return !pcm->window()->isVisible(); }, 20000));
  // A QPointer turns null when its object is destroyed, so it can be tested later without touching
  // a page that no longer exists.
  QPointer<QWidget> gone(page);
  pcm.reset();
  settle();
  EXPECT_FALSE(gone);
  ASSERT_FALSE(sentWithId(kAGMsgPCBindPoll).empty());
  EXPECT_EQ(sentWithId(kAGMsgPCBindPoll).back(), Value(false));
  size_t asked = sentWithId(kAGMsgPCComputerTime).size();
  // An hour would be enough for 60 refreshes of the usage and one of the configuration, so a timer
  // left running would show in the counts.
  advance(3600);
  EXPECT_EQ(sentWithId(kAGMsgPCComputerTime).size(), asked);
  // The single question is the one from loading.
  EXPECT_TRUE(sentWithId(kAGMsgPCFilterStatus).size() == 1u);
  // A late answer finds nobody.
  answerWeek(1, 2, 3, 4);
}

// Uses a server on the loopback interface, so requests can be counted and no outside network is
// needed. The loads run on real time, which is why they are waited for and not advanced.
TEST_F(MainPageTest, AvatarsComeFromTheirAddressesAndABadAddressOrLoadKeepsTheDefault) {
  QImage picture(40, 40, QImage::Format_RGB32);
  picture.fill(qRgb(10, 200, 30));
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  // The handler refers to the picture's bytes, which are declared before the server and so outlive
  // it.
  platform::net::testing::HttpTestServer images([&](const platform::net::testing::HttpRequestRecord& r,
                                                    platform::net::testing::HttpTestServer::Exchange& x) {
    // The size is passed explicitly because a PNG contains zero bytes, at which a plain C string
    // would end.
    if (r.target == "/child.png") x.respond(200, std::string_view(png.constData(), size_t(png.size())), {{"Content-Type", "image/png"}});
    else if (r.target == "/text") x.respond(200, "no picture");
    else x.respond(404);
  });
  // The loader and its cache are shared by the whole process. Pictures left there by another test
  // would make the request counts below wrong.
  AGRemoteImageLoader::shared().removeAllCachedImages();
  AGPCMBindInfo info = mainPageBinding();
  info.childAvatarURLString = images.url("/child.png");
  // An address with a file scheme must be refused before any load begins, so the parent's avatar
  // keeps its default and the server sees just the child's request.
  info.avatarURLString = "file:///etc/passwd";
  AGPCMMainViewController* page = openMain(info);
  ASSERT_TRUE(page);
  AGPCMMainHeaderView* header = page->headerView();
  ASSERT_TRUE(waitUntil([&] { return !header->childAvatarView()->showsDefault(); }, 20000));
  EXPECT_TRUE(header->parentsAvatarView()->showsDefault());
  EXPECT_EQ(images.requestCount(), 1u);
  // A second header shows the cached picture without asking again; a refused or useless answer keeps the default.
  size_t transfers = AGRemoteImageLoader::shared().transferCount();
  AGPCMMainHeaderView other(QRect(0, 0, 510, 70));
  AGPCMBindInfo again = info;
  again.avatarURLString = images.url("/missing.png");
  other.updateWithInfo(again);
  // The child's picture comes from the cache, so the second request the server sees is the one for
  // the missing picture.
  ASSERT_TRUE(waitUntil([&] { return !other.childAvatarView()->showsDefault() && images.requestCount() == 2; }, 20000));
  EXPECT_EQ(AGRemoteImageLoader::shared().transferCount(), transfers + 1);
  again.avatarURLString = images.url("/text");
  other.updateWithInfo(again);
  // The server counts a request before the client has dealt with the reply. The settle() that
  // follows gives the reply time to arrive, so the default is checked after the useless body was
  // seen and not before.
  ASSERT_TRUE(waitUntil([&] { return images.requestCount() == 3; }, 20000));
  settle();
  EXPECT_TRUE(other.parentsAvatarView()->showsDefault());
  // An empty text, schemes other than the web's, inline data and plain words are all refused by
  // the check on the address itself, without a load.
  for (const char* bad : {"", "ftp://127.0.0.1/a.png", "javascript:alert(1)", "data:image/png;base64,AAAA", "not an address"})
    EXPECT_FALSE(agIsRemoteImageAddress(QString::fromUtf8(bad))) << bad;
  EXPECT_TRUE(agIsRemoteImageAddress(QString::fromStdString(images.url("/a.png"))));
}

// Checks the bubble at the letter icon: built at the first hover, hidden when the pointer leaves,
// and discarded when the binding changes.
TEST_F(MainPageTest, TheLetterHintNamesTheChildCutToEightCharactersAndFollowsTheBinding) {
  // The emoji takes two UTF-16 units but counts as one character. Eight characters therefore reach
  // up to 字; a cut by units would lose that one as well.
  AGPCMMainViewController* page = openMain(mainPageBinding("😀小明同学的名字很长", "妈妈"));
  ASSERT_TRUE(page);
  AGPCMMainHeaderView* header = page->headerView();
  // existingPopoverView() only reports a bubble that is already there, while popoverView(), used
  // at the end, builds one when needed. Calling the latter here would defeat the check.
  EXPECT_FALSE(header->existingPopoverView());
  QTest::mouseMove(header->letterImageView(), QPoint(15, 15));
  ASSERT_TRUE(waitUntil([&] { return header->existingPopoverView() && header->existingPopoverView()->isVisible(); }));
  AGPopoverView* bubble = header->existingPopoverView();
  auto* label = qobject_cast<QLabel*>(bubble->contentView());
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text(), QStringLiteral("😀小明同学的名字，你有一封家长给你的信"));
  EXPECT_EQ(bubble->position(), AGPopoverView::Right);
  EXPECT_EQ(bubble->triangleWidth(), 3);
  EXPECT_EQ(bubble->triangleHeight(), 6);
  EXPECT_EQ(bubble->backgroundColor(), colorWithHex(0, 0.6));
  QSize textSize = agSizeWithFont(label->text(), label->font());
  // The padding adds 16 in each direction. The triangle is on the side, so its width of 3 adds to
  // the bubble's width and not to its height.
  EXPECT_EQ(bubble->size(), QSize(textSize.width() + 16 + 3, textSize.height() + 16));
  EXPECT_EQ(agRight(bubble), agLeft(header->letterImageView()) - 7);
  // The middle of the icon, 20 + 15, which is also half of the header's height of 70.
  EXPECT_EQ(agCenterY(bubble), 35);
  EXPECT_FALSE(grabToPng(pcm->window(), "pcm-main-letter-hint").empty());
  // Moving onto another view makes the pointer leave the icon. The bubble is hidden but kept, so
  // the pointer to it is still good in the wait below.
  QTest::mouseMove(page->familyImageView(), QPoint(100, 100));
  ASSERT_TRUE(waitUntil([&] { return !bubble->isVisible(); }));

  // A new binding: the bubble goes; the next hover builds it with the new name (none: the short text).
  ASSERT_TRUE(AGPCMCommonManager().setState(true, mainPageBinding("", "妈妈")));
  // The text is fixed when the bubble is built, so a new binding removes the bubble instead of
  // changing its label. The old pointer must not be used from here on.
  ASSERT_TRUE(waitUntil([&] { return !header->existingPopoverView(); }, 20000));
  ASSERT_TRUE(waitUntil([&] { return header->childNameLabel()->text() == QStringLiteral("这台设备还没有设置使用人哦"); }, 20000));
  // Without a name, the opening words and the comma are left out, so the sentence does not begin
  // with an empty place.
  EXPECT_EQ(qobject_cast<QLabel*>(header->popoverView()->contentView())->text(), QStringLiteral("你有一封家长给你的信"));
}

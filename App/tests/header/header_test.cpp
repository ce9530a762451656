// The header bar over the shared state files: the user item's title and colour, the display
// options, the popovers, the join-team and parental-control windows, the notifications and 3021.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QTest>

#include <unistd.h>

#include "App/Header/AGMainHeaderViewController.h"
#include "App/Header/AGPCMTipViewController.h"
#include "App/Header/AGUserInfoDetailViewController.h"
#include "App/ParentalControlMode/Guide/AGPCMGuideViewController.h"
#include "App/Testing/LogWaiter.h"
#include "App/Testing/TestRoot.h"
#include "frameworks/AGCommon/Client/AGConfigManager.h"
#include "frameworks/AGCommon/AGPCMCommonManager.h"
#include "frameworks/AGCommon/AGUserInfoManager.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGButton.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/AGCommon/UI/AGPopover.h"
#include "platform/app/ConsoleUser.h"
#include "platform/app/RecordingWorkspace.h"
#include "platform/app/testing/GuiTest.h"
#include "platform/testing/TempFolder.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/root/Root.h"

using namespace platform::app::testing;

namespace {

// Builds a team user from the fields that decide the header's wording; adminName and companyName
// keep their defaults, so tests that need them set them afterwards.
AGUserInfo user(int64_t type, bool isPublic, bool bound, const std::string& name) {
  AGUserInfo u;
  u.orgImportType = type;
  u.isPublicDevice = isPublic;
  u.isUserBind = bound;
  u.userName = name;
  return u;
}

// Shared ground for the tests: a main window and a header that does not exist until make() is
// called, so a test can first put the user and the parental-control mode into the state the header
// is to start from.
class HeaderTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without a test root.
  void SetUp() override {
    ASSERT_FALSE(env.path().empty());
    window.setObjectName("AGMainWindowController");
    window.resize(880, 540);
    window.move(200, 120);
  }
  // Drops the header while the window it was built on and the test root are still alive.
  void TearDown() override { header.reset(); }
  // Can be called repeatedly in one test. The new controller is constructed before the assignment
  // destroys the previous one, so for a moment both exist on the same window.
  AGMainHeaderViewController& make() {
    header = std::make_unique<AGMainHeaderViewController>(&window);
    AGFrame(header->view()).top(25).right(880 - 25);
    EXPECT_TRUE(showAndWait(&window));
    return *header;
  }
  // The ASSERT returns from this helper alone; the calling test records the failure but carries
  // on.
  void setPCM(bool enabled) { ASSERT_TRUE(AGPCMCommonManager().setState(enabled, std::nullopt)); }
  void post(const std::string& name) {
    ASSERT_TRUE(platform::notify::DistributedNotificationCenter::defaultCenter().post(name));
  }
  // Where the item is, relative to the header's right edge.
  int rightInset(QWidget* item) { return header->view()->width() - agRight(item); }

  // Must stay the first member: workspace is a reference into it, and members are destroyed in
  // reverse order, so the root outlives the header and the window.
  TestRoot env;
  platform::app::RecordingWorkspace& workspace = env.workspace;
  QWidget window;
  std::unique_ptr<AGMainHeaderViewController> header;
};

}  // namespace

// The public flag wins over type, binding and name. Otherwise type 2 shows the name once the
// device is bound, while types 0 and 3 go by the name itself, and an empty one gives a prompt.
// Blue marks the titles that ask for something: joining, binding or entering a name.
TEST_F(HeaderTest, TheUserItemsTitleAndColourFollowTheTeamUser) {
  struct Case {
    // An empty optional stands for no team user at all, which differs from a user with an empty
    // name.
    std::optional<AGUserInfo> info;
    const char* title;
    const char* colour;
  } cases[] = {
      {std::nullopt, "加入团队", "color_blue"},
      {user(1, true, false, "李雷"), "公共设备", "color_black"},
      {user(2, false, true, "李雷"), "使用人：李雷", "color_black"},
      {user(2, false, false, "李雷"), "使用人：绑定设备", "color_blue"},
      {user(0, true, true, "李雷"), "公共设备", "color_black"},
      {user(0, false, false, "韩梅梅"), "使用人：韩梅梅", "color_black"},
      {user(3, false, true, ""), "使用人：立即输入", "color_blue"},
  };
  AGSMBHeaderView item;
  // Created before the loop so that the counts below cover all the updates.
  LogWaiter log;
  int i = 0;
  for (auto& c : cases) {
    item.updateWithUserInfo(c.info);
    EXPECT_EQ(item.titleLabel()->text(), QString::fromUtf8(c.title)) << c.title;
    // Two checks of the colour: the asset name recorded on the item, then the colour that really
    // reached the label's palette. The name alone would pass even if the label were never
    // repainted.
    EXPECT_EQ(AGAssets::recordedAsset(&item, "titleColor"), c.colour) << c.title;
    EXPECT_EQ(item.titleLabel()->palette().color(QPalette::WindowText), AGAssets::color(c.colour));
    EXPECT_EQ(AGAssets::recordedAsset(item.iconImageView(), "image"), "icon_user");
    grabToPng(&item, "header-user-item-" + std::to_string(i++));
  }
  EXPECT_EQ(item.size(), QSize(260, 25));
  // Seven cases, one line for each update. Four of them carry the name 李雷, so a log line that
  // printed the user's name would show up in the next check.
  EXPECT_EQ(log.count("userInfo = "), 7u);
  EXPECT_EQ(log.count("李雷"), 0u) << "the user's details stay out of the log";
}

// The options are two bits: 1 is the user item, 2 the parental-control item. Without a team user
// and with the mode off both show (3); turning the mode on leaves the parental item (2); a team
// user leaves the user item (1) whether the mode is on or off.
TEST_F(HeaderTest, DisplayOptionsFollowTheStateAndReport3021WhenTheParentalItemShows) {
  struct Case {
    std::optional<AGUserInfo> info;
    bool pcm;
    uint64_t options;
  } cases[] = {{std::nullopt, false, 3}, {std::nullopt, true, 2}, {user(2, false, true, "李雷"), false, 1},
               {user(2, false, true, "李雷"), true, 1}};
  int n = 0;
  for (auto& c : cases) {
    // Both parts of the state are written in each round, because the shared state would otherwise
    // carry over from the round before.
    if (c.info) ASSERT_TRUE(AGUserInfoManager::sharedManager().setUserInfo(*c.info));
    else AGUserInfoManager::sharedManager().deleteUserInfo();
    setPCM(c.pcm);
    // Starts after the state changes and before make(), so the count holds what this header
    // reports and nothing from earlier rounds.
    LogWaiter log;
    make();
    EXPECT_EQ(header->displayOptions(), c.options) << n;
    EXPECT_EQ(header->smbHeaderView()->isVisible(), bool(c.options & 1)) << n;
    EXPECT_EQ(header->pcmHeaderView()->isVisible(), bool(c.options & 2)) << n;
    EXPECT_EQ(log.count("usage report: event 3021"), c.options & 2 ? 1u : 0u) << n;
    if (c.options & 1) {
      EXPECT_EQ(rightInset(header->smbHeaderView()), 0);
      EXPECT_EQ(header->smbHeaderView()->size(), QSize(260, 25));
    }
    if (c.options & 2) {
      // With options 3 the parental item covers insets 110 to 220, which lies within the 260 pixel
      // wide user item, at x 40 to 150 of it. That is why the tests point at x 200 or 220 to reach
      // the user item: those are in its free right part.
      EXPECT_EQ(rightInset(header->pcmHeaderView()), c.options & 1 ? 110 : 0);  // the base item's width
      EXPECT_EQ(header->pcmHeaderView()->size(), QSize(110, 25));
      // This block runs for two cases: options 3 with the mode off, and options 2 with the mode
      // on. Between them they cover both looks of the item.
      EXPECT_EQ(header->pcmHeaderView()->bgView()->isVisible(), c.pcm);
      EXPECT_EQ(AGAssets::recordedAsset(header->pcmHeaderView(), "titleColor"), c.pcm ? "color_black" : "color_blue");
      EXPECT_EQ(header->pcmHeaderView()->titleLabel()->font().pixelSize(), c.pcm ? 12 : 14);
      EXPECT_EQ(AGAssets::recordedAsset(header->pcmHeaderView()->iconImageView(), "image"),
                c.pcm ? "icon_pcm_umbrella_fill" : "icon_pcm_umbrella");
    }
    grabToPng(header->view(), "header-options-" + std::to_string(n++));
    // Each visible layout reports again.
    header->update();
    // One report from the layout in make() and one from this update; with the parental item hidden
    // both layouts stay silent.
    EXPECT_EQ(log.count("usage report: event 3021"), c.options & 2 ? 2u : 0u);
  }
}

// The header is never told to update here: the state is changed first, then a notification has to
// make it read that state again. Posting before the change could let it read the old state.
TEST_F(HeaderTest, TheThreeNotificationsBringTheBarUpToDate) {
  ASSERT_TRUE(AGUserInfoManager::sharedManager().setUserInfo(user(2, false, true, "李雷")));
  make();
  ASSERT_EQ(header->displayOptions(), 1u);
  // The popover has to be open before the device is deleted, or its closing could not be seen.
  QTest::mouseMove(header->smbHeaderView(), QPoint(200, 10));
  // The popover pointer is null until the first showing, so it is tested before isShown().
  ASSERT_TRUE(waitUntil([&] { return header->smbUserInfoPopover() && header->smbUserInfoPopover()->isShown(); }));
  // The device was deleted: options 3, the user popover closes.
  AGUserInfoManager::sharedManager().deleteUserInfo();
  post("DeleteDeviceNotify");
  // Delivery is not immediate, so the test waits for the options to change instead of reading them
  // straight after the post.
  ASSERT_TRUE(waitUntil([&] { return header->displayOptions() == 3; }));
  EXPECT_FALSE(header->smbUserInfoPopover()->isShown());
  // The mode was turned on (the monitor's notification): options 2.
  ASSERT_TRUE(AGPCMCommonManager().setState(true, std::nullopt));
  // No post() is needed in this step; setting the state is enough to get the header notified.
  ASSERT_TRUE(waitUntil([&] { return header->displayOptions() == 2; }));
  // A team user again: options 1.
  ASSERT_TRUE(AGUserInfoManager::sharedManager().setUserInfo(user(0, true, false, "")));
  post("UpdateUserInfoViewNotify");
  // The parental-control mode is still on from the step before, so this also shows that a team
  // user takes precedence over it: 1, not 2 or 3.
  ASSERT_TRUE(waitUntil([&] { return header->displayOptions() == 1; }));
  EXPECT_EQ(header->smbHeaderView()->titleLabel()->text(), QStringLiteral("公共设备"));
}

TEST_F(HeaderTest, TheUserItemsPopoverAndJoinTeamWindow) {
  make();  // no team user
  QTest::mouseMove(header->smbHeaderView(), QPoint(200, 10));
  // There is no condition to wait for when nothing should happen, so pending events are run to
  // give a wrongly opened popover its chance to appear.
  processEvents();
  EXPECT_FALSE(header->smbUserInfoPopover()) << "no popover without a team user";
  QTest::mouseClick(header->smbHeaderView(), Qt::LeftButton, {}, QPoint(200, 10));
  ASSERT_TRUE(header->joinTeamWebController());
  EXPECT_TRUE(header->joinTeamWebController()->window()->isVisible());
  EXPECT_EQ(agWindowCenter(header->joinTeamWebController()->window()), agWindowCenter(&window));
  // The same window on the next click; a new one after it closed.
  auto* first = header->joinTeamWebController();
  QTest::mouseClick(header->smbHeaderView(), Qt::LeftButton, {}, QPoint(200, 10));
  EXPECT_EQ(header->joinTeamWebController(), first);
  // Closing makes the header let go of the controller, so first is not used after this line.
  first->close();
  EXPECT_FALSE(header->joinTeamWebController());

  // With a team user: hover shows the details (blue background), a click does nothing.
  ASSERT_TRUE(AGUserInfoManager::sharedManager().setUserInfo(user(2, false, false, "李雷")));
  // Saving the user does not by itself change the bar in this test; update() makes the header read
  // it.
  header->update();
  // The pointer is already over the item from the earlier clicks, and hovering is noticed on
  // entering, so it has to leave first.
  QTest::mouseMove(&window, QPoint(10, 300));  // out of the item, then in again
  QTest::mouseMove(header->smbHeaderView(), QPoint(220, 10));
  ASSERT_TRUE(waitUntil([&] { return header->smbUserInfoPopover() && header->smbUserInfoPopover()->isShown(); }));
  EXPECT_EQ(AGAssets::recordedAsset(header->smbUserInfoPopover(), "background"), "color_blue");
  auto* details = qobject_cast<AGUserInfoDetailViewController*>(header->smbUserInfoPopover()->contentView());
  ASSERT_TRUE(details);
  // The user is type 2 and not bound, so the details say so instead of giving the stored name.
  EXPECT_EQ(details->userNameLabel()->text(), QStringLiteral("未绑定"));
  // Anchored under the item's right 90 pixels: the arrow points there (the popover itself moved
  // left to stay inside the window).
  QPoint itemRight = header->smbHeaderView()->mapToGlobal(QPoint(header->smbHeaderView()->width(), 25));
  QWidget* popoverWindow = header->smbUserInfoPopover()->window();
  // 45 is the middle of the 90 pixel strip. The point is converted to the popover's own
  // coordinates because the mask is expressed in them; just its x is used.
  QPoint tip = popoverWindow->mapFromGlobal(QPoint(itemRight.x() - 45, 0));
  // Two rows above the body the arrow alone should belong to the mask, so a hit at this x means
  // the arrow is there. The popover's own position would prove nothing, as it may have been
  // shifted.
  EXPECT_TRUE(popoverWindow->mask().contains(QPoint(tip.x(), AGPopover::kArrowHeight - 2))) << "the arrow's tip under the item's right 90 pixels";
  EXPECT_LE(popoverWindow->geometry().right(), window.geometry().right());
  grabToPng(header->smbUserInfoPopover()->window(), "header-user-popover");
  // The earlier window was closed above, so a controller found after this click could only be a
  // new one.
  QTest::mouseClick(header->smbHeaderView(), Qt::LeftButton, {}, QPoint(220, 10));
  EXPECT_FALSE(header->joinTeamWebController());
}

TEST_F(HeaderTest, TheUserPopoverHasAnEdgeStaysInsideTheWindowAndElidesALongCompanyName) {
  AGUserInfo info = user(2, false, true, "李雷");
  info.adminName = "韩梅梅";
  const QString company = QStringLiteral("北京维尔特拉诺网络安全科技集团股份有限公司华东区第二分公司研发中心");
  info.companyName = company.toStdString();
  ASSERT_TRUE(AGUserInfoManager::sharedManager().setUserInfo(info));
  QPalette white = window.palette();
  // A white body on a white page is the hard case: without a drawn edge the two would run
  // together.
  white.setColor(QPalette::Window, Qt::white);  // the page the popover lies over
  window.setPalette(white);
  window.setAutoFillBackground(true);
  make();
  // Called directly, so the layout is tested without depending on hover events.
  header->showSMBUserInfoPopover();
  AGPopover* popover = header->smbUserInfoPopover();
  ASSERT_TRUE(popover && popover->isShown());
  QWidget* pw = popover->window();
  auto* details = qobject_cast<AGUserInfoDetailViewController*>(popover->contentView());
  ASSERT_TRUE(details);

  // Inside the window (it used to reach 77 pixels past its right edge), the arrow still at the item.
  QRect page = window.geometry();
  EXPECT_GE(pw->geometry().left(), page.left());
  EXPECT_LE(pw->geometry().right(), page.right()) << "past the window by " << pw->geometry().right() - page.right();
  QPoint anchor = header->smbHeaderView()->mapToGlobal(QPoint(header->smbHeaderView()->width() - 45, 0));
  EXPECT_TRUE(pw->mask().contains(QPoint(pw->mapFromGlobal(anchor).x(), AGPopover::kArrowHeight - 2)));

  // An edge: the white body's outer pixels are the edge's grey, not the page's white.
  EXPECT_EQ(popover->edgeColor(), kAGPopoverEdgeColor);
  QImage shot = grabImage(pw);
  // The vertical middle is that of the body, not of the whole image: the arrow's height is skipped
  // first, then half the details' height is added.
  int bottom = shot.height() - 1, right = shot.width() - 1, middle = AGPopover::kArrowHeight + details->height() / 2;
  // Samples the bottom, left and right borders. The fourth point sits 20 pixels in from the left,
  // clear of the corner. The tolerance of 12 allows for slight blending.
  for (QPoint p : {QPoint(shot.width() / 2, bottom), QPoint(0, middle), QPoint(right, middle), QPoint(20, bottom)})
    EXPECT_TRUE(closeTo(shot.pixelColor(p), kAGPopoverEdgeColor, 12))
        << p.x() << "," << p.y() << " is " << shot.pixelColor(p).name().toStdString();
  // Three pixels up from the bottom row is already past the edge, so a thick border or a grey body
  // would fail here.
  QPoint inside(shot.width() / 2, bottom - 3);
  EXPECT_TRUE(closeTo(shot.pixelColor(inside), Qt::white)) << "the body stays white inside its edge";

  // The long name ends in "…" within its line, the whole name in the tooltip.
  QLabel* name = details->companyNameLabel();
  EXPECT_TRUE(name->text().endsWith(QChar(0x2026))) << name->text().toStdString();
  // chopped(1) takes off the ellipsis; what remains must be the unchanged beginning of the name,
  // which rules out eliding in the middle.
  EXPECT_TRUE(company.startsWith(name->text().chopped(1)));
  // Measured with the label's own font, since a text that ends in an ellipsis could still be too
  // wide and be cut off.
  EXPECT_LE(name->fontMetrics().horizontalAdvance(name->text()), name->width());
  EXPECT_EQ(name->toolTip(), company);
  EXPECT_EQ(details->adminLabel()->text(), QStringLiteral("韩梅梅")) << "a short value is whole";
  // The tooltip appears for a shortened value alone; a whole one would merely repeat itself.
  EXPECT_TRUE(details->adminLabel()->toolTip().isEmpty());

  // The page with the popover over it, as a person sees the two.
  QImage scene = grabImage(&window);
  {
    QPainter painter(&scene);
    // Both positions are global; their difference is where the popover lies within the page's
    // picture.
    QPoint at = pw->geometry().topLeft() - page.topLeft();
    // Without the clip, the rectangle around the arrow would be painted over the page as well.
    painter.setClipRegion(pw->mask().translated(at));
    painter.drawImage(at, shot);
  }
  // grabToPng() returns the path it saved to, so the combined picture lands beside it under a
  // similar name.
  scene.save(QString::fromStdString(grabToPng(pw, "header-user-popover-edge")).replace("-edge.png", "-over-page.png"));
  popover->close();

  // A window partly off the screen's right edge: the popover stays on that window's screen.
  QRect screen = window.screen()->availableGeometry();
  // right() is the last column on the screen, hence the + 1. With a screen from 0 to 1919 and a
  // width of 880 the x is 1919 + 1 - 880 + 120 = 1160, so the window ends at 2039 and 120 pixels
  // hang over the edge.
  window.move(screen.right() + 1 - page.width() + 120, page.top());
  // Lets the move take effect before the popover is placed relative to the window.
  processEvents();
  header->showSMBUserInfoPopover();
  // Fetched again, because showing the popover a second time need not reuse the earlier window.
  pw = header->smbUserInfoPopover()->window();
  EXPECT_LE(pw->geometry().right(), screen.right());
  EXPECT_GE(pw->geometry().left(), screen.left());
}

// Follows the whole path: hovering over the parental item opens the tip, its button closes the tip
// and opens the window, and a team user appearing later closes that window again.
TEST_F(HeaderTest, TheTipsButtonOpensTheParentalControlWindowAndReports3001) {
  make();  // no team user, the mode off
  QTest::mouseMove(header->pcmHeaderView(), QPoint(50, 10));
  ASSERT_TRUE(waitUntil([&] { return header->pcmTipPopover() && header->pcmTipPopover()->isShown(); }));
  EXPECT_EQ(header->pcmTipPopover()->backgroundColor(), QColor(0xB0, 0xE8, 0xFF));
  auto* tip = qobject_cast<AGPCMTipViewController*>(header->pcmTipPopover()->contentView());
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->size(), QSize(260, 140));
  EXPECT_EQ(tip->titleLabel()->text(), QStringLiteral("守护青少年健康成长"));
  EXPECT_EQ(tip->detailLabel()->text(), QStringLiteral("让家长更了解孩子电子设备使用习惯"));
  EXPECT_EQ(tip->openButton()->text(), QStringLiteral("立即了解"));
  EXPECT_EQ(tip->openButton()->buttonStyle(), 104);
  EXPECT_EQ(tip->openButton()->geometry(), QRect(20, 90, 90, 30));
  grabToPng(header->pcmTipPopover()->window(), "header-pcm-tip");
  // Started just before the click, so the hover and the first layout cannot add to the count of
  // 3001.
  LogWaiter log;
  QTest::mouseClick(tip->openButton(), Qt::LeftButton);
  EXPECT_FALSE(header->pcmTipPopover()->isShown());
  ASSERT_TRUE(header->PCMWindowController());
  EXPECT_EQ(header->PCMWindowController()->window()->objectName(), "AGPCMWindowController");
  EXPECT_TRUE(header->PCMWindowController()->window()->isVisible());
  EXPECT_EQ(header->PCMWindowController()->centerPosition(), agWindowCenter(&window));
  // The mode is off: the window introduces it.
  EXPECT_TRUE(qobject_cast<AGPCMGuideViewController*>(header->PCMWindowController()->contentViewController()));
  EXPECT_EQ(log.count("usage report: event 3001"), 1u);

  // A team user appears: the parental-control window closes and is dropped.
  ASSERT_TRUE(AGUserInfoManager::sharedManager().setUserInfo(user(1, true, false, "")));
  header->update();
  EXPECT_FALSE(header->PCMWindowController());
  header->update();  // none open: none is made
  EXPECT_FALSE(header->PCMWindowController());
}

// The counterpart of the tip test: with the mode on there is nothing to introduce, so hovering
// does nothing and the click goes straight to the window.
TEST_F(HeaderTest, WithTheModeOnNoTipIsShownAndAClickOpensTheWindow) {
  setPCM(true);
  make();
  QTest::mouseMove(header->pcmHeaderView(), QPoint(50, 10));
  processEvents();
  EXPECT_FALSE(header->pcmTipPopover());
  QTest::mouseClick(header->pcmHeaderView(), Qt::LeftButton, {}, QPoint(50, 10));
  ASSERT_TRUE(header->PCMWindowController());
  auto* opened = header->PCMWindowController();
  QTest::mouseClick(header->pcmHeaderView(), Qt::LeftButton, {}, QPoint(50, 10));
  EXPECT_EQ(header->PCMWindowController(), opened);  // made once, brought to the front again
  opened->close();
  EXPECT_FALSE(header->PCMWindowController());
}

// The details read the user from the shared manager in updateView(), so each step saves a user
// first and then updates. The wording differs from the bar's: the name stands alone, and missing
// values read 未绑定 or 未输入.
TEST_F(HeaderTest, TheUsersDetailsAndTheConsoleAddress) {
  struct Case {
    AGUserInfo info;
    const char* line;
  } cases[] = {{user(1, true, true, "李雷"), "公共设备"},
               {user(2, false, false, "李雷"), "未绑定"},
               {user(2, false, true, "李雷"), "李雷"},
               {user(0, false, false, ""), "未输入"}};
  for (auto& c : cases) {
    ASSERT_TRUE(AGUserInfoManager::sharedManager().setUserInfo(c.info));
    AGUserInfoDetailViewController details;
    details.updateView();
    EXPECT_EQ(details.userNameLabel()->text(), QString::fromUtf8(c.line));
  }
  // Zero-filled and passed with one byte less than its size, so the text stays terminated even if
  // gethostname() cuts a long name without ending it.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  AGUserInfo full = user(2, false, true, "李雷");
  full.adminName = "王老师";
  full.companyName = "Veltrano";
  ASSERT_TRUE(AGUserInfoManager::sharedManager().setUserInfo(full));
  AGUserInfoDetailViewController details;
  // Gives the label a text beforehand, so the check below proves that a set field replaces what
  // was there.
  details.adminLabel()->setText("kept");
  details.updateView();
  EXPECT_EQ(details.deviceNameLabel()->text(), QString::fromUtf8(host));
  EXPECT_EQ(details.adminLabel()->text(), QStringLiteral("王老师"));
  EXPECT_EQ(details.companyNameLabel()->text(), "Veltrano");
  EXPECT_EQ(AGAssets::recordedAsset(details.companyNameContainerView(), "background"), "color_blue");
  // Fields that are not set leave their labels as they are.
  ASSERT_TRUE(AGUserInfoManager::sharedManager().setUserInfo(user(2, false, true, "李雷")));
  details.updateView();
  // The same controller is used as before, so this is the value from the previous user, left in
  // place because the new one has no adminName.
  EXPECT_EQ(details.adminLabel()->text(), QStringLiteral("王老师"));

  // Clicked once before an address is configured and once after, on the same view: the address is
  // looked up at the click, not when the view is made.
  QTest::mouseClick(details.backgroundManageBtn(), Qt::LeftButton);
  ASSERT_TRUE(AGConfigManager::sharedManager().setConfig(4, {"https://console.example.com"}));
  QTest::mouseClick(details.backgroundManageBtn(), Qt::LeftButton);
  auto opens = workspace.opens();
  // Fatal, because the next lines index both entries.
  ASSERT_EQ(opens.size(), 2u);
  // With nothing configured the built-in address is used; the report path is appended in both
  // cases.
  EXPECT_EQ(opens[0].target, std::string(kAGDefaultConsoleAddress) + "/d/reportform");
  EXPECT_EQ(opens[1].target, "https://console.example.com/d/reportform");
}

TEST_F(HeaderTest, ThePopoversKeepTheirOwnBackgroundsAndTheTipsTextsClearOfItsPicture) {
  // The details popover: the blue background is the arrow's and the frame's, the details keep their
  // white body, so the grey captions stay readable.
  AGUserInfo info = user(2, false, true, "李雷");
  info.adminName = "韩梅梅";
  info.companyName = "示例公司";
  ASSERT_TRUE(AGUserInfoManager::sharedManager().setUserInfo(info));
  make();
  header->showSMBUserInfoPopover();
  AGPopover* popover = header->smbUserInfoPopover();
  ASSERT_TRUE(popover && popover->isShown());
  auto* details = qobject_cast<AGUserInfoDetailViewController*>(popover->contentView());
  ASSERT_TRUE(details);
  QImage shot = grabImage(popover->window());
  // A spot near the details' bottom right corner, 12 and 8 pixels in, where the bare background is
  // expected. It is mapped to the popover's window because the picture was taken from there.
  QPoint body = details->mapTo(popover->window(), QPoint(details->width() - 12, details->height() - 8));
  EXPECT_TRUE(closeTo(shot.pixelColor(body), Qt::white)) << "the details' own background";
  QPoint arrow(popover->window()->width() / 2, AGPopover::kArrowHeight - 2);
  EXPECT_TRUE(closeTo(shot.pixelColor(arrow), AGAssets::color("color_blue"))) << "the popover's colour";
  // A caption's ink is grey on white, not lost in blue.
  auto* caption = details->findChild<QLabel*>("userNameCaption");
  ASSERT_TRUE(caption);
  // The caption's own geometry is relative to its parent, so its corner is mapped to the window
  // before it is used on the picture.
  QRect area(caption->mapTo(popover->window(), QPoint(0, 0)), caption->size());
  // Starts at 765, the sum for pure white, and falls to the darkest pixel found.
  int darkest = 255 * 3, blueish = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      QColor c = shot.pixelColor(x, y);
      darkest = std::min(darkest, c.red() + c.green() + c.blue());
      // Adds 1 for a pixel whose blue exceeds its red by more than 80. Grey and white have equal
      // channels and give 0: a grey of 120 sums to 360 with a difference of 0.
      blueish += c.blue() - c.red() > 80;
    }
  // Below 600 means that some pixel averages under 200 per channel, so there is ink. Without this
  // check an empty caption would pass the blue test.
  EXPECT_LT(darkest, 3 * 200) << "the caption is drawn";
  EXPECT_EQ(blueish, 0) << "no blue behind the caption";
  grabToPng(popover->window(), "header-user-popover-body");
  popover->close();

  // The tip: the texts stay inside the view and clear of the background's picture.
  AGUserInfoManager::sharedManager().deleteUserInfo();
  // With the team user gone the parental item is part of the bar again, which gives the tip an
  // item to belong to.
  header->update();
  header->showPCMTipPopover();
  auto* tip = qobject_cast<AGPCMTipViewController*>(header->pcmTipPopover()->contentView());
  ASSERT_TRUE(tip);
  // Rendered at the tip's own size, so a label's geometry can be used directly as pixel
  // coordinates in it.
  QImage background = AGAssets::image("bg_pcm_tip", tip->size()).toImage();
  for (QLabel* text : {tip->titleLabel(), tip->detailLabel()}) {
    QRect r = text->geometry();
    // Leaves a margin of 20 pixels on both sides: for a tip 260 wide the texts must lie within x
    // 20 to 239.
    EXPECT_TRUE(QRect(QPoint(0, 0), tip->size()).adjusted(20, 0, -20, 0).contains(r)) << text->objectName().toStdString();
    // The picture is the darker shape over the light gradient: none of it under a text.
    int pictured = 0;
    // Checks the label's whole rectangle, not just its glyphs, so a longer text in the same label
    // stays clear too. A red value under 170 counts as the picture.
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) pictured += background.pixelColor(x, y).red() < 170;
    EXPECT_EQ(pictured, 0) << text->objectName().toStdString() << " runs under the picture";
  }
  EXPECT_FALSE(tip->detailLabel()->geometry().intersects(tip->openButton()->geometry()));
  grabToPng(header->pcmTipPopover()->window(), "header-pcm-tip-layout");
}

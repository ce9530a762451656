// The main window: navigation between the two pages, the Full Disk Access check on both system
// branches, and the tools page's windows and pages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <QApplication>
#include <QMenuBar>
#include <QTest>

#include "App/Main/AGMainViewController.h"
#include "App/Main/AGMainWindowController.h"
#include "App/Testing/FakeDaemon.h"
#include "App/Testing/LogWaiter.h"
#include "App/Testing/ScopedAppLink.h"
#include "App/Testing/TestRoot.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGButton.h"
#include "frameworks/AGCommon/UI/AGColor.h"
#include "frameworks/AGCommon/UI/AGFullDiskAccessViewController.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/JXCoreFunction/JXFullDiskAccessManager.h"
#include "platform/app/ConsoleUser.h"
#include "platform/app/OSVersion.h"
#include "platform/app/RecordingWorkspace.h"
#include "platform/app/testing/GuiTest.h"
#include "platform/testing/TempFolder.h"
#include "platform/root/Root.h"

using namespace platform::app::testing;

namespace {

// These tests drive the real main window with simulated mouse clicks and read the results from
// widgets, the usage log and a recording workspace that stands in for opening folders and pages.
// Each test builds the window through open() or by hand, and a terminate handler counts quits
// instead of ending the process. The access status and the system version are overridden for the
// whole process, so the status is cleared after each test and the version is held by a scoped
// object. Tests that choose a status must do so before the window shows, because the access check
// runs once at that moment.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(env.path().empty());
    JXFullDiskAccessManager::resetOpenedSettingsCount();
  }
  void TearDown() override {
    // The window goes first, while the test root and the link it works with are still alive.
    // Clearing the status afterwards removes the override, so the next test starts from the real
    // check.
    main.reset();
    JXFullDiskAccessManager::setStatus(std::nullopt);
  }
  // Shows a fresh window and returns only after its access check has run, so a caller can examine
  // the alert at once. Calling it again replaces the earlier window: the new controller is built
  // before the old one is destroyed, and references taken from the old one are then dead.
  AGMainViewController& open() {
    main = std::make_unique<AGMainWindowController>();
    // Quitting is only counted, so a test can carry on after it and compare the number. The
    // handler captures the fixture, which outlives the window because TearDown resets the window.
    main->setTerminateHandler([this] { ++terminations; });
    main->window()->move(150, 100);
    main->showWindow();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(main->window()));
    // The access check waits for the window to be on screen.
    EXPECT_TRUE(waitUntil([&] { return main->controller()->fullDiskAccessChecked(); }));
    return *main->controller();
  }
  // Compares identity, not type: the selected page has to be the very object given.
  bool shows(QObject* page) { return main->controller()->selectedViewController() == page; }

  TestRoot env;
  ScopedAppLink link;
  // Refers to the recorder inside env, so env has to be declared, and therefore constructed,
  // before it.
  platform::app::RecordingWorkspace& workspace = env.workspace;
  std::unique_ptr<AGMainWindowController> main;
  int terminations = 0;
};

}  // namespace

// Follows the count of event 1012 through a series of clicks. Opening the tools page makes it 1,
// clicking the selected item again and going to the antivirus page leave it at 1, and returning to
// the tools makes it 2.
TEST_F(WindowTest, NavigationSwitchesPagesAndReports1012OnlyOnAChange) {
  LogWaiter log;
  AGMainViewController& view = open();
  EXPECT_EQ(main->window()->size(), QSize(880, 540));
  EXPECT_EQ(view.antivirusNavView()->titleTextField()->text(), QStringLiteral("病毒查杀"));
  EXPECT_EQ(view.toolNavView()->titleTextField()->text(), QStringLiteral("小工具"));
  EXPECT_TRUE(view.antivirusNavView()->isSelected());
  EXPECT_TRUE(view.virusViewController()->view()->isVisible());
  // This has to be asked before toolViewController() is first used; the page is expected to exist
  // only after the click below.
  EXPECT_FALSE(view.hasToolViewController());  // made on its first selection
  EXPECT_EQ(AGAssets::recordedAsset(view.antivirusNavView()->iconImageView(), "image"), "icon_nav_antivirus_selected");
  EXPECT_EQ(AGAssets::recordedAsset(view.toolNavView()->iconImageView(), "image"), "icon_nav_tools_normal");
  grabToPng(main->window(), "main-window-antivirus");

  QTest::mouseClick(view.toolNavView(), Qt::LeftButton);
  ASSERT_TRUE(view.hasToolViewController());
  // The pointer is kept so that a later visit can be shown to reuse this page instead of building
  // another, which would lose the page's open tool windows.
  AGToolViewController* tools = view.toolViewController();
  EXPECT_TRUE(shows(tools));
  EXPECT_TRUE(tools->view()->isVisible());
  EXPECT_FALSE(view.virusViewController()->view()->isVisible());
  EXPECT_TRUE(view.toolNavView()->isSelected());
  EXPECT_FALSE(view.antivirusNavView()->isSelected());
  EXPECT_EQ(log.count("usage report: event 1012"), 1u);
  grabToPng(main->window(), "main-window-tools");

  QTest::mouseClick(view.toolNavView(), Qt::LeftButton);  // already selected: nothing
  EXPECT_EQ(log.count("usage report: event 1012"), 1u);
  QTest::mouseClick(view.antivirusNavView(), Qt::LeftButton);
  EXPECT_TRUE(shows(view.virusViewController()));
  EXPECT_FALSE(tools->view()->isVisible());
  EXPECT_EQ(log.count("usage report: event 1012"), 1u);  // no event for the antivirus page
  QTest::mouseClick(view.toolNavView(), Qt::LeftButton);
  EXPECT_EQ(view.toolViewController(), tools);  // the same tools page
  EXPECT_EQ(log.count("usage report: event 1012"), 2u);
  // Called while the tools page is selected, so it has to lead back to the antivirus page. That
  // page reaches the main controller as its tab delegate, which is checked next.
  view.switchTab();
  EXPECT_TRUE(shows(view.virusViewController()));
  EXPECT_EQ(view.virusViewController()->mainTabDelegate(), &view);
}

// Checks the three background strengths of an item: 0.08 when selected, 0.04 when hovered and 0
// otherwise. The selected strength wins over the hovered one.
TEST_F(WindowTest, NavigationItemsShowTheirStateBehindThem) {
  AGMainViewController& view = open();
  QColor blue = AGAssets::color("color_blue");
  // Samples a pixel 4 in from the right edge and 4 down. The icon begins at y 9, so the pixel
  // shows the background and not the icon.
  auto behind = [](AGNavView* item) { return grabImage(item).pixelColor(item->width() - 4, 4); };
  QColor strip = grabImage(view.navContentView()).pixelColor(2, 2);
  EXPECT_DOUBLE_EQ(view.antivirusNavView()->backgroundOpacity(), 0.08);
  // The expected colour is computed from the strip's own pixel, 8 percent blue laid over it, so
  // the test holds for whatever colours the assets define. The tolerance of 3 absorbs rounding in
  // the painting.
  EXPECT_TRUE(closeTo(behind(view.antivirusNavView()), blendWithColor(strip, blue, 0.08), 3));
  EXPECT_DOUBLE_EQ(view.toolNavView()->backgroundOpacity(), 0);
  QTest::mouseMove(view.toolNavView(), QPoint(40, 20));
  // Hover arrives through the event loop, so the opacity is polled before its exact value is
  // compared.
  ASSERT_TRUE(waitUntil([&] { return view.toolNavView()->backgroundOpacity() > 0; }));
  EXPECT_DOUBLE_EQ(view.toolNavView()->backgroundOpacity(), 0.04);
  QTest::mouseMove(view.antivirusNavView(), QPoint(40, 20));  // hovering the selected item changes nothing
  ASSERT_TRUE(waitUntil([&] { return view.toolNavView()->backgroundOpacity() == 0; }));
  EXPECT_DOUBLE_EQ(view.antivirusNavView()->backgroundOpacity(), 0.08);
  EXPECT_EQ(view.antivirusNavView()->iconImageView()->geometry(), QRect(20, 9, 30, 30));
  // The icon ends at 20 + 30 = 50, so a title starting at 57 leaves a gap of 7.
  EXPECT_EQ(agLeft(view.antivirusNavView()->titleTextField()), 57);
}

// Each system version is taken through two fresh windows: one where the alert is cancelled, and
// one where the alert leads to a guide that is then refused. Both have to end in exactly one quit.
TEST_F(WindowTest, DenyingFullDiskAccessQuitsOnEitherBranch) {
  // The cases sit on both sides of the boundary at 11.4: 11.4.0 itself belongs to the newer guide
  // and 11.3.0 to the older one. The alert's text changes at the same point.
  struct Case {
    platform::app::OSVersion os;
    const char* description;
    bool newerGuide;
  } cases[] = {{{12, 0, 0}, "11.4及以上系统需授予完全磁盘访问权限", true},
               {{11, 4, 0}, "11.4及以上系统需授予完全磁盘访问权限", true},
               {{11, 3, 0}, "10.15及以上系统需授予完全磁盘访问权限", false},
               {{10, 15, 7}, "10.15及以上系统需授予完全磁盘访问权限", false}};
  // Status 0 stands for denied access and stays in force for all the cases;
  // GrantingInTheGuideLetsTheApplicationRun uses 2 for granted.
  JXFullDiskAccessManager::setStatus(0);
  for (auto& c : cases) {
    // Set before open(), because the check that picks the text runs while the window is shown. It
    // lasts for both windows of this round and ends with it.
    platform::app::ScopedOSVersion os(c.os);
    std::string name = c.os.description();
    // The alert's cancel quits.
    AGMainViewController& view = open();
    ASSERT_TRUE(view.alertViewController()) << name;
    VXAlertViewController& alert = *view.alertViewController();
    EXPECT_TRUE(alert.window()->isVisible());
    EXPECT_EQ(alert.window()->height(), 133);
    EXPECT_EQ(alert.window()->parentWidget(), main->window());  // a child window above the main window
    EXPECT_EQ(alert.title(), QStringLiteral("需授予完全磁盘访问权限才能查杀病毒"));
    EXPECT_EQ(alert.description(), QString::fromUtf8(c.description)) << name;
    EXPECT_EQ(alert.cancelButton()->text(), QStringLiteral("取消"));
    EXPECT_EQ(alert.okButton()->text(), QStringLiteral("前往授权"));
    grabToPng(alert.window(), "full-disk-alert-" + name);
    QTest::mouseClick(alert.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(terminations, 1) << name;

    // "前往授权" opens the guide of the branch; refusing there quits too.
    terminations = 0;
    // A second window is needed because the check runs once per window and the first alert has
    // been answered. The count was zeroed just before, so the quit expected at the end of the
    // round can only come from the guide.
    AGMainViewController& again = open();
    QTest::mouseClick(again.alertViewController()->okButton(), Qt::LeftButton);
    EXPECT_FALSE(again.alertViewController()->window()->isVisible());
    if (c.newerGuide) {
      // Exactly one of the two guide controllers may exist: this branch requires the newer one and
      // the absence of the older one, and the other branch requires the reverse.
      ASSERT_TRUE(again.fullDiskPermissionWndController()) << name;
      EXPECT_FALSE(again.permissionGuideWndController());
      QWidget* window = again.fullDiskPermissionWndController()->window();
      EXPECT_TRUE(window->isVisible());
      EXPECT_EQ(window->windowModality(), Qt::WindowModal);
      // The window controller hands out its page as a general controller, so the cast also proves
      // which page is displayed; a different page gives null and stops the test.
      auto* guide = qobject_cast<AGFullDiskAccessViewController*>(again.fullDiskPermissionWndController()->displayedViewController());
      ASSERT_TRUE(guide);
      EXPECT_EQ(guide->openButton()->text(), QStringLiteral("打开个人文件夹"));
      QTest::mouseClick(guide->openButton(), Qt::LeftButton);
      EXPECT_EQ(JXFullDiskAccessManager::openedSettingsCount(), 1);
      ASSERT_FALSE(workspace.opens().empty());
      EXPECT_EQ(workspace.opens().back().target, "file://" + platform::root::under(env.path(), "/Users/demo"));
      // Two cases take this branch. Without the reset the second one would find a count of 2 where
      // 1 is expected.
      JXFullDiskAccessManager::resetOpenedSettingsCount();
      grabToPng(window, "full-disk-guide-newer");
      // The status is still 0 at this point, so closing the window counts as a refusal and has to
      // quit, just as the cancel button does in the other guide.
      window->close();  // closed without the access
    } else {
      ASSERT_TRUE(again.permissionGuideWndController()) << name;
      EXPECT_FALSE(again.fullDiskPermissionWndController());
      auto& guide = *again.permissionGuideWndController();
      EXPECT_TRUE(guide.window()->isVisible());
      EXPECT_EQ(guide.imageName(), "full_disk_permission_guide");
      EXPECT_EQ(guide.imageBundle(), "AGCommon");
      EXPECT_EQ(guide.imageHeight(), 680);
      EXPECT_TRUE(guide.needCheckMonitorFullDiskAuthorizationStatus());
      EXPECT_EQ(guide.settingsButton()->text(), QStringLiteral("前往设置"));
      EXPECT_EQ(guide.confirmButton()->text(), QStringLiteral("确定"));
      // Centred on the main window as far as the screen lets it: the whole window stays on it.
      EXPECT_EQ(agWindowCenter(guide.window()).x(), agWindowCenter(main->window()).x());
      EXPECT_TRUE(agAvailableScreenGeometry(guide.window()).contains(guide.window()->frameGeometry()));
      grabToPng(guide.window(), "full-disk-guide-older");
      // "前往设置" opens the user's folder: this system has no settings pane for the access.
      QTest::mouseClick(guide.settingsButton(), Qt::LeftButton);
      ASSERT_FALSE(workspace.opens().empty());
      EXPECT_EQ(workspace.opens().back().target, "file://" + platform::root::under(env.path(), "/Users/demo"));
      QTest::mouseClick(guide.cancelButton(), Qt::LeftButton);
    }
    EXPECT_EQ(terminations, 1) << name;
    // Starts the next version from zero; the cancel check at the top of the loop expects exactly
    // 1.
    terminations = 0;
  }
}

// An unreadable protected folder is what the alert and the guide explain, on every system version;
// the guide closes without quitting once the folder is readable again.
TEST_F(WindowTest, AnUnreadableProtectedFolderIsExplainedByTheGuideThatNamesIt) {
  // Only root may give files to another user, so without it the setup below cannot be made and the
  // test is skipped, not failed.
  if (::geteuid() != 0) GTEST_SKIP() << "the home is handed to another user: needs root";
  const std::string home = platform::root::under(env.path(), "/Users/demo");
  // The empty entry stands for the home itself, so the home and three folders in it all change
  // owner. It comes first, before the folders below it.
  for (const char* sub : {"", "/Documents", "/Downloads", "/Desktop"}) {
    std::filesystem::create_directories(home + sub);
    ASSERT_EQ(::chown((home + sub).c_str(), 4242, 4242), 0);
  }
  // One version from each side of the 11.4 boundary. Both have to lead to the same guide, unlike a
  // denied status, where 10.15.7 gets the older one.
  for (platform::app::OSVersion version : {platform::app::OSVersion{12, 0, 0}, platform::app::OSVersion{10, 15, 7}}) {
    platform::app::ScopedOSVersion os(version);
    std::string name = version.description();
    // Done in every round, because the previous round ended by making the folder readable again.
    // No status is set in this test, so the alert has to come from the folder's mode.
    ASSERT_EQ(::chmod((home + "/Desktop").c_str(), 0), 0);
    AGMainViewController& view = open();
    ASSERT_TRUE(view.alertViewController()) << name;
    EXPECT_EQ(view.alertViewController()->title(), QStringLiteral("需恢复文件夹的读取权限才能查杀病毒"));
    EXPECT_EQ(view.alertViewController()->description(),
              QStringLiteral("无法读取“/home/demo/Desktop”，杀毒服务自有权限，无需在设置中授权。"));
    QTest::mouseClick(view.alertViewController()->okButton(), Qt::LeftButton);
    EXPECT_FALSE(view.permissionGuideWndController()) << name;
    ASSERT_TRUE(view.fullDiskPermissionWndController()) << name;
    auto* guide = qobject_cast<AGFullDiskAccessViewController*>(view.fullDiskPermissionWndController()->displayedViewController());
    ASSERT_TRUE(guide);
    EXPECT_TRUE(guide->detail().contains(QStringLiteral("“/home/demo/Desktop”：所有者 demo，权限 000"))) << name;
    EXPECT_EQ(guide->confirmButton()->text(), QStringLiteral("我已恢复"));
    // The recorder lives for the whole test and keeps the openings of earlier rounds, so the click
    // is measured as one more than before it.
    size_t opened = workspace.opens().size();
    QTest::mouseClick(guide->openButton(), Qt::LeftButton);
    ASSERT_EQ(workspace.opens().size(), opened + 1);
    EXPECT_EQ(workspace.opens().back().target, "file://" + home);
    ASSERT_EQ(::chmod((home + "/Desktop").c_str(), 0755), 0);  // mended meanwhile
    // Confirming checks again. The folder was given mode 0755 just before, so the guide closes and
    // the quit count stays at 0.
    QTest::mouseClick(guide->confirmButton(), Qt::LeftButton);
    EXPECT_FALSE(view.fullDiskPermissionWndController()->window()->isVisible());
    EXPECT_EQ(terminations, 0) << name;
    // Destroys the window while this round's system version is still in force. The view and guide
    // obtained above must not be used after this.
    main.reset();
  }
  // Readable and no setting: no alert.
  AGMainViewController& view = open();
  EXPECT_FALSE(view.alertViewController());
}

// Builds the window by hand instead of through open(), which shows it straight away and would
// leave no moment to look at the state before that.
TEST_F(WindowTest, TheFullDiskAccessAlertWaitsForTheMainWindowToBeOnScreen) {
  JXFullDiskAccessManager::setStatus(0);
  main = std::make_unique<AGMainWindowController>();
  main->setTerminateHandler([this] { ++terminations; });
  // Lets pending events run, so that an alert queued by the constructor would have appeared by the
  // time its absence is checked.
  processEvents();
  // An alert raised before its window is mapped would be modal to nothing on screen.
  EXPECT_FALSE(main->controller()->alertViewController()) << "no alert before the main window shows";
  EXPECT_FALSE(main->controller()->fullDiskAccessChecked());
  main->showWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(main->window()));
  ASSERT_TRUE(waitUntil([&] { return main->controller()->alertViewController() != nullptr; }));
  QWidget* alert = main->controller()->alertViewController()->window();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(alert));
  EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
  EXPECT_EQ(alert->parentWidget(), main->window());
  // Checked once: showing the window again raises no second alert.
  auto* first = main->controller()->alertViewController();
  main->window()->hide();
  main->showWindow();
  processEvents();
  EXPECT_EQ(main->controller()->alertViewController(), first);
}

// The counterpart of a refusal: the same alert and guide are passed through, but the status turns
// to 2 before the confirm button is pressed, so the guide closes and nothing quits.
TEST_F(WindowTest, GrantingInTheGuideLetsTheApplicationRun) {
  JXFullDiskAccessManager::setStatus(0);
  platform::app::ScopedOSVersion os({12, 0, 0});
  AGMainViewController& view = open();
  QTest::mouseClick(view.alertViewController()->okButton(), Qt::LeftButton);
  auto* guide = qobject_cast<AGFullDiskAccessViewController*>(view.fullDiskPermissionWndController()->displayedViewController());
  JXFullDiskAccessManager::setStatus(2);  // granted in the system's settings meanwhile
  QTest::mouseClick(guide->confirmButton(), Qt::LeftButton);
  EXPECT_FALSE(view.fullDiskPermissionWndController()->window()->isVisible());
  EXPECT_EQ(terminations, 0);
}

// Takes each of the four tool windows through one cycle: open, move away, click again, close,
// click once more. The page's stored controller has to be kept while the window is open and
// dropped when it closes.
TEST_F(WindowTest, EachToolWindowOpensOnceReCentresAndOpensAnewAfterClosing) {
  AGMainViewController& view = open();
  view.selectNav(AGNavView::kTools);
  AGToolViewController* tools = view.toolViewController();
  struct Case {
    ClickableLabel* field;
    int event;
    // Asked anew at each call, because the page's controller changes during the cycle: set by a
    // click, empty after closing, then set again.
    std::function<JXBaseWindowController*()> controller;
    const char* className;
  } cases[] = {
      {tools->hardwareTextField(), 1013, [&] { return tools->hardWareWindowController(); }, "PommelHardwareWindowController"},
      {tools->netSpeedTextField(), 1014, [&] { return tools->netSpeedWindowcontroller(); }, "VXNetWndController"},
      {tools->loginItemTextField(), 1015, [&] { return tools->loginItemWindowController(); }, "VXLoginItemManageWindowController"},
      {tools->appUninstallTextField(), 1016, [&] { return tools->uninstallWindowController(); }, "YdUninstallWindowController"},
  };
  for (auto& c : cases) {
    // A new log for each case, so the count of 2 below covers just the two clicks made so far in
    // this round.
    LogWaiter log;
    QTest::mouseClick(c.field, Qt::LeftButton);
    JXBaseWindowController* first = c.controller();
    ASSERT_TRUE(first) << c.className;
    EXPECT_EQ(first->className(), c.className);
    EXPECT_TRUE(first->window()->isVisible());
    EXPECT_EQ(agWindowCenter(first->window()), tools->getCenterPoint());
    EXPECT_EQ(tools->getCenterPoint(), agWindowCenter(main->window()));
    // Moved away, then clicked again: the same window, centred again.
    first->window()->move(0, 0);
    QTest::mouseClick(c.field, Qt::LeftButton);
    EXPECT_EQ(c.controller(), first);
    EXPECT_EQ(agWindowCenter(first->window()), tools->getCenterPoint());
    // Both clicks are reported, the one that made the window and the one that merely centred it
    // again.
    EXPECT_EQ(log.count("usage report: event " + std::to_string(c.event)), 2u);
    // Closed: dropped; the next click makes a new one.
    first->window()->close();
    EXPECT_FALSE(c.controller()) << c.className;
    QTest::mouseClick(c.field, Qt::LeftButton);
    ASSERT_TRUE(c.controller());
    EXPECT_TRUE(c.controller()->window()->isVisible());
    c.controller()->window()->close();
  }
  // The page is told of a closing by class name. A name that belongs to none of its windows has to
  // pass without effect.
  tools->windowWillDismiss("SomeOtherWindowController");  // ignored
  // The two web pages.
  LogWaiter log;
  QTest::mouseClick(tools->appMarketTextField(), Qt::LeftButton);
  QTest::mouseClick(tools->deepCleanTextField(), Qt::LeftButton);
  auto opens = workspace.opens();
  // Exactly two also shows that none of the clicks on the tool windows opened anything through the
  // workspace.
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].target, std::string(kAGSiblingProductSite) + "/lab/");
  EXPECT_EQ(opens[1].target, kAGSiblingProductSite);
  EXPECT_EQ(log.count("usage report: event 1017"), 1u);
  EXPECT_EQ(log.count("usage report: event 1018"), 1u);
}

TEST_F(WindowTest, ClosingTheMainWindowEndsTheApplication) {
  open();
  EXPECT_EQ(main->controller()->getCenterPoint(), agWindowCenter(main->window()));
  main->window()->close();
  EXPECT_EQ(terminations, 1);
}

// The bar adds its own height to the window and pushes the content down without shrinking it. With
// a bar 22 high, the window would be 880 by 562 and the content would start at y 22.
TEST_F(WindowTest, AMenuBarShownInTheWindowSitsAboveTheContent) {
  open();
  auto* bar = new QMenuBar();
  bar->addMenu("Aegiron")->addAction(QStringLiteral("检查更新"))->setObjectName("updateMenuItemOnClick:");
  main->adoptMenuBar(bar);
  int h = bar->height();
  ASSERT_GT(h, 0);
  EXPECT_EQ(main->window()->size(), QSize(880, 540 + h));
  EXPECT_EQ(main->controller()->view()->geometry(), QRect(0, h, 880, 540));
  // The search goes through the window's child tree, so finding the action shows that the bar,
  // made here without a parent, now belongs to the window.
  EXPECT_TRUE(main->window()->findChild<QAction*>("updateMenuItemOnClick:"));
  grabToPng(main->window(), "main-window-with-menu");
}

// Starts two connection tests against one daemon. The first is left hanging, and the second still
// has to get its answer, which it could not if the first held up the caller.
TEST_F(WindowTest, TheLinkTestRunsOffTheMainThread) {
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  daemon.setTestAnswer(FakeDaemon::TestAnswer::Silence);  // a daemon that never answers
  ScopedAppLink linkToThisDaemon;  // connects to the daemon now listening
  AGMainViewController& view = open();
  LogWaiter log;
  view.btn3Click();  // returns at once: the window stays responsive
  EXPECT_EQ(log.count("test connection..."), 1u);
  // The daemon must already hold the first call before its answer is changed; otherwise that call
  // might be answered with OK and nothing would be left hanging.
  ASSERT_TRUE(daemon.waitForTestCalls(1));
  daemon.setTestAnswer(FakeDaemon::TestAnswer::Ok);
  view.btn3Click();
  EXPECT_TRUE(log.waitFor("result = OK"));
  daemon.stop();  // the first test ends with the connection
}

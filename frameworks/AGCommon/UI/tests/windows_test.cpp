// The common windows: toast, alert, tips window, web window and the base controller's closing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include "frameworks/AGCommon/UI/AGAlertWindowController.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGButton.h"
#include "frameworks/AGCommon/UI/AGCommonTipsWindowController.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/AGCommon/UI/AGToastWindowController.h"
#include "frameworks/AGCommon/UI/AGWebWindowController.h"
#include "frameworks/AGCommon/UI/AGWindowActivity.h"
#include "frameworks/AGCommon/UI/AGWindowStyle.h"
#include "platform/app/RecordingWorkspace.h"
#include "platform/app/testing/GuiTest.h"
#include "platform/clock/Clock.h"

using namespace platform::app::testing;

namespace {

// Drives the shared windows as a user would, by showing them, clicking their buttons and closing
// them, and checks what their delegates hear. The recorders note the callbacks so that a test can
// compare their order and number. Time, the workspace that opens pages and the toast log are
// replaced or reset inside the tests that need them. A delegate is declared before a controller
// that lives on the stack, so it is still there when the controller is destroyed.
struct AlertRecorder : AGAlertViewControllerDelegate {
  std::vector<std::string> calls;
  void negativeButtonOnClickInWindow(AGAlertWindowController*) override { calls.push_back("negative"); }
  void positiveButtonOnClickInWindow(AGAlertWindowController*) override { calls.push_back("positive"); }
  void alertWindowWillClose(AGAlertWindowController*) override { calls.push_back("close"); }
};

// Counts the closings and lets a test act in the middle of one through onClose.
struct WindowRecorder : AGBaseWindowDelegate {
  std::function<void(AGBaseWindowController*)> onClose;
  int closes = 0;
  void windowWillClose(AGBaseWindowController* c) override {
    ++closes;
    // Comes last because onClose may delete c, after which the controller must not be touched.
    if (onClose) onClose(c);
  }
};

}  // namespace

TEST(Toast, ShowsItsTextAboveItsWindowAndHidesOnTheClock) {
  auto clock = std::make_shared<platform::clock::VirtualClock>();
  // The toast's timeout follows this clock, so the test moves time by hand and never sleeps for
  // the toast's full duration.
  platform::clock::ScopedClock scoped(clock);
  AGToastRecorder::reset();
  QWidget parent;
  parent.setObjectName("AGRecordWindow");
  parent.resize(640, 420);
  parent.move(100, 80);
  parent.show();
  // One row for each toast type. Type 0 has no icon, so the asset recorded on its label is
  // expected to be empty.
  struct Case {
    QString tips;
    int type;
    const char* icon;
  } cases[] = {{QStringLiteral("已删除"), 1, "icon_toast_success"},
               {QStringLiteral("部分文件恢复失败"), 2, "icon_toast_failure"},
               {QStringLiteral("请先同意《使用协议》，《隐私保护指引》和《儿童隐私保护声明》"), 0, ""}};
  for (auto& c : cases) {
    auto* toast = new AGToastWindowController(&parent);
    toast->setTips(c.tips);
    toast->setType(c.type);
    toast->setWindowCenterPositon(agWindowCenter(&parent));
    toast->showWindow();
    ASSERT_TRUE(toast->window()->isVisible());
    auto* text = findNamed<QLabel>(toast->window(), "toastText");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), c.tips);
    EXPECT_EQ(AGAssets::recordedAsset(findNamed<QLabel>(toast->window(), "toastIcon"), "image"), c.icon);
    auto last = AGToastRecorder::last();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->tips, c.tips);
    EXPECT_EQ(last->type, c.type);
    // The record names the parent by its object name, which is why the parent is given one above.
    EXPECT_EQ(last->parentWindow, "AGRecordWindow");
    EXPECT_EQ(last->center, agWindowCenter(&parent));
    grabToPng(toast->window(), QString("toast-type-%1").arg(c.type).toStdString());
    // Stops a tenth of a second short of the limit, where the toast must still be up. The next
    // step of 0.1 reaches the limit exactly.
    clock->advance(platform::clock::seconds(AGToastWindowController::kToastSeconds - 0.1));
    processEvents();
    EXPECT_TRUE(toast->window()->isVisible());
    clock->advance(platform::clock::seconds(0.1));
    // The hiding may need a turn of the event loop after the clock has moved, so it is waited for
    // and not checked at once.
    ASSERT_TRUE(waitUntil([&] { return !toast->window()->isVisible(); }));
  }
  // The recorder was reset once, before the loop, so it holds one record for each of the three
  // toasts.
  EXPECT_EQ(AGToastRecorder::records().size(), 3u);
}

TEST(Alert, ButtonsTellTheDelegateAndCloseOnce) {
  QWidget parent;
  parent.setObjectName("AGQuarantineWindow");
  parent.resize(640, 420);
  parent.show();
  // Each button gets a fresh alert and a fresh recorder, so the calls of the first round cannot
  // leak into the second.
  for (const char* button : {"negativeButton", "positiveButton"}) {
    AlertRecorder delegate;
    AGAlertWindowController alert(&parent);
    alert.setAlertTitle(QStringLiteral("隔离区的文件是风险文件，可能对您的电脑造成危害。确定要恢复吗？"));
    alert.setAlertType(0);
    alert.setPositionType(2);
    alert.setCenterPoint(QPoint(500, 400));
    alert.setNegativeButtonTitle(QStringLiteral("恢复"));
    alert.setPositiveButtonTitle(QStringLiteral("取消"));
    alert.setAlertDelegate(&delegate);
    alert.showAlert();
    ASSERT_TRUE(alert.window()->isVisible());
    EXPECT_EQ(agWindowCenter(alert.window()), QPoint(500, 400));
    EXPECT_EQ(alert.negativeButton()->text(), QStringLiteral("恢复"));
    EXPECT_EQ(alert.positiveButton()->text(), QStringLiteral("取消"));
    if (std::string(button) == "negativeButton") grabToPng(alert.window(), "alert-restore");
    QTest::mouseClick(findNamed<QPushButton>(alert.window(), button), Qt::LeftButton);
    EXPECT_FALSE(alert.window()->isVisible());
    std::string expected = std::string(button) == "negativeButton" ? "negative" : "positive";
    // Comparing the whole list fixes the order, the button first and the close after it, and rules
    // out a second close message.
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{expected, "close"}));
  }
}

TEST(WindowStyle, AShownWindowKeepsItsNativeWindowAndAWindowOfAParentIsItsTransient) {
  QWidget parent;
  parent.resize(400, 300);
  ASSERT_TRUE(showAndWait(&parent));
  // A window over the parent, shown, then styled (as a page's controller does when it appears).
  QWidget child(&parent, Qt::Window);
  child.resize(200, 150);
  ASSERT_TRUE(showAndWait(&child));
  // Taken before the styling because QWidget::setWindowFlags hides a visible widget, and changing
  // flags can cost it its native window. The same handle, geometry and visibility afterwards show
  // that the style was applied in place.
  QWindow* handle = child.windowHandle();
  QRect where = child.geometry();
  agSetWindowStyleMask(&child, kAGWindowTitled | kAGWindowClosable);
  processEvents();
  EXPECT_EQ(child.windowHandle(), handle) << "the native window was made again";
  EXPECT_TRUE(child.isVisible());
  EXPECT_TRUE(handle->isVisible());
  EXPECT_EQ(child.geometry(), where);
  // A window with a parent becomes a dialog, whereas the parentless one at the end of this test
  // stays a Qt::Window.
  EXPECT_EQ(child.windowType(), Qt::Dialog);
  EXPECT_EQ(handle->transientParent(), parent.windowHandle());
  EXPECT_TRUE(handle->flags() & Qt::WindowCloseButtonHint);
  // The mask left out kAGWindowMiniaturizable, so the hint must be missing from the native window
  // too.
  EXPECT_FALSE(handle->flags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(agWindowStyleMask(&child), kAGWindowTitled | kAGWindowClosable);
  // A window of its own stays a plain window; styled while hidden, the flags are its own at once.
  QWidget top;
  agSetWindowStyleMask(&top, kAGWindowTitled | kAGWindowClosable | kAGWindowMiniaturizable);
  EXPECT_EQ(top.windowType(), Qt::Window);
  EXPECT_TRUE(top.windowFlags() & Qt::WindowMinimizeButtonHint);
}

TEST(BaseWindow, TheDelegateMayDropTheControllerWhileItCloses) {
  WindowRecorder delegate;
  auto* controller = new AGBaseWindowController("AGTestWindow", QSize(320, 200));
  // A QPointer becomes null when the widget is destroyed, so the window can be watched after its
  // controller is gone.
  QPointer<QWidget> window = controller->window();
  // Deletes the controller from within its own callback. From here on the test must use window and
  // not controller.
  delegate.onClose = [](AGBaseWindowController* c) { delete c; };
  controller->setDelegate(&delegate);
  controller->showWindow();
  EXPECT_TRUE(AGWindowActivity::keyAndFrontWindows().contains("AGTestWindow"));
  // Closed through the widget, so the controller is deleted while the window's close() is still on
  // the stack.
  window->close();
  EXPECT_EQ(delegate.closes, 1);
  // The widget may outlive the close call and go only once events are processed, hence the wait.
  ASSERT_TRUE(waitUntil([&] { return window.isNull(); }));
}

TEST(BaseWindow, ClosingTellsTheDelegateOncePerShowing) {
  WindowRecorder delegate;
  AGBaseWindowController controller("AGTestWindow", QSize(320, 200));
  controller.setDelegate(&delegate);
  controller.showWindow();
  controller.close();
  controller.close();  // already closed
  EXPECT_EQ(delegate.closes, 1);
  // Showing the window again arms the message once more, so the next close counts.
  controller.showWindow();
  // Closing the widget directly must reach the delegate just as the controller's close() does.
  controller.window()->close();
  EXPECT_EQ(delegate.closes, 2);
}

TEST(TipsWindow, HostsItsContentAtTheContentsSize) {
  auto* content = new QLabel(QStringLiteral("守护青少年健康成长"));
  content->resize(350, 350);
  bool closing = false;
  // The window takes its size from the content and becomes its parent. By Qt's rules the content
  // is then deleted along with it, so the test does not delete the label.
  AGCommonTipsWindowController tips(content);
  tips.setWindowWillCloseBlock([&] { closing = true; });
  EXPECT_EQ(tips.window()->size(), QSize(350, 350));
  EXPECT_EQ(content->parentWidget(), tips.window());
  tips.showWindow();
  tips.close();
  EXPECT_TRUE(closing);
}

TEST(WebWindow, NamesItsPageAndOpensItInTheBrowser) {
  platform::app::RecordingWorkspace workspace;
  // Keeps the earlier workspace to put it back at the end. Otherwise the shared pointer would go
  // on pointing at this test's local object.
  auto* previous = platform::app::AppWorkspace::setShared(&workspace);
  struct Recorder : AGWebWindowControllerDelegate {
    int closes = 0;
    void webWindowWillClose(AGWebWindowController*) override { ++closes; }
  } delegate;
  {
    // The controller lives in an inner block, so the count checked after it also covers its
    // destruction: an explicit close followed by the destructor must still give one message.
    AGWebWindowController web(1);
    web.setWebDelegate(&delegate);
    web.showWindow();
    EXPECT_EQ(findNamed<QLabel>(web.window(), "webTitle")->text(), QStringLiteral("加入团队"));
    EXPECT_EQ(findNamed<QLabel>(web.window(), "webAddress")->text(), AGWebWindowController::kJoinTeamAddress);
    QTest::mouseClick(findNamed<QPushButton>(web.window(), "openInBrowserButton"), Qt::LeftButton);
    ASSERT_EQ(workspace.opens().size(), 1u);
    EXPECT_EQ(workspace.opens()[0].target, AGWebWindowController::kJoinTeamAddress);
    web.close();
  }
  EXPECT_EQ(delegate.closes, 1);
  platform::app::AppWorkspace::setShared(previous);
}

TEST(ScreenPlacement, EveryWindowShownOrCentredStaysInsideTheAvailableScreen) {
  QRect available = agAvailableScreenGeometry(nullptr);
  ASSERT_FALSE(available.isEmpty());
  // Both at and topLeft are relative to the available area. A window 300 wide placed at width -
  // 100 would stick out by 200, so it is moved back to width - 300. For the one 200 taller than
  // the screen, fitting the bottom would put its top at -200, so the top edge wins and y is 0.
  struct Case {
    const char* what;
    QPoint at;
    QSize size;
    QPoint topLeft;  // where it ends up, relative to the available area's top-left
  } cases[] = {
      {"above the top edge", {40, -500}, {300, 200}, {40, 0}},
      {"left of the screen", {-400, 60}, {300, 200}, {0, 60}},
      {"past the bottom right", {available.width() - 100, available.height() - 50}, {300, 200},
       {available.width() - 300, available.height() - 200}},
      // Larger than the screen: its top-left corner (title and start of the content) on screen.
      {"taller than the screen", {20, -300}, {300, available.height() + 200}, {20, 0}},
  };
  for (const Case& c : cases) {
    QWidget window;
    window.setFixedSize(c.size);
    window.move(available.topLeft() + c.at);
    agMakeKeyAndFront(&window);
    // Measured with the frame, so a title bar counts as part of what must be on screen.
    EXPECT_EQ(window.frameGeometry().topLeft() - available.topLeft(), c.topLeft) << c.what;
    window.hide();
  }
  // Centred on a point near an edge: moved in as well.
  QWidget window;
  window.setFixedSize(300, 200);
  // Centring 300 by 200 on (10, 10) would put the corner at (-140, -90), outside the area on two
  // sides.
  agCenterWindowOn(&window, available.topLeft() + QPoint(10, 10));
  EXPECT_TRUE(available.contains(window.frameGeometry())) << "centred near the corner";
  // A visible window brought to the front again is left where the user put it.
  window.show();
  // The window is already visible when it is moved 50 past the left edge, so bringing it to the
  // front must not pull it back in.
  window.move(available.topLeft() + QPoint(-50, 20));
  agMakeKeyAndFront(&window);
  EXPECT_EQ(window.pos(), available.topLeft() + QPoint(-50, 20));
}

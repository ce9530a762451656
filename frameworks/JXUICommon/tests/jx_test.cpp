// The shared UI framework's controls and windows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGButton.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/JXCoreFunction/JXFullDiskAccessManager.h"
#include "frameworks/JXUICommon/JXBaseWindowController.h"
#include "frameworks/JXUICommon/JXProgressView.h"
#include "frameworks/JXUICommon/VXAlertViewController.h"
#include "frameworks/JXUICommon/VXControls.h"
#include "frameworks/JXUICommon/VXPermissionGuideWndController.h"
#include "platform/app/RecordingWorkspace.h"
#include "platform/app/testing/GuiTest.h"

using namespace platform::app::testing;

TEST(Checkbox, ClicksMoveOffAndMixedToOnAndOnToOff) {
  VXCheckboxButton box;
  box.setAllowsMixedState(true);
  box.show();
  struct Step {
    int from;
    int to;
  } steps[] = {{VXCheckboxButton::Off, VXCheckboxButton::On},
               {VXCheckboxButton::On, VXCheckboxButton::Off},
               {VXCheckboxButton::Mixed, VXCheckboxButton::On}};
  for (auto& s : steps) {
    box.setState(s.from);
    ASSERT_EQ(box.state(), s.from);
    box.click();
    EXPECT_EQ(box.state(), s.to) << "from " << s.from;
  }
  VXCheckboxButton plain;
  plain.setState(VXCheckboxButton::Mixed);  // without the mixed state it counts as on
  EXPECT_EQ(plain.state(), VXCheckboxButton::On);
}

TEST(BorderButton, TitleAndBorderTakeTheHoverColourUnderTheMouse) {
  QWidget host;
  host.resize(200, 80);
  auto* button = new VXBorderButton(QStringLiteral("删除"), &host);
  button->setGeometry(10, 10, 80, 30);
  auto* elsewhere = new QLabel(&host);
  elsewhere->setGeometry(120, 10, 60, 30);
  ASSERT_TRUE(showAndWait(&host));
  EXPECT_EQ(button->currentTitleColor(), AGAssets::color("color_black"));
  QTest::mouseMove(button, QPoint(20, 10));
  ASSERT_TRUE(waitUntil([&] { return button->isHovered(); }));
  EXPECT_EQ(button->currentTitleColor(), AGAssets::color("color_blue"));
  EXPECT_EQ(button->currentBorderColor(), AGAssets::color("color_blue"));
  QTest::mouseMove(elsewhere, QPoint(5, 5));
  ASSERT_TRUE(waitUntil([&] { return !button->isHovered(); }));
  EXPECT_EQ(button->currentBorderColor(), AGAssets::color("color_border"));
}

TEST(Alert, IsModalToItsParentAndRunsTheChosenAction) {
  QWidget parent;
  parent.setObjectName("AGMainWindowController");
  parent.resize(880, 540);
  parent.move(200, 100);
  parent.show();
  for (const char* which : {"cancelButton", "okButton"}) {
    std::vector<std::string> actions;
    VXAlertViewController alert(133, &parent);
    alert.setTitle(QStringLiteral("需授予完全磁盘访问权限才能查杀病毒"));
    alert.setDescription(QStringLiteral("11.4及以上系统需授予完全磁盘访问权限"));
    alert.setCancelButton(QStringLiteral("取消"), [&] { actions.push_back("cancel"); });
    alert.setOkButton(QStringLiteral("前往授权"), [&] { actions.push_back("ok"); });
    alert.showAsModal();
    ASSERT_TRUE(alert.window()->isVisible());
    EXPECT_EQ(alert.window()->height(), 133);
    EXPECT_EQ(alert.window()->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert.window()->parentWidget(), &parent);
    EXPECT_EQ(agWindowCenter(alert.window()), agWindowCenter(&parent));
    if (std::string(which) == "okButton") grabToPng(alert.window(), "vx-alert-full-disk-access");
    // An edge all round: it stands apart from the white window under it.
    QImage drawn = grabImage(alert.window());
    for (QPoint p : {QPoint(0, 66), QPoint(379, 66), QPoint(190, 0), QPoint(190, 132)})
      EXPECT_TRUE(closeTo(drawn.pixelColor(p), AGAssets::color("color_gray"), 16)) << "no edge at " << p.x() << "," << p.y();
    QTest::mouseClick(findNamed<QPushButton>(alert.window(), which), Qt::LeftButton);
    EXPECT_EQ(actions, (std::vector<std::string>{std::string(which) == "okButton" ? "ok" : "cancel"}));
    EXPECT_FALSE(alert.window()->isVisible());
  }
}

TEST(PermissionGuide, ButtonsRunTheirBlocksAndClosingCountsAsCancel) {
  struct Case {
    const char* action;  // a button's object name, or "close"
    std::vector<std::string> expected;
    bool stillOpen;
  } cases[] = {{"settingsButton", {"settings"}, true},
               {"confirmButton", {"finish"}, false},
               {"cancelButton", {"cancel"}, false},
               {"close", {"cancel"}, false}};
  for (auto& c : cases) {
    std::vector<std::string> calls;
    VXPermissionGuideWndController guide;
    guide.setCenterPoint(QPoint(640, 400));
    guide.setTitle(QStringLiteral("10.15系统上，需要开启“完全磁盘访问权限”才能查杀病毒。"));
    guide.setDescription(QStringLiteral("步骤：【解锁】——【添加】——【应用程序】——【Aegiron】"));
    guide.setGuideImage("full_disk_permission_guide", "AGCommon", 680);
    guide.setSettingsButtonTitle(QStringLiteral("前往设置"));
    guide.setCancelButtonTitle(QStringLiteral("取消"));
    guide.setConfirmButtonTitle(QStringLiteral("确定"));
    guide.setNeedCheckMonitorFullDiskAuthorizationStatus(true);
    guide.setSettingsBlock([&] { calls.push_back("settings"); });
    guide.setFinishBlock([&] { calls.push_back("finish"); });
    guide.setCancelBlock([&] { calls.push_back("cancel"); });
    guide.loadWindow();
    guide.runModal();
    ASSERT_TRUE(guide.window()->isVisible());
    EXPECT_EQ(guide.window()->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(guide.imageHeight(), 680);
    EXPECT_EQ(AGAssets::recordedAsset(findNamed<QLabel>(guide.window(), "guideImage"), "image"),
              "full_disk_permission_guide");
    if (std::string(c.action) == "close") guide.window()->close();
    else QTest::mouseClick(findNamed<QPushButton>(guide.window(), c.action), Qt::LeftButton);
    EXPECT_EQ(calls, c.expected) << c.action;
    EXPECT_EQ(guide.window()->isVisible(), c.stillOpen) << c.action;
    if (std::string(c.action) == "settingsButton") grabToPng(guide.window(), "vx-permission-guide");
  }
}

TEST(PermissionGuide, OnAScreenTooShortForItsImageTheWholeWindowStaysOnTheScreen) {
  QRect available = agAvailableScreenGeometry(nullptr);
  ASSERT_FALSE(available.isEmpty());
  for (int imageHeight : {680, available.height() + 400}) {
    VXPermissionGuideWndController guide;
    guide.setCenterPoint(available.center());
    guide.setGuideImage("full_disk_permission_guide", "AGCommon", imageHeight);
    guide.runModal();
    ASSERT_TRUE(guide.window()->isVisible());
    EXPECT_EQ(guide.imageHeight(), imageHeight) << "the setting is kept";
    EXPECT_TRUE(available.contains(guide.window()->frameGeometry()))
        << imageHeight << ": window " << guide.window()->frameGeometry().height() << " on a screen of " << available.height();
    auto* image = findNamed<QLabel>(guide.window(), "guideImage");
    EXPECT_EQ(image->height(), guide.shownImageHeight());
    EXPECT_LE(guide.shownImageHeight(), imageHeight);
    for (const char* button : {"settingsButton", "cancelButton", "confirmButton"})
      EXPECT_TRUE(guide.window()->rect().contains(findNamed<QWidget>(guide.window(), button)->geometry())) << button;
    if (imageHeight == 680) grabToPng(guide.window(), "vx-permission-guide-on-the-screen");
  }
}

TEST(JXWindow, TheDelegateLearnsTheClosingWindowsClassName) {
  struct Delegate : JXWindowDelegate {
    std::vector<QString> names;
    void windowWillDismiss(const QString& name) override { names.push_back(name); }
  } delegate;
  JXBaseWindowController hardware("PommelHardwareWindowController", QSize(600, 400));
  hardware.setWindowDelegate(&delegate);
  hardware.showWindow();
  hardware.window()->close();
  EXPECT_EQ(delegate.names, (std::vector<QString>{"PommelHardwareWindowController"}));
}

TEST(ProgressView, ValuesAreClampedAndFillFromTheLeft) {
  JXProgressView bar;
  bar.resize(200, 8);
  for (auto [in, out] : {std::pair{-0.5, 0.0}, {0.25, 0.25}, {1.7, 1.0}}) {
    bar.setValue(in);
    EXPECT_DOUBLE_EQ(bar.value(), out);
  }
  bar.setValue(0.5);
  QImage image = grabImage(&bar);
  EXPECT_TRUE(closeTo(image.pixelColor(60, 4), AGAssets::color("color_blue"), 12));
  EXPECT_FALSE(closeTo(image.pixelColor(160, 4), AGAssets::color("color_blue"), 12));
}

TEST(FullDiskAccess, StatusIsASettingAndOpeningTheSettingsIsRecorded) {
  platform::app::RecordingWorkspace workspace;
  auto* previous = platform::app::AppWorkspace::setShared(&workspace);
  EXPECT_EQ(JXFullDiskAccessManager::getFullDiskAuthorationStatus(), kJXFullDiskAccessGranted);
  JXFullDiskAccessManager::setStatus(0);
  EXPECT_EQ(JXFullDiskAccessManager::getFullDiskAuthorationStatus(), 0);
  JXFullDiskAccessManager::setStatus(std::nullopt);
  JXFullDiskAccessManager::resetOpenedSettingsCount();
  JXFullDiskAccessManager::openFullDiskAuthPrefreence();
  EXPECT_EQ(JXFullDiskAccessManager::openedSettingsCount(), 1);
  ASSERT_EQ(workspace.opens().size(), 1u);
  EXPECT_EQ(workspace.opens()[0].target, kJXFullDiskAccessSettingsURL);
  platform::app::AppWorkspace::setShared(previous);
}

// The shared UI framework's controls and windows.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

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
#include "platform/app/ConsoleUser.h"
#include "platform/app/RecordingWorkspace.h"
#include "platform/app/testing/GuiTest.h"
#include "platform/root/Root.h"
#include "platform/testing/TempFolder.h"

using namespace platform::app::testing;

// Each step sets its start state directly and then clicks, so the three transitions are tested
// independently of one another.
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
    // Checks the start state first; a wrong one would make the result after the click meaningless.
    ASSERT_EQ(box.state(), s.from);
    box.click();
    EXPECT_EQ(box.state(), s.to) << "from " << s.from;
  }
  VXCheckboxButton plain;
  plain.setState(VXCheckboxButton::Mixed);  // without the mixed state it counts as on
  EXPECT_EQ(plain.state(), VXCheckboxButton::On);
}

// The host has to be on screen, since the hover flag changes only through enter and leave events.
TEST(BorderButton, TitleAndBorderTakeTheHoverColourUnderTheMouse) {
  QWidget host;
  host.resize(200, 80);
  auto* button = new VXBorderButton(QStringLiteral("删除"), &host);
  button->setGeometry(10, 10, 80, 30);
  // Gives the mouse another place inside the same host to go to, so the button gets its leave
  // event.
  auto* elsewhere = new QLabel(&host);
  elsewhere->setGeometry(120, 10, 60, 30);
  ASSERT_TRUE(showAndWait(&host));
  EXPECT_EQ(button->currentTitleColor(), AGAssets::color("color_black"));
  QTest::mouseMove(button, QPoint(20, 10));
  // The enter event can arrive after mouseMove() has returned, so the flag is waited for and the
  // colours are read afterwards.
  ASSERT_TRUE(waitUntil([&] { return button->isHovered(); }));
  EXPECT_EQ(button->currentTitleColor(), AGAssets::color("color_blue"));
  EXPECT_EQ(button->currentBorderColor(), AGAssets::color("color_blue"));
  QTest::mouseMove(elsewhere, QPoint(5, 5));
  ASSERT_TRUE(waitUntil([&] { return !button->isHovered(); }));
  EXPECT_EQ(button->currentBorderColor(), AGAssets::color("color_border"));
}

// Runs the whole alert once for each button, with a parent that stays shown.
TEST(Alert, IsModalToItsParentAndRunsTheChosenAction) {
  QWidget parent;
  parent.setObjectName("AGMainWindowController");
  parent.resize(880, 540);
  parent.move(200, 100);
  parent.show();
  for (const char* which : {"cancelButton", "okButton"}) {
    std::vector<std::string> actions;
    // A new alert for each round, because the click on either button closes it.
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
    // The midpoints of the four sides: x 379 is the last column of a window taken as 380 wide, y
    // 132 the last row of one 133 high.
    for (QPoint p : {QPoint(0, 66), QPoint(379, 66), QPoint(190, 0), QPoint(190, 132)})
      EXPECT_TRUE(closeTo(drawn.pixelColor(p), AGAssets::color("color_gray"), 16)) << "no edge at " << p.x() << "," << p.y();
    QTest::mouseClick(findNamed<QPushButton>(alert.window(), which), Qt::LeftButton);
    // Comparing the whole list also proves that the other button's action did not run and that the
    // chosen one ran once.
    EXPECT_EQ(actions, (std::vector<std::string>{std::string(which) == "okButton" ? "ok" : "cancel"}));
    EXPECT_FALSE(alert.window()->isVisible());
  }
}

// Each case ends the guide in one way and compares the complete list of callbacks. For confirm,
// the list {"finish"} also shows that the close which follows the click adds no "cancel".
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
    // runModal() would load the window itself; calling both checks that the second load does
    // nothing.
    guide.loadWindow();
    guide.runModal();
    ASSERT_TRUE(guide.window()->isVisible());
    EXPECT_EQ(guide.window()->windowModality(), Qt::ApplicationModal);
    // The setting is expected back unchanged even where the screen makes the drawn image shorter.
    EXPECT_EQ(guide.imageHeight(), 680);
    EXPECT_EQ(AGAssets::recordedAsset(findNamed<QLabel>(guide.window(), "guideImage"), "image"),
              "full_disk_permission_guide");
    // Closing the widget directly passes by the buttons, so the cancel callback can come only from
    // windowWillClose().
    if (std::string(c.action) == "close") guide.window()->close();
    else QTest::mouseClick(findNamed<QPushButton>(guide.window(), c.action), Qt::LeftButton);
    EXPECT_EQ(calls, c.expected) << c.action;
    EXPECT_EQ(guide.window()->isVisible(), c.stillOpen) << c.action;
    if (std::string(c.action) == "settingsButton") grabToPng(guide.window(), "vx-permission-guide");
  }
}

// The second height is 400 more than the screen offers, so the image must be shortened whatever
// screen the test runs on. With 1040 available it asks for 1440, and at most 1040 - 162 = 878
// remain for the image.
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
    // frameGeometry() includes the window manager's frame, so this fails if the frame is left out
    // of the height calculation.
    EXPECT_TRUE(available.contains(guide.window()->frameGeometry()))
        << imageHeight << ": window " << guide.window()->frameGeometry().height() << " on a screen of " << available.height();
    auto* image = findNamed<QLabel>(guide.window(), "guideImage");
    EXPECT_EQ(image->height(), guide.shownImageHeight());
    // Shortening is the only change allowed: where 680 fits, the two heights are equal.
    EXPECT_LE(guide.shownImageHeight(), imageHeight);
    // The buttons are placed from the bottom edge, so a window height that does not match the
    // layout would show up here.
    for (const char* button : {"settingsButton", "cancelButton", "confirmButton"})
      EXPECT_TRUE(guide.window()->rect().contains(findNamed<QWidget>(guide.window(), button)->geometry())) << button;
    if (imageHeight == 680) grabToPng(guide.window(), "vx-permission-guide-on-the-screen");
  }
}

// The delegate is told a name and not handed the window, so the string given to the constructor is
// what has to come back. The comparison of the whole list also proves that one close gives one
// notice.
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
  // At 0.5 the fill of a 200-pixel bar ends near x 100, so x 60 has to be blue and x 160 not; y 4
  // is the middle of its height of 8.
  EXPECT_TRUE(closeTo(image.pixelColor(60, 4), AGAssets::color("color_blue"), 12));
  EXPECT_FALSE(closeTo(image.pixelColor(160, 4), AGAssets::color("color_blue"), 12));
}

namespace {

// A console user "demo" of its own under a temporary root, its home owned by a user id the user
// database does not know (as the users of a root are), with the three protected folders.
struct ProtectedFolders {
  static constexpr uid_t kUser = 4242;
  // The member order matters: home and root are built from this folder's path, and destruction in
  // reverse order ends the user and root overrides before the folder goes.
  platform::testing::TempDir tmp{"/tmp"};  // a folder the user can reach
  std::string home = platform::root::under(tmp.path(), "/Users/demo");
  platform::root::ScopedRoot root{tmp.path()};
  platform::app::ScopedConsoleUser user{"demo"};

  // Needs root, for own() hands files to another user. The temporary folder and its users folder
  // are opened to 0755 so that uid 4242 can walk down to the home; otherwise a closed parent would
  // decide the result instead of the folder under test.
  ProtectedFolders() {
    ::chmod(tmp.path().c_str(), 0755);
    std::filesystem::create_directories(home);
    ::chmod((platform::root::under(tmp.path(), "/Users")).c_str(), 0755);
    own(home, kUser, 0755);
    for (const char* sub : {"/Documents", "/Downloads", "/Desktop"}) {
      std::filesystem::create_directory(home + sub);
      own(home + sub, kUser, 0755);
    }
  }
  // The group gets the same number as the owner. A failure is recorded with the path, and the
  // set-up goes on.
  static void own(const std::string& path, uid_t owner, mode_t mode) {
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
};

// What the check finds when it runs as the user itself (in a child that became that user): the
// folder's system path, or "-".
std::string checkedAsUser(uid_t uid) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::string answer = "cannot become the user";
    // Groups go first, then the group id, then the user id: once the user id is given up, the
    // process may no longer change the other two.
    if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) {
      auto folder = JXFullDiskAccessManager::unreadableProtectedFolder();
      answer = folder ? folder->systemPath : "-";
    }
    (void)!::write(pipeFds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string answer;
  char buffer[256];
  // Reads until the child's end of the pipe closes. The parent has closed its own write end
  // before, since read() would otherwise wait for ever, and reading comes before waitpid() so the
  // child cannot block on a full pipe.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, size_t(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return answer;
}

}  // namespace

// Every case is judged twice: by the check running as root, and by the kernel in a child running
// as the user. Both must name the same folder.
TEST(FullDiskAccess, AProtectedFolderTheUserCannotReadDeniesTheAccess) {
  if (::geteuid() != 0) GTEST_SKIP() << "the folders are handed to another user: needs root";
  struct Case {
    const char* name;
    std::function<void(ProtectedFolders&)> arrange;
    const char* found;  // the system path of the folder found, or nullptr
    const char* owner;
    mode_t mode;
    bool ownedByUser;
  } cases[] = {
      {"every folder readable", [](ProtectedFolders&) {}, nullptr, "", 0, false},
      {"Downloads closed by its owner",
       [](ProtectedFolders& f) { ProtectedFolders::own(f.home + "/Downloads", ProtectedFolders::kUser, 0); },
       "/home/demo/Downloads", "demo", 0, true},
      {"Documents belonging to root and closed to others",
       [](ProtectedFolders& f) { ProtectedFolders::own(f.home + "/Documents", 0, 0700); }, "/home/demo/Documents",
       "root", 0700, false},
      {"Desktop readable to others only", [](ProtectedFolders& f) { ProtectedFolders::own(f.home + "/Desktop", 0, 0705); },
       nullptr, "", 0, false},
      {"a link in place of Downloads is not a protected folder",
       [](ProtectedFolders& f) {
         // The link leads to a folder of root's with mode 0700, which the user cannot read.
         // Following it would report Downloads, so the expected null shows that the link itself is
         // looked at.
         std::filesystem::remove(f.home + "/Downloads");
         std::filesystem::create_directory(f.tmp.path() + "/closed");
         ProtectedFolders::own(f.tmp.path() + "/closed", 0, 0700);
         std::filesystem::create_directory_symlink(f.tmp.path() + "/closed", f.home + "/Downloads");
       },
       nullptr, "", 0, false},
      {"a missing folder is not a protected folder",
       [](ProtectedFolders& f) { std::filesystem::remove(f.home + "/Desktop"); }, nullptr, "", 0, false},
  };
  for (auto& c : cases) {
    // New folders for each case, so one case's owners and modes do not reach the next.
    ProtectedFolders f;
    c.arrange(f);
    // As root the owner of the home is the user judged; as that user the kernel says it.
    auto folder = JXFullDiskAccessManager::unreadableProtectedFolder();
    // The child reports "-" when it finds nothing, hence the same sign for a null expectation.
    EXPECT_EQ(checkedAsUser(ProtectedFolders::kUser), c.found ? c.found : "-") << c.name;
    if (!c.found) {
      EXPECT_FALSE(folder) << c.name << ": " << folder->systemPath;
      EXPECT_EQ(JXFullDiskAccessManager::getFullDiskAuthorationStatus(), kJXFullDiskAccessGranted) << c.name;
      continue;
    }
    ASSERT_TRUE(folder) << c.name;
    EXPECT_EQ(folder->systemPath, c.found) << c.name;
    // The folders are created through under() as /Users/demo and are found as /home/demo, so the
    // real path is the temporary root followed by the system path.
    EXPECT_EQ(folder->path, f.tmp.path() + c.found) << c.name;
    // For uid 4242 the expected name is that of the console user set in the fixture.
    EXPECT_EQ(folder->owner, c.owner) << c.name;
    EXPECT_EQ(folder->mode, c.mode) << c.name;
    EXPECT_EQ(folder->ownedByUser, c.ownedByUser) << c.name;
    EXPECT_EQ(JXFullDiskAccessManager::getFullDiskAuthorationStatus(), 0) << c.name;
    // The setting still decides.
    JXFullDiskAccessManager::setStatus(kJXFullDiskAccessGranted);
    EXPECT_EQ(JXFullDiskAccessManager::getFullDiskAuthorationStatus(), kJXFullDiskAccessGranted) << c.name;
    // Takes the override away again, so the next case is decided by its folders.
    JXFullDiskAccessManager::setStatus(std::nullopt);
  }
  // A home of root's own: root reads everything.
  ProtectedFolders f;
  ProtectedFolders::own(f.home, 0, 0755);
  // Mode 0 would close this folder to an ordinary user; it is not reported because the home's
  // owner, now uid 0, is the user judged.
  ProtectedFolders::own(f.home + "/Downloads", 0, 0);
  EXPECT_FALSE(JXFullDiskAccessManager::unreadableProtectedFolder());
}

// A recording workspace takes the place of the shared one, so the request to open is inspected and
// nothing opens on the desktop. The previous workspace is put back at the end, before the recorder
// is destroyed.
TEST(FullDiskAccess, OpeningTheSettingsOpensTheHomeFolderAndNeverASystemSettingsAddress) {
  platform::app::RecordingWorkspace workspace;
  auto* previous = platform::app::AppWorkspace::setShared(&workspace);
  platform::testing::TempDir tmp;
  std::filesystem::create_directories(platform::root::under(tmp.path(), "/Users/demo/Downloads"));
  {
    // The overrides live in an inner scope and are gone before fileAddress() is checked with plain
    // paths.
    platform::root::ScopedRoot root(tmp.path());
    platform::app::ScopedConsoleUser demo("demo");
    JXFullDiskAccessManager::resetOpenedSettingsCount();
    JXFullDiskAccessManager::setStatus(0);
    JXFullDiskAccessManager::openFullDiskAuthPrefreence();
    JXFullDiskAccessManager::setStatus(std::nullopt);
    EXPECT_EQ(JXFullDiskAccessManager::openedSettingsCount(), 1);
    // Must hold before the next lines read the first entry.
    ASSERT_EQ(workspace.opens().size(), 1u);
    EXPECT_EQ(workspace.opens()[0].kind, "url");
    EXPECT_EQ(workspace.opens()[0].target, "file://" + platform::root::under(tmp.path(), "/Users/demo"));
  }
  // The slashes stay, while the space becomes %20, each UTF-8 byte of the two Chinese characters
  // gets its own escape, and # becomes %23 so that it does not start a fragment.
  EXPECT_EQ(JXFullDiskAccessManager::fileAddress("/Users/demo user/我的/a#b"),
            "file:///Users/demo%20user/%E6%88%91%E7%9A%84/a%23b");
  platform::app::AppWorkspace::setShared(previous);
}

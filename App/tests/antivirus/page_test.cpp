// The antivirus page against a scripted daemon in the test's process: the buttons, the scan view
// drawn from the daemon's messages, the threat list and cleaning, the badge, the protected days,
// the picker, a failed scan, the record windows and the cancel at termination.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileSystemModel>
#include <QTest>
#include <QTreeView>

#include <thread>

#include "App/AntiVirus/AGAntiVirusViewController.h"
#include "App/AntiVirus/AGVirusScanFolderCellView.h"
#include "App/Testing/FakeDaemon.h"
#include "App/Testing/ScopedAppLink.h"
#include "App/Testing/TestRoot.h"
#include "App/Xpc/AGDaemonLink.h"
#include "App/Xpc/AGMainXpcBiz.h"
#include "App/Xpc/AGMainXpcManager.h"
#include "App/Xpc/AGUpdaterSender.h"
#include "App/Testing/ForeignPoster.h"
#include "App/Testing/LogWaiter.h"
#include "frameworks/AGCommon/AGCleanFailure.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGQuarantineFileMessage.h"
#include "frameworks/AGCommon/AGScanCriticalError.h"
#include "frameworks/AGCommon/AGScanFolderMessage.h"
#include "frameworks/AGCommon/AGScanningFileMessage.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "frameworks/AGCommon/Client/AGXpcManager.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/AGCommon/UI/AGWindowActivity.h"
#include "platform/app/ConsoleUser.h"
#include "platform/app/testing/GuiTest.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/fs/FileSystem.h"
#include "platform/net/testserver/HttpTestServer.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/plist/Plist.h"
#include "platform/root/Root.h"

using namespace platform::app::testing;
using platform::Value;

namespace {

// Stands in for the file dialog. pick() answers inside the call with whatever next holds, so a
// test sets next before it clicks, and the start folder of each call is kept in asked.
class ScriptedPicker : public FilePicker {
 public:
  void pick(QWidget*, const std::string& startFolder, Completion done) override {
    asked.push_back(startFolder);
    done(next);
  }
  // nullopt, which is also the initial value, plays a cancelled picker; a vector plays the chosen
  // paths.
  std::optional<std::vector<std::string>> next;
  std::vector<std::string> asked;
};

// Builds one found-threat message. The md5 is the same in each of them, so the tests tell threats
// apart by path. An empty name is passed on as it is, which lets a test reach the list's text for
// an unknown type.
std::shared_ptr<AGFoundVirusMessage> threat(const std::string& path, const std::string& name) {
  auto m = std::make_shared<AGFoundVirusMessage>();
  m->virusFilePath = path;
  auto info = std::make_shared<VirusInfo>();
  info->virusName = name;
  m->virusInfo = info;
  m->virusFileMd5 = "44d88612fea8a8f36de82e1278abb02f";
  return m;
}

// Each pair is a folder's path and its status number. The order of the pairs is the order of the
// rows in the scan table: the second pair is read back from row 1.
Value folderList(std::vector<std::pair<std::string, int64_t>> rows) {
  auto m = std::make_shared<AGScanFolderMessage>();
  for (auto& [path, status] : rows) {
    auto f = std::make_shared<AGScanFolder>();
    f->path = path;
    f->status = status;
    f->scanCount = 3;
    m->folderData.push_back(f);
  }
  return Value(m);
}

Value scanning(const std::string& path, float progress) {
  auto m = std::make_shared<AGScanningFileMessage>();
  m->scanningFilePath = path;
  m->progressValue = progress;
  return Value(m);
}

// Puts the page in a real window and connects it to a scripted daemon in the same process. A test
// calls make(), drives the page with click() and send(), then reads what the application sent from
// daemon and what is drawn from the page's accessors.
class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test waits for messages
    // from a daemon that never listened.
    ASSERT_TRUE(daemon.listening());
    window.setObjectName("AGMainWindowController");
    window.resize(AGAntiVirusViewController::kWidth, AGAntiVirusViewController::kHeight);
  }
  void TearDown() override {
    // Destroys the page while the window it was built on and the connection to the daemon still
    // exist.
    page.reset();
  }
  // Builds the page, gives it the scripted picker before view() loads it, shows the window and
  // waits for the first quarantine list request. That request is number 0 of its kind, so a test
  // that wants the next one waits for index 1.
  AGAntiVirusViewController& make() {
    page = std::make_unique<AGAntiVirusViewController>(&window);
    page->setFilePicker(picker);
    page->view();
    EXPECT_TRUE(showAndWait(&window));
    EXPECT_TRUE(daemon.waitForEnvelope(kAGMsgQuarantineList)) << "the count is asked for at load";
    return *page;
  }
  // A message from the daemon, through the application's connection.
  void send(uint64_t id, const Value& payload) { ASSERT_TRUE(daemon.send(id, payload, kAGNodeApp)); }
  template <class T>
  T* named(const char* name) {
    // Searches by object name below the page's view and makes nothing: a view that does not exist
    // yet gives null.
    return findNamed<T>(page->view(), name);
  }
  void click(QWidget* w) {
    // Stops a null widget from reaching QTest. An ASSERT leaves only this helper, so the calling
    // test records the failure and goes on with its next line.
    ASSERT_TRUE(w);
    QTest::mouseClick(w, Qt::LeftButton);
  }
  // Counts what has arrived up to now and does not wait. It is meaningful next to an earlier
  // count, or after a later message is known to have come in.
  size_t count(uint64_t id) {
    size_t n = 0;
    for (auto& e : daemon.envelopes()) n += e.msgId == id;
    return n;
  }
  // The view on screen.
  QWidget* shown() {
    // Building this list calls all five accessors, and asking for a later view makes it. A test
    // about when those views are made must therefore look at mainView() directly and not call
    // shown() first.
    for (QWidget* v : {page->mainView(), page->scanView(), page->scanResultView(), page->scanNoResultView(),
                       page->cleanResultView()})
      if (v->isVisible()) return v;
    return nullptr;
  }

  // Members are destroyed in the reverse of this order: the page before the window, then the link,
  // the daemon and last the root folder that the others work in. Keep env first and page last.
  TestRoot env;
  FakeDaemon daemon;
  ScopedAppLink link;
  QWidget window;
  std::shared_ptr<ScriptedPicker> picker = std::make_shared<ScriptedPicker>();
  std::unique_ptr<AGAntiVirusViewController> page;
};

}  // namespace

// One whole scan and clean played as a conversation: the test sends the daemon's side and checks
// the page after each step. Each block starts from the state the one before it left, so blocks
// cannot be moved or dropped alone.
TEST_F(PageTest, AQuickScanShowsItsFoldersProgressAndThreatsAndCleansTheSelectedOnes) {
  make();
  EXPECT_EQ(shown(), page->mainView());
  EXPECT_EQ(page->scanOptionsView()->headerButton()->text(), QStringLiteral("闪电杀毒"));
  click(named<QWidget>("quickScanButton"));
  auto scan = daemon.waitForEnvelope(kAGMsgScanTask);
  ASSERT_TRUE(scan);
  auto task = scan->msgData.objectAs<AGTrojanScanTask>();
  ASSERT_TRUE(task);
  // The quick scan button sends type 0; the chosen-location scan further down sends 2.
  EXPECT_EQ(task->scanType, 0);
  EXPECT_FALSE(task->background);
  EXPECT_EQ(shown(), page->scanView());
  // The bar already shows a small fill of 0.04 before the daemon has reported any progress.
  EXPECT_NEAR(page->scanProgressView()->value(), 0.04, 1e-6);

  send(kAGMsgScanTaskAccepted, Value(task));
  // The reply travels through the connection, so its effect has to be waited for. The same message
  // sets the line below the title, which can then be read at once.
  ASSERT_TRUE(waitUntil([&] { return page->scanningTitleLabel()->text() == QStringLiteral("正在初始化引擎..."); }));
  EXPECT_EQ(page->filePathLabel()->text(), QStringLiteral("初始化中,请稍后..."));
  send(kAGMsgScanEnumStarted, Value(kAGEmptyMessage));
  // The row with status 2 is the one expected to read 正在扫描 below; statuses 3 and 1 fill the rows
  // around it.
  send(kAGMsgScanFolders, folderList({{"/Users/demo/Documents", 3}, {"/Users/demo/Downloads", 2}, {"其它文件", 1}}));
  send(kAGMsgScanningFile, scanning("/Users/demo/Downloads/eicar.com", 0.5f));
  send(kAGMsgFoundVirus, Value(threat("/Users/demo/Downloads/eicar.com", "Eicar-Signature")));
  // The empty name is deliberate: the second result row must show 未知类型 in its place.
  send(kAGMsgFoundVirus, Value(threat("/Users/demo/Downloads/odd.bin", "")));
  // Messages are handled in the order they are sent. Once this path is drawn, the title from the
  // enumeration start and the three folder rows from the message before it are in place too, and
  // need no waits of their own.
  ASSERT_TRUE(waitUntil([&] { return page->filePathLabel()->text() == QStringLiteral("/Users/demo/Downloads/eicar.com"); }));
  EXPECT_EQ(page->scanningTitleLabel()->text(), QStringLiteral("正在闪电杀毒"));
  EXPECT_NEAR(page->scanProgressView()->value(), 0.5, 1e-6);
  ASSERT_EQ(page->scanTableView()->rowCount(), 3);
  auto* row = qobject_cast<AGVirusScanFolderCellView*>(page->scanTableView()->cellWidget(1, 0));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->statusLabel()->text(), QStringLiteral("正在扫描"));
  EXPECT_EQ(page->scanTableView()->rowHeight(0), 40);
  grabToPng(&window, "antivirus-scanning");

  // The task itself as payload means that the scan ran to its end. An AGScanCriticalError in its
  // place turns the same message into a failure or an incomplete scan.
  send(kAGMsgScanTaskFinished, Value(task));
  ASSERT_TRUE(waitUntil([&] { return shown() == page->scanResultView(); }));
  // The last progress sent was 0.5, so the full bar comes from the end of the scan and not from a
  // progress message.
  EXPECT_DOUBLE_EQ(page->scanProgressView()->value(), 1.0);
  EXPECT_EQ(page->scanResultTitleLabel()->text(), QStringLiteral("扫描完成，发现2个恶意文件"));
  ASSERT_EQ(page->resultableView()->rowCount(), 2);
  auto* first = qobject_cast<AGVirusScanResultCellView*>(page->resultableView()->cellWidget(0, 0));
  auto* second = qobject_cast<AGVirusScanResultCellView*>(page->resultableView()->cellWidget(1, 0));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->fileNameLabel()->text(), QStringLiteral("eicar.com"));
  EXPECT_EQ(first->virusTypeLabel()->text(), QStringLiteral("Eicar-Signature"));
  EXPECT_EQ(second->virusTypeLabel()->text(), QStringLiteral("未知类型"));
  // Threats start out selected: two were found and both are counted before any click.
  EXPECT_EQ(page->selectFileCountText().plainText(), QStringLiteral("已选择文件数：2 个"));
  grabToPng(&window, "antivirus-threat-list");

  // Deselecting the second row: the count in blue, the clean button still on.
  click(second->checkBox());
  EXPECT_EQ(page->selectFileCountText().plainText(), QStringLiteral("已选择文件数：1 个"));
  // The count is drawn as styled runs. Run 0 holds the words before the number and run 1 the
  // number alone, so only run 1 is blue.
  EXPECT_EQ(page->selectFileCountText().runs()[1].text, QStringLiteral("1"));
  EXPECT_EQ(page->selectFileCountText().runs()[1].style.colorName, QStringLiteral("color_blue"));
  EXPECT_EQ(page->selectFileCountText().runs()[1].style.pixelSize, 12);
  // With the second row already off, this click leaves nothing selected and the clean button must
  // go off. The next click selects the first row again, so one of the two threats goes into the
  // clean below.
  click(first->checkBox());
  EXPECT_FALSE(page->cleanOptionsView()->headerButton()->isEnabled());
  click(first->checkBox());
  ASSERT_TRUE(page->cleanOptionsView()->headerButton()->isEnabled());

  // Cleaning sends the selected one; the daemon's progress and end.
  size_t countsAsked = count(kAGMsgQuarantineList);
  click(page->cleanOptionsView()->headerButton());
  auto clean = daemon.waitForEnvelope(kAGMsgCleanVirus);
  ASSERT_TRUE(clean);
  ASSERT_TRUE(clean->msgData.asArray());
  // Only the selected threat is sent, as an array of one, with the path and md5 the daemon had
  // reported for it.
  ASSERT_EQ(clean->msgData.asArray()->size(), 1u);
  EXPECT_EQ(clean->msgData.at(0).objectAs<AGFoundVirusMessage>()->virusFilePath, "/Users/demo/Downloads/eicar.com");
  EXPECT_EQ(clean->msgData.at(0).objectAs<AGFoundVirusMessage>()->virusFileMd5, "44d88612fea8a8f36de82e1278abb02f");
  EXPECT_TRUE(page->cleanProgressContentView()->isVisible());
  EXPECT_EQ(page->cleanProgressTitleLabel()->text(), QStringLiteral("1 项风险项清理中"));
  // The progress message is a plain dictionary; its filePath is what the tip under the title
  // shows.
  send(kAGMsgCleanProgress, Value(platform::Dictionary{{"filePath", "/Users/demo/Downloads/eicar.com"}, {"progressValue", 1.0f}}));
  ASSERT_TRUE(waitUntil([&] { return page->cleanProgressTipsLabel()->text() == QStringLiteral("正在清理 /Users/demo/Downloads/eicar.com"); }));
  grabToPng(&window, "antivirus-cleaning");
  // An empty message means that no file was left behind. A clean with failures sends an array of
  // them here, as a later test does.
  send(kAGMsgCleanFinished, Value(kAGEmptyMessage));
  ASSERT_TRUE(waitUntil([&] { return shown() == page->cleanResultView(); }));
  EXPECT_EQ(findNamed<QLabel>(page->cleanResultView(), "cleanResultLabel")->text(), QStringLiteral("清理完成，风险文件已移入隔离区"));
  auto summary = daemon.waitForEnvelope(kAGMsgScanLogSave);
  ASSERT_TRUE(summary);
  auto log = summary->msgData.objectAs<AGVirusScanLogMessage>();
  ASSERT_TRUE(log);
  // The summary lists both threats found, although only one of them was cleaned.
  EXPECT_EQ(log->virusData.size(), 2u);
  EXPECT_FALSE(log->isCancled);
  // countsAsked requests had arrived before the clean, and indexes start at 0, so this index names
  // the first new one. With one earlier request, index 1 is the second request.
  ASSERT_TRUE(daemon.waitForEnvelope(kAGMsgQuarantineList, countsAsked));
  // Only a value above zero is checked, because the stored time is the moment of the run. The
  // cancelled scan in a later test must leave this key absent.
  EXPECT_GT(platform::defaults::UserDefaults::forUser("com.veltrano.Aegiron", "demo")->doubleValue("LastScanVirusTime"), 0);

  // The badge follows the list; complete returns to the main view.
  send(kAGMsgQuarantineListReply, Value(platform::Array(1, Value(std::make_shared<AGQuarantineFileMessage>()))));
  ASSERT_TRUE(waitUntil([&] { return page->quarantineTitle().plainText() == QStringLiteral("隔离区(1)"); }));
  click(findNamed<QWidget>(page->cleanResultView(), "completeButton"));
  // The click is handled inside QTest::mouseClick, so the change of view is checked without a
  // wait.
  EXPECT_EQ(shown(), page->mainView());
  grabToPng(&window, "antivirus-main");
}

// The scan, result and end views are made when the page first leaves its main view (or when one of
// them is asked for): either way the scan draws the same texts, and the main view stays in front
// until then.
TEST_F(PageTest, TheViewsAfterTheMainOneAreMadeWhenFirstNeededAndDrawTheSameScan) {
  // Both rows run the same scan and expect the same texts; they differ only in what makes the
  // later views exist.
  struct Way {
    const char* name;
    bool askedFirst;  // a view of the scan read before the scan starts
  };
  const Way ways[] = {{"made by the scan", false}, {"asked for at load", true}};
  for (size_t i = 0; i < std::size(ways); ++i) {
    const Way& way = ways[i];
    SCOPED_TRACE(way.name);
    make();
    // findNamed only looks, whereas the page's own accessors would make the views and spoil this
    // check.
    EXPECT_FALSE(findNamed<QWidget>(page->view(), "scanView")) << "not made at load";
    EXPECT_FALSE(findNamed<QWidget>(page->view(), "resultableView"));
    // shown() is avoided here because it would ask for the scan views and so make them before the
    // scan starts.
    ASSERT_TRUE(page->mainView()->isVisible());
    if (way.askedFirst) {
      // Asking for the table makes the scan views. The next lines check that this alone brings
      // none of them to the front.
      ASSERT_TRUE(page->scanTableView());
      EXPECT_FALSE(page->scanView()->isVisible());
      EXPECT_FALSE(page->scanResultView()->isVisible());
      EXPECT_TRUE(page->mainView()->isVisible());
    }
    click(named<QWidget>("quickScanButton"));
    // The daemon keeps its envelopes over both rounds, so round 0 takes the first scan task and
    // round 1 the second.
    auto scan = daemon.waitForEnvelope(kAGMsgScanTask, i);
    ASSERT_TRUE(scan);
    auto task = scan->msgData.objectAs<AGTrojanScanTask>();
    ASSERT_TRUE(findNamed<QWidget>(page->view(), "scanView"));
    EXPECT_EQ(shown(), page->scanView());
    EXPECT_FALSE(page->mainView()->isVisible());
    EXPECT_NEAR(page->scanProgressView()->value(), 0.04, 1e-6);
    send(kAGMsgScanTaskAccepted, Value(task));
    send(kAGMsgScanEnumStarted, Value(kAGEmptyMessage));
    send(kAGMsgScanFolders, folderList({{"/Users/demo/Documents", 3}, {"其它文件", 1}}));
    send(kAGMsgFoundVirus, Value(threat("/Users/demo/Documents/eicar.com", "Eicar-Signature")));
    send(kAGMsgScanTaskFinished, Value(task));
    ASSERT_TRUE(waitUntil([&] { return shown() == page->scanResultView(); }));
    // Both folders sent above have their rows, whether the table existed before the scan or was
    // made by it.
    EXPECT_EQ(page->scanTableView()->rowCount(), 2);
    EXPECT_EQ(page->scanResultTitleLabel()->text(), QStringLiteral("扫描完成，发现1个恶意文件"));
    ASSERT_EQ(page->resultableView()->rowCount(), 1);
    EXPECT_EQ(page->selectFileCountText().plainText(), QStringLiteral("已选择文件数：1 个"));
    EXPECT_TRUE(page->cleanOptionsView()->headerButton()->isEnabled());
    // Going back from the threat list without cleaning leads to the main view.
    click(findNamed<QWidget>(page->scanResultView(), "backButton"));
    ASSERT_TRUE(waitUntil([&] { return shown() == page->mainView(); }));
    // The next round needs a page whose later views have not been made yet, so this one is
    // destroyed while the window and the daemon stay.
    page.reset();
  }
}

// Two scans in one page: the first is cancelled by the user and the second ended by the daemon.
// Both finish in the same view without threats, so the icon is what must tell them apart.
TEST_F(PageTest, CancellingWithoutThreatsShowsTheNoResultViewAndSendsTheSummary) {
  make();
  page->startScanWithType(1);
  ASSERT_TRUE(daemon.waitForEnvelope(kAGMsgScanTask));
  click(page->scanCancelBtn());
  auto cancel = daemon.waitForEnvelope(kAGMsgCancelScanTask);
  ASSERT_TRUE(cancel);
  // The cancel message carries the task that was running, hence type 1 as started above.
  EXPECT_EQ(cancel->msgData.objectAs<AGTrojanScanTask>()->scanType, 1);
  // The test's daemon never answers the cancel: the page changes to its end view by itself.
  EXPECT_EQ(shown(), page->scanNoResultView());
  EXPECT_EQ(page->scanNoResultLabel()->text(), QStringLiteral("扫描过程被取消，暂未发现恶意文件"));
  EXPECT_EQ(AGAssets::recordedAsset(page->scanNoResultIcon(), "image"), "icon_toast_neutral") << "a cancelled scan is not a clean one";
  grabToPng(&window, "antivirus-scan-cancelled");
  auto summary = daemon.waitForEnvelope(kAGMsgScanLogSave);
  ASSERT_TRUE(summary);
  // A cancelled scan still sends its summary, marked as cancelled, while a scan that failed sends
  // none.
  EXPECT_TRUE(summary->msgData.objectAs<AGVirusScanLogMessage>()->isCancled);
  EXPECT_EQ(summary->fromNode, kAGNodeApp);
  // A cancelled scan does not count as the last scan, so no time may be stored for it.
  EXPECT_FALSE(platform::defaults::UserDefaults::forUser("com.veltrano.Aegiron", "demo")->contains("LastScanVirusTime"));
  // The next scan, ended by the daemon without threats, is the clean one.
  click(findNamed<QWidget>(page->scanNoResultView(), "completeButton"));
  page->startScanWithType(0);
  // Index 1 is the second scan task; index 0 was that of the cancelled scan.
  auto scan = daemon.waitForEnvelope(kAGMsgScanTask, 1);
  ASSERT_TRUE(scan);
  // The finished message returns the very task the page sent, and no threat was reported before
  // it.
  send(kAGMsgScanTaskFinished, Value(scan->msgData.objectAs<AGTrojanScanTask>()));
  ASSERT_TRUE(waitUntil([&] { return shown() == page->scanNoResultView(); }));
  EXPECT_EQ(AGAssets::recordedAsset(page->scanNoResultIcon(), "image"), "icon_toast_success");
}

// Each line of an end view's list is one line that fits its label: its path as the system names
// it, cut in the middle with "…" when long, its reason whole at its end.
void expectLinesFit(AGPathListView* list, const std::vector<std::pair<std::string, std::string>>& expected) {
  // A hidden list has no layout worth measuring, so the helper stops here. As with any ASSERT in a
  // helper, the calling test goes on.
  ASSERT_TRUE(list->isVisible());
  for (size_t i = 0; i < expected.size(); ++i) {
    // The labels are found by an object name that holds their index: pathLine0 for the first
    // expected pair, pathLine1 for the second.
    auto* line = list->findChild<AGPathLineLabel*>(QStringLiteral("pathLine%1").arg(i));
    ASSERT_TRUE(line && line->isVisible()) << i;
    // The reason stands in full-width brackets right after the path: /Users/demo/a with 无法读取 gives
    // /Users/demo/a（无法读取）.
    const QString reason = QStringLiteral("（%1）").arg(QString::fromStdString(expected[i].second));
    // fullText() is the whole line before cutting, while text() below is what is drawn. Comparing
    // both shows that a cut loses nothing but the middle.
    EXPECT_EQ(line->fullText(), QString::fromStdString(expected[i].first) + reason);
    EXPECT_TRUE(line->text().endsWith(reason)) << line->text().toStdString();
    // The width is measured with the label's own font, so the check holds whichever font the
    // machine provides.
    EXPECT_LE(line->fontMetrics().horizontalAdvance(line->text()), line->contentsRect().width()) << line->text().toStdString();
    // Only a line too wide for its label has to show the ellipsis; a short one may stand in full.
    if (line->fontMetrics().horizontalAdvance(line->fullText()) > line->width()) {
      EXPECT_TRUE(line->text().contains(QChar(0x2026))) << "a long path is cut with an ellipsis";
    }
    // The test's files lie below the root folder, so a path drawn without conversion would show
    // that folder's name.
    EXPECT_FALSE(line->text().contains(QString::fromStdString(platform::root::directory()))) << "no root folder on screen";
    // The line's bottom is measured inside the list, so the list's top is added before comparing
    // with the parent. A line ending at 30 in a list that starts at 100 ends at 130.
    EXPECT_LE(agBottom(line) + agTop(list), list->parentWidget()->height());
  }
}

// A clean that could not move every file ends on the page with the files that stayed and why, in
// red, with the failure icon; each path as the system names it, cut in its middle so that the
// reason shows; the complete button stays below the list, on screen.
TEST_F(PageTest, ACleanThatCouldNotMoveAFileSaysWhichAndWhy) {
  make();
  page->startScanWithType(0);
  auto scan = daemon.waitForEnvelope(kAGMsgScanTask);
  ASSERT_TRUE(scan);
  auto task = scan->msgData.objectAs<AGTrojanScanTask>();
  // This path is long enough to be cut, and the next one short, so the list is checked with both
  // kinds of line.
  const std::string deep = "/Users/demo/Downloads/项目资料/二〇二四年第三季度/客户交付物/最终版本/请勿删除/备份副本/setup-installer-full.com";
  const std::string gone = "/Users/demo/Downloads/a.com";
  // The daemon's paths lie below the test's root, as real files would here. The system lambda
  // further down takes the root off again to get the text expected on screen.
  for (const std::string& p : {deep, gone}) send(kAGMsgFoundVirus, Value(threat(platform::root::path(p), "Test")));
  send(kAGMsgScanTaskFinished, Value(task));
  ASSERT_TRUE(waitUntil([&] { return shown() == page->scanResultView(); }));
  // No row is clicked first: threats start selected, so both files go into the clean.
  click(page->cleanOptionsView()->headerButton());
  ASSERT_TRUE(daemon.waitForEnvelope(kAGMsgCleanVirus));
  platform::Array failures;
  // The two files fail with different codes, so each line must show the reason of its own file and
  // not one reason for the whole list.
  for (auto [p, code] : {std::pair{deep, int64_t(kAGCleanFailureNoSpace)}, std::pair{gone, int64_t(kAGCleanFailureGone)}}) {
    platform::Dictionary failed;
    failed.set(kAGCleanFailurePathKey, platform::root::path(p));
    failed.set(kAGCleanFailureCodeKey, code);
    failures.emplace_back(std::move(failed));
  }
  // A non-empty array as the payload of the end is what turns the result into an incomplete clean;
  // each entry holds one path and one code.
  send(kAGMsgCleanFinished, Value(std::move(failures)));
  ASSERT_TRUE(waitUntil([&] { return shown() == page->cleanResultView(); }));
  EXPECT_EQ(page->cleanResultLabel()->text(), QStringLiteral("2个风险文件未能清理："));
  auto system = [](const std::string& p) { return platform::root::systemPath(platform::root::path(p)); };
  expectLinesFit(page->cleanResultList(), {{system(deep), "磁盘空间不足"}, {system(gone), "文件已不存在"}});
  EXPECT_EQ(AGAssets::recordedAsset(page->cleanResultLabel(), "textColor"), "color_red");
  EXPECT_EQ(AGAssets::recordedAsset(findNamed<QLabel>(page->cleanResultView(), "resultIcon"), "image"), "icon_toast_failure");
  auto* complete = findNamed<QWidget>(page->cleanResultView(), "completeButton");
  // The button must start below the list's last pixel row, however tall the two lines make it, and
  // the next check keeps it inside the view.
  EXPECT_GE(complete->geometry().top(), agBottom(page->cleanResultList()));
  EXPECT_LE(complete->geometry().bottom(), page->cleanResultView()->height());
  grabToPng(&window, "antivirus-clean-incomplete");
}

// A chosen-location scan that passed over folders it could not read names them under its text
// (never "未发现恶意文件" alone); one whose root cannot be read is a failure naming the root.
TEST_F(PageTest, AScanThatCouldNotReadFoldersNamesThemOnItsEndView) {
  make();
  auto system = [](const std::string& p) { return platform::root::systemPath(platform::root::path(p)); };
  const std::string locked = "/Users/demo/Documents/工作/财务部门/二〇二四年度/内部审计资料/仅限管理员查看/加密归档";
  const std::string other = "/Users/demo/Documents/私人";
  // The two cases reach the page differently. With code 5 the count and the folders come in the
  // error's userInfo. With code 6 that dictionary gets nothing extra, and the root's path and the
  // reason stand only in the description text.
  struct Case {
    const char* name;
    int64_t code;
    std::string description;
    platform::Dictionary info;
    QString text;
    std::vector<std::pair<std::string, std::string>> lines;
  } cases[] = {
      {"folders passed over", 5, "2 folders could not be read",
       platform::Dictionary{{"AGUnreadableFolderCount", int64_t(2)},
                            {"AGUnreadableFolders", platform::Array{Value(platform::root::path(locked)), Value(platform::root::path(other))}}},
       QStringLiteral("扫描完成，2个文件夹无法读取，未能扫描："), {{system(locked), "无法读取"}, {system(other), "无法读取"}}},
      {"an unreadable root", 6, "the scan root cannot be read: " + platform::root::path(other) + ": Permission denied", {},
       QStringLiteral("扫描未能完成：要扫描的位置不存在或无法读取"), {{system(other), "没有读取权限"}}},
  };
  for (auto& c : cases) {
    // The picker chooses Documents, while the second case reports a folder inside it. The name on
    // the end view must therefore come from the daemon's error and not from the choice.
    picker->next = std::vector<std::string>{platform::root::path("/Users/demo/Documents")};
    click(named<QWidget>("specifyLocationButton"));
    // Comparing addresses tells the first case from the second: the first waits for scan task 0,
    // the second for task 1.
    ASSERT_TRUE(daemon.waitForEnvelope(kAGMsgScanTask, &c == &cases[0] ? 0 : 1)) << c.name;
    auto error = std::make_shared<AGScanCriticalError>();
    error->scanTask = std::make_shared<AGTrojanScanTask>();
    error->criticalError = platform::Error::withDescription("AGScanTaskErrorDomain", c.code, c.description);
    // Adds the case's keys to the error beside its description; the second case has none to add.
    for (auto& [k, v] : c.info) error->criticalError->userInfo.set(k, v);
    // The error object takes the place of the task as payload, which is how the page learns that
    // the scan did not simply finish.
    send(kAGMsgScanTaskFinished, Value(error));
    ASSERT_TRUE(waitUntil([&] { return shown() == page->scanNoResultView(); })) << c.name;
    EXPECT_EQ(page->scanNoResultLabel()->text(), c.text) << c.name;
    EXPECT_EQ(AGAssets::recordedAsset(page->scanNoResultIcon(), "image"), "icon_toast_failure") << c.name;
    expectLinesFit(page->scanNoResultList(), c.lines);
    auto* complete = findNamed<QWidget>(page->scanNoResultView(), "completeButton");
    EXPECT_GE(complete->geometry().top(), agBottom(page->scanNoResultList())) << c.name;
    grabToPng(&window, &c == &cases[0] ? "antivirus-scan-folders-unread" : "antivirus-scan-root-unread");
    // Leaves the end view, so that the next case can click the location button on the main view
    // again.
    click(complete);
  }
}

TEST_F(PageTest, AScanTheDaemonCannotRunIsShownAsAFailure) {
  make();
  page->startScanWithType(0);
  ASSERT_TRUE(daemon.waitForEnvelope(kAGMsgScanTask));
  auto error = std::make_shared<AGScanCriticalError>();
  error->scanTask = std::make_shared<AGTrojanScanTask>();
  // The page chooses its text by the code. The English description does not appear in the text
  // expected below.
  error->criticalError = platform::Error::withDescription("AGScanTaskErrorDomain", 1, "no engine");
  send(kAGMsgScanTaskFinished, Value(error));
  ASSERT_TRUE(waitUntil([&] { return shown() == page->scanNoResultView(); }));
  EXPECT_EQ(page->scanNoResultLabel()->text(), QStringLiteral("扫描未能完成：杀毒引擎无法启动，请稍后再试"));
  EXPECT_EQ(AGAssets::recordedAsset(page->scanNoResultLabel(), "textColor"), "color_red");
  EXPECT_EQ(AGAssets::recordedAsset(page->scanNoResultIcon(), "image"), "icon_toast_failure");
  grabToPng(&window, "antivirus-scan-failed");
  // No summary: the history would read it as a clean scan. (A later envelope shows nothing else came.)
  page->session().queryQuarantineFilesCount();
  // Index 1 is the request made just above, since index 0 was sent at load. It was sent after the
  // failure, so a summary for the failed scan would have arrived before it.
  ASSERT_TRUE(daemon.waitForEnvelope(kAGMsgQuarantineList, 1));
  EXPECT_EQ(count(kAGMsgScanLogSave), 0u);
  // A new scan may start from the failure.
  click(findNamed<QWidget>(page->scanNoResultView(), "completeButton"));
  // The second task proves that the failure left no scan marked as running, which could have held
  // back a new one.
  page->startScanWithType(0);
  EXPECT_TRUE(daemon.waitForEnvelope(kAGMsgScanTask, 1));
}

TEST_F(PageTest, WithoutTheDaemonTheMainPageSaysTheServiceIsNotRunningUntilTheLinkIsBack) {
  auto defaults = platform::defaults::UserDefaults::forUser("com.veltrano.Aegiron", "demo");
  // One and a half days ago: only whole days are shown, so 1.5 becomes the 1 in the text below.
  ASSERT_TRUE(defaults->set("AppInstallTime", Value(platform::Date::now().unixSeconds() - 1.5 * 86400)));
  // A lambda, because the page does not exist until make() and the icon can only be looked up
  // after that.
  auto shield = [&] { return named<QWidget>("shieldImageView"); };
  const QString down = QStringLiteral("防护服务未运行，正在尝试重新连接…"), up = QStringLiteral("已保护你的Mac电脑 1 天");
  // Known down before the page is made, and going down while it shows; then back.
  AGDaemonLink::shared().reportUnreachable("the test's daemon is not started yet");
  // The test's daemon is listening all the while; only the reported state says otherwise. That is
  // why make() still receives its quarantine list request.
  make();
  // Read without a wait: the page must take the link's present state when it is made, and not only
  // follow later changes.
  EXPECT_EQ(page->protectTimeText().plainText(), down);
  EXPECT_EQ(page->protectTimeText().runs()[0].style.colorName, QStringLiteral("color_red"));
  EXPECT_EQ(AGAssets::recordedAsset(shield(), "image"), "icon_nav_antivirus_normal");
  AGDaemonLink::shared().reportReachable();
  // The text and the shield belong together, so once the text has changed the icon is read at
  // once.
  ASSERT_TRUE(waitUntil([&] { return page->protectTimeText().plainText() == up; }));
  EXPECT_EQ(AGAssets::recordedAsset(shield(), "image"), "icon_nav_antivirus_selected");
  AGDaemonLink::shared().reportUnreachable("the daemon went away");
  ASSERT_TRUE(waitUntil([&] { return page->protectTimeText().plainText() == down; }));
  EXPECT_EQ(AGAssets::recordedAsset(shield(), "image"), "icon_nav_antivirus_normal");
  grabToPng(&window, "antivirus-main-no-daemon");
  AGDaemonLink::shared().reportReachable();
  ASSERT_TRUE(waitUntil([&] { return page->protectTimeText().plainText() == up; }));
}

TEST_F(PageTest, WithoutTheDaemonAScanSaysTheProtectionServiceIsNotRunning) {
  make();
  // Stopped only after make(), which needs a daemon to receive the request sent at load.
  daemon.stop();
  // Known down or not, the task that cannot be delivered ends the scan in the failure view.
  for (int round = 0; round < 2; ++round) {
    click(named<QWidget>("quickScanButton"));
    ASSERT_TRUE(waitUntil([&] { return shown() == page->scanNoResultView(); })) << round;
    EXPECT_EQ(page->scanNoResultLabel()->text(),
              QStringLiteral("扫描未能进行：防护服务未运行，正在尝试重新连接，请稍后再试"));
    EXPECT_EQ(AGAssets::recordedAsset(page->scanNoResultIcon(), "image"), "icon_toast_failure");
    // The failed delivery itself reports the link as down. Round 0 starts without that knowledge
    // and round 1 with it, and both must end in the same text.
    EXPECT_TRUE(AGDaemonLink::shared().isUnreachable());
    if (round == 0) grabToPng(&window, "antivirus-service-not-running");
    click(findNamed<QWidget>(page->scanNoResultView(), "completeButton"));
    // The second round clicks the quick scan button of the main view, so that view has to be back
    // in front first.
    ASSERT_TRUE(waitUntil([&] { return shown() == page->mainView(); }));
  }
  // Once the link is back the badge is asked for again.
  FakeDaemon back;
  ASSERT_TRUE(back.listening());
  // Only the report tells the page that the link is back. The new daemon has seen no earlier
  // request, so a single quarantine list message in it is enough proof.
  AGDaemonLink::shared().reportReachable();
  EXPECT_TRUE(waitUntil([&] {
    for (auto& e : back.envelopes())
      if (e.msgId == kAGMsgQuarantineList) return true;
    return false;
  }));
}

TEST_F(PageTest, AChosenLocationScanTakesThePickersPathsAndACancelledPickerNothing) {
  make();
  // The cancelled picker comes first. It must be asked once, with the user's home as its start
  // folder, and leave the main view in front.
  picker->next = std::nullopt;
  click(named<QWidget>("specifyLocationButton"));
  ASSERT_EQ(picker->asked.size(), 1u);
  EXPECT_EQ(picker->asked[0], platform::root::under(env.path(), "/Users/demo"));
  EXPECT_EQ(shown(), page->mainView());
  picker->next = std::vector<std::string>{platform::root::under(env.path(), "/Users/demo/Downloads"), platform::root::under(env.path(), "/Users/demo/a.txt")};
  page->specifyLocationBtnOnClick();
  // This is the first scan task the daemon receives. As it carries the paths of the second picker,
  // the cancelled one cannot have sent a task before it.
  auto scan = daemon.waitForEnvelope(kAGMsgScanTask);
  ASSERT_TRUE(scan);
  auto task = scan->msgData.objectAs<AGTrojanScanTask>();
  EXPECT_EQ(task->scanType, 2);
  // A file and a folder are passed on together, in the picker's order and unchanged.
  EXPECT_EQ(task->scanPaths, *picker->next);
  send(kAGMsgScanEnumStarted, Value(kAGEmptyMessage));
  // A chosen-location scan has its own title, without the word for quick that type 0 shows.
  EXPECT_TRUE(waitUntil([&] { return page->scanningTitleLabel()->text() == QStringLiteral("正在杀毒"); }));
}

TEST_F(PageTest, TheBadgeAndTheProtectedDays) {
  auto defaults = platform::defaults::UserDefaults::forUser("com.veltrano.Aegiron", "demo");
  // The part of a day is dropped, not rounded: 3.9 days give 3.
  ASSERT_TRUE(defaults->set("AppInstallTime", Value(platform::Date::now().unixSeconds() - 3.9 * 86400)));
  make();
  EXPECT_EQ(page->protectTimeText().plainText(), QStringLiteral("已保护你的Mac电脑 3 天"));
  EXPECT_EQ(page->protectTimeText().runs()[1].text, QStringLiteral(" 3 "));
  EXPECT_EQ(page->protectTimeText().runs()[1].style.colorName, QStringLiteral("color_blue"));
  EXPECT_EQ(page->quarantineTitle().plainText(), QStringLiteral("隔离区"));
  // The title's edges: 99 is the last number shown as it is, 100 and above become 99+, and an
  // empty list drops the brackets altogether.
  struct Case {
    size_t files;
    const char* title;
  } cases[] = {{99, "隔离区(99)"}, {100, "隔离区(99+)"}, {0, "隔离区"}};
  for (auto& c : cases) {
    // The array repeats one message as often as the case asks for, because only the number of
    // entries matters to the title.
    send(kAGMsgQuarantineListReply, Value(platform::Array(c.files, Value(std::make_shared<AGQuarantineFileMessage>()))));
    ASSERT_TRUE(waitUntil([&] { return page->quarantineTitle().plainText() == QString::fromUtf8(c.title); })) << c.files;
  }
  // The loop ended with an empty list, so 99 files are sent again to look at the styling: the text
  // before the number, the blue number and the text after it make three runs.
  send(kAGMsgQuarantineListReply, Value(platform::Array(99, Value(std::make_shared<AGQuarantineFileMessage>()))));
  ASSERT_TRUE(waitUntil([&] { return page->quarantineTitle().runs().size() == 3; }));
  EXPECT_EQ(page->quarantineTitle().runs()[1].text, QStringLiteral("99"));
  EXPECT_EQ(page->quarantineTitle().runs()[1].style.colorName, QStringLiteral("color_blue"));
  // The end of a delete or restore batch asks again.
  size_t before = count(kAGMsgQuarantineList);
  send(kAGMsgQuarantineDeleteFinished, Value(kAGEmptyMessage));
  // Compared with the count taken before the message, because the page had already asked at load.
  EXPECT_TRUE(waitUntil([&] { return count(kAGMsgQuarantineList) > before; }));
}

TEST_F(PageTest, RecordWindowsAreMadeOnFirstUseAndDroppedWhenTheyClose) {
  make();
  // Clears the window activity recorded so far, so that the count of two below comes from this
  // test's clicks alone.
  AGWindowActivity::reset();
  click(page->quarantineButton());
  AGRecordWindowController* first = page->quarantineWindowController();
  ASSERT_TRUE(first);
  // Type 1 is the quarantine window; the scan log window opened below has type 2.
  EXPECT_EQ(first->windowType(), 1u);
  EXPECT_TRUE(first->isWindowVisible());
  EXPECT_EQ(agWindowCenter(first->window()), agWindowCenter(&window));
  click(page->quarantineButton());
  EXPECT_EQ(page->quarantineWindowController(), first) << "the same window while it is open";
  // Two clicks on one open window bring it to the front twice, where a second window would have
  // changed the pointer checked above.
  EXPECT_EQ(AGWindowActivity::keyAndFrontWindows().count("AGRecordWindowController"), 2);
  first->close();
  // The page lets go of the controller as soon as its window closes, and the test does not use
  // first after this.
  EXPECT_FALSE(page->quarantineWindowController());
  click(page->logButton());
  ASSERT_TRUE(page->scanLogWindowController());
  EXPECT_EQ(page->scanLogWindowController()->windowType(), 2u);
  click(page->quarantineButton());
  // After the close the button makes a quarantine window again, this time beside the open log
  // window.
  ASSERT_TRUE(page->quarantineWindowController());
  // Runs the pending events while both windows are open, before the fixture destroys the page.
  processEvents();
}

TEST_F(PageTest, TerminationCancelsTheRunningScanAndMessagesArriveInOrderFromAnyThread) {
  make();
  page->startScanWithType(0);
  ASSERT_TRUE(daemon.waitForEnvelope(kAGMsgScanTask));
  // Delivered from a worker, the way the connection's queue does: handled on the main thread, in order.
  std::thread worker([] {
    // deliver() is called on the service directly, so these messages do not pass through the
    // test's daemon. Each path ends in its own number, 0 to 4, which the order check below reads
    // back.
    for (int i = 0; i < 5; ++i)
      AGXpcService::sharedInstance().deliver(kAGMsgFoundVirus, Value(threat("/Users/demo/t" + std::to_string(i), "X")), 2);
  });
  // The messages are handled on the main thread, which therefore has to go on processing events.
  // This wait does that; join() alone would only block.
  ASSERT_TRUE(waitUntil([&] { return page->session().virusData().size() == 5; }));
  worker.join();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(page->session().virusData()[size_t(i)].virusMsg->virusFilePath, "/Users/demo/t" + std::to_string(i));
  // Posted in place of a real termination. The scan is still running, and the cancel must follow
  // from the notification without a click.
  platform::notify::NotificationCenter::defaultCenter().post("MainAppWillTerminate");
  EXPECT_TRUE(daemon.waitForEnvelope(kAGMsgCancelScanTask));
}

// Sends one path whose folder and file name are each too long, then checks three labels: the whole
// path in the scan view, the folder in its row and the name in the threat list.
TEST_F(PageTest, LongPathsAndNamesAreCutInTheirMiddleWithAnEllipsis) {
  make();
  click(named<QWidget>("quickScanButton"));
  auto scan = daemon.waitForEnvelope(kAGMsgScanTask);
  ASSERT_TRUE(scan);
  auto task = scan->msgData.objectAs<AGTrojanScanTask>();
  send(kAGMsgScanTaskAccepted, Value(task));
  send(kAGMsgScanEnumStarted, Value(kAGEmptyMessage));
  std::string folder = "/Users/demo/Documents/" + std::string(4, 'x') + "/projects/2025/clients/archive/very-long-folder-name/"
                       "and-another-one-below-it/and-a-third-one-even-deeper-than-that";
  std::string name = "an-unusually-long-file-name-that-does-not-fit-into-the-column-of-names-at-all-not-nearly.exe";
  send(kAGMsgScanFolders, folderList({{folder, 2}}));
  send(kAGMsgScanningFile, scanning(folder + "/" + name, 0.5f));
  send(kAGMsgFoundVirus, Value(threat(folder + "/" + name, "Eicar")));
  // Compares fullText(), because the drawn text is already cut and would never equal the path.
  ASSERT_TRUE(waitUntil([&] { return page->filePathLabel()->fullText() == QString::fromStdString(folder + "/" + name); }));
  ASSERT_EQ(page->scanTableView()->rowCount(), 1);
  // The row is read again after the scan has finished, so the test relies on the folder table
  // keeping its cells when the threat list comes to the front.
  auto* row = qobject_cast<AGVirusScanFolderCellView*>(page->scanTableView()->cellWidget(0, 0));
  ASSERT_TRUE(row);
  grabToPng(&window, "antivirus-scanning-long-path");
  send(kAGMsgScanTaskFinished, Value(task));
  ASSERT_TRUE(waitUntil([&] { return shown() == page->scanResultView(); }));
  auto* threatRow = qobject_cast<AGVirusScanResultCellView*>(page->resultableView()->cellWidget(0, 0));
  ASSERT_TRUE(threatRow);
  grabToPng(&window, "antivirus-threat-list-elided");
  struct Case {
    const char* where;
    AGElidedLabel* label;
    std::string full;
  } cases[] = {{"the scan view", page->filePathLabel(), folder + "/" + name},
               {"the folder row", row->folderPathLabel(), folder},
               {"the threat list", threatRow->fileNameLabel(), name}};
  for (const Case& c : cases) {
    QString full = QString::fromStdString(c.full), cut = c.label->text();
    EXPECT_EQ(c.label->fullText(), full) << c.where;
    EXPECT_TRUE(cut.contains(QChar(0x2026))) << c.where << ": " << cut.toStdString();
    // The first six characters are /Users for the two paths and an-unu for the file name.
    EXPECT_TRUE(cut.startsWith(full.left(6))) << c.where << ": " << cut.toStdString();
    // The last four characters are .exe for the path and the name, and that for the folder, so the
    // file's type can still be read after the cut.
    EXPECT_TRUE(cut.endsWith(full.right(4))) << c.where << ": the end stays readable: " << cut.toStdString();
    EXPECT_LE(c.label->fontMetrics().horizontalAdvance(cut), c.label->contentsRect().width()) << c.where;
  }
}

// Works on a single result cell without the page: make() is not called, and the fixture serves for
// its recording workspace.
TEST_F(PageTest, TheRevealButtonShowsTheFileInItsFolder) {
  AGVirusScanResultCellView cell;
  cell.setVirusItem(AGVirusItem{threat("/Users/demo/Downloads/eicar.com", "Eicar")});
  // An item made from the message alone is selected, which is why threats count as selected as
  // soon as they are listed.
  EXPECT_EQ(cell.checkBox()->state(), VXCheckboxButton::On);
  cell.openFileButtonOnClick();
  auto opens = env.workspace.opens();
  ASSERT_EQ(opens.size(), 1u);
  // The request is to select the file, with its folder as the extra value, and not to open the
  // file itself.
  EXPECT_EQ(opens[0].kind, "select");
  EXPECT_EQ(opens[0].target, "/Users/demo/Downloads/eicar.com");
  EXPECT_EQ(opens[0].extra, "/Users/demo/Downloads");
  // A cell that is used again must not show the last file's name or keep its tick.
  cell.prepareForReuse();
  EXPECT_TRUE(cell.fileNameLabel()->text().isEmpty());
  EXPECT_EQ(cell.checkBox()->state(), VXCheckboxButton::Off);
}

TEST(FilePickerDialog, PicksFilesAndFoldersTogetherOrNothing) {
  TestRoot env;
  std::string home = platform::root::under(env.path(), "/Users/demo");
  // The home gets exactly one folder and one file, and the wait for the model below counts on
  // these two rows.
  ASSERT_TRUE(platform::fs::createDirectories(home + "/Downloads"));
  ASSERT_TRUE(platform::fs::writeFileAtomically(home + "/notes.txt", "notes"));
  QWidget parent;
  parent.resize(720, 540);
  ASSERT_TRUE(showAndWait(&parent));
  for (bool accept : {true, false}) {
    // Two levels of optional: the outer one stays empty until the callback has run, the inner one
    // is empty when the user cancelled. After Cancel, answer holds a value and *answer does not.
    std::optional<std::optional<std::vector<std::string>>> answer;
    AGFilePicker picker;
    picker.pick(&parent, home, [&](const std::optional<std::vector<std::string>>& paths) { answer = paths; });
    AGFilePickerDialog* dialog = picker.currentDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    // With nothing selected there is nothing to return, so the button stays off until a path is
    // chosen.
    EXPECT_FALSE(dialog->okButton()->isEnabled());
    // The model reads folders in the background, and a path can only be selected once its row is
    // there.
    ASSERT_TRUE(waitUntil([&] { return dialog->model()->rowCount(dialog->model()->index(QString::fromStdString(home))) == 2; }));
    // Each call adds to the selection and does not replace it: both paths come back, in the order
    // they were selected.
    ASSERT_TRUE(dialog->selectPath(home + "/notes.txt"));
    ASSERT_TRUE(dialog->selectPath(home + "/Downloads"));
    EXPECT_TRUE(dialog->okButton()->isEnabled());
    if (accept) grabToPng(dialog, "antivirus-file-picker");
    QTest::mouseClick(accept ? dialog->okButton() : dialog->cancelButton(), Qt::LeftButton);
    // The callback has to run within the click, so the answer is checked without a wait.
    ASSERT_TRUE(answer);
    if (accept) {
      ASSERT_TRUE(*answer);
      EXPECT_EQ(**answer, (std::vector<std::string>{home + "/notes.txt", home + "/Downloads"}));
    } else {
      EXPECT_FALSE(*answer);
    }
    ASSERT_TRUE(waitUntil([&] { return !picker.currentDialog(); })) << "the picker goes when it closes";
  }
}

// A picker opened over a window on a user's home (Downloads and Documents in it) beside
// `neighbours` other users' folders, which take the model a while to read, as a machine's do.
struct PickerOnAHome {
  // The order of these members matters: users is derived from env's path and home from users, and
  // members are initialized in the order they are declared.
  TestRoot env;
  std::string users = platform::root::under(env.path(), "/Users");
  std::string home = users + "/demo";
  QWidget parent;
  AGFilePicker picker;
  // Not owned here: the picker makes the dialog. It stays null until open() has run.
  AGFilePickerDialog* dialog = nullptr;

  // The ASSERT lines leave only this function, so the tests call it inside
  // ASSERT_NO_FATAL_FAILURE, which ends them as well.
  void open(int neighbours) {
    ASSERT_TRUE(platform::fs::createDirectories(home + "/Downloads"));
    ASSERT_TRUE(platform::fs::createDirectories(home + "/Documents"));
    // The folders are user0, user1 and so on. Together with demo, 300 neighbours make 301 rows
    // below Users.
    for (int i = 0; i < neighbours; ++i) ASSERT_TRUE(platform::fs::createDirectories(users + "/user" + std::to_string(i)));
    parent.resize(720, 540);
    ASSERT_TRUE(showAndWait(&parent));
    // The answer is ignored, since these tests only look at the tree and close the dialog without
    // choosing.
    picker.pick(&parent, home, [](const std::optional<std::vector<std::string>>&) {});
    dialog = picker.currentDialog();
    ASSERT_TRUE(dialog);
  }
};

TEST(FilePickerDialog, OpensOnTheUsersHomeWithTheWayThereOpen) {
  PickerOnAHome p;
  ASSERT_NO_FATAL_FAILURE(p.open(3000));
  const std::string& home = p.home;
  AGFilePickerDialog* dialog = p.dialog;
  QString start = QString::fromStdString(home);
  QTreeView* tree = dialog->treeView();
  // Once the folders on the way are read (a loaded machine takes seconds for the 3000): every one
  // of them open, the home the current row, on view.
  ASSERT_TRUE(waitUntil([&] {
    QModelIndex index = dialog->model()->index(start);
    // The two rows are Downloads and Documents; fewer means that the home has not been read
    // completely.
    if (dialog->currentFolder() != start || dialog->model()->rowCount(index) != 2) return false;
    // Walks from the home's parent up to the top of the model. One closed folder on the way would
    // hide the home, so the wait goes on.
    for (QModelIndex i = index.parent(); i.isValid(); i = i.parent())
      if (!tree->isExpanded(i)) return false;
    // The view lays its rows out after the expansion: the home's row comes on view then.
    return tree->isExpanded(index) && tree->viewport()->rect().intersects(tree->visualRect(index));
  }, 20000)) << "current: " << dialog->currentFolder().toStdString() << "; the home's row must be on view";
  EXPECT_TRUE(dialog->selectedPaths().empty()) << "nothing chosen yet";
  grabToPng(dialog, "antivirus-file-picker-home");
  dialog->close();
}

// Once the user has moved in the tree, a folder read later no longer brings the start back on view.
TEST(FilePickerDialog, AfterTheUsersKeyTheTreeStaysWhereTheUserPutIt) {
  PickerOnAHome p;
  ASSERT_NO_FATAL_FAILURE(p.open(300));
  const std::string& users = p.users;
  const std::string& home = p.home;
  AGFilePickerDialog* dialog = p.dialog;
  QTreeView* tree = dialog->treeView();
  QModelIndex usersIndex = dialog->model()->index(QString::fromStdString(users));
  // 301 rows are the 300 neighbours and demo. Waiting for all of them keeps the first reading of
  // the folder from running on after the key press.
  ASSERT_TRUE(waitUntil([&] { return dialog->model()->rowCount(usersIndex) == 301; }, 20000));
  QTest::keyClick(tree, Qt::Key_End);  // the user goes to the tree's last row
  processEvents();
  QModelIndex start = dialog->model()->index(QString::fromStdString(home));
  // The home must really be out of view now, or the last check would hold without proving
  // anything.
  ASSERT_FALSE(tree->viewport()->rect().intersects(tree->visualRect(start)));
  ASSERT_TRUE(platform::fs::createDirectories(users + "/zz-new"));
  // Row 302 is the new folder. Its arrival is the late reading that must not scroll the tree, so
  // it has to be seen before the view is checked.
  ASSERT_TRUE(waitUntil([&] { return dialog->model()->rowCount(usersIndex) == 302; }, 20000));
  processEvents();
  EXPECT_FALSE(tree->viewport()->rect().intersects(tree->visualRect(start))) << "the start was brought back";
  dialog->close();
}

TEST_F(PageTest, TheVersionPanelShowsTheQueriesMarkersAndOpensTheUpdater) {
  // Installed: the application 2.1.0 and the engine 5.0.3; published: 2.2.0 and 5.0.3.
  std::string contents = platform::root::under(env.path(), "/Applications/Aegiron.app/Contents");
  ASSERT_TRUE(platform::fs::createDirectories(contents));
  // The installed application's version comes from this file below the test's root, the engine's
  // from the device state written next.
  ASSERT_TRUE(platform::plist::writeFile(contents + "/Info.plist",
                                         Value(platform::Dictionary{{"CFBundleShortVersionString", "2.1.0"}}),
                                         platform::plist::Format::Xml));
  ASSERT_TRUE(agstate::update(agstate::deviceStatePath(), [](platform::Dictionary& state) {
    state.set(Value("Update"), Value(platform::Dictionary{{"sorvVersion", "5.0.3"}}));
  }));
  using platform::net::testing::HttpRequestRecord;
  using platform::net::testing::HttpTestServer;
  // One server answers both queries: a target with kind=app gets the application's entry, anything
  // else the engine's. 2.2.0 against the installed 2.1.0 must show a marker, and 5.0.3 against
  // 5.0.3 must not.
  HttpTestServer server([](const HttpRequestRecord& r, HttpTestServer::Exchange& ex) {
    bool app = r.target.find("kind=app") != std::string::npos;
    platform::Dictionary info = app ? platform::Dictionary{{"StableVersionString", "2.2.0"},
                                                           {"StableVersionDownloadUrl", "https://dl.example/app.pkg"},
                                                           {"StableDescription", "fixes"}}
                                    : platform::Dictionary{{"VirVersion", "5.0.3"}, {"VirDownloadUrl", "https://dl.example/sorv"}};
    Value body(platform::Dictionary{{"data", Value(platform::Dictionary{{app ? "MacVersionInfo" : "VirVersionInfo", Value(info)}})}});
    ex.respond(200, platform::plist::encodeXml(body).value());
  });
  // Set before make(), because the page sends its version queries when it loads.
  TestRoot::setVersionQueryAddress(server.url("/version"));
  // The update manager is shared by the whole process, so its status is put to 0 here and again at
  // the end of the test.
  AGUpdateManager::sharedManager().setUpgradeStatus(0);
  make();
  EXPECT_EQ(page->appVersionLabel()->text(), QStringLiteral("2.1.0"));
  EXPECT_EQ(page->sorvVersionLabel()->text(), QStringLiteral("5.0.3"));
  ASSERT_TRUE(waitUntil([&] { return page->appUpdateView()->isVisible(); })) << "a newer application is published";
  // A marker that is absent proves nothing while the engine's query is still to come, so both
  // requests are waited for before the check.
  ASSERT_TRUE(waitUntil([&] { return server.requestCount() == 2; }));
  processEvents();
  EXPECT_FALSE(page->sorvUpdateView()->isVisible()) << "the engine is up to date";
  EXPECT_FALSE(page->upgradingView()->isVisible());
  grabToPng(&window, "antivirus-version-panel");

  // The updater is not running: it is launched with the word.
  click(page->appUpdateView());
  auto launches = env.workspace.launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].bundlePath, AGUpdaterBundlePath());
  EXPECT_EQ(launches[0].configuration.arguments, std::vector<std::string>{kAGUpdateAppRuningAppUpgrade});
  EXPECT_TRUE(launches[0].configuration.options & platform::app::kLaunchAsync);
  // It runs: 502 through the daemon, nothing launched.
  env.workspace.setRunning(kAGUpdaterBundleId, true);
  click(page->appUpdateView());
  auto open = daemon.waitForEnvelope(kAGMsgOpenUpdater);
  ASSERT_TRUE(open);
  EXPECT_EQ(*open->msgData.asString(), kAGUpdateAppRuningAppUpgrade);
  EXPECT_EQ(open->fromNode, kAGNodeApp);
  // Still one, the launch from the first click: while the updater runs, the click goes through the
  // daemon and starts no second copy.
  EXPECT_EQ(env.workspace.launches().size(), 1u);

  // The updater's notifications move the markers, posted by the updater: not by any other program
  // of the user (another user's, or this unsigned test process of the same user).
  auto& center = platform::notify::DistributedNotificationCenter::defaultCenter();
  {
    // Made before the post so that it cannot miss the line. The line proves that the notification
    // arrived and was refused; without it, the unchanged panel could just mean that nothing had
    // come yet.
    LogWaiter log;
    ASSERT_TRUE(postAsForeignProgram(center, kAGAppUpgradingNotification));
    ASSERT_TRUE(log.waitFor("not the product's updater: ignored"));
    EXPECT_FALSE(page->upgradingView()->isVisible()) << "another program cannot say an upgrade runs";
    EXPECT_EQ(AGUpdateManager::sharedManager().upgradeStatus(), 0);
  }
  // The updater as the daemon knows it (its signature is checked against the real updater by the
  // application's test with the daemon): here this process stands in for it.
  struct ThisProcess : AGUpdaterSender {
    // Goes by the pid alone and needs no signature, so the posts of this test process pass as the
    // updater's.
    bool accepts(pid_t pid, uid_t) const override { return pid == ::getpid(); }
  } updater;
  // setShared() does not take ownership and updater is a local of this test, so the previous
  // instance has to be put back before the test returns.
  AGUpdaterSender* previous = AGUpdaterSender::setShared(&updater);
  ASSERT_TRUE(center.post(kAGAppUpgradingNotification));
  // Both halves are waited for together, because the upgrading marker takes the place of the
  // update marker.
  ASSERT_TRUE(waitUntil([&] { return page->upgradingView()->isVisible() && !page->appUpdateView()->isVisible(); }));
  EXPECT_EQ(AGUpdateManager::sharedManager().upgradeStatus(), 1);
  grabToPng(&window, "antivirus-version-upgrading");
  ASSERT_TRUE(center.post(kAGMonitorExitNotification));
  // When the upgrade state ends, the update marker returns: the installed 2.1.0 is still older
  // than the published 2.2.0.
  ASSERT_TRUE(waitUntil([&] { return page->appUpdateView()->isVisible() && !page->upgradingView()->isVisible(); }));
  AGUpdateManager::sharedManager().setUpgradeStatus(0);
  AGUpdaterSender::setShared(previous);
}

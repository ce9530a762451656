// The quarantine and scan-log windows against a scripted daemon: the rows they ask for and draw,
// the selection, delete and restore with the confirmation and the toasts, the history rows and the
// one detail window.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include "App/Support/AGMessageSubscription.h"
#include "App/AntiVirus/Quarantine/AGQuarantineViewController.h"
#include "App/AntiVirus/Quarantine/AGRecordWindowController.h"
#include "App/AntiVirus/ScanLog/AGVirusScanLogViewController.h"
#include "App/Testing/FakeDaemon.h"
#include "App/Testing/ScopedAppLink.h"
#include "App/Testing/TestRoot.h"
#include "App/Xpc/AGDaemonLink.h"
#include "App/Xpc/AGMainXpcBiz.h"
#include "App/Xpc/AGMainXpcManager.h"
#include "frameworks/AGCommon/AGHandleQuarantineFileMessage.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGVirusScanLogMessage.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "frameworks/AGCommon/Client/AGXpcManager.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGButton.h"
#include "frameworks/AGCommon/UI/AGToastWindowController.h"
#include "platform/app/testing/GuiTest.h"

using namespace platform::app::testing;
using platform::Array;
using platform::Value;

namespace {

// Each test clicks through a real window and plays the daemon's side by hand, then checks the
// widgets, the envelopes the daemon received and the recorded toasts. The free helpers build
// payloads, and the fixture opens the window, delivers those payloads and reads back what was
// sent. open() has to run before send(), because send() counts deliveries through the subscription
// that open() installs last. The test with a stopped daemon builds its windows without open(),
// which would wait for a request that cannot arrive.
std::shared_ptr<AGQuarantineFileMessage> file(const std::string& path) {
  auto f = std::make_shared<AGQuarantineFileMessage>();
  f->origPath = path;
  f->origMd5 = "44d88612fea8a8f36de82e1278abb02f";
  f->virusName = "Eicar-Signature";
  f->addTime = platform::Date::fromUnix(1765000000);
  return f;
}

// The order of the paths becomes the order of the rows, so tests address a file by its index in
// this list.
Value files(const std::vector<std::string>& paths) {
  Array out;
  for (auto& p : paths) out.emplace_back(Value(file(p)));
  return Value(out);
}

// The result carries a newly built file object, so the window has to recognise its row by content
// and not by pointer.
Value answer(const std::string& path, int64_t code) {
  auto m = std::make_shared<AGHandleQuarantineFileMessage>();
  m->quarantineFile = file(path);
  m->errorCode = code;
  return Value(m);
}

// One threat entry is made per path, so an empty list stands for a scan that found nothing. The
// cancelled flag is independent of that.
std::shared_ptr<AGVirusScanLogMessage> logRow(int64_t type, std::vector<std::string> threats, bool cancelled = false) {
  auto m = std::make_shared<AGVirusScanLogMessage>();
  m->scanType = type;
  // The type also shifts the start by whole minutes, giving each type its own time: type 0 starts
  // at 1765000000 and type 3 starts 180 seconds later.
  m->scanBeginTime = platform::Date::fromUnix(1765000000 + 60 * type);
  m->scanCostSeconds = 12.5;
  m->isCancled = cancelled;
  for (auto& path : threats) {
    auto v = std::make_shared<AGFoundVirusMessage>();
    v->virusFilePath = path;
    auto info = std::make_shared<VirusInfo>();
    info->virusName = "Eicar-Signature";
    v->virusInfo = info;
    m->virusData.push_back(v);
  }
  return m;
}

class RecordWindowTest : public ::testing::Test {
 protected:
  // The toast recorder is static and outlives a test, so it is cleared here to keep last() from
  // returning a toast of an earlier test.
  void SetUp() override {
    ASSERT_TRUE(daemon.listening());
    AGToastRecorder::reset();
  }
  // The subscription writes into delivered, which is declared after it and would be destroyed
  // first, so it is dropped here while the vector still exists. The window goes next, with the
  // link and the daemon still in place.
  void TearDown() override {
    tap.reset();
    controller.reset();
  }
  // firstRequest is the message id the window is expected to send by itself on opening. The helper
  // returns void because the ASSERT macros require it, and a failed one leaves only this helper,
  // not the calling test.
  void open(uint64_t type, uint64_t firstRequest) {
    controller = std::make_unique<AGRecordWindowController>(type);
    controller->showWindow();
    ASSERT_TRUE(showAndWait(controller->window()));
    // Waiting here means that a list sent by a test is an answer to a request already made, not
    // one that overtakes it.
    ASSERT_TRUE(daemon.waitForEnvelope(firstRequest));
    // Registered after the window's controller, so it sees each message once the window handled it.
    tap = std::make_unique<AGMessageSubscription>([this](uint64_t id, const Value&, uint64_t) { delivered.push_back(id); },
                                                  tapLifetime.guard());
  }
  // Sends and waits until the window handled the message.
  void send(uint64_t id, const Value& payload) {
    // The count is taken before sending so that a quick delivery is not missed. Growth of the list
    // by any message ends the wait, not only by this id: with two entries before, a third is
    // enough.
    size_t before = delivered.size();
    ASSERT_TRUE(daemon.send(id, payload, kAGNodeApp));
    ASSERT_TRUE(waitUntil([&] { return delivered.size() > before; }));
  }
  // Returns copies in the order the daemon lists them, so back() is the latest. The result is
  // empty when nothing matched, so tests wait for the envelope before calling back() or front().
  std::vector<FakeEnvelope> sent(uint64_t id) {
    std::vector<FakeEnvelope> out;
    for (auto& e : daemon.envelopes())
      if (e.msgId == id) out.push_back(e);
    return out;
  }
  // A payload that is not an array gives an empty list, and elements of another type are skipped.
  // A wrongly built request therefore shows up as missing paths in the comparison.
  static std::vector<std::string> paths(const Value& payload) {
    std::vector<std::string> out;
    if (auto* a = payload.asArray())
      for (auto& v : *a)
        if (auto f = v.objectAs<AGQuarantineFileMessage>()) out.push_back(f->origPath);
    return out;
  }

  // These casts are unchecked: quarantine() is valid only after opening with kQuarantine, and
  // scanLog() only with kScanLog.
  AGQuarantineViewController* quarantine() { return static_cast<AGQuarantineViewController*>(controller->viewController()); }
  AGVirusScanLogViewController* scanLog() { return static_cast<AGVirusScanLogViewController*>(controller->viewController()); }
  template <class Cell>
  Cell* cell(QTableWidget* table, int row) {
    // A row is one widget in column 0. The result is null when the row has no widget or one of
    // another class, which is why tests assert it before use.
    return qobject_cast<Cell*>(table->cellWidget(row, 0));
  }

  // Members are destroyed in reverse order, so the root, the daemon and the link outlast whatever
  // is declared below them.
  TestRoot env;
  FakeDaemon daemon;
  ScopedAppLink link;
  std::unique_ptr<AGRecordWindowController> controller;
  // Declared before the subscription that holds its guard, so it outlives it.
  AGLifetime tapLifetime;
  std::unique_ptr<AGMessageSubscription> tap;
  // Ids of the messages seen since open(). It only grows during a test, and send() compares its
  // size.
  std::vector<uint64_t> delivered;
};

}  // namespace

// The window is built directly, since one without content has no request for open() to wait for.
// Construction succeeds, but the view controller is null.
TEST_F(RecordWindowTest, AnUnknownTypeHasNoContent) {
  AGRecordWindowController other(3);
  EXPECT_EQ(other.viewController(), nullptr);
}

TEST_F(RecordWindowTest, TheQuarantineListKeepsTheSelectionOfAnEqualListAndDeletesWithoutConfirmation) {
  open(AGRecordWindowController::kQuarantine, kAGMsgQuarantineList);
  auto* q = quarantine();
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->emptyView()->isVisible()) << "the empty view waits for a list";
  // A new list arrives with every row selected, so the select-all box is On below and one click on
  // a row takes the count from 3 to 2.
  send(kAGMsgQuarantineListReply, files({"/home/demo/a.exe", "/home/demo/b.doc", "/home/demo/c.sh"}));
  auto* row0 = cell<AGQuarantineCellView>(q->tableView(), 0);
  ASSERT_TRUE(row0);
  EXPECT_EQ(row0->fileNameLabel()->text(), QStringLiteral("a.exe"));
  EXPECT_EQ(row0->pathLabel()->text(), QStringLiteral("/home/demo/a.exe"));
  // Only the length is compared, because the text depends on the local time zone: ten characters
  // of date, a space and five of time make 16.
  EXPECT_EQ(row0->deleteTimeLabel()->text().size(), 16) << "yyyy/MM/dd HH:mm: " << row0->deleteTimeLabel()->text().toStdString();
  EXPECT_EQ(q->selectAllButton()->state(), VXCheckboxButton::On);
  grabToPng(controller->window(), "quarantine-window");

  QTest::mouseClick(row0->checkBox(), Qt::LeftButton);
  EXPECT_EQ(q->list().selectedCount(), 2);
  EXPECT_EQ(q->selectAllButton()->state(), VXCheckboxButton::Mixed);
  // The same store again (after another window's batch, say): rows and selection stay.
  send(kAGMsgQuarantineListReply, files({"/home/demo/a.exe", "/home/demo/b.doc", "/home/demo/c.sh"}));
  EXPECT_EQ(cell<AGQuarantineCellView>(q->tableView(), 0)->checkBox()->state(), VXCheckboxButton::Off);
  EXPECT_EQ(q->list().selectedCount(), 2);

  QTest::mouseClick(q->deleteButton(), Qt::LeftButton);
  ASSERT_TRUE(daemon.waitForEnvelope(kAGMsgQuarantineDelete));
  // The unchecked a.exe is left out, and the others keep their list order.
  EXPECT_EQ(paths(sent(kAGMsgQuarantineDelete).back().msgData), (std::vector<std::string>{"/home/demo/b.doc", "/home/demo/c.sh"}));
  EXPECT_FALSE(q->alertWindowController()) << "no confirmation for a delete";

  send(kAGMsgQuarantineDeleteResult, answer("/home/demo/b.doc", AGHandleQuarantineFileMessage::kSuccess));
  ASSERT_EQ(q->tableView()->rowCount(), 2) << "a removed file leaves the table at once";
  // With b.doc gone, c.sh has moved up from row 2 to row 1.
  EXPECT_EQ(cell<AGQuarantineCellView>(q->tableView(), 1)->pathLabel()->text(), QStringLiteral("/home/demo/c.sh"));
  send(kAGMsgQuarantineDeleteResult, answer("/home/demo/c.sh", AGHandleQuarantineFileMessage::kFailure));
  // The per-file results only update rows; the toast is checked after this closing message. One
  // success and one failure give the partial-failure text with type 2, where a full success in the
  // restore test gives type 1.
  send(kAGMsgQuarantineDeleteFinished, Value(kAGEmptyMessage));
  auto toast = AGToastRecorder::last();
  EXPECT_EQ(toast->tips, QStringLiteral("部分文件删除失败"));
  EXPECT_EQ(toast->type, 2);
  EXPECT_EQ(toast->parentWindow, QStringLiteral("AGRecordWindowController"));
  EXPECT_EQ(q->tableView()->rowCount(), 2) << "the failed file stays";
  // Two rows remain: a.exe, unchecked earlier, and c.sh, still selected after its failure. One of
  // two makes the box Mixed.
  EXPECT_EQ(q->list().selectedCount(), 1);
  EXPECT_EQ(q->selectAllButton()->state(), VXCheckboxButton::Mixed);
}

TEST_F(RecordWindowTest, RestoreAsksFirstAndTheLastRowGoneShowsTheEmptyView) {
  open(AGRecordWindowController::kQuarantine, kAGMsgQuarantineList);
  auto* q = quarantine();
  send(kAGMsgQuarantineListReply, files({"/home/demo/a.exe"}));

  QTest::mouseClick(q->selectAllButton(), Qt::LeftButton);  // all off
  EXPECT_EQ(q->list().selectedCount(), 0);
  EXPECT_FALSE(q->restoreButton()->isEnabled());
  // A click on a disabled button never reaches its handler, so the handlers are called directly to
  // check that they also stop on an empty selection.
  q->restoreButtonOnClick();
  q->deleteButtonOnClick();
  EXPECT_FALSE(q->alertWindowController()) << "nothing selected: no confirmation";
  QTest::mouseClick(q->selectAllButton(), Qt::LeftButton);  // all on
  EXPECT_EQ(q->list().selectedCount(), 1);

  QTest::mouseClick(q->restoreButton(), Qt::LeftButton);
  AGAlertWindowController* alert = q->alertWindowController();
  ASSERT_TRUE(alert);
  ASSERT_TRUE(waitUntil([&] { return alert->isWindowVisible(); }));
  EXPECT_EQ(alert->alertTitle(), QStringLiteral("隔离区的文件是风险文件，可能对您的电脑造成危害。确定要恢复吗？"));
  // The roles are easy to mix up: the negative button carries out the restore and the positive one
  // cancels. The clicks below rely on this.
  EXPECT_EQ(alert->negativeButton()->text(), QStringLiteral("恢复"));
  EXPECT_EQ(alert->positiveButton()->text(), QStringLiteral("取消"));
  // The modal state lasts as long as the question is open, and either answer has to end it.
  EXPECT_TRUE(q->inModalSession());
  grabToPng(alert->window(), "quarantine-restore-confirmation");
  QTest::mouseClick(alert->positiveButton(), Qt::LeftButton);  // 取消
  EXPECT_FALSE(q->inModalSession());
  EXPECT_TRUE(sent(kAGMsgQuarantineRestore).empty());

  QTest::mouseClick(q->restoreButton(), Qt::LeftButton);
  // The alert object survives being closed and is shown again, so the pointer taken earlier stays
  // valid for the clicks that follow.
  EXPECT_EQ(q->alertWindowController(), alert) << "one confirmation per window";
  ASSERT_TRUE(waitUntil([&] { return alert->isWindowVisible(); }));
  QTest::mouseClick(alert->negativeButton(), Qt::LeftButton);  // 恢复
  ASSERT_TRUE(daemon.waitForEnvelope(kAGMsgQuarantineRestore));
  EXPECT_EQ(paths(sent(kAGMsgQuarantineRestore).back().msgData), std::vector<std::string>{"/home/demo/a.exe"});
  EXPECT_FALSE(q->inModalSession());

  // The only row leaves with this success, so after the finishing message the window has to swap
  // the table for the empty view.
  send(kAGMsgQuarantineRestoreResult, answer("/home/demo/a.exe", AGHandleQuarantineFileMessage::kSuccess));
  send(kAGMsgQuarantineRestoreFinished, Value(kAGEmptyMessage));
  EXPECT_EQ(AGToastRecorder::last()->tips, QStringLiteral("已恢复"));
  EXPECT_EQ(AGToastRecorder::last()->type, 1);
  EXPECT_TRUE(q->emptyView()->isVisible());
  EXPECT_FALSE(q->tableContentView()->isVisible());
  grabToPng(controller->window(), "quarantine-window-empty");

  // A cleaning that ends while the window is open brings the list back.
  send(kAGMsgQuarantineListReply, files({"/home/demo/new.exe"}));
  EXPECT_FALSE(q->emptyView()->isVisible());
  EXPECT_TRUE(q->tableContentView()->isVisible());
}

// send() returns only after a delivery, so the unchanged state shows that the payloads were
// ignored and not merely late.
TEST_F(RecordWindowTest, PayloadsOfTheWrongKindAreIgnored) {
  open(AGRecordWindowController::kQuarantine, kAGMsgQuarantineList);
  auto* q = quarantine();
  send(kAGMsgQuarantineListReply, files({"/home/demo/a.exe"}));
  send(kAGMsgQuarantineListReply, Value("not a list"));
  send(kAGMsgQuarantineDeleteResult, Value(int64_t(100)));
  EXPECT_EQ(q->tableView()->rowCount(), 1);
  // A result that is not a result message must not count towards the batch either.
  EXPECT_EQ(q->list().handledCount(), 0);
}

TEST_F(RecordWindowTest, TheScanLogListsTheHistoryAndReusesOneDetailWindow) {
  open(AGRecordWindowController::kScanLog, kAGMsgScanLogList);
  EXPECT_EQ(sent(kAGMsgScanLogList).front().fromNode, kAGNodeApp);
  auto* log = scanLog();
  ASSERT_TRUE(log);
  auto quick = logRow(0, {"/home/demo/Downloads/eicar.com"});
  auto realtime = logRow(3, {"/home/demo/Desktop/dropper.sh", "/tmp/x.bin"});
  auto full = logRow(1, {}, true);
  auto chosen = logRow(2, {});
  // The rows must keep the order sent. Here the types run 3, 0, 1, 2, with starts at 180, 0, 60
  // and 120 seconds, so sorting by type or by time in either direction would break the
  // expectations.
  send(kAGMsgScanLogListReply, Value(Array{Value(realtime), Value(quick), Value(full), Value(chosen)}));
  // Only threats decide the result, the colour and the detail button. The cancelled full scan has
  // none, so it reads the same as a completed scan that found nothing.
  struct Row {
    const char* type;
    const char* result;
    const char* color;
    bool detail;
  } expected[] = {
      {"实时防护", "有风险", "color_red", true},
      {"闪电查杀", "有风险", "color_red", true},
      {"全盘查杀", "无风险", "color_black", false},
      {"指定位置查杀", "无风险", "color_black", false},
  };
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto* row = cell<AGVirusScanLogCellView>(log->tableView(), i);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->scanTypeLabel()->text(), QString::fromUtf8(expected[i].type));
    EXPECT_EQ(row->scanResultLabel()->text(), QString::fromUtf8(expected[i].result));
    // This compares the name of the colour asset recorded for the label, not a rendered colour.
    EXPECT_EQ(AGAssets::recordedAsset(row->scanResultLabel(), "textColor"), QString::fromUtf8(expected[i].color));
    // isVisibleTo asks about visibility relative to the row, so the answer does not depend on
    // whether the row itself is on screen.
    EXPECT_EQ(row->detailButton()->isVisibleTo(row), expected[i].detail);
    EXPECT_EQ(row->scanTimeLabel()->text().size(), 16);
  }
  EXPECT_FALSE(log->emptyView()->isVisible());
  grabToPng(controller->window(), "scan-log-window");

  QTest::mouseClick(cell<AGVirusScanLogCellView>(log->tableView(), 0)->detailButton(), Qt::LeftButton);
  AGLogDetailWindowController* detail = log->detailWindowController();
  ASSERT_TRUE(detail);
  ASSERT_TRUE(waitUntil([&] { return detail->isWindowVisible(); }));
  // The expected text comes from the object built in this test, so the threats must survive the
  // trip through the daemon unchanged.
  EXPECT_EQ(detail->viewController()->textView()->toPlainText().toStdString(), realtime->detailDescription());
  EXPECT_FALSE(detail->window()->windowFlags() & Qt::WindowMaximizeButtonHint);
  grabToPng(detail->window(), "scan-log-detail");
  QTest::mouseClick(cell<AGVirusScanLogCellView>(log->tableView(), 1)->detailButton(), Qt::LeftButton);
  EXPECT_EQ(log->detailWindowController(), detail) << "the same detail window";
  // Reuse must also replace the text, or the second row would show the details of the first.
  EXPECT_EQ(detail->viewController()->textView()->toPlainText().toStdString(), quick->detailDescription());
}

TEST_F(RecordWindowTest, AnEmptyHistoryShowsTheEmptyViewAndOtherPayloadsAreIgnored) {
  open(AGRecordWindowController::kScanLog, kAGMsgScanLogList);
  auto* log = scanLog();
  send(kAGMsgScanLogListReply, Value("not a list"));
  // This is a well-formed list, but under the id meant for the other window, so the scan log must
  // not take it for a history.
  send(kAGMsgQuarantineListReply, files({"/x"}));
  EXPECT_FALSE(log->emptyView()->isVisible()) << "only a history shows the empty view";
  // An empty array is a valid answer and switches to the empty view, unlike the string above,
  // which is no answer at all.
  send(kAGMsgScanLogListReply, Value(Array{}));
  EXPECT_FALSE(log->tableContentView()->isVisible());
  EXPECT_EQ(log->tableView()->rowCount(), 0);
}

TEST_F(RecordWindowTest, WithoutTheDaemonBothWindowsSaySoAndAskAgainOnceItIsBack) {
  daemon.stop();
  const QString down = QStringLiteral("防护服务未运行，正在尝试重新连接…");
  // Relies on the empty view having a child label with this object name; findChild returns null if
  // it is renamed.
  auto emptyText = [](QWidget* emptyView) { return emptyView->findChild<QLabel*>("emptyLabel")->text(); };
  for (uint64_t type : {AGRecordWindowController::kQuarantine, AGRecordWindowController::kScanLog}) {
    controller = std::make_unique<AGRecordWindowController>(type);
    controller->showWindow();
    ASSERT_TRUE(showAndWait(controller->window()));
    // The accessor has to match the type the controller was just built with, because the casts
    // behind it are unchecked.
    QWidget* empty = type == AGRecordWindowController::kQuarantine ? quarantine()->emptyView() : scanLog()->emptyView();
    QWidget* list = type == AGRecordWindowController::kQuarantine ? quarantine()->tableContentView() : scanLog()->tableContentView();
    // The request could not be delivered: the list's place says why, instead of bare headers.
    ASSERT_TRUE(waitUntil([&] { return empty->isVisible() && emptyText(empty) == down; })) << type;
    EXPECT_FALSE(list->isVisible());
    grabToPng(controller->window(), type == AGRecordWindowController::kQuarantine ? "quarantine-service-not-running"
                                                                                  : "scan-log-service-not-running");
    // Restore and delete are checked for the quarantine window alone. With no list there is
    // nothing to act on, so both must be disabled.
    if (type == AGRecordWindowController::kQuarantine) {
      EXPECT_FALSE(quarantine()->restoreButton()->isEnabled());
      EXPECT_FALSE(quarantine()->deleteButton()->isEnabled());
    }
    // The window is closed before the next is built, so each type starts from its own first
    // request.
    controller.reset();
  }

  // The daemon is back, and the link's retry found it: the window asks again and draws the answer.
  FakeDaemon back;
  ASSERT_TRUE(back.listening());
  // The moment of the repeated request is up to the window, so the answer is sent from a responder
  // instead of by a call in the test.
  back.setResponder([&](const FakeEnvelope& e) {
    if (e.msgId == kAGMsgQuarantineList) (void)back.send(kAGMsgQuarantineListReply, files({"/home/demo/a.exe"}), kAGNodeApp);
  });
  controller = std::make_unique<AGRecordWindowController>(AGRecordWindowController::kQuarantine);
  controller->showWindow();
  ASSERT_TRUE(showAndWait(controller->window()));
  ASSERT_TRUE(quarantine()->emptyView()->isVisible()) << "the link is known to be down: said at once";
  EXPECT_EQ(emptyText(quarantine()->emptyView()), down);
  // Until this call the link still counts as down, although the new daemon is already listening,
  // as the text just checked shows. The report is what makes the open window repeat its request.
  AGDaemonLink::shared().reportReachable();
  ASSERT_TRUE(waitUntil([&] { return quarantine()->tableView()->rowCount() == 1 && quarantine()->tableContentView()->isVisible(); }));
  EXPECT_FALSE(quarantine()->emptyView()->isVisible());
  // The label gets its ordinary text back even while hidden, so a list that becomes empty later
  // does not claim the service is down.
  EXPECT_EQ(emptyText(quarantine()->emptyView()), QStringLiteral("隔离区暂无文件"));
  EXPECT_TRUE(quarantine()->deleteButton()->isEnabled());
}

TEST_F(RecordWindowTest, QuarantineRowsCutLongPathsWithAnEllipsisUnderTheQuarantineTimeColumn) {
  open(AGRecordWindowController::kQuarantine, kAGMsgQuarantineList);
  // Together with the name below this makes a path of 119 characters, meant to be wider than the
  // column.
  std::string deep = "/home/demo/" + std::string(6, 'x') + "/projects/2025/clients/archive/very-long-folder-name/";
  std::string longName = "an-unusually-long-file-name-that-does-not-fit.exe";
  send(kAGMsgQuarantineListReply, files({deep + longName, "/home/demo/a.exe"}));
  auto* row = cell<AGQuarantineCellView>(quarantine()->tableView(), 0);
  ASSERT_TRUE(row);
  QString full = QString::fromStdString(deep + longName);
  // The label keeps the whole path for fullText() and the tooltip, while text() returns only the
  // shortened form that is drawn.
  EXPECT_EQ(row->pathLabel()->fullText(), full);
  EXPECT_EQ(row->pathLabel()->toolTip(), full);
  QString shown = row->pathLabel()->text();
  // The cut has to fall in the middle: the start and the extension both stay, with the ellipsis
  // character between them.
  EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
  EXPECT_TRUE(shown.startsWith("/home/demo")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith(".exe")) << "the end of the path stays readable: " << shown.toStdString();
  // The width is measured in pixels with the label's own font, so the test does not depend on
  // where exactly the cut falls.
  EXPECT_LE(row->pathLabel()->fontMetrics().horizontalAdvance(shown), row->pathLabel()->width());
  EXPECT_TRUE(row->fileNameLabel()->text().contains(QChar(0x2026)));
  // A short path is shown whole.
  auto* second = cell<AGQuarantineCellView>(quarantine()->tableView(), 1);
  EXPECT_EQ(second->pathLabel()->text(), QStringLiteral("/home/demo/a.exe"));
  // The time column names the time a file was quarantined.
  QStringList captions;
  // Captions are found by object name, so a header label without it would be missed. The accessor
  // for the cells says deleteTime, but the caption must speak of quarantine time, not deletion
  // time.
  for (QLabel* l : quarantine()->headerView()->findChildren<QLabel*>("columnTitle")) captions << l->text();
  EXPECT_TRUE(captions.contains(QStringLiteral("隔离时间"))) << captions.join(",").toStdString();
  EXPECT_FALSE(captions.contains(QStringLiteral("删除时间")));
  grabToPng(controller->window(), "quarantine-long-path");
}

/*
 * Shows the scan history as a table and the detail text of one record at a time. A reply's entries
 * are kept as shared records in logRecordData_, and reload builds one row widget for each of them.
 * A row passes its click and its record to the controller through its delegate, and the controller
 * fills and shows the detail window. reload first gives way to serviceLink_ without a null check,
 * so serviceLink_ has to exist before the first message can arrive.
 */
#include "App/AntiVirus/ScanLog/AGVirusScanLogViewController.h"

#include <QTextBlockFormat>
#include <QTextCursor>

#include "App/AntiVirus/AGListViews.h"
#include "App/Support/AGMessageSubscription.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "frameworks/AGCommon/Client/AGDateHelpers.h"
#include "frameworks/AGCommon/Client/AGXpcManager.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/AGCommon/UI/AGSmallViews.h"

using platform::Value;

namespace {

// The history window's size. AGLogDetailWindowController has class constants of the same names,
// and inside its members those hide these.
constexpr int kWidth = 700, kHeight = 460;
constexpr int kListLeft = 20, kListWidth = 660;

}  // namespace

// --- row ---------------------------------------------------------------------------------------

AGVirusScanLogCellView::AGVirusScanLogCellView(QWidget* parent) : QWidget(parent) {
  setObjectName("AGVirusScanLogCellView");
  resize(kListWidth, kRowHeight);
  scanTimeLabel_ = agMakeLabel(this, "scanTimeLabel", 12, "color_black");
  scanTypeLabel_ = agMakeLabel(this, "scanTypeLabel", 12, "color_black");
  scanResultLabel_ = agMakeLabel(this, "scanResultLabel", 12, "color_black");
  detailButton_ = new QPushButton(QStringLiteral("详情"), this);
  detailButton_->setObjectName("detailButton");
  detailButton_->setFlat(true);
  detailButton_->setCursor(Qt::PointingHandCursor);
  QPalette p = detailButton_->palette();
  p.setColor(QPalette::ButtonText, AGAssets::color("color_blue"));
  detailButton_->setPalette(p);
  AGAssets::recordAsset(detailButton_, "titleColor", "color_blue");
  // The columns from the row's left edge: time 17, type 205, result 348, detail 550.
  AGFrame(scanTimeLabel_).size(180, 20).left(17).centerY(kRowHeight / 2);
  AGFrame(scanTypeLabel_).size(130, 20).left(205).centerY(kRowHeight / 2);
  AGFrame(scanResultLabel_).size(120, 20).left(348).centerY(kRowHeight / 2);
  AGFrame(detailButton_).size(60, 24).left(550).centerY(kRowHeight / 2);
  // delegate_ and logRecord_ are read at the click, not when connecting, so both can be set after
  // construction. Without a delegate a click does nothing.
  connect(detailButton_, &QPushButton::clicked, this, [this] {
    if (delegate_) delegate_->detailButtonOnClickInCellView(this, logRecord_);
  });
}

// A null record is stored, but the labels and the button keep what they showed before. A record
// without a begin time gets an empty time column, while its type and result are still filled in.
void AGVirusScanLogCellView::setLogRecord(std::shared_ptr<const AGVirusScanLogMessage> record) {
  logRecord_ = std::move(record);
  if (!logRecord_) return;
  scanTimeLabel_->setText(logRecord_->scanBeginTime ? QString::fromStdString(agdate::dornReadableDateStringWithFormat(
                                                          *logRecord_->scanBeginTime, "yyyy/MM/dd HH:mm"))
                                                    : QString());
  scanTypeLabel_->setText(QString::fromUtf8(AGVirusScanLogMessage::scanTypeText(logRecord_->scanType)));
  // The verdict rests on virusData alone: one detection is enough for the red text and the detail
  // button, and a record with none hides the button.
  bool atRisk = !logRecord_->virusData.empty();
  scanResultLabel_->setText(atRisk ? QStringLiteral("有风险") : QStringLiteral("无风险"));
  AGAssets::applyTextColor(scanResultLabel_, atRisk ? "color_red" : "color_black");
  detailButton_->setVisible(atRisk);
}

// --- detail ------------------------------------------------------------------------------------

AGLogDetailViewController::AGLogDetailViewController(QWidget* parent) : view_(new QWidget(parent)) {
  view_->setObjectName("AGLogDetailView");
  agSetWhiteBackground(view_);
  textView_ = new QTextEdit(view_);
  textView_->setObjectName("textView");
  textView_->setReadOnly(true);
  textView_->setFrameShape(QFrame::NoFrame);
  textView_->setVerticalScrollBar(new YRScroller(textView_));
  textView_->setFont(agSystemFont(12));
}

// The spacing is merged again after every setPlainText, since the new text brings new blocks. The
// cursor selects the whole document first; without the selection only the block at the cursor
// would get the format. Merging changes the line height and leaves the blocks' other properties
// alone.
void AGLogDetailViewController::setScanDetail(const std::string& detail) {
  content_ = detail;
  textView_->setPlainText(QString::fromStdString(content_));
  // 10 pixels between lines, over the whole text.
  QTextCursor cursor(textView_->document());
  cursor.select(QTextCursor::Document);
  QTextBlockFormat format;
  format.setLineHeight(10, QTextBlockFormat::LineDistanceHeight);
  cursor.mergeBlockFormat(format);
}

// kWidth and kHeight are this class's 480 and 360 here, so the text area below comes to 440 by
// 328, inset 20 at the sides and 16 at top and bottom.
AGLogDetailWindowController::AGLogDetailWindowController()
    : JXBaseWindowController("AGLogDetailWindowController", QSize(kWidth, kHeight)) {
  QWidget* w = window();
  agSetWhiteBackground(w);
  w->setWindowTitle(QStringLiteral("日志详情"));
  w->setWindowFlag(Qt::WindowMaximizeButtonHint, false);  // no zoom button
  viewController_ = std::make_unique<AGLogDetailViewController>(w);
  viewController_->view()->setGeometry(0, 0, kWidth, kHeight);
  viewController_->textView()->setGeometry(20, 16, kWidth - 40, kHeight - 32);
}

void AGLogDetailWindowController::setScanDetail(const std::string& detail) {
  scanDetail_ = detail;
  viewController_->setScanDetail(detail);
}

// --- view controller ---------------------------------------------------------------------------

AGVirusScanLogViewController::AGVirusScanLogViewController(QWidget* window)
    : window_(window), view_(new QWidget(window)) {
  view_->setObjectName("AGVirusScanLogView");
  view_->setGeometry(0, 0, kWidth, kHeight);
  viewDidLoad();
}

// Ends the guard that was handed to the subscription while the members its handler works on still
// exist; they are destroyed only after this body.
AGVirusScanLogViewController::~AGVirusScanLogViewController() {
  lifetime_.end();
}

void AGVirusScanLogViewController::viewDidLoad() {
  agSetWhiteBackground(view_);
  auto frame = agMakeListFrame(view_, QRect(kListLeft, 20, kListWidth, 34), 440, AGVirusScanLogCellView::kRowHeight,
                               {{"扫描时间", 17}, {"扫描类型", 205}, {"扫描结果", 348}, {"操作", 550}},
                               QStringLiteral("暂无查杀日志"));
  headerView_ = frame.headerView;
  tableContentView_ = frame.tableContentView;
  tableView_ = frame.tableView;
  emptyView_ = frame.emptyView;
  // Without the daemon the window says so; once it is back the history is asked for, unless it
  // came already.
  serviceLink_ = std::make_unique<AGServiceLinkView>(frame, [this](bool down) {
    if (!down && !historyReceived_) {
      // As at load: the list's place until the history comes.
      emptyView_->hide();
      tableContentView_->show();
      AGXpcManager::sharedManager().sendMessageData(Value(std::string(kAGEmptyMessage)), kAGMsgScanLogList, kAGNodeApp);
      return;
    }
    // Reached when the link goes down, or when it is back and the history is already here. reload
    // then draws the notice or the stored rows, without asking the daemon again.
    reload();
  });
  serviceLink_->drawIfDown();

  // The subscription comes before the request, so the reply cannot arrive while nobody listens.
  messages_ = std::make_unique<AGMessageSubscription>(
      [this](uint64_t id, const Value& data, uint64_t from) { didReceiveMessageId(id, data, from); }, lifetime_.guard());
  AGXpcManager::sharedManager().sendMessageData(Value(std::string(kAGEmptyMessage)), kAGMsgScanLogList, kAGNodeApp);
}

void AGVirusScanLogViewController::didReceiveMessageId(uint64_t messageId, const Value& messageData, uint64_t) {
  if (messageId != kAGMsgScanLogListReply) return;
  const platform::Array* rows = messageData.asArray();
  if (!rows) return;
  // An empty array counts as received too, so a later reconnect does not ask again. A reply that
  // is no array has returned above and leaves the flag unset, which lets the next reconnect repeat
  // the request. Entries of another type are skipped below.
  historyReceived_ = true;
  for (const Value& v : *rows)
    if (auto row = v.objectAs<AGVirusScanLogMessage>()) logRecordData_.push_back(row);
  reload();
}

// Rebuilds the whole table from logRecordData_. While the service is down it returns before
// touching the rows, and the records stay in the vector until a later call can draw them.
void AGVirusScanLogViewController::reload() {
  if (serviceLink_->drawIfDown()) return;
  bool empty = logRecordData_.empty();
  emptyView_->setVisible(empty);
  tableContentView_->setVisible(!empty);
  // Going through zero rows removes the old rows together with their cell widgets, so no cell of
  // an earlier build survives.
  tableView_->setRowCount(0);
  tableView_->setRowCount(int(logRecordData_.size()));
  for (size_t i = 0; i < logRecordData_.size(); ++i) {
    // Created without a parent because setCellWidget hands it to the table, which then owns and
    // deletes it.
    auto* cell = new AGVirusScanLogCellView();
    cell->setLogRecord(logRecordData_[i]);
    cell->setDelegate(this);
    tableView_->setCellWidget(int(i), 0, cell);
  }
}

// The detail window is built at the first click and kept, so a later click replaces the text in
// the same window. Its position is worked out from window_ on each click and therefore follows a
// history window that was moved.
void AGVirusScanLogViewController::detailButtonOnClickInCellView(
    AGVirusScanLogCellView*, const std::shared_ptr<const AGVirusScanLogMessage>& logRecord) {
  if (!logRecord) return;
  if (!detailWindowController_) detailWindowController_ = std::make_unique<AGLogDetailWindowController>();
  detailWindowController_->setScanDetail(logRecord->detailDescription());
  detailWindowController_->setWindowCenterPositon(agWindowCenter(window_));
  detailWindowController_->showWindow();
}

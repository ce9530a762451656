/*
 * Runs the quarantine window: it asks the daemon for the list, draws a row per record and sends
 * the ticked files back to be deleted or restored. list_ holds the records and the selection, and
 * the widgets are redrawn from it, so a handler changes list_ first and then calls reload() or
 * updateButtons(). Answers come back as messages through didReceiveMessageId(): the list, results
 * for files, and a finish that ends the batch with a toast. Restoring goes through a confirmation
 * alert first, deleting does not.
 */
#include "App/AntiVirus/Quarantine/AGQuarantineViewController.h"

#include "App/AntiVirus/AGListViews.h"
#include "App/Support/AGMessageSubscription.h"
#include "App/Xpc/AGMainXpcBiz.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "frameworks/AGCommon/Client/AGDateHelpers.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/AGCommon/UI/AGToastWindowController.h"
#include "frameworks/AGCommon/UI/AGWindowActivity.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"

using platform::Value;

namespace {

constexpr int kWidth = 700, kHeight = 460;
// The list is centred in the window: 20 + 660 + 20 = 700.
constexpr int kListLeft = 20, kListWidth = 660;

std::string quarantineLastPathComponent(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// --- row ---------------------------------------------------------------------------------------

AGQuarantineCellView::AGQuarantineCellView(QWidget* parent) : QWidget(parent) {
  setObjectName("AGQuarantineCellView");
  resize(kListWidth, kRowHeight);
  checkBox_ = new VXCheckboxButton(QString(), this);
  checkBox_->setObjectName("checkBox");
  deleteTimeLabel_ = agMakeLabel(this, "deleteTimeLabel", 12, "color_black");
  // A QLabel guesses the format of its text by default; plain text stops it from reading any as
  // markup.
  deleteTimeLabel_->setTextFormat(Qt::PlainText);
  // Names and paths too long for their columns are cut in the middle with "…".
  fileNameLabel_ = agMakeElidedLabel(this, "fileNameLabel", 12, "color_black");
  pathLabel_ = agMakeElidedLabel(this, "pathLabel", 12, "color_gray");
  // The columns from the row's left edge: checkbox 17, time 41, name 200, path 390.
  AGFrame(checkBox_).size(20, 20).left(17).centerY(kRowHeight / 2);
  AGFrame(deleteTimeLabel_).size(150, 20).left(41).centerY(kRowHeight / 2);
  AGFrame(fileNameLabel_).size(180, 20).left(200).centerY(kRowHeight / 2);
  // 660 - 390 - 12 = 258, so the path ends at 648, 12 short of the row's right edge.
  AGFrame(pathLabel_).size(kListWidth - 390 - 12, 20).left(390).centerY(kRowHeight / 2);
  connect(checkBox_, &QCheckBox::clicked, this, [this] { checkBoxButtonOnClick(); });
}

void AGQuarantineCellView::setItem(const AGQuarantineFileItem& item) {
  item_ = item;
  // A record without a file gives blank name, path and time. A file without an add time leaves
  // just the time blank.
  std::string path = item.quarantineFile ? item.quarantineFile->origPath : std::string();
  fileNameLabel_->setFullText(QString::fromStdString(quarantineLastPathComponent(path)));
  pathLabel_->setFullText(QString::fromStdString(platform::root::systemPath(path)));
  deleteTimeLabel_->setText(item.quarantineFile && item.quarantineFile->addTime
                                ? QString::fromStdString(agdate::dornReadableDateStringWithFormat(*item.quarantineFile->addTime, "yyyy/MM/dd HH:mm"))
                                : QString());
  checkBox_->setState(item.selected ? VXCheckboxButton::On : VXCheckboxButton::Off);
}

void AGQuarantineCellView::checkBoxButtonOnClick() {
  // The box has already changed when clicked arrives, so its state is the new one; anything but
  // On, the mixed state included, counts as not selected. The delegate call then carries the
  // choice into the controller's list_.
  item_.selected = checkBox_->state() == VXCheckboxButton::On;
  if (delegate_) delegate_->checkBoxSelected(item_.selected, this);
}

// --- view controller ---------------------------------------------------------------------------

AGQuarantineViewController::AGQuarantineViewController(QWidget* window)
    : window_(window), view_(new QWidget(window)) {
  view_->setObjectName("AGQuarantineView");
  view_->setGeometry(0, 0, kWidth, kHeight);
  viewDidLoad();
}

// Callbacks are cut before the members are destroyed: ending lifetime_ ends the guard given to the
// message subscription, and the alert, which outlives this body, must no longer call back into a
// controller being torn down.
AGQuarantineViewController::~AGQuarantineViewController() {
  lifetime_.end();
  if (alertWindowController_) alertWindowController_->setAlertDelegate(nullptr);
}

void AGQuarantineViewController::viewDidLoad() {
  // Subscribing comes before the request, so that the reply finds a listener. Handling the reply
  // needs the widgets made by buildViews(), so this order relies on the reply arriving after that
  // call.
  messages_ = std::make_unique<AGMessageSubscription>(
      [this](uint64_t id, const Value& data, uint64_t from) { didReceiveMessageId(id, data, from); }, lifetime_.guard());
  AGMainXpcBiz::sendMessageData(Value(std::string(kAGEmptyMessage)), kAGMsgQuarantineList);
  buildViews();
}

void AGQuarantineViewController::buildViews() {
  agSetWhiteBackground(view_);
  auto frame = agMakeListFrame(view_, QRect(kListLeft, 20, kListWidth, 34), 380, AGQuarantineCellView::kRowHeight,
                               {{"隔离时间", 41}, {"文件名", 200}, {"原始路径", 390}}, QStringLiteral("隔离区暂无文件"));
  headerView_ = frame.headerView;
  tableContentView_ = frame.tableContentView;
  tableView_ = frame.tableView;
  emptyView_ = frame.emptyView;
  // Without the daemon the window says so; once it is back the list is asked for again.
  serviceLink_ = std::make_unique<AGServiceLinkView>(frame, [this](bool down) {
    // Runs for both changes of the link. When the daemon goes down, reload() stops at the notice
    // and updateButtons() disables both buttons; when it returns, the known rows are drawn at
    // once, ahead of the fresh list.
    reload();
    updateButtons();
    if (!down) AGMainXpcBiz::sendMessageData(Value(std::string(kAGEmptyMessage)), kAGMsgQuarantineList);
  });
  selectAllButton_ = new VXCheckboxButton(QString(), headerView_);
  selectAllButton_->setObjectName("selectAllButton");
  // The mixed state is needed to show a list that is only partly selected; updateSelectAllButton()
  // sets it from list_.
  selectAllButton_->setAllowsMixedState(true);
  AGFrame(selectAllButton_).size(20, 20).left(17).centerY(17);
  connect(selectAllButton_, &QCheckBox::clicked, this, [this] { selectAllButtonOnClick(); });
  restoreButton_ = new VXBorderButton(QStringLiteral("恢复"), view_);
  restoreButton_->setObjectName("restoreButton");
  deleteButton_ = new VXBorderButton(QStringLiteral("删除"), view_);
  deleteButton_->setObjectName("deleteButton");
  for (VXBorderButton* b : {restoreButton_, deleteButton_}) {
    b->setTitleColor(AGAssets::color("color_black"));
    b->setBorderColor(AGAssets::color("color_border"));
    b->setHoverColor(AGAssets::color("color_blue"));
    AGAssets::recordAsset(b, "hoverColor", "color_blue");
  }
  AGFrame(deleteButton_).size(88, 32).right(kListLeft + kListWidth).top(400);
  AGFrame(restoreButton_).size(88, 32).right(agLeft(deleteButton_) - 12).top(400);
  connect(restoreButton_, &QPushButton::clicked, this, [this] { restoreButtonOnClick(); });
  connect(deleteButton_, &QPushButton::clicked, this, [this] { deleteButtonOnClick(); });
  updateButtons();
  // The daemon may be down already when the window opens, so the notice is drawn now instead of at
  // the next change.
  serviceLink_->drawIfDown();
}

void AGQuarantineViewController::reload() {
  // While the daemon is down the notice takes the place of the list and the rows are not rebuilt.
  // The null check covers a call made before buildViews() has assigned serviceLink_.
  if (serviceLink_ && serviceLink_->drawIfDown()) return;
  bool empty = list_.recordData().empty();
  emptyView_->setVisible(empty);
  tableContentView_->setVisible(!empty);
  const auto& rows = list_.recordData();
  // Going through zero rows makes the table drop its old cell widgets, so each row is built anew
  // from list_.
  tableView_->setRowCount(0);
  tableView_->setRowCount(int(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    // Created without a parent: setCellWidget() hands the cell to the table, which then owns it.
    auto* cell = new AGQuarantineCellView();
    // The row number is the record's index in list_, and checkBoxSelected() uses it to find the
    // record again. It holds only while the drawn rows match list_, hence a full rebuild whenever
    // records change.
    cell->setRow(int(i));
    cell->setItem(rows[i]);
    cell->setDelegate(this);
    tableView_->setCellWidget(int(i), 0, cell);
  }
  updateSelectAllButton();
}

void AGQuarantineViewController::updateSelectAllButton() { selectAllButton_->setState(list_.selectAllState()); }

void AGQuarantineViewController::updateButtons() {
  // Both conditions are needed: records may still be selected in list_ while there is no daemon to
  // act on them.
  bool enabled = list_.buttonsEnabled() && !(serviceLink_ && serviceLink_->serviceDown());
  restoreButton_->setEnabled(enabled);
  deleteButton_->setEnabled(enabled);
}

void AGQuarantineViewController::didReceiveMessageId(uint64_t messageId, const Value& messageData, uint64_t) {
  switch (messageId) {
    case kAGMsgQuarantineListReply: {
      const platform::Array* list = messageData.asArray();
      if (!list) {
        AG_LOG("data is wrong");
        return;
      }
      // A false return means nothing is redrawn, and the rows on screen stay as they are.
      if (list_.setList(*list)) {
        reload();
        updateButtons();
      }
      break;
    }
    case kAGMsgQuarantineDeleteResult:
    case kAGMsgQuarantineRestoreResult: {
      auto result = messageData.objectAs<AGHandleQuarantineFileMessage>();
      if (!result) {
        AG_LOG("message data is wrong");
        return;
      }
      // The rows drawn follow at once, so a row's checkbox always names the row it shows.
      if (list_.handleResult(*result)) {
        reload();
        updateButtons();
      }
      break;
    }
    case kAGMsgQuarantineDeleteFinished:
    case kAGMsgQuarantineRestoreFinished: {
      // Both finish messages share this path, and the id only picks the verb for the toast. The
      // redraw here is unconditional, unlike after a list or a single result.
      auto toast = list_.finishBatch(messageId == kAGMsgQuarantineDeleteFinished ? "删除" : "恢复");
      showToastWindowWithTips(toast.tips, toast.type);
      reload();
      updateButtons();
      break;
    }
    default: break;
  }
}

// The clicked box already shows its new state, so the rows are not rebuilt; only the buttons and
// the header box depend on the new selection.
void AGQuarantineViewController::checkBoxSelected(bool selected, AGQuarantineCellView* cell) {
  if (!cell) return;
  list_.setRowSelected(size_t(cell->row()), selected);
  updateButtons();
  updateSelectAllButton();
}

void AGQuarantineViewController::selectAllButtonOnClick() {
  list_.selectAll(selectAllButton_->state());
  // The rows have to be rebuilt, as their boxes take their state from list_ only in setItem().
  reload();
  updateButtons();
}

void AGQuarantineViewController::deleteButtonOnClick() {
  // With nothing to take, no message is sent. Otherwise the files are moved into the message, so
  // the local copy is not to be used afterwards.
  auto files = list_.takeSelectedFiles();
  if (!files) return;
  AGMainXpcBiz::sendMessageData(Value(std::move(*files)), kAGMsgQuarantineDelete);
}

// Only opens the question; the request itself is sent from negativeButtonOnClickInWindow(). With
// nothing selected no alert appears. The alert is built on first use and kept for later ones.
void AGQuarantineViewController::restoreButtonOnClick() {
  if (list_.selectedCount() <= 0) return;
  if (!alertWindowController_) {
    alertWindowController_ = std::make_unique<AGAlertWindowController>(window_);
    auto& alert = *alertWindowController_;
    alert.setAlertTitle(QStringLiteral("隔离区的文件是风险文件，可能对您的电脑造成危害。确定要恢复吗？"));
    alert.setAlertType(0);
    alert.setPositionType(2);
    alert.setCenterPoint(agWindowCenter(window_));
    // The roles are turned round here: the negative button restores and the positive one cancels.
    // Swapping the titles alone would make the button labelled as cancel carry out the restore.
    alert.setNegativeButtonTitle(QStringLiteral("恢复"));
    alert.setPositiveButtonTitle(QStringLiteral("取消"));
    alert.setAlertDelegate(this);
  }
  // A window-modal child of the quarantine window, key and in front; no nested loop.
  alertWindowController_->window()->setWindowModality(Qt::WindowModal);
  alertWindowController_->showAlert();
  modalSession_ = true;
}

void AGQuarantineViewController::negativeButtonOnClickInWindow(AGAlertWindowController*) {
  // The selection is taken when the user confirms, not when the alert opened. Messages handled in
  // between may have changed it, and if nothing is left to take, nothing is sent.
  auto files = list_.takeSelectedFiles();
  if (!files) return;
  AGMainXpcBiz::sendMessageData(Value(std::move(*files)), kAGMsgQuarantineRestore);
}

// Ends the state that restoreButtonOnClick() began, whichever button closed the alert.
void AGQuarantineViewController::alertWindowWillClose(AGAlertWindowController*) { modalSession_ = false; }

void AGQuarantineViewController::showToastWindowWithTips(const std::string& tips, int type) {
  auto* toast = new AGToastWindowController(window_);
  toast->setTips(QString::fromStdString(tips));
  toast->setType(type);
  // The centre is worked out for each toast, so it appears over the window's present position even
  // after the window was moved.
  toast->setWindowCenterPositon(agWindowCenter(window_));
  toast->showWindow();
}

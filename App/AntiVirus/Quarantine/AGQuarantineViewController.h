// The quarantine window's content: the files the daemon keeps (200 at load, answered by 250), a
// tri-state select-all, delete (202, no confirmation) and restore (203 after a confirmation), the
// per-file answers (251, 253) and the batch ends (252, 254) with their toast. The rows and the
// selection are AGQuarantineList's; this controller draws them.
//
// The controller registers with AGXpcService weakly when it loads (a closed window's controller
// stops receiving) and handles each message on the main queue. While the daemon cannot be reached
// the list's place says that the protection service is not running and delete and restore are off;
// once it is back the list is asked for again.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QObject>
#include <QTableWidget>
#include <QWidget>

#include <memory>

#include "App/AntiVirus/AGListViews.h"
#include "App/AntiVirus/Session/AGQuarantineList.h"
#include "App/Support/AGLifetime.h"
#include "frameworks/AGCommon/UI/AGAlertWindowController.h"
#include "frameworks/JXUICommon/VXControls.h"

class AGMessageSubscription;
class AGQuarantineCellView;

class AGQuarantineCellViewDelegate {
 public:
  virtual ~AGQuarantineCellViewDelegate() = default;
  virtual void checkBoxSelected(bool selected, AGQuarantineCellView* cell) = 0;
};

class AGQuarantineCellView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 34;
  explicit AGQuarantineCellView(QWidget* parent = nullptr);

  void setItem(const AGQuarantineFileItem& item);
  const AGQuarantineFileItem& item() const { return item_; }
  void setRow(int row) { row_ = row; }
  int row() const { return row_; }
  void setDelegate(AGQuarantineCellViewDelegate* delegate) { delegate_ = delegate; }

  VXCheckboxButton* checkBox() const { return checkBox_; }
  QLabel* deleteTimeLabel() const { return deleteTimeLabel_; }
  AGElidedLabel* fileNameLabel() const { return fileNameLabel_; }
  AGElidedLabel* pathLabel() const { return pathLabel_; }

 private:
  void checkBoxButtonOnClick();
  VXCheckboxButton* checkBox_;
  QLabel* deleteTimeLabel_;
  AGElidedLabel* fileNameLabel_;
  AGElidedLabel* pathLabel_;
  AGQuarantineFileItem item_;
  AGQuarantineCellViewDelegate* delegate_ = nullptr;
  int row_ = -1;
};

class AGQuarantineViewController : public QObject,
                                   public AGQuarantineCellViewDelegate,
                                   public AGAlertViewControllerDelegate {
  Q_OBJECT
 public:
  // window: the quarantine window, the view's parent.
  explicit AGQuarantineViewController(QWidget* window);
  ~AGQuarantineViewController() override;

  QWidget* view() const { return view_; }
  const AGQuarantineList& list() const { return list_; }

  void didReceiveMessageId(uint64_t messageId, const platform::Value& messageData, uint64_t from);
  void checkBoxSelected(bool selected, AGQuarantineCellView* cell) override;
  void selectAllButtonOnClick();
  void deleteButtonOnClick();
  void restoreButtonOnClick();
  void negativeButtonOnClickInWindow(AGAlertWindowController* alert) override;
  void alertWindowWillClose(AGAlertWindowController* alert) override;

  QWidget* headerView() const { return headerView_; }
  QWidget* tableContentView() const { return tableContentView_; }
  QWidget* emptyView() const { return emptyView_; }
  QTableWidget* tableView() const { return tableView_; }
  VXCheckboxButton* selectAllButton() const { return selectAllButton_; }
  VXBorderButton* restoreButton() const { return restoreButton_; }
  VXBorderButton* deleteButton() const { return deleteButton_; }
  AGAlertWindowController* alertWindowController() const { return alertWindowController_.get(); }
  bool inModalSession() const { return modalSession_; }

 private:
  void viewDidLoad();
  void buildViews();
  void reload();
  void updateSelectAllButton();
  void updateButtons();
  void showToastWindowWithTips(const std::string& tips, int type);

  QWidget* window_;
  QWidget* view_;
  AGQuarantineList list_;
  QWidget* headerView_ = nullptr;
  QWidget* tableContentView_ = nullptr;
  QWidget* emptyView_ = nullptr;
  std::unique_ptr<AGServiceLinkView> serviceLink_;
  QTableWidget* tableView_ = nullptr;
  VXCheckboxButton* selectAllButton_ = nullptr;
  VXBorderButton* restoreButton_ = nullptr;
  VXBorderButton* deleteButton_ = nullptr;
  std::unique_ptr<AGAlertWindowController> alertWindowController_;
  bool modalSession_ = false;
  std::unique_ptr<AGMessageSubscription> messages_;
  AGLifetime lifetime_;
};

// The scan-log window's content: the scan history the daemon keeps (300 at load through the
// shared framework's sender, node 2; answered by 301), one row per scan or real-time detection with
// its time, kind and result, and one detail window, reused, with the row's detailDescription.
//
// The controller registers with AGXpcService weakly when it loads and handles 301 on the main queue.
// While the daemon cannot be reached the list's place says that the protection service is not
// running; once it is back the history is asked for again (unless it came already).
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QTableWidget>
#include <QTextEdit>
#include <QWidget>

#include <memory>
#include <vector>

#include "App/AntiVirus/AGListViews.h"
#include "App/Support/AGLifetime.h"
#include "frameworks/AGCommon/AGVirusScanLogMessage.h"
#include "frameworks/JXUICommon/JXBaseWindowController.h"

class AGMessageSubscription;
class AGVirusScanLogCellView;

class AGVirusScanLogCellViewDelegate {
 public:
  virtual ~AGVirusScanLogCellViewDelegate() = default;
  virtual void detailButtonOnClickInCellView(AGVirusScanLogCellView* cell,
                                             const std::shared_ptr<const AGVirusScanLogMessage>& logRecord) = 0;
};

class AGVirusScanLogCellView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 34;
  explicit AGVirusScanLogCellView(QWidget* parent = nullptr);

  void setLogRecord(std::shared_ptr<const AGVirusScanLogMessage> record);
  const std::shared_ptr<const AGVirusScanLogMessage>& logRecord() const { return logRecord_; }
  void setDelegate(AGVirusScanLogCellViewDelegate* delegate) { delegate_ = delegate; }

  QLabel* scanTimeLabel() const { return scanTimeLabel_; }
  QLabel* scanTypeLabel() const { return scanTypeLabel_; }
  QLabel* scanResultLabel() const { return scanResultLabel_; }
  QPushButton* detailButton() const { return detailButton_; }

 private:
  QLabel* scanTimeLabel_;
  QLabel* scanTypeLabel_;
  QLabel* scanResultLabel_;
  QPushButton* detailButton_;
  std::shared_ptr<const AGVirusScanLogMessage> logRecord_;
  AGVirusScanLogCellViewDelegate* delegate_ = nullptr;
};

// The detail's text, scrollable, with 10 pixels between lines.
class AGLogDetailViewController : public QObject {
  Q_OBJECT
 public:
  explicit AGLogDetailViewController(QWidget* parent);
  QWidget* view() const { return view_; }
  QTextEdit* textView() const { return textView_; }
  void setScanDetail(const std::string& detail);
  const std::string& content() const { return content_; }

 private:
  QWidget* view_;
  QTextEdit* textView_;
  std::string content_;
};

class AGLogDetailWindowController : public JXBaseWindowController {
  Q_OBJECT
 public:
  static constexpr int kWidth = 480, kHeight = 360;
  AGLogDetailWindowController();
  void setScanDetail(const std::string& detail);
  const std::string& scanDetail() const { return scanDetail_; }
  AGLogDetailViewController* viewController() const { return viewController_.get(); }

 private:
  std::string scanDetail_;
  std::unique_ptr<AGLogDetailViewController> viewController_;
};

class AGVirusScanLogViewController : public QObject, public AGVirusScanLogCellViewDelegate {
  Q_OBJECT
 public:
  explicit AGVirusScanLogViewController(QWidget* window);
  ~AGVirusScanLogViewController() override;

  QWidget* view() const { return view_; }
  const std::vector<std::shared_ptr<const AGVirusScanLogMessage>>& logRecordData() const { return logRecordData_; }
  AGLogDetailWindowController* detailWindowController() const { return detailWindowController_.get(); }
  QWidget* headerView() const { return headerView_; }
  QWidget* tableContentView() const { return tableContentView_; }
  QWidget* emptyView() const { return emptyView_; }
  QTableWidget* tableView() const { return tableView_; }

  void didReceiveMessageId(uint64_t messageId, const platform::Value& messageData, uint64_t from);
  void detailButtonOnClickInCellView(AGVirusScanLogCellView* cell,
                                     const std::shared_ptr<const AGVirusScanLogMessage>& logRecord) override;

 private:
  void viewDidLoad();
  void reload();

  QWidget* window_;
  QWidget* view_;
  std::vector<std::shared_ptr<const AGVirusScanLogMessage>> logRecordData_;
  std::unique_ptr<AGLogDetailWindowController> detailWindowController_;
  QWidget* headerView_ = nullptr;
  QWidget* tableContentView_ = nullptr;
  QWidget* emptyView_ = nullptr;
  std::unique_ptr<AGServiceLinkView> serviceLink_;
  bool historyReceived_ = false;
  QTableWidget* tableView_ = nullptr;
  std::unique_ptr<AGMessageSubscription> messages_;
  AGLifetime lifetime_;
};

// The antivirus page: five content views of which one shows at a time (the main view with the scan
// options, the quarantine and log buttons, the protected-days line and the header bar; the scan
// view; the scan result view with the threat list and the cleaning progress; the no-result view;
// the cleaning result view). Its logic is the Qt-free ScanSession; the page draws it, passes the
// user's clicks and the daemon's messages to it, and does what it asks outside (the daemon link,
// usage reports, the window, "LastScanVirusTime").
//
// Loading: the page's content is built, and it starts to act (observers, the message handler, a
// launch-word scan, the quarantine count), when view() is first read — the main view reads it once
// it made itself the page's tab delegate. The published versions are asked for once the page's
// window is painted (AGAfterFirstPaint): they only add markers to the panel, and their requests
// need the transfer library, which the window does not. Of the content views only the main one is made then; the
// others are made when the page first leaves it (see Views below).
//
// Messages: the page is registered with AGXpcService (held weakly: a page that is gone is dropped).
// Each message is handled on the main queue and its delivery waits until that work is done (inline
// when delivered on the main thread), so messages are handled one at a time in arrival order.
//
// The daemon's link (AGDaemonLink): a scan whose task did not reach the daemon, or whose daemon
// went away while it ran, ends in the failure view saying that the protection service is not
// running; when the link is back the quarantine count is asked for again.
//
// Thread-safety: GUI thread only, except didReceiveMessageId's delivery (any thread).
#pragma once

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QTableWidget>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

#include "App/AntiVirus/AGListViews.h"
#include "App/AntiVirus/AGMainTabDelegate.h"
#include "App/AntiVirus/AGVirusScanResultCellView.h"
#include "App/AntiVirus/FilePicker.h"
#include "App/AntiVirus/Quarantine/AGRecordWindowController.h"
#include "App/AntiVirus/Session/AGVersionPanel.h"
#include "App/AntiVirus/Session/ScanSession.h"
#include "App/Header/AGMainHeaderViewController.h"
#include "App/Support/AGLifetime.h"
#include "frameworks/AGCommon/UI/AGButton.h"
#include "frameworks/AGCommon/UI/AGOptionsView.h"
#include "frameworks/AGCommon/UI/AttrText.h"
#include "frameworks/AGCommon/UI/ClickableLabel.h"
#include "frameworks/JXUICommon/JXProgressView.h"
#include "frameworks/JXUICommon/VXControls.h"
#include "platform/notify/NotificationCenter.h"

class AGMessageSubscription;

class AGAntiVirusViewController : public QObject,
                                  public ScanSessionDelegate,
                                  public AGVirusScanResultCellViewDelegate,
                                  public AGBaseWindowDelegate,
                                  public AGVersionPanelDelegate {
  Q_OBJECT
 public:
  static constexpr int kWidth = 720;
  static constexpr int kHeight = 540;
  static constexpr int kRowHeight = 40;
  static constexpr int kEndListWidth = 620;  // the lists under the end views' texts

  explicit AGAntiVirusViewController(QWidget* parent = nullptr);
  ~AGAntiVirusViewController() override;

  // The page's view; the first read loads the page.
  QWidget* view();
  AGMainHeaderViewController* headerViewController() const { return headerController_.get(); }
  void setMainTabDelegate(AGMainTabDelegate* delegate) { mainTabDelegate_ = delegate; }
  AGMainTabDelegate* mainTabDelegate() const { return mainTabDelegate_; }
  // The picker of chosen-location scans (the application's own by default); tests set theirs.
  void setFilePicker(std::shared_ptr<FilePicker> picker) { filePicker_ = std::move(picker); }

  ScanSession& session() { return *session_; }
  // The version panel's state (null until the page loaded).
  AGVersionPanel* versionPanel() const { return versionPanel_.get(); }

  // Every message the application receives.
  void didReceiveMessageId(uint64_t messageId, const platform::Value& messageData, uint64_t from);
  void startScanWithType(int64_t scanType) { session_->startScanWithType(scanType); }

  // Actions.
  void quickScanButtonOnClick() { session_->quickScanButtonOnClick(); }
  void fullScanButtonOnClick() { session_->fullScanButtonOnClick(); }
  void specifyLocationBtnOnClick();
  void openFilePanel();
  void scanCancelButtonOnClick() { session_->scanCancelButtonOnClick(); }
  void backButtonOnClick() { session_->backButtonOnClick(); }
  void completeButtonOnClick() { session_->completeButtonOnClick(); }
  void cleanButtonOnClick() { session_->cleanButtonOnClick(); }
  void cancelCleanButtonOnClick() { session_->cancelCleanButtonOnClick(); }
  void quarantineButtonOnClick();
  void logButtonOnClick();

  // AGVirusScanResultCellViewDelegate: a row's checkbox was clicked.
  void cellView(AGVirusScanResultCellView* cell, VXCheckboxButton* checkBox) override;
  // AGBaseWindowDelegate: a record window closes; its controller is dropped.
  void windowWillClose(AGBaseWindowController* controller) override;

  // Views. The views other than the main one (the scan, result, no-result and cleaning-result
  // views) are built when the page first leaves the main view, or when one of them or their parts
  // is read here; until then the session keeps all they would show, and they are drawn from it
  // whole when built.
  QWidget* mainView() const { return mainView_; }
  QWidget* scanView() { loadHiddenViews(); return scanView_; }
  QWidget* scanResultView() { loadHiddenViews(); return scanResultView_; }
  QWidget* scanNoResultView() { loadHiddenViews(); return scanNoResultView_; }
  QWidget* cleanResultView() { loadHiddenViews(); return cleanResultView_; }
  QLabel* cleanResultLabel() { loadHiddenViews(); return cleanResultLabel_; }
  AGPathListView* cleanResultList() { loadHiddenViews(); return cleanResultList_; }
  QWidget* scanResultInfoContentView() { loadHiddenViews(); return scanResultInfoContentView_; }
  QWidget* cleanProgressContentView() { loadHiddenViews(); return cleanProgressContentView_; }
  QLabel* scanningTitleLabel() { loadHiddenViews(); return scanningTitleLabel_; }
  AGElidedLabel* filePathLabel() { loadHiddenViews(); return filePathLabel_; }
  JXProgressView* scanProgressView() { loadHiddenViews(); return scanProgressView_; }
  QTableWidget* scanTableView() { loadHiddenViews(); return scanTableView_; }
  VXBorderButton* scanCancelBtn() { loadHiddenViews(); return scanCancelBtn_; }
  QLabel* scanResultTitleLabel() { loadHiddenViews(); return scanResultTitleLabel_; }
  QLabel* scanNoResultLabel() { loadHiddenViews(); return scanNoResultLabel_; }
  AGPathListView* scanNoResultList() { loadHiddenViews(); return scanNoResultList_; }
  QLabel* scanNoResultIcon() { loadHiddenViews(); return scanNoResultIcon_; }
  AGOptionsView* scanOptionsView() const { return scanOptionsView_; }
  AGOptionsView* cleanOptionsView() { loadHiddenViews(); return cleanOptionsView_; }
  QTableWidget* resultableView() { loadHiddenViews(); return resultableView_; }
  QLabel* selectFileCountLabel() { loadHiddenViews(); return selectFileCountLabel_; }
  QLabel* cleanProgressTitleLabel() { loadHiddenViews(); return cleanProgressTitleLabel_; }
  QLabel* cleanProgressTipsLabel() { loadHiddenViews(); return cleanProgressTipsLabel_; }
  JXProgressView* cleanProgressView() { loadHiddenViews(); return cleanProgressView_; }
  VXBorderButton* cleanCancelButton() { loadHiddenViews(); return cleanCancelButton_; }
  ClickableLabel* quarantineButton() const { return quarantineButton_; }
  ClickableLabel* logButton() const { return logButton_; }
  QLabel* protectTimeLabel() const { return protectTimeLabel_; }
  QLabel* appVersionLabel() const { return appVersionLabel_; }
  QLabel* sorvVersionLabel() const { return sorvVersionLabel_; }
  ClickableLabel* appUpdateView() const { return appUpdateView_; }
  ClickableLabel* sorvUpdateView() const { return sorvUpdateView_; }
  QLabel* upgradingView() const { return upgradingView_; }
  AGRecordWindowController* quarantineWindowController() const { return quarantineWindowController_.get(); }
  AGRecordWindowController* scanLogWindowController() const { return scanLogWindowController_.get(); }
  // The runs last drawn into the selected-count line, the badge and the protected-days line.
  const AttrText& selectFileCountText() {
    loadHiddenViews();
    return selectFileCountText_;
  }
  const AttrText& quarantineTitle() const { return quarantineTitle_; }
  const AttrText& protectTimeText() const { return protectTimeText_; }

  // ScanSessionDelegate.
  void sendToDaemon(const platform::Value& payload, uint64_t messageId) override;
  void sendScanLog(const std::shared_ptr<const AGVirusScanLogMessage>& scanLog) override;
  void reportButtonClick(int64_t eventId) override;
  void bringWindowToTop() override;
  void switchTab() override;
  void activateApplication() override;
  void storeLastScanVirusTime(double secondsSince1970) override;
  void sessionDidChange(unsigned changes) override;

  // AGVersionPanelDelegate.
  void versionPanelDidChange() override;
  bool isUpdaterRunning() override;
  void sendToUpdater(const std::string& launchWord) override;
  void launchUpdater(const std::string& launchWord) override;

 private:
  void viewDidLoad();
  void initView();
  void buildMainView();
  void buildScanView();
  void buildScanResultView();
  void buildHiddenViews();
  void loadHiddenViews();
  void drawHiddenViews(unsigned changes);
  void drawCleanResult();
  void drawNoResult();
  // The text, the list below it and the complete button below both; the icon above.
  void layOutEndView(QWidget* view, QLabel* text, AGPathListView* list, const agtext::PathList& lines);
  void buildEndView(QWidget* view, const char* iconName, QLabel** label, const QString& text);
  void buildVersionPanel();
  void addObserver();
  void initProtectedTimeView();
  void updateSelectFileCountLabel();
  void updateQuarantineTitle();
  void reloadFolderTable();
  void reloadThreatTable();
  void showRecordWindow(std::unique_ptr<AGRecordWindowController>& controller, uint64_t type);
  QWidget* pageWindow() const;

  QWidget* view_;
  bool loaded_ = false;
  std::unique_ptr<ScanSession> session_;
  std::unique_ptr<AGMessageSubscription> messages_;
  std::shared_ptr<FilePicker> filePicker_;
  std::unique_ptr<AGMainHeaderViewController> headerController_;
  AGMainTabDelegate* mainTabDelegate_ = nullptr;
  platform::notify::ObserverToken terminateObserver_{};
  platform::notify::ObserverToken linkObserver_{};
  bool observing_ = false;
  std::vector<platform::notify::ObserverToken> distributedObservers_;
  std::unique_ptr<AGVersionPanel> versionPanel_;

  QWidget* mainView_ = nullptr;
  bool hiddenViewsBuilt_ = false;
  QWidget* scanView_ = nullptr;
  QWidget* scanResultView_ = nullptr;
  QWidget* scanNoResultView_ = nullptr;
  QWidget* cleanResultView_ = nullptr;
  QWidget* scanResultInfoContentView_ = nullptr;
  QWidget* cleanProgressContentView_ = nullptr;
  QLabel* scanningTitleLabel_ = nullptr;
  AGElidedLabel* filePathLabel_ = nullptr;
  JXProgressView* scanProgressView_ = nullptr;
  QTableWidget* scanTableView_ = nullptr;
  VXBorderButton* scanCancelBtn_ = nullptr;
  QLabel* scanRotateView_ = nullptr;
  QLabel* scanResultTitleLabel_ = nullptr;
  QLabel* scanNoResultLabel_ = nullptr;
  AGPathListView* scanNoResultList_ = nullptr;
  AGPathListView* cleanResultList_ = nullptr;
  QLabel* scanNoResultIcon_ = nullptr;
  QLabel* cleanResultLabel_ = nullptr;
  AGOptionsView* scanOptionsView_ = nullptr;
  AGOptionsView* cleanOptionsView_ = nullptr;
  QTableWidget* resultableView_ = nullptr;
  QLabel* selectFileCountLabel_ = nullptr;
  QLabel* cleanProgressTitleLabel_ = nullptr;
  QLabel* cleanProgressTipsLabel_ = nullptr;
  JXProgressView* cleanProgressView_ = nullptr;
  VXBorderButton* cleanCancelButton_ = nullptr;
  ClickableLabel* quarantineButton_ = nullptr;
  ClickableLabel* logButton_ = nullptr;
  QLabel* protectTimeLabel_ = nullptr;
  QLabel* shieldImageView_ = nullptr;
  QLabel* appVersionLabel_ = nullptr;
  QLabel* sorvVersionLabel_ = nullptr;
  ClickableLabel* appUpdateView_ = nullptr;
  ClickableLabel* sorvUpdateView_ = nullptr;
  QLabel* upgradingView_ = nullptr;
  AttrText selectFileCountText_, quarantineTitle_, protectTimeText_;
  std::unique_ptr<AGRecordWindowController> quarantineWindowController_;
  std::unique_ptr<AGRecordWindowController> scanLogWindowController_;
  AGLifetime lifetime_;
};

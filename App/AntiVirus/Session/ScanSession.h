// The antivirus page's logic, without Qt: the scan in progress and its summary, the content view
// on screen, the scan texts, the progress bar's model, the folder list, the threat list with its
// selection, cleaning, and the quarantine badge. The page (AGAntiVirusViewController) feeds it the
// user's actions and the daemon's messages and draws what it holds; everything it does outside
// itself goes through its delegate.
//
// Scans: startScanWithType() is the one way a scan starts (ignored while one runs; the window is
// brought forward either way). The daemon's 150, 151, 152, 154, 155, 156, 157 and 165 drive the
// scan view; 155, 165 and 152 pass a per-id throttle first (kThrottleSeconds between accepted
// messages of one id, for the life of the session). A folder list (165) that the throttle drops is
// not lost: the newest dropped one is applied when the throttle's window ends, and at once when
// the scan ends (157), so the list shown is never older than kThrottleSeconds and the last one of a
// scan is always drawn. Once a scan has ended (157) its rows are all done and its path label is
// hidden: nothing of the scan view still reads as scanning while the bar fills, and a 152, 155 or
// 165 that comes after the end is not drawn. A 157 carrying an AGScanCriticalError is a
// scan that could not run: it ends as a failure (failed() is set, the texts say so and list the
// place the daemon names), never as a clean result, writes no "LastScanVirusTime", and a failure
// without threats sends no summary. So does a scan that ran but could not look at everything (the
// error names folders it could not read or files the engine could not judge): its texts count
// them and its list names them, never "未发现恶意文件" alone.
// The same failure ends a scan whose daemon cannot be reached (daemonUnreachable(): its task was
// not delivered, or the link failed while the scan ran), with the text that the protection service
// is not running.
//
// Progress: the bar starts at 0.04 and creeps +0.04 every kCreepSeconds until 0.9 or more; the
// first progress message with a non-zero value stops the creep for good and the bar then only
// moves up with those messages. At the end (157) the bar fills +0.05 every kFillSeconds up to
// exactly 1.0, and only then the result is shown. One timer at a time, on the session's queue
// and the platform clock.
//
// Summary (302): once per scan, at the first of: the scan ended or was cancelled without threats;
// "暂不清理"; the end of cleaning (162). Leaving a result by starting another scan sends none.
//
// Thread-safety: one queue (the main queue in the application; the timers run their ticks on it);
// every member is called there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/AntiVirus/Session/AGAntiVirusTexts.h"
#include "App/AntiVirus/Session/AGMessageThrottle.h"
#include "App/AntiVirus/Session/AGVirusItem.h"
#include "App/Support/AGLifetime.h"
#include "frameworks/AGCommon/AGScanFolder.h"
#include "frameworks/AGCommon/AGTrojanScanTask.h"
#include "frameworks/AGCommon/AGVirusScanLogMessage.h"
#include "frameworks/AGCommon/Client/AGRepeatingTimer.h"
#include "platform/dispatch/Queue.h"
#include "platform/value/Value.h"

enum class AGContentView { Main, Scan, ScanResult, ScanNoResult, CleanResult };

// What changed, for the page to redraw (bits of ScanSessionDelegate::sessionDidChange).
enum AGSessionChange : unsigned {
  kAGChangedContentView = 1u << 0,  // the content view, or which part of the result view shows
  kAGChangedScanText = 1u << 1,     // title, path label, their visibility
  kAGChangedProgress = 1u << 2,     // the scan bar
  kAGReloadFolders = 1u << 3,       // the folder list was replaced
  kAGScrollFolders = 1u << 4,       // scroll the folder list to scrollFolderIndex()
  kAGReloadThreats = 1u << 5,       // the threat list
  kAGChangedSelection = 1u << 6,    // the selected count (and the clean button)
  kAGChangedResultText = 1u << 7,   // result and no-result texts
  kAGChangedClean = 1u << 8,        // cleaning title, tips, bar
  kAGChangedBadge = 1u << 9,        // the quarantine count
};

class ScanSessionDelegate {
 public:
  virtual ~ScanSessionDelegate() = default;
  // Through the application's daemon client, from node 2 (100, 101, 102, 200).
  virtual void sendToDaemon(const platform::Value& payload, uint64_t messageId) = 0;
  // The summary (302, node 2) through the shared framework's sender.
  virtual void sendScanLog(const std::shared_ptr<const AGVirusScanLogMessage>& scanLog) = 0;
  virtual void reportButtonClick(int64_t eventId) = 0;
  virtual void bringWindowToTop() = 0;
  virtual void switchTab() = 0;
  // Activates the application, ignoring other applications (500, 503).
  virtual void activateApplication() = 0;
  // "LastScanVirusTime": seconds since 1970.
  virtual void storeLastScanVirusTime(double secondsSince1970) = 0;
  virtual void sessionDidChange(unsigned changes) = 0;
};

class ScanSession {
 public:
  static constexpr double kThrottleSeconds = 0.2;
  static constexpr double kCreepSeconds = 120.0;
  static constexpr double kFillSeconds = 0.05;
  static constexpr float kCreepStart = 0.04f;

  // delegate: non-owning, outlives the session. queue: where the timers tick (the caller's).
  ScanSession(ScanSessionDelegate* delegate, platform::dispatch::Queue queue);
  ~ScanSession();
  ScanSession(const ScanSession&) = delete;
  ScanSession& operator=(const ScanSession&) = delete;

  // --- user actions and triggers --------------------------------------------------------------
  void startScanWithType(int64_t scanType);
  void quickScanButtonOnClick();   // 1009, type 0
  void fullScanButtonOnClick();    // 1010, type 1
  // 1011: reported on the click, before the picker opens.
  void specifyLocationButtonOnClick();
  // The picker's answer: the chosen paths in its order (type-2 scan), or none (cancelled).
  void filePickerDidFinish(const std::optional<std::vector<std::string>>& paths);
  // The launch word read once while the page loads.
  void startLaunchScanIfNeeded(const std::optional<std::string>& startParam);
  void scanCancelButtonOnClick();
  void backButtonOnClick();        // "暂不清理"
  void completeButtonOnClick();
  void cleanButtonOnClick();       // "立即清理"
  void cancelCleanButtonOnClick();
  // A row's checkbox now shows selected.
  void setItemSelected(size_t row, bool selected);
  // "MainAppWillTerminate": a running scan is cancelled.
  void applicationWillTerminate();
  void queryQuarantineFilesCount();
  // The daemon cannot be reached: a scan waiting for it or running in it ends as a failure
  // (a scan whose end is being drawn, the bar filling after 157, is left to end).
  void daemonUnreachable();
  // The scan task (100) of this scan was not delivered.
  void scanTaskNotDelivered(const std::shared_ptr<const AGTrojanScanTask>& task);

  // Every message the application receives (ids it does not handle are ignored).
  void didReceiveMessage(uint64_t messageId, const platform::Value& messageData);

  // --- what the page draws -------------------------------------------------------------------
  AGContentView contentView() const { return contentView_; }
  bool resultInfoShown() const { return resultInfoShown_; }
  bool cleanProgressShown() const { return cleanProgressShown_; }
  bool isScanning() const { return scanTask_ != nullptr; }
  const std::shared_ptr<const AGTrojanScanTask>& scanTask() const { return scanTask_; }
  const std::vector<std::string>& scanPathArray() const { return scanPathArray_; }
  const std::shared_ptr<AGVirusScanLogMessage>& scanLog() const { return scanLog_; }
  const std::vector<std::shared_ptr<const AGScanFolder>>& scanFolderData() const { return scanFolderData_; }
  int64_t scrollFolderIndex() const { return preScanningIndex_; }
  const std::vector<AGVirusItem>& virusData() const { return virusData_; }
  int64_t selectFileCount() const { return selectFileCount_; }
  bool cleanButtonEnabled() const { return selectFileCount_ > 0; }
  bool isCleanCanceled() const { return isCleanCanceled_; }
  bool failed() const { return failed_; }
  // The scan ended by the user's cancel: its end is neither clean nor a failure.
  bool cancelled() const { return cancelled_; }

  const std::string& scanningTitle() const { return scanningTitle_; }
  const std::string& filePathText() const { return filePathText_; }
  bool filePathVisible() const { return filePathVisible_; }
  bool progressVisible() const { return progressVisible_; }
  float scanProgress() const { return scanProgress_; }
  const std::string& scanResultTitle() const { return scanResultTitle_; }
  const std::string& scanNoResultText() const { return scanNoResultText_; }
  // Below the no-result text: the folders and files a scan could not look at, or the place a
  // scan that could not run names, each with why.
  const agtext::PathList& scanNoResultList() const { return scanNoResultList_; }
  // The end of the last clean: "清理完成，风险文件已移入隔离区", or how many files the daemon could
  // not move (cleanFailed() is then set), which and why in cleanResultList().
  const std::string& cleanResultText() const { return cleanResultText_; }
  const agtext::PathList& cleanResultList() const { return cleanResultList_; }
  bool cleanFailed() const { return !notCleaned_.empty(); }
  const std::vector<std::pair<std::string, int64_t>>& notCleaned() const { return notCleaned_; }
  const std::string& cleanProgressTitle() const { return cleanProgressTitle_; }
  const std::string& cleanProgressTips() const { return cleanProgressTips_; }
  float cleanProgressValue() const { return cleanProgressValue_; }
  // Quarantined files last reported (250), none before the first answer.
  std::optional<size_t> quarantineCount() const { return quarantineCount_; }

  // Which timer runs: none, the creep or the fill.
  enum class TimerKind { None, Creep, Fill };
  TimerKind timerKind() const { return timerKind_; }

 private:
  // The end (157) came: the bar fills, the scan's own messages are no longer drawn.
  bool scanEnded() const { return timerKind_ == TimerKind::Fill; }
  void handleScanningFile(const platform::Value& data);
  void handleFolders(const platform::Value& data);
  // A dropped folder list: kept as the newest one, applied when the throttle's window ends.
  void holdFolders(const platform::Value& data);
  void applyHeldFolders();
  void dropHeldFolders();
  void foundVirusWithMessageData(const platform::Value& data);
  void scanFinished();
  void scanFailed(int64_t code, const std::optional<platform::Error>& error = std::nullopt);
  void scanEndedShort(const agtext::ScanShortfall& shortfall);
  void endAsFailure(agtext::PathList list);
  void showResult();
  void prepareForScanResultView(bool cancelled);
  void resetContentView(AGContentView view);
  void resetData();
  void saveScanLog();
  void updateCleanPathWithMessageData(const platform::Value& data);
  void cleanFinished(const platform::Value& data);
  void updateQuarantineTitleWithMessageData(const platform::Value& data);
  void startCreepingProgress();
  void startFill();
  void stopScanProgressTimer();
  void creepTick();
  void fillTick();
  void changed(unsigned changes);

  ScanSessionDelegate* delegate_;
  platform::dispatch::Queue queue_;
  AGMessageThrottle throttle_;

  AGContentView contentView_ = AGContentView::Main;
  bool resultInfoShown_ = true;
  bool cleanProgressShown_ = false;
  std::shared_ptr<const AGTrojanScanTask> scanTask_;
  std::vector<std::string> scanPathArray_;
  std::shared_ptr<AGVirusScanLogMessage> scanLog_;
  bool summaryPending_ = false;
  std::vector<std::shared_ptr<const AGScanFolder>> scanFolderData_;
  std::optional<platform::Value> heldFolders_;
  uint64_t heldFoldersGeneration_ = 0;  // a scheduled application runs only for its own generation
  int64_t preScanningIndex_ = 0;
  std::vector<AGVirusItem> virusData_;
  int64_t selectFileCount_ = 0;
  bool isCleanCanceled_ = false;
  bool failed_ = false;
  bool cancelled_ = false;

  std::string scanningTitle_, filePathText_;
  bool filePathVisible_ = false, progressVisible_ = true;
  float scanProgress_ = 0;
  std::string scanResultTitle_, scanNoResultText_;
  agtext::PathList scanNoResultList_;
  std::string cleanResultText_ = "清理完成，风险文件已移入隔离区";
  agtext::PathList cleanResultList_;
  std::vector<std::pair<std::string, int64_t>> notCleaned_;
  std::string cleanProgressTitle_, cleanProgressTips_;
  float cleanProgressValue_ = 0;
  std::optional<size_t> quarantineCount_;

  std::shared_ptr<AGRepeatingTimer> scanProgressTimer_;
  TimerKind timerKind_ = TimerKind::None;
  AGLifetime lifetime_;
};

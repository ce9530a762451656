/*
 * Drives a scan from its start to the result page: it sends the task to the daemon, turns the
 * daemon's messages into texts, rows and progress, and tells the delegate by change flags what to
 * redraw. scanTask_ marks the scan as running; it blocks a second start and is cleared on entering
 * a result page or the main page. A scan ends through scanFinished, endAsFailure or the cancel
 * button, and each leads to showResult, the first once the bar has filled. Cleaning then sends the
 * selected threats back, and saveScanLog hands over a scan's summary at most once.
 */
#include "App/AntiVirus/Session/ScanSession.h"

#include <algorithm>

#include "App/AntiVirus/Session/AGAntiVirusTexts.h"
#include "frameworks/AGCommon/AGFoundVirusMessage.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGPayload.h"
#include "frameworks/AGCommon/AGCleanFailure.h"
#include "frameworks/AGCommon/AGScanCriticalError.h"
#include "frameworks/AGCommon/AGScanFolderMessage.h"
#include "frameworks/AGCommon/AGScanningFileMessage.h"
#include "frameworks/AGCommon/Client/AGAppRunningParams.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"

using platform::Value;

namespace {

double secondsSince1970() { return platform::Date::now().unixSeconds(); }

Value emptyMessage() { return Value(std::string(kAGEmptyMessage)); }

}  // namespace

ScanSession::ScanSession(ScanSessionDelegate* delegate, platform::dispatch::Queue queue)
    : delegate_(delegate), queue_(std::move(queue)), throttle_(platform::clock::seconds(kThrottleSeconds)) {}

ScanSession::~ScanSession() {
  lifetime_.end();
  if (scanProgressTimer_) scanProgressTimer_->invalidate();
}

void ScanSession::changed(unsigned changes) {
  if (changes && delegate_) delegate_->sessionDidChange(changes);
}

// --- starting and stopping --------------------------------------------------------------------

void ScanSession::startScanWithType(int64_t scanType) {
  delegate_->bringWindowToTop();
  delegate_->switchTab();
  // A start during a scan only brings the window and the tab forward. scanTask_ stays set while
  // the bar fills after the end, so a start is refused then too.
  if (scanTask_) return;
  dropHeldFolders();  // a list the last scan left waiting is not this scan's
  auto task = std::make_shared<AGTrojanScanTask>();
  task->scanType = scanType;
  task->scanPaths = scanPathArray_;
  scanTask_ = task;
  delegate_->sendToDaemon(Value(scanTask_), kAGMsgScanTask);
  scanProgress_ = 0;
  resetContentView(AGContentView::Scan);
  virusData_.clear();
  selectFileCount_ = 0;
  preScanningIndex_ = 0;
  isCleanCanceled_ = false;
  failed_ = false;
  cancelled_ = false;
  scanLog_ = std::make_shared<AGVirusScanLogMessage>();
  scanLog_->scanBeginTime = platform::Date::now();
  scanLog_->scanType = scanType;
  summaryPending_ = true;
  changed(kAGReloadFolders | kAGReloadThreats | kAGChangedSelection | kAGChangedProgress);
  startCreepingProgress();
}

void ScanSession::quickScanButtonOnClick() {
  delegate_->reportButtonClick(1009);
  startScanWithType(0);
}

void ScanSession::fullScanButtonOnClick() {
  delegate_->reportButtonClick(1010);
  startScanWithType(1);
}

void ScanSession::specifyLocationButtonOnClick() { delegate_->reportButtonClick(1011); }

void ScanSession::filePickerDidFinish(const std::optional<std::vector<std::string>>& paths) {
  if (!paths) {
    AG_LOG("cancel select");
    return;
  }
  scanPathArray_.clear();
  for (const std::string& path : *paths) {
    AG_LOG("selected path is = %@", path);
    scanPathArray_.push_back(path);
  }
  startScanWithType(2);
}

void ScanSession::startLaunchScanIfNeeded(const std::optional<std::string>& startParam) {
  if (!startParam) return;
  if (*startParam == kAGMainAppRuningFastScan) {
    AG_LOG("AGMainAppRuningFastScan");
    startScanWithType(0);
  } else if (*startParam == kAGMainAppRuningFullScan) {
    AG_LOG("AGMainAppRuningFullScan");
    startScanWithType(1);
  }
}

// The cancel message goes first because showResult clears scanTask_. The result page comes at
// once, without waiting for the daemon: with three threats found so far it lists those three and
// counts them as selected, with none it is the no-result page.
void ScanSession::scanCancelButtonOnClick() {
  dropHeldFolders();
  if (scanTask_) delegate_->sendToDaemon(Value(scanTask_), kAGMsgCancelScanTask);
  prepareForScanResultView(true);
  showResult();
}

// Fails the scan only while its page is up. During the fill the daemon has already reported the
// end, so losing it then must not turn a finished scan into a failed one.
void ScanSession::daemonUnreachable() {
  if (!scanTask_ || contentView_ != AGContentView::Scan || timerKind_ == TimerKind::Fill) return;
  dropHeldFolders();
  scanFailed(agtext::kAGScanFailedServiceNotRunning);
}

// Compares pointers, not contents: a late report about an earlier task must not fail the scan that
// runs now.
void ScanSession::scanTaskNotDelivered(const std::shared_ptr<const AGTrojanScanTask>& task) {
  if (task && task == scanTask_) daemonUnreachable();
}

void ScanSession::applicationWillTerminate() {
  if (!scanTask_) return;
  AG_LOG("send msg to cancel scan");
  delegate_->sendToDaemon(Value(scanTask_), kAGMsgCancelScanTask);
}

// --- messages ---------------------------------------------------------------------------------

void ScanSession::didReceiveMessage(uint64_t messageId, const Value& messageData) {
  switch (messageId) {
    case kAGMsgScanTaskAccepted:
      scanningTitle_ = "正在初始化引擎...";
      filePathText_ = "初始化中,请稍后...";
      filePathVisible_ = true;
      changed(kAGChangedScanText);
      break;
    case kAGMsgScanGatheringPaths:
      scanningTitle_ = "正在获取文件路径...";
      changed(kAGChangedScanText);
      break;
    case kAGMsgScanShowPath:
      // scanEnded() is tested before the throttle, so a message that is dropped anyway is not
      // counted as an accepted one.
      if (scanEnded() || !throttle_.accept(messageId)) break;
      if (const std::string* path = messageData.asString()) {
        filePathText_ = platform::root::systemPath(*path);
        filePathVisible_ = true;
        progressVisible_ = false;
        changed(kAGChangedScanText);
      }
      break;
    case kAGMsgScanEnumStarted:
      scanningTitle_ = agtext::scanningTitle(scanTask_ ? scanTask_->scanType : 0);
      changed(kAGChangedScanText);
      break;
    case kAGMsgScanningFile:
      if (!scanEnded() && throttle_.accept(messageId)) handleScanningFile(messageData);
      break;
    case kAGMsgFoundVirus: foundVirusWithMessageData(messageData); break;
    case kAGMsgScanTaskFinished:
      applyHeldFolders();  // the scan's last folder list, before its end is drawn
      // The payload's type tells the outcome: the task itself means the scan ran through, a
      // critical error that it failed or fell short. A shortfall is reported with its folders and
      // files; other errors, and an absent one as code 0, end as a failure.
      if (messageData.objectAs<AGTrojanScanTask>()) {
        scanFinished();
      } else if (auto error = messageData.objectAs<AGScanCriticalError>()) {
        auto shortfall = error->criticalError ? agtext::scanShortfall(*error->criticalError) : std::nullopt;
        if (shortfall) scanEndedShort(*shortfall);
        else scanFailed(error->criticalError ? error->criticalError->code : 0, error->criticalError);
      } else {
        AG_LOG_PLAIN("messageData is wrong");
      }
      break;
    case kAGMsgCleanProgress: updateCleanPathWithMessageData(messageData); break;
    case kAGMsgCleanFinished: cleanFinished(messageData); break;
    case kAGMsgScanFolders:
      if (scanEnded()) break;
      // An accepted list is newer than the held one, which is dropped so that its delayed delivery
      // cannot put older rows back. A refused list is held and not lost, as it may be the last
      // one.
      if (throttle_.accept(messageId)) {
        dropHeldFolders();
        handleFolders(messageData);
      } else {
        holdFolders(messageData);
      }
      break;
    case kAGMsgQuarantineListReply: updateQuarantineTitleWithMessageData(messageData); break;
    case kAGMsgQuarantineDeleteFinished:
    case kAGMsgQuarantineRestoreFinished: queryQuarantineFilesCount(); break;
    case kAGMsgFastScan:
      startScanWithType(0);
      delegate_->activateApplication();
      break;
    case kAGMsgFullScan:
      startScanWithType(1);
      delegate_->activateApplication();
      break;
    default: break;
  }
}

// A report cannot move the bar back. With the creep at 0.52 and a report of 0.30 the creep stops
// and the bar stays at 0.52 until a report exceeds it. A report of 0 leaves the creep running, and
// one with an empty path is not used for progress.
void ScanSession::handleScanningFile(const Value& data) {
  auto message = AGPayloadAs<AGScanningFileMessage>(data);
  if (!message) return;
  filePathVisible_ = true;
  progressVisible_ = true;
  unsigned changes = kAGChangedScanText;
  if (!message->scanningFilePath.empty()) {
    if (message->progressValue != 0) {
      if (timerKind_ == TimerKind::Creep) stopScanProgressTimer();
      if (message->progressValue > scanProgress_) {
        scanProgress_ = message->progressValue;
        changes |= kAGChangedProgress;
      }
    }
    filePathText_ = platform::root::systemPath(message->scanningFilePath);
  }
  changed(changes);
}

void ScanSession::handleFolders(const Value& data) {
  auto message = AGPayloadAs<AGScanFolderMessage>(data);
  if (!message) return;
  scanFolderData_ = message->folderData;
  unsigned changes = kAGReloadFolders;
  // Starts one past the last row, which stands for no row being scanned. With five rows and the
  // third scanning it becomes 2, with none scanning it stays 5. The view is told to scroll only
  // when the index differs from the last one.
  int64_t index = int64_t(scanFolderData_.size());
  for (size_t i = 0; i < scanFolderData_.size(); ++i) {
    if (scanFolderData_[i] && scanFolderData_[i]->status == AGScanFolder::kScanning) {
      index = int64_t(i);
      break;
    }
  }
  if (index != preScanningIndex_) {
    preScanningIndex_ = index;
    changes |= kAGScrollFolders;
  }
  changed(changes);
}

void ScanSession::holdFolders(const Value& data) {
  if (!AGPayloadAs<AGScanFolderMessage>(data)) return;
  // The first held list schedules the delivery and later ones only replace the content, so the
  // delivery at the window's end carries the newest.
  bool scheduled = heldFolders_.has_value();
  heldFolders_ = data;
  if (scheduled) return;
  auto end = throttle_.windowEnd(kAGMsgScanFolders);
  if (!end) return;
  auto alive = lifetime_.guard();
  // dropHeldFolders raises the number too, so a delivery scheduled before a drop finds a different
  // one and does nothing.
  uint64_t generation = ++heldFoldersGeneration_;
  queue_.afterDeadline(*end, [this, alive, generation] {
    if (alive && generation == heldFoldersGeneration_) applyHeldFolders();
  });
}

void ScanSession::applyHeldFolders() {
  if (!heldFolders_) return;
  // Moved out before dropHeldFolders empties the optional. The drop also voids the scheduled
  // delivery when this runs early, at the end of the scan.
  Value data = std::move(*heldFolders_);
  dropHeldFolders();
  // Makes the delivery count as an accepted list, so the throttle spaces the next one from it.
  throttle_.markAccepted(kAGMsgScanFolders, platform::clock::now());
  handleFolders(data);
}

void ScanSession::dropHeldFolders() {
  heldFolders_.reset();
  ++heldFoldersGeneration_;
}

// Raises no change: the threat list is drawn by showResult, and the selected count is set when the
// scan ends.
void ScanSession::foundVirusWithMessageData(const Value& data) {
  auto message = AGPayloadAs<AGFoundVirusMessage>(data);
  if (!message) return;
  virusData_.push_back(AGVirusItem{message, true});
  AG_LOG("virus path = %@", message->virusFilePath);
  if (scanLog_) scanLog_->virusData.push_back(message);
}

// --- ends of a scan ---------------------------------------------------------------------------

void ScanSession::scanFinished() {
  // Every row is done and no file is being scanned: the view says nothing stale while it fills.
  bool stale = false;
  for (auto& folder : scanFolderData_) {
    if (!folder || folder->status == AGScanFolder::kDone) continue;
    // Copied and not changed in place, because the folder objects are shared with the message they
    // came from.
    auto done = std::make_shared<AGScanFolder>(*folder);
    done->status = AGScanFolder::kDone;
    folder = std::move(done);
    stale = true;
  }
  filePathVisible_ = false;
  changed(kAGChangedScanText | (stale ? kAGReloadFolders : 0u));
  // Must come before startFill: it stops the running timer and would stop the fill as well. Texts
  // and count are ready from here on, while the page waits for the last fillTick.
  prepareForScanResultView(false);
  startFill();
  delegate_->storeLastScanVirusTime(secondsSince1970());
}

void ScanSession::scanFailed(int64_t code, const std::optional<platform::Error>& error) {
  AG_LOG("scan task failed, error code = %ld", code);
  int64_t n = int64_t(virusData_.size());
  if (n > 0) scanResultTitle_ = agtext::scanFailedResultTitle(n);
  else scanNoResultText_ = agtext::scanFailedText(code);
  endAsFailure(error ? agtext::scanFailureReason(*error) : agtext::PathList{});
}

void ScanSession::scanEndedShort(const agtext::ScanShortfall& shortfall) {
  AG_LOG("scan task ended, %ld folders not read, %ld files not judged", shortfall.folderCount, shortfall.fileCount);
  int64_t n = int64_t(virusData_.size());
  if (n > 0) scanResultTitle_ = agtext::scanShortfallResultTitle(n, shortfall);
  else scanNoResultText_ = agtext::scanShortfallText(shortfall);
  endAsFailure(agtext::scanShortfallList(shortfall));
}

void ScanSession::endAsFailure(agtext::PathList list) {
  if (scanLog_) {
    scanLog_->isCancled = false;
    if (scanLog_->scanBeginTime) scanLog_->scanCostSeconds = platform::Date::now().unixSeconds() - scanLog_->scanBeginTime->unixSeconds();
  }
  stopScanProgressTimer();
  failed_ = true;
  int64_t n = int64_t(virusData_.size());
  // Only the no-result page gets the reasons; with threats the list is emptied, so none from an
  // earlier scan stays.
  scanNoResultList_ = n > 0 ? agtext::PathList{} : std::move(list);
  // The history has no word for a scan that did not run: without threats it would read as a
  // clean scan, so none is recorded. Threats found before the failure are recorded when they are
  // cleaned or left.
  if (n == 0) summaryPending_ = false;
  selectFileCount_ = n;
  changed(kAGChangedResultText | kAGChangedSelection);
  showResult();
}

// With threats the summary waits for backButtonOnClick or cleanFinished; without any there is
// nothing left to decide, so it is saved here.
void ScanSession::showResult() {
  if (!virusData_.empty()) {
    AG_LOG("virus count = %lu", uint64_t(virusData_.size()));
    changed(kAGReloadThreats);
    resetContentView(AGContentView::ScanResult);
  } else {
    resetContentView(AGContentView::ScanNoResult);
    saveScanLog();
  }
}

void ScanSession::prepareForScanResultView(bool cancelled) {
  cancelled_ = cancelled;
  if (scanLog_) {
    scanLog_->isCancled = cancelled;
    // In seconds: a begin at 1000.0 and an end at 1042.5 give 42.5. It is taken before the fill
    // starts, so the time of that animation does not count.
    if (scanLog_->scanBeginTime)
      scanLog_->scanCostSeconds = platform::Date::now().unixSeconds() - scanLog_->scanBeginTime->unixSeconds();
  }
  stopScanProgressTimer();
  int64_t n = int64_t(virusData_.size());
  if (n > 0) scanResultTitle_ = agtext::scanResultTitle(cancelled, n);
  else scanNoResultText_ = agtext::scanNoResultText(cancelled);
  scanNoResultList_ = {};
  selectFileCount_ = n;
  changed(kAGChangedResultText | kAGChangedSelection);
}

// Entering a page also settles state. resultInfoShown_ comes back after cleanButtonOnClick hid it,
// and the main and result pages clear scanTask_, which allows the next scan. Scan must keep the
// task, since startScanWithType has just set it.
void ScanSession::resetContentView(AGContentView view) {
  contentView_ = view;
  resultInfoShown_ = true;
  unsigned changes = kAGChangedContentView;
  switch (view) {
    case AGContentView::Main:
      resetData();
      changes |= kAGReloadThreats | kAGChangedProgress | kAGChangedClean | kAGChangedSelection;
      break;
    case AGContentView::ScanResult:
      cleanProgressShown_ = false;
      scanTask_ = nullptr;
      break;
    case AGContentView::ScanNoResult:
    case AGContentView::CleanResult: scanTask_ = nullptr; break;
    case AGContentView::Scan: break;
  }
  changed(changes);
}

// Leaves scanLog_ and summaryPending_ alone, because backButtonOnClick saves the summary after
// this has run.
void ScanSession::resetData() {
  virusData_.clear();
  scanPathArray_.clear();
  scanTask_ = nullptr;
  scanProgress_ = 0;
  cleanProgressValue_ = 0;
  selectFileCount_ = 0;
  preScanningIndex_ = 0;
}

void ScanSession::backButtonOnClick() {
  resetContentView(AGContentView::Main);
  saveScanLog();
}

void ScanSession::completeButtonOnClick() { resetContentView(AGContentView::Main); }

void ScanSession::saveScanLog() {
  if (!summaryPending_ || !scanLog_) return;
  summaryPending_ = false;
  // A copy: threats that still arrive belong to the page's summary, not to the one being sent.
  delegate_->sendScanLog(std::make_shared<const AGVirusScanLogMessage>(*scanLog_));
}

// --- threat list and cleaning -----------------------------------------------------------------

void ScanSession::setItemSelected(size_t row, bool selected) {
  if (row >= virusData_.size()) return;
  AGVirusItem& item = virusData_[row];
  item.selected = selected;
  // Moves by one per call without looking at the row's former state, so callers should pass real
  // changes only. With three rows selected, clearing one gives 2; the clamp keeps the count
  // between 0 and the number of rows.
  selectFileCount_ += selected ? 1 : -1;
  selectFileCount_ = std::clamp<int64_t>(selectFileCount_, 0, int64_t(virusData_.size()));
  changed(kAGChangedSelection);
  AG_LOG("virusItem = %@, selected = %d", item.description(), int(selected));
}

void ScanSession::cleanButtonOnClick() {
  platform::Array messages;
  for (const AGVirusItem& item : virusData_)
    if (item.selected) messages.emplace_back(item.virusMsg);
  AG_LOG("msgdata count = %lu", uint64_t(messages.size()));
  size_t count = messages.size();
  delegate_->sendToDaemon(Value(std::move(messages)), kAGMsgCleanVirus);
  // Rows that were not selected go as well. The summary has its own list of threats, so it is
  // still whole when cleanFinished saves it.
  virusData_.clear();
  cleanProgressShown_ = true;
  resultInfoShown_ = false;
  cleanProgressTitle_ = agtext::cleanProgressTitle(int64_t(count));
  changed(kAGChangedContentView | kAGChangedClean | kAGReloadThreats);
}

void ScanSession::updateCleanPathWithMessageData(const Value& data) {
  const platform::Dictionary* dict = data.asDictionary();
  if (!dict) return;
  cleanProgressValue_ = float(data["progressValue"].doubleValue());
  // An empty or missing path keeps the last tip.
  if (const std::string* path = data["filePath"].asString(); path && !path->empty())
    cleanProgressTips_ = agtext::cleanProgressTips(*path);
  changed(kAGChangedClean);
}

void ScanSession::cleanFinished(const Value& data) {
  // The files the daemon could not move into the quarantine, when there are any.
  notCleaned_.clear();
  // A payload that is not an array counts as no failures, and an entry without a path is skipped.
  if (const platform::Array* failed = data.asArray()) {
    for (const auto& f : *failed) {
      const std::string* path = f[kAGCleanFailurePathKey].asString();
      if (path) notCleaned_.emplace_back(*path, f[kAGCleanFailureCodeKey].int64Value());
    }
  }
  if (!notCleaned_.empty()) AG_LOG("clean finished, %lu files not cleaned", uint64_t(notCleaned_.size()));
  cleanResultText_ = agtext::cleanResultText(notCleaned_);
  cleanResultList_ = agtext::cleanResultList(notCleaned_);
  changed(kAGChangedResultText);
  saveScanLog();
  // After a cancel the user is already on the main page, so only the page change is left out; the
  // summary and the quarantine count are still brought up to date.
  if (isCleanCanceled_) AG_LOG("clean canceled...");
  else resetContentView(AGContentView::CleanResult);
  queryQuarantineFilesCount();
}

// Sends nothing to the daemon. The flag keeps cleanFinished from opening the clean result page
// later, and startScanWithType clears it.
void ScanSession::cancelCleanButtonOnClick() {
  isCleanCanceled_ = true;
  resetContentView(AGContentView::Main);
}

void ScanSession::queryQuarantineFilesCount() { delegate_->sendToDaemon(emptyMessage(), kAGMsgQuarantineList); }

void ScanSession::updateQuarantineTitleWithMessageData(const Value& data) {
  const platform::Array* files = data.asArray();
  if (!files) return;
  quarantineCount_ = files->size();
  changed(kAGChangedBadge);
}

// --- progress bar -----------------------------------------------------------------------------

void ScanSession::startCreepingProgress() {
  stopScanProgressTimer();
  scanProgress_ = kCreepStart;
  changed(kAGChangedProgress);
  auto alive = lifetime_.guard();
  scanProgressTimer_ = AGRepeatingTimer::scheduledTimer(platform::clock::seconds(kCreepSeconds), queue_, [this, alive] {
    if (alive) creepTick();
  });
  timerKind_ = TimerKind::Creep;
}

// Moves the bar until the daemon reports progress of its own. Each tick adds 0.04 and the one that
// reaches 0.9 is the last: 0.84, 0.88, 0.92, stop. The kind is tested so that a leftover tick does
// nothing once the timer was stopped or replaced by the fill.
void ScanSession::creepTick() {
  if (timerKind_ != TimerKind::Creep) return;
  scanProgress_ = float(double(scanProgress_) + 0.04);
  if (scanProgress_ >= 0.9) stopScanProgressTimer();
  changed(kAGChangedProgress);
}

void ScanSession::startFill() {
  stopScanProgressTimer();
  auto alive = lifetime_.guard();
  scanProgressTimer_ = AGRepeatingTimer::scheduledTimer(platform::clock::seconds(kFillSeconds), queue_, [this, alive] {
    if (alive) fillTick();
  });
  timerKind_ = TimerKind::Fill;
}

// Takes the bar from where it stands to the end: 0.88 gives 0.93, then 0.98, then 1.03, which is
// cut to 1. The timer is stopped before showResult, so that no further tick shows the page again.
void ScanSession::fillTick() {
  if (timerKind_ != TimerKind::Fill) return;
  double sum = double(scanProgress_) + 0.05;
  if (sum >= 1.0) {
    scanProgress_ = 1.0f;
    stopScanProgressTimer();
    changed(kAGChangedProgress);
    showResult();
    return;
  }
  scanProgress_ = float(sum);
  changed(kAGChangedProgress);
}

void ScanSession::stopScanProgressTimer() {
  if (scanProgressTimer_) scanProgressTimer_->invalidate();
  scanProgressTimer_.reset();
  timerKind_ = TimerKind::None;
}

/*
 * Queues feature records, sends them one request at a time and clears them from their containers
 * once accepted. reportFeatures filters out records already on the way and, on the main queue,
 * adds the rest to requestQueue_ and featuresInReporting_. startRequests sends the front request;
 * its callback ends in finishCurrent, which drops that request and calls startRequests again until
 * the queue is empty. Both lists and isReporting_ change under mutex_, which is not recursive, so
 * requests, completions and container calls run with it released.
 */
#include "channel/DornFeature/DornFeatureReporter.h"

#include <algorithm>

#include "channel/Core/ZULPelagonCenter.h"
#include "channel/Core/ZULPelagonError.h"
#include "components/DornComponents/Foundation/DornDispatch.h"
#include "components/DornComponents/Network/DornNetworkInfo.h"

namespace {

std::mutex& reporterClassLock() {
  static std::mutex m;
  return m;
}

}  // namespace

std::shared_ptr<DornFeatureReporter> DornFeatureReporter::defaultReporter() {
  std::lock_guard lock(reporterClassLock());
  static std::shared_ptr<DornFeatureReporter> reporter = create(ZULPelagonCenter::masterCenter());
  return reporter;
}

std::shared_ptr<DornFeatureReporter> DornFeatureReporter::create(
    std::shared_ptr<ZULPelagonCenter> center, std::shared_ptr<DornFeatureContainer> container,
    std::function<std::shared_ptr<DornFeatureContainer>()> groupContainer) {
  std::shared_ptr<DornFeatureReporter> reporter(
      new DornFeatureReporter(std::move(center), std::move(container), std::move(groupContainer)));
  // weak_from_this() yields nothing until a shared_ptr owns the object, so observing cannot be
  // done in the constructor.
  reporter->observe();
  return reporter;
}

DornFeatureReporter::DornFeatureReporter(std::shared_ptr<ZULPelagonCenter> center,
                                         std::shared_ptr<DornFeatureContainer> container,
                                         std::function<std::shared_ptr<DornFeatureContainer>()> groupContainer)
    : center_(std::move(center)), container_(std::move(container)), groupContainer_(std::move(groupContainer)) {}

DornFeatureReporter::~DornFeatureReporter() {
  platform::notify::NotificationCenter::defaultCenter().removeObserver(observer_);
  if (autoReportTimer_) autoReportTimer_->invalidate();
  // A request still out can outlive the reporter, so its delegate is taken away.
  if (currentReportRequest_) currentReportRequest_->setDelegate({});
}

void DornFeatureReporter::observe() {
  // A strong pointer held by the notification center would keep the reporter alive, and the
  // destructor that removes the observer would never run.
  std::weak_ptr<DornFeatureReporter> weak = weak_from_this();
  observer_ = platform::notify::NotificationCenter::defaultCenter().addObserver(
      std::string(DornNetworkInfoDidChangeNotification), [weak](const platform::notify::Notification&) {
        if (auto self = weak.lock()) self->networkDidChanged();
      });
}

std::shared_ptr<DornFeatureContainer> DornFeatureReporter::container() const {
  return container_ ? container_ : DornFeatureContainer::defaultContainer();
}

// Looked up on each call, so a group identifier set later takes effect. The result may be null.
std::shared_ptr<DornFeatureContainer> DornFeatureReporter::groupContainer() const {
  return groupContainer_ ? groupContainer_() : DornFeatureContainer::defaultGroupContainer();
}

int DornFeatureReporter::networkType() { return DornNetworkInfo::sharedInfo().currentNetworkType(); }

// --- reporting ---------------------------------------------------------------------------------

void DornFeatureReporter::reportFeatures(std::vector<DornFeatureModel> features, Completion completion) {
  std::vector<DornFeatureModel> fresh = filterDuplicateFeatures(features);
  // With nothing new to send, the answer is false without an error, given on the caller's thread
  // before this returns.
  if (fresh.empty()) {
    if (completion) completion(false, std::nullopt);
    return;
  }
  const bool online = networkType() != DornNetworkTypeNone;
  // Answered now and cleared, so the completion cannot run a second time when the queued records
  // are sent later.
  if (!online && completion) {
    completion(false, std::nullopt);
    completion = nullptr;
  }
  auto self = shared_from_this();
  dorn_dispatch_to_main_queue([self, fresh = std::move(fresh), completion = std::move(completion), online]() mutable {
    bool sending;
    {
      std::lock_guard lock(self->mutex_);
      sending = self->isReporting_;
      // Joining is allowed only while nothing is out: records added to a request after its bytes
      // were built would be removed from their containers on success without having been sent. Two
      // offline reports of 2 and 3 new records thus make one request of 5, while a report made
      // during sending gets its own.
      if (!self->requestQueue_.empty() && !sending) {
        DornFeatureRequestModel& last = self->requestQueue_.back();
        last.request->features.insert(last.request->features.end(), fresh.begin(), fresh.end());
        if (completion) last.handlers.push_back(std::move(completion));
      } else {
        DornFeatureRequestModel model;
        model.request = std::make_shared<DornFeatureReportRequest>(self->center_);
        model.request->features = fresh;
        model.request->setDelegate(std::static_pointer_cast<ZULPelagonRequestDelegate>(self));
        if (completion) model.handlers.push_back(std::move(completion));
        self->requestQueue_.push_back(std::move(model));
      }
      self->featuresInReporting_.insert(self->featuresInReporting_.end(), fresh.begin(), fresh.end());
    }
    // While a request is out, finishCurrent gets to the new one in turn; offline,
    // networkDidChanged starts it.
    if (!sending && online) self->startRequests();
  });
}

void DornFeatureReporter::reportAllFeatures(Completion completion) {
  std::vector<DornFeatureModel> all = container()->allFeatures();
  // Each record's saveMode later tells pelagonRequestDidFinish which container to remove it from.
  if (auto group = groupContainer()) {
    std::vector<DornFeatureModel> more = group->allFeatures();
    all.insert(all.end(), more.begin(), more.end());
  }
  reportFeatures(std::move(all), std::move(completion));
}

// --- the records in reporting ---------------------------------------------------------------------

void DornFeatureReporter::addFeaturesInReporting(const std::vector<DornFeatureModel>& features) {
  std::lock_guard lock(mutex_);
  featuresInReporting_.insert(featuresInReporting_.end(), features.begin(), features.end());
}

void DornFeatureReporter::removeFeaturesInReporting(const std::vector<DornFeatureModel>& features) {
  std::lock_guard lock(mutex_);
  removeInReportingLocked(features);
}

// Needs mutex_ held. Erases one entry per given record, so an entry added twice needs two
// removals.
void DornFeatureReporter::removeInReportingLocked(const std::vector<DornFeatureModel>& features) {
  for (const DornFeatureModel& f : features) {
    auto it = std::find(featuresInReporting_.begin(), featuresInReporting_.end(), f);
    if (it != featuresInReporting_.end()) featuresInReporting_.erase(it);
  }
}

// Also drops repeats within the input: with A in reporting, the input A, B, B gives B.
std::vector<DornFeatureModel> DornFeatureReporter::filterDuplicateFeatures(const std::vector<DornFeatureModel>& features) const {
  std::lock_guard lock(mutex_);
  std::vector<DornFeatureModel> out;
  for (const DornFeatureModel& f : features)
    if (std::find(featuresInReporting_.begin(), featuresInReporting_.end(), f) == featuresInReporting_.end() &&
        std::find(out.begin(), out.end(), f) == out.end())
      out.push_back(f);
  return out;
}

std::vector<DornFeatureModel> DornFeatureReporter::featuresInReporting() const {
  std::lock_guard lock(mutex_);
  return featuresInReporting_;
}

// --- requests ------------------------------------------------------------------------------------

void DornFeatureReporter::startRequests() {
  std::shared_ptr<DornFeatureReportRequest> request;
  {
    std::lock_guard lock(mutex_);
    if (requestQueue_.empty()) {
      isReporting_ = false;
      _endBackgroundTask();
      return;
    }
    isReporting_ = true;
    _beginBackgroundTask();
    // The request stays at the front of the queue while it is out, and finishCurrent removes it.
    // This method must therefore not be called while one is out, or the same request would be
    // reported again.
    currentReportRequest_ = requestQueue_.front().request;
    request = currentReportRequest_;
  }
  request->report();
}

void DornFeatureReporter::cancelRequests() {
  std::shared_ptr<DornFeatureReportRequest> current;
  {
    std::lock_guard lock(mutex_);
    // With the current request taken out, a late callback from it fails the check in
    // pelagonRequestDidFinish and pelagonRequestDidFail. It is still in requestQueue_, so the loop
    // below releases its records too. Completions of the dropped requests are not called.
    current = std::move(currentReportRequest_);
    currentReportRequest_.reset();
    // The dropped requests' records may be reported again.
    for (const DornFeatureRequestModel& model : requestQueue_) removeInReportingLocked(model.request->features);
    requestQueue_.clear();
    isReporting_ = false;
  }
  if (current) current->clearDelegateAndCancel();
}

size_t DornFeatureReporter::countOfRequestModels() const {
  std::lock_guard lock(mutex_);
  return requestQueue_.size();
}

bool DornFeatureReporter::isReporting() const {
  std::lock_guard lock(mutex_);
  return isReporting_;
}

void DornFeatureReporter::pelagonRequestDidFinish(ZULPelagonBaseRequest& request, const platform::Value&) {
  std::vector<Completion> handlers;
  std::vector<DornFeatureModel> features;
  {
    std::lock_guard lock(mutex_);
    // Ignores a callback from a request that was cancelled or is no longer the current one.
    if (!currentReportRequest_ || currentReportRequest_.get() != &request || requestQueue_.empty()) return;
    handlers = requestQueue_.front().handlers;
    features = currentReportRequest_->features;
  }
  // The stored records are removed before finishCurrent releases them from featuresInReporting_;
  // the other way round, a report made in between could send them again.
  std::vector<DornFeatureModel> group, own;
  for (const DornFeatureModel& f : features) (f.saveMode == DornFeatureSaveModeAppGroup ? group : own).push_back(f);
  if (!group.empty())
    if (auto g = groupContainer()) g->removeFeatures(group);
  if (!own.empty()) container()->removeFeatures(own);
  for (const Completion& c : handlers) c(true, std::nullopt);
  if (networkType() == DornNetworkTypeWiFi) startAutoReporting();
  finishCurrent();
}

// Leaves the containers untouched. finishCurrent then lets the records be reported again and moves
// on to the next request instead of repeating this one.
void DornFeatureReporter::pelagonRequestDidFail(ZULPelagonBaseRequest& request) {
  std::vector<Completion> handlers;
  {
    std::lock_guard lock(mutex_);
    if (!currentReportRequest_ || currentReportRequest_.get() != &request || requestQueue_.empty()) return;
    handlers = requestQueue_.front().handlers;
  }
  platform::Error error = ZULPelagonMakeError(kZULPelagonErrorDomain, request.retCode());
  for (const Completion& c : handlers) c(false, error);
  finishCurrent();
}

void DornFeatureReporter::finishCurrent() {
  {
    std::lock_guard lock(mutex_);
    if (currentReportRequest_) removeInReportingLocked(currentReportRequest_->features);
    currentReportRequest_.reset();
    if (!requestQueue_.empty()) requestQueue_.erase(requestQueue_.begin());
  }
  startRequests();
}

// --- automatic reporting and the network ------------------------------------------------------------

void DornFeatureReporter::startAutoReporting() {
  std::lock_guard lock(mutex_);
  // One running timer is enough: further accepted reports on Wi-Fi leave it and its schedule
  // alone.
  if (autoReportTimer_ && autoReportTimer_->isValid()) return;
  std::weak_ptr<DornFeatureReporter> weak = weak_from_this();
  autoReportTimer_ = platform::runloop::RunLoop::main().addTimer(
      platform::clock::seconds(kDornFeatureAutoReportInterval), true, [weak](const platform::runloop::Timer&) {
        if (auto self = weak.lock()) self->autoReportFeatures();
      });
}

void DornFeatureReporter::cancelAutoReporting() {
  std::lock_guard lock(mutex_);
  if (autoReportTimer_) autoReportTimer_->invalidate();
  autoReportTimer_.reset();
}

bool DornFeatureReporter::isAutoReporting() const {
  std::lock_guard lock(mutex_);
  return autoReportTimer_ && autoReportTimer_->isValid();
}

void DornFeatureReporter::autoReportFeatures() {
  // Covers the default container alone; records still queued or being sent are filtered out by
  // reportFeatures.
  std::vector<DornFeatureModel> all = container()->allFeatures();
  if (!all.empty()) reportFeatures(std::move(all), nullptr);
}

void DornFeatureReporter::networkDidChanged() {
  int type = networkType();
  if (type == DornNetworkTypeNone) return;
  // Starts what was queued offline. With an empty queue startRequests only leaves isReporting_
  // false.
  if (!isReporting()) startRequests();
  if (type == DornNetworkTypeCellular) cancelAutoReporting();
}

/*
 * Sends a list of exchanges as one envelope and settles each from the response. The centre starts
 * the task and is the transport's delegate, so the response comes back through
 * didPelagonCenterFinish, which opens it and passes each item to handleServerTessik. An exchange
 * leaves the list once it has its outcome, so whatever remains after a response is what a re-send
 * must carry or what has to fail. All of this state is unlocked and belongs to the main queue.
 */
#include "channel/Core/ZULPelagonBaseTask.h"

#include <algorithm>

#include "channel/Core/ZULPelagonCenter.h"
#include "channel/Core/ZULPelagonError.h"
#include "channel/Core/ZULPelagonMainQueue.h"
#include "channel/Envelope/ZULSCPelagonSkin.h"

namespace {
// An item answered with this access code stays on the list for the re-send instead of failing, as
// long as a re-send is left.
constexpr int32_t kAccessCodeRetry = 72;
}

ZULPelagonBaseTask::ZULPelagonBaseTask(std::weak_ptr<ZULPelagonCenter> center) : center_(std::move(center)) {}

ZULPelagonBaseTask::~ZULPelagonBaseTask() {
  for (auto& data : pelagonDataArray_) data->setPelagonTask({});
  if (networkRequest_) networkRequest_->clearDelegatesAndCancel();
}

void ZULPelagonBaseTask::addPelagonData(const std::shared_ptr<ZULPelagonData>& data) {
  ZUL_ASSERT_MAIN_QUEUE();
  data->setPelagonTask(weak_from_this());
  pelagonDataArray_.push_back(data);
}

// Takes the exchange off without telling the centre; removePelagonData adds the drain report. An
// exchange no longer listed is ignored.
void ZULPelagonBaseTask::detach(const std::shared_ptr<ZULPelagonData>& data) {
  ZUL_ASSERT_MAIN_QUEUE();
  auto it = std::find(pelagonDataArray_.begin(), pelagonDataArray_.end(), data);
  if (it == pelagonDataArray_.end()) return;
  data->setPelagonTask({});
  pelagonDataArray_.erase(it);
}

void ZULPelagonBaseTask::removePelagonData(const std::shared_ptr<ZULPelagonData>& data) {
  ZUL_ASSERT_MAIN_QUEUE();
  // The drain report may make the centre drop its reference, so the task holds itself until the
  // method returns.
  auto keep = shared_from_this();
  auto it = std::find(pelagonDataArray_.begin(), pelagonDataArray_.end(), data);
  if (it == pelagonDataArray_.end()) return;
  detach(data);
  if (pelagonDataArray_.empty())
    if (auto center = center_.lock()) center->pelagonTaskDidDrain(*this);
}

size_t ZULPelagonBaseTask::countOfPelagonDataArray() const {
  ZUL_ASSERT_MAIN_QUEUE();
  return pelagonDataArray_.size();
}

std::vector<std::shared_ptr<ZULPelagonData>> ZULPelagonBaseTask::pelagonDataArray() const {
  ZUL_ASSERT_MAIN_QUEUE();
  return pelagonDataArray_;
}

void ZULPelagonBaseTask::startRequest(ZULPelagonCenter& centerRef) {
  auto self = shared_from_this();
  auto center = centerRef.shared_from_this();
  auto start = [self, center] {
    // The count starts at -1: the first start makes it 0, where canRetry still holds, and the
    // re-send makes it 1, where it does not. Hence one re-send at most.
    ++self->retryCount_;
    // The former transport is cut off first, so that a late answer to the earlier send does not
    // reach the centre.
    if (self->networkRequest_) self->networkRequest_->clearDelegatesAndCancel();
    self->networkRequest_.reset();
    std::shared_ptr<ZULOCPelagonCmdSettings> settings;
    if (!self->pelagonDataArray_.empty()) settings = self->pelagonDataArray_.back()->cmdSettings();
    auto transport = center->hostListManager()->generateNetworkRequestWithCmdSettings(settings.get());
    platform::Error error;
    std::optional<Bytes> body;
    if (!transport) {
      error = ZULPelagonMakeError(kZULPelagonNetworkRequestErrorDomain, -1);
    } else {
      transport->setDelegate(std::static_pointer_cast<ZULPelagonNetworkRequestDelegate>(center));
      // Stored before the body is built: if building fails, the failure log can still take the
      // host from this transport.
      self->networkRequest_ = transport;
      body = self->requestData(&error);
    }
    if (!body) {
      // Reported from the next main-loop turn, outside the scheduling pass that started it.
      platform::dispatch::Queue::main().async([self, center, error] { center->pelagonTaskDidFailToStart(self, error); });
      return;
    }
    transport->sendAsynchronousRequest(std::move(*body));
  };
  // On the main queue (the centre's scheduling pass) the start runs at once, without being
  // wrapped into a block first.
  if (platform::dispatch::Queue::main().isCurrent())
    start();
  else
    platform::dispatch::Queue::main().async(std::move(start));
}

// Stops the transport only. The exchanges stay listed and get no outcome from here.
void ZULPelagonBaseTask::cancelRequest() {
  auto self = shared_from_this();
  dorn_dispatch_to_main_queue([self] {
    if (!self->networkRequest_) return;
    self->networkRequest_->clearDelegatesAndCancel();
    self->networkRequest_.reset();
  });
}

std::optional<ZULPelagonBaseTask::Bytes> ZULPelagonBaseTask::requestData(platform::Error* error) {
  auto center = center_.lock();
  if (!center) return std::nullopt;
  ZUL_ASSERT_MAIN_QUEUE();
  auto skin = ZULCSPelagonSkin::pelagonSkin();
  skin->setSeqNo(center->nextPelagonSeqNo());
  skin->setBuildNumber(center->configuration().buildNumber());
  skin->setAccountID(center->configuration().accountID());
  skin->setGUID(center->GUIDCertifier()->GUID().value_or(""));
  skin->setVIDTicket(center->VIDCertifier()->ticket().value_or(""));
  bool keyed = center->cryptCenter().applyCryptInfoToCSPelagonSkin(*skin);
  center->antiReplayCenter().applyAntiReplayInfoToCSPelagonSkin(*skin);
  // Numbering and copying the items calls nobody: the list is walked itself.
  for (const auto& data : pelagonDataArray_) {
    // Numbers are new on each build, so after a re-send an item carrying a number from the earlier
    // envelope matches no exchange.
    data->setSeqNo(center->nextTessikSeqNo());
    // An exchange that cannot produce its item is left out of the envelope but stays on the list,
    // so it counts as unanswered later.
    if (data->generateCS()) skin->addTessik(data->clientTessik());
  }
  csPelagonSkin_ = std::move(skin);
  if (!keyed) {
    if (error) *error = ZULPelagonMakeError(kZULPelagonTaskErrorDomain, kZULPelagonTaskErrorNoKeyBlock);
    return std::nullopt;
  }
  auto bytes = csPelagonSkin_->toData();
  if (!bytes && error) *error = ZULPelagonMakeError(kZULPelagonTaskErrorDomain, kZULPelagonTaskErrorNoSignature);
  return bytes;
}

ZULPelagonBaseTask::Bytes ZULPelagonBaseTask::encodeKey() const {
  // The key kept with the sent envelope comes first, because the centre's current key may have
  // changed since the send.
  if (csPelagonSkin_ && !csPelagonSkin_->encodeKey().empty()) return csPelagonSkin_->encodeKey();
  if (auto center = center_.lock()) return center->cryptCenter().encodeKey();
  return {};
}

void ZULPelagonBaseTask::failAll(const platform::Error& error) {
  ZUL_ASSERT_MAIN_QUEUE();
  // Walks a copy, since each failure removes its exchange from the list and its completion may
  // change the list further.
  for (const auto& data : std::vector<std::shared_ptr<ZULPelagonData>>(pelagonDataArray_)) pelagonDataDidFail(data, error);
}

void ZULPelagonBaseTask::didPelagonCenterFinish(ZULPelagonCenter& center, const std::optional<Bytes>& response,
                                                bool* shouldRetry) {
  ZUL_ASSERT_MAIN_QUEUE();
  auto keep = shared_from_this();
  ZULSCPelagonSkin::ParseError parseError = ZULSCPelagonSkin::ParseError::None;
  auto skin = ZULSCPelagonSkin::pelagonSkinWithEncodeKey(
      encodeKey(), response ? &*response : nullptr, !center.configuration().requiresProtectedTraffic(), &parseError);
  if (!skin) {
    failAll(ZULPelagonMakeError(kZULPelagonTaskErrorDomain, parseError == ZULSCPelagonSkin::ParseError::Unprotected
                                                                ? kZULPelagonTaskErrorUnprotectedResponse
                                                                : kZULPelagonTaskErrorUndecodableResponse));
    return;
  }
  // Replay and key information is taken over before any return code is looked at, so an answer
  // that reports an error still updates the centre.
  center.antiReplayCenter().updateAntiReplayInfoFromSCPelagonSkin(*skin);
  bool expired = false;
  center.cryptCenter().updateCryptInfoFromSCPelagonSkin(*skin, &expired);
  // On expiry the whole list goes out again, untouched. If the re-send has been used, the answer
  // is judged by its codes like any other.
  if (expired && canRetry()) {
    *shouldRetry = true;
    return;
  }
  if (skin->retCode() != 0) {
    failAll(ZULPelagonMakeError(kZULPelagonDataAccessLayerErrorDomain, skin->retCode()));
    return;
  }
  if (skin->countOfTessikes() == 0) {
    failAll(ZULPelagonMakeError(kZULPelagonTaskErrorDomain, kZULPelagonTaskErrorNoItems));
    return;
  }
  skin->enumerateTessikesUsingBlock([this](const MZULPelagon::SCTessik& item, size_t, bool*) { handleServerTessik(item); });
  // Example: of items 11, 12 and 13, 11 is answered with access code 0, 12 with 72, and 13 not at
  // all. 11 leaves the list; 12 and 13 are sent again under new numbers. If the same happens
  // again, 12 fails in handleServerTessik and 13 fails below as unanswered.
  if (pelagonDataArray_.empty()) return;
  if (canRetry()) {
    *shouldRetry = true;
  } else {
    failAll(ZULPelagonMakeError(kZULPelagonTaskErrorDomain, kZULPelagonTaskErrorUnanswered));
  }
}

void ZULPelagonBaseTask::handleServerTessik(const MZULPelagon::SCTessik& item) {
  ZUL_ASSERT_MAIN_QUEUE();
  // Number 0 marks a push, which belongs to no exchange of this task.
  if (item.seqNo == 0) {
    if (auto center = center_.lock()) center->pushManager()->pelagonTaskDidReceivePushTessik(*this, item);
    return;
  }
  // The search calls nobody: it walks the list itself.
  auto it = std::find_if(pelagonDataArray_.begin(), pelagonDataArray_.end(),
                         [&](const std::shared_ptr<ZULPelagonData>& d) { return d->seqNo() == item.seqNo; });
  // No match means the exchange was withdrawn or already settled, for instance by an earlier item
  // with the same number; the item is dropped.
  if (it == pelagonDataArray_.end()) return;
  // Held by a copy, because the completion may change the list and leave the iterator invalid.
  std::shared_ptr<ZULPelagonData> data = *it;
  if (item.accessCode == kAccessCodeRetry) {
    if (!canRetry()) pelagonDataDidFail(data, ZULPelagonMakeError(kZULPelagonDataAccessLayerErrorDomain, item.accessCode));
  } else if (item.accessCode == 0) {
    // The exchange gets the item before the business code is judged, so it has the answer even
    // when the command then fails.
    data->handleSS(item);
    if (item.businessCode != 0)
      pelagonDataDidFail(data, ZULPelagonMakeError(kZULPelagonDataBusinessLayerErrorDomain, item.businessCode));
    else
      pelagonDataDidFinish(data);
  } else {
    pelagonDataDidFail(data, ZULPelagonMakeError(kZULPelagonDataAccessLayerErrorDomain, item.accessCode));
  }
}

void ZULPelagonBaseTask::didPelagonCenterFail(ZULPelagonCenter& center, const platform::Error& error) {
  ZUL_ASSERT_MAIN_QUEUE();
  auto keep = shared_from_this();
  // Failed before it went out (the registration failed): its log lines name where it was for.
  if (center.hostListManager()) failedEndpoint_ = center.hostListManager()->currentEndpointHost();
  failAll(error);
}

void ZULPelagonBaseTask::pelagonDataDidFinish(const std::shared_ptr<ZULPelagonData>& data) {
  ZUL_ASSERT_MAIN_QUEUE();
  // The outcome comes before the detach. If the completion has withdrawn the exchange itself,
  // detach finds nothing and does no harm.
  data->didFinish();
  detach(data);
}

void ZULPelagonBaseTask::pelagonDataDidFail(const std::shared_ptr<ZULPelagonData>& data, const platform::Error& error) {
  ZUL_ASSERT_MAIN_QUEUE();
  // Without a transport the task failed before sending, and the host noted by didPelagonCenterFail
  // is logged instead.
  std::string host = networkRequest_ ? networkRequest_->endpointHost() : std::string();
  ZULPelagonLogCommandFailure(data->clientTessik().cmd, host.empty() ? failedEndpoint_ : host, error);
  data->didFailWithError(error);
  detach(data);
}

platform::dispatch::Queue ZULPelagonBaseTask::taskQueue() {
  static platform::dispatch::Queue q = platform::dispatch::Queue::serial(std::string(kZULPelagonTaskQueueLabel));
  return q;
}

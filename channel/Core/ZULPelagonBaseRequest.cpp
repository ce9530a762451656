/*
 * Runs a byte-level command through one pass from new to started to ended. startRequest has the
 * exchange built and queued on the centre, then flushes it; the exchange later calls one of the
 * didPelagonData methods, and these all end in didFinishWithInfo or didFailWithError, which record
 * the outcome and tell the delegate. The methods that hop to the main queue capture
 * shared_from_this, so the request must be owned by a shared_ptr before they are called.
 */
#include "channel/Core/ZULPelagonBaseRequest.h"

#include "channel/Core/ZULPelagonCenter.h"
#include "channel/Core/ZULPelagonError.h"
#include "channel/Core/ZULPelagonMainQueue.h"

using platform::dispatch::Queue;

ZULPelagonBaseRequest::ZULPelagonBaseRequest(std::shared_ptr<ZULPelagonCenter> center)
    : center_(center ? std::move(center) : ZULPelagonCenter::masterCenter()), retCode_(kZULPelagonRetCodeDefault) {}

ZULPelagonBaseRequest::~ZULPelagonBaseRequest() {
  // The exchange is shared with the centre and can outlive the request, so its way back is cut
  // here.
  if (pelagonData_) pelagonData_->setDelegate({});
}

bool ZULPelagonBaseRequest::getCmdId(int32_t* cmdID, Bytes* requestData) {
  (void)cmdID, (void)requestData;
  return false;
}

void ZULPelagonBaseRequest::startRequest() {
  auto self = shared_from_this();
  dorn_dispatch_to_main_queue([self] {
    self->preparePelagonData();
    if (self->pelagonData_) self->center_->flushTasks();
  });
}

bool ZULPelagonBaseRequest::preparePelagonData() {
  // A repeated call builds no second exchange; it just tells whether one is there.
  if (state_ != kNew) return pelagonData_ != nullptr;
  state_ = kStarted;
  int32_t cmd = 0;
  Bytes body;
  bool ok = getCmdId(&cmd, &body);
  cmdID_ = cmd;
  if (!ok) {
    auto self = shared_from_this();
    // Queued even when already on the main queue, so the failure arrives after the starting call
    // has returned.
    Queue::main().async([self] { self->didFailWithErrorCode(kZULPelagonRetCodeRequestDataError); });
    return false;
  }
  pelagonData_ = std::make_shared<ZULPelagonData>(cmd, body, std::static_pointer_cast<ZULPelagonDataDelegate>(shared_from_this()));
  center_->addPelagonData(pelagonData_);
  return true;
}

void ZULPelagonBaseRequest::clearDelegateAndCancel() {
  auto self = shared_from_this();
  dorn_dispatch_to_main_queue([self] {
    if (self->state_ == kStarted) self->state_ = kEnded;
    self->delegate_.reset();
    // Moved to a local first: the member is already empty when the centre is called, and the
    // exchange lives until its delegate is cleared.
    if (auto data = std::move(self->pelagonData_)) {
      self->pelagonData_.reset();
      self->center_->removePelagonData(data);
      data->setDelegate({});
    }
  });
}

void ZULPelagonBaseRequest::didFinishWithInfo(platform::Value info) {
  auto self = shared_from_this();
  dorn_dispatch_to_main_queue([self, info = std::move(info)] {
    self->error_.reset();
    self->retCode_ = kZULPelagonRetCodeSuccess;
    if (self->state_ == kStarted) self->state_ = kEnded;
    if (auto d = self->delegate()) d->pelagonRequestDidFinish(*self, info);
  });
}

void ZULPelagonBaseRequest::didFailWithError(platform::Error error) {
  auto self = shared_from_this();
  dorn_dispatch_to_main_queue([self, error = std::move(error)] {
    // Set before the callback, which passes no error: the delegate reads code and error from the
    // request.
    self->retCode_ = error.code;
    self->error_ = error;
    if (self->state_ == kStarted) self->state_ = kEnded;
    if (auto d = self->delegate()) d->pelagonRequestDidFail(*self);
  });
}

void ZULPelagonBaseRequest::didFailWithErrorCode(int64_t code) {
  didFailWithError(ZULPelagonMakeError(kZULPelagonRequestErrorDomain, code));
}

void ZULPelagonBaseRequest::didFail() { didFailWithErrorCode(kZULPelagonRetCodeOtherError); }

void ZULPelagonBaseRequest::didPelagonDataFinish(const Bytes& body) {
  (void)body;
  didFinishWithInfo(platform::Value());
}

void ZULPelagonBaseRequest::didPelagonDataFail(const Bytes& body, int64_t errCode) {
  (void)body;
  didFailWithErrorCode(errCode);
}

void ZULPelagonBaseRequest::didPelagonDataFailInAccessLayer() { didFailWithErrorCode(kZULPelagonRetCodeAccessLayerError); }

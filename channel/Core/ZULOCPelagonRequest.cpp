/*
 * Carries one command at a time from the caller to the centre and back. The object and message
 * forms wrap the data form, which builds the exchange with this object as its delegate, hands it
 * to the centre, flushes and arms a timer. An answer or failure from the delegate, a time-out or a
 * cancel ends the command. Each of these runs on the main queue and clears requesting_ first, so
 * the first to arrive wins and the later ones return. While a command runs, selfHold_ keeps the
 * request alive; once it has ended, the same object can carry another.
 */
#include "channel/Core/ZULOCPelagonRequest.h"

#include "channel/Core/ZULPelagonCenter.h"
#include "channel/Core/ZULPelagonError.h"
#include "channel/Core/ZULPelagonMainQueue.h"
#include "channel/Core/ZULPelagonMessage.h"
#include "platform/clock/Clock.h"

using platform::dispatch::Queue;

namespace {

// The answer as a message of cls, or the error of an answer that is none.
std::pair<platform::ObjectRef, std::optional<platform::Error>> decodeAnswer(const vell::ClassInfo* cls,
                                                                             const std::optional<platform::Data>& data) {
  // A missing and an empty answer give the same error, and this comes before the class check, so a
  // command that expects no message reports it too.
  if (!data || data->empty())
    return {nullptr, ZULPelagonMakeError(kZULPelagonRequestErrorDomain, kZULPelagonRetCodeResponseDataError)};
  // No class means that the caller wants no message, which is a success with nothing decoded.
  if (!cls) return {nullptr, std::nullopt};
  if (!ZULPelagonIsMessageClass(cls))
    return {nullptr, ZULPelagonMakeError(kZULPelagonRequestErrorDomain, kZULPelagonRetCodeDeserializationError)};
  platform::ObjectRef message = ZULPelagonMessageFromData(cls, *data);
  if (!message) return {nullptr, ZULPelagonMakeError(kZULPelagonRequestErrorDomain, kZULPelagonRetCodeDeserializationError)};
  return {message, std::nullopt};
}

}  // namespace

ZULOCPelagonRequest::ZULOCPelagonRequest(std::shared_ptr<ZULPelagonCenter> center) : center_(std::move(center)) {}

std::shared_ptr<ZULOCPelagonRequest> ZULOCPelagonRequest::masterRequest() {
  return std::make_shared<ZULOCPelagonRequest>(ZULPelagonCenter::masterCenter());
}

// A finished exchange stays in pelagonData_ until the next command replaces it, so its delegate is
// cleared in case someone else still holds it.
ZULOCPelagonRequest::~ZULOCPelagonRequest() {
  if (pelagonData_) pelagonData_->setDelegate({});
}

void ZULOCPelagonRequest::requestWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                                 std::shared_ptr<ZULPelagonRequestHeaders> requestHeaders,
                                                 const platform::Data& requestData, DataCompletion completion) {
  auto self = shared_from_this();
  dorn_dispatch_to_main_queue([self, settings = std::move(settings), requestHeaders = std::move(requestHeaders), requestData,
                       completion = std::move(completion)]() mutable {
    // The check comes before any member is written, so a refused command leaves the running one
    // untouched.
    if (self->requesting_) {
      // The caller would wait for ever: tell it now that this request is busy.
      if (completion)
        Queue::main().async([completion] {
          completion(nullptr, std::nullopt,
                     platform::Error::withDescription(std::string(kZULPelagonRequestErrorDomain), kZULPelagonRetCodeRequestBusy,
                                                      "the request already carries a command"));
        });
      return;
    }
    self->requesting_ = true;
    // A deliberate cycle, so that the caller need not keep the request. Each way of ending a
    // command must break it, or the object would leak.
    self->selfHold_ = self;
    self->completionHandler_ = std::move(completion);
    // Null settings are replaced by fresh defaults, so the lines below can use cmdSettings_
    // without a check.
    self->cmdSettings_ = settings ? settings : ZULOCPelagonCmdSettings::settings();
    self->requestData_ = requestData;
    self->requestHeaders_ = std::move(requestHeaders);
    // Clears the error of an earlier command, which the object form would otherwise report with
    // this answer.
    self->error_.reset();
    self->pelagonData_ = std::make_shared<ZULPelagonData>(self->cmdSettings_, self->requestHeaders_, self->requestData_,
                                                          std::static_pointer_cast<ZULPelagonDataDelegate>(self));
    // Added before the flush, so that the flush can already find this exchange.
    self->center_->addPelagonData(self->pelagonData_);
    // The getter also answers false when cellular access is required, so such a command takes the
    // second branch whatever its merge flag says.
    if (self->cmdSettings_->mergesQueuedRequests()) {
      self->center_->flushTasks();
    } else {
      self->center_->flushTasks(true);
    }
    self->_checkTimeoutIfNeeded();
  });
}

void ZULOCPelagonRequest::requestWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                                 std::shared_ptr<ZULPelagonRequestHeaders> requestHeaders,
                                                 platform::ObjectRef csObject, ObjectCompletion completion) {
  auto self = shared_from_this();
  dorn_dispatch_to_main_queue([self, settings = std::move(settings), requestHeaders = std::move(requestHeaders),
                       csObject = std::move(csObject), completion = std::move(completion)]() mutable {
    // While another command runs, its object must stay; the data form below then refuses this one.
    if (!self->requesting_) self->csObject_ = csObject;
    // An object that yields no bytes is sent as an empty body, not reported as an error.
    platform::Data body = ZULPelagonMessageToData(csObject).value_or(platform::Data());
    // A second reference, because settings is moved into the call below while the completion still
    // needs the response class.
    auto decodeWith = settings;
    self->requestWithCmdSettings(
        std::move(settings), std::move(requestHeaders), body,
        [self, decodeWith, completion = std::move(completion)](std::shared_ptr<ZULPelagonResponseHeaders> headers,
                                                               std::optional<platform::Data> data,
                                                               std::optional<platform::Error> error) {
          const vell::ClassInfo* cls = decodeWith ? decodeWith->scObjectClass() : nullptr;
          // The domain is compared as well as the code, since the same number may mean something
          // else in another domain.
          if (error && error->code == kZULPelagonRetCodeRequestBusy && error->domain == kZULPelagonRequestErrorDomain) {
            // A refused second command: this request's own state is not its to change.
            if (completion) completion(nullptr, nullptr, error);
            return;
          }
          auto finish = [self, completion, headers](platform::ObjectRef message, std::optional<platform::Error> decodeError) {
            self->scObject_ = message;
            // An error of the exchange wins over one of decoding. After a time-out there is no
            // data, so decoding reports a response data error, but error_ already holds the
            // time-out and that is what the caller gets.
            if (!self->error_ && decodeError) self->error_ = decodeError;
            if (completion) completion(headers, message, self->error_);
          };
          // A large answer is decoded off the main queue, which goes on drawing meanwhile.
          if (data && data->size() > kDecodeOnMainQueueBytes && cls && ZULPelagonIsMessageClass(cls)) {
            Queue::global().async([cls, data = std::move(data), finish = std::move(finish)]() mutable {
              auto decoded = decodeAnswer(cls, data);
              data.reset();  // the answer's bytes go before the completion runs
              // Returns to the main queue because finish writes members that belong to it and
              // calls the caller's completion.
              Queue::main().async([decoded = std::move(decoded), finish = std::move(finish)] { finish(decoded.first, decoded.second); });
            });
            return;
          }
          auto decoded = decodeAnswer(cls, data);
          finish(decoded.first, decoded.second);
        });
  });
}

void ZULOCPelagonRequest::requestWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                                 platform::ObjectRef csObject, MessageCompletion completion) {
  // Sends no request headers and drops those of the response; encoding, decoding and the order of
  // errors are those of the object form.
  requestWithCmdSettings(std::move(settings), nullptr, std::move(csObject),
                         ObjectCompletion([completion = std::move(completion)](std::shared_ptr<ZULPelagonResponseHeaders>,
                                                                              platform::ObjectRef message,
                                                                              std::optional<platform::Error> error) {
                           if (completion) completion(std::move(message), std::move(error));
                         }));
}

// Takes the exchange back from the centre when a command ends without an answer. The member is
// emptied first, so a call that comes back here during the removal finds nothing, while the local
// reference keeps the exchange alive until its delegate is cleared.
void ZULOCPelagonRequest::withdrawExchange() {
  if (!pelagonData_) return;
  auto data = std::move(pelagonData_);
  pelagonData_.reset();
  center_->removePelagonData(data);
  data->setDelegate({});
}

// Ends the command without calling its completion, so a caller who waits for one has to account
// for the cancel itself. Does nothing when no command is running.
void ZULOCPelagonRequest::cancel() {
  auto self = shared_from_this();
  dorn_dispatch_to_main_queue([self] {
    if (!self->requesting_) return;
    // Cleared before the withdrawal, so that a failure reported because of it is ignored in
    // _didCompleteWithResponseData.
    self->requesting_ = false;
    self->withdrawExchange();
    self->_cancelCheckTimeout();
    self->completionHandler_ = nullptr;
    self->selfHold_.reset();
  });
}

void ZULOCPelagonRequest::pelagonDataDidFinish(ZULPelagonData& data) {
  _didCompleteWithResponseData(ZULPelagon_NSDataFromVector(data.responseData() ? &*data.responseData() : nullptr),
                               data.responseHeaders(), std::nullopt);
}

// Takes the same path as a finish: the body and headers that did arrive are handed over together
// with the error.
void ZULOCPelagonRequest::pelagonDataDidFail(ZULPelagonData& data, const platform::Error& error) {
  _didCompleteWithResponseData(ZULPelagon_NSDataFromVector(data.responseData() ? &*data.responseData() : nullptr),
                               data.responseHeaders(), error);
}

void ZULOCPelagonRequest::_didCompleteWithResponseData(std::optional<platform::Data> data,
                                                       std::shared_ptr<ZULPelagonResponseHeaders> headers,
                                                       std::optional<platform::Error> error) {
  auto self = shared_from_this();
  dorn_dispatch_to_main_queue([self, data = std::move(data), headers = std::move(headers), error = std::move(error)] {
    // An answer that arrives after a time-out or cancel stops here, so the completion is not
    // called a second time.
    if (!self->requesting_) return;
    self->requesting_ = false;
    self->responseHeaders_ = headers;
    self->responseData_ = data;
    self->error_ = error;
    self->_cancelCheckTimeout();
    // The handler is moved out and the state cleared before the call, so the completion may start
    // the next command on this same request without being refused as busy.
    auto completion = std::move(self->completionHandler_);
    // A moved-from std::function has no specified content, so it is emptied explicitly.
    self->completionHandler_ = nullptr;
    auto hold = std::move(self->selfHold_);
    self->selfHold_.reset();
    if (completion) completion(headers, data, error);
  });
}

// An interval of 0 or less, which fresh settings have, arms no timer here.
void ZULOCPelagonRequest::_checkTimeoutIfNeeded() {
  double seconds = cmdSettings_ ? cmdSettings_->timeoutIntervalForRequest() : 0;
  if (seconds <= 0) return;
  // Marks this timer as the current one. Counting from 0, the first command arms with 1, its end
  // raises the count to 2 and the next command arms with 3; the first timer still carries 1 and
  // does nothing when it fires.
  uint64_t generation = ++timeoutGeneration_;
  // Weak, so that a pending timer does not keep a finished request alive until its interval is
  // over.
  std::weak_ptr<ZULOCPelagonRequest> weak = weak_from_this();
  Queue::main().after(platform::clock::seconds(seconds), [weak, generation] {
    auto self = weak.lock();
    if (self && self->timeoutGeneration_ == generation) self->_timeout();
  });
}

void ZULOCPelagonRequest::_cancelCheckTimeout() { ++timeoutGeneration_; }

void ZULOCPelagonRequest::_timeout() {
  ZUL_ASSERT_MAIN_QUEUE();
  if (!requesting_) return;
  requesting_ = false;
  // The host is looked up before withdrawExchange, which drops the exchange that leads to it. If
  // no transport names one, the current host of the centre's list stands in.
  std::string host;
  if (auto task = pelagonData_ ? pelagonData_->pelagonTask() : nullptr)
    if (auto transport = task->networkRequest()) host = transport->endpointHost();
  if (host.empty() && center_ && center_->hostListManager()) host = center_->hostListManager()->currentEndpointHost();
  withdrawExchange();
  // Stored before the completion runs, because the object form reads the member instead of the
  // error passed to it.
  error_ = ZULPelagonMakeError(kZULPelagonRequestErrorDomain, kZULPelagonRetCodeTimeout);
  ZULPelagonLogCommandFailure(cmdSettings_ ? cmdSettings_->csCmdID() : 0, host, *error_);
  auto completion = std::move(completionHandler_);
  completionHandler_ = nullptr;
  auto hold = std::move(selfHold_);
  selfHold_.reset();
  if (completion) completion(nullptr, std::nullopt, error_);
}

/*
 * Moves request, cancel and push work onto the main queue, where the pools are used. A request
 * call draws its id on the calling thread and returns it, while a queued block creates the
 * request, pools it under that id and issues it. When the request ends, a wrapper around the
 * caller's completion takes it out of the pool first. Pushes come in as notifications, are
 * checked, and go to the observers filed under their command id. Queued blocks hold this object
 * through shared_from_this, so it must be owned by a shared_ptr.
 */
#include "channel/Core/ZULOCPelagonCenter.h"

#include <limits>

#include "channel/Core/ZULPelagonCenter.h"
#include "channel/Core/ZULPelagonMainQueue.h"
#include "channel/Core/ZULPelagonMessage.h"

using platform::dispatch::Queue;

// The centre is held weakly, so this object does not keep it alive; each queued request has to
// lock it again.
ZULOCPelagonCenter::ZULOCPelagonCenter(std::weak_ptr<ZULPelagonCenter> center) : center_(std::move(center)) {}

// A token of 0 means startObserving was not called and there is nothing to remove.
ZULOCPelagonCenter::~ZULOCPelagonCenter() {
  if (observation_) platform::notify::NotificationCenter::defaultCenter().removeObserver(observation_);
}

// Kept out of the constructor, where weak_from_this would still be empty. Call it once: a second
// call would overwrite the token, and the destructor could then remove just the later observation.
void ZULOCPelagonCenter::startObserving() {
  std::weak_ptr<ZULOCPelagonCenter> weak = weak_from_this();
  // The handler holds a weak reference; a strong one would keep this object alive from the
  // notification centre, and the destructor that ends the observation would not run.
  observation_ = platform::notify::NotificationCenter::defaultCenter().addObserver(
      std::string(kZULPelagonDidReceivePushDataNotification), [weak](const platform::notify::Notification& n) {
        if (auto self = weak.lock()) self->pelagonDidReceivePushData(n);
      });
}

uint64_t ZULOCPelagonCenter::_generateNextRequestIdentifier() {
  std::lock_guard<std::mutex> lock(idMutex_);
  // The wrap skips 0: after 18446744073709551615 comes 1.
  lastRequestIdentifier_ = lastRequestIdentifier_ == std::numeric_limits<uint64_t>::max() ? 1 : lastRequestIdentifier_ + 1;
  return lastRequestIdentifier_;
}

// Sets the id last used, not the next one: after 41 the next request gets 42.
void ZULOCPelagonCenter::setLastRequestIdentifier(uint64_t id) {
  std::lock_guard<std::mutex> lock(idMutex_);
  lastRequestIdentifier_ = id;
}

size_t ZULOCPelagonCenter::pooledRequestCount() const {
  ZUL_ASSERT_MAIN_QUEUE();
  return requestPool_.size();
}

// The path shared by the three request forms. issueOnRequest starts the request and must arrange
// for leavePool to be called when it ends. The id is returned whether or not the queued block has
// run.
template <class Issue>
uint64_t ZULOCPelagonCenter::issue(Issue issueOnRequest) {
  uint64_t id = _generateNextRequestIdentifier();
  auto self = shared_from_this();
  dorn_dispatch_to_main_queue([self, id, issueOnRequest = std::move(issueOnRequest)]() mutable {
    auto center = self->center_.lock();
    // Without a centre no request is made and no completion is called; the returned id then
    // matches nothing in the pool.
    if (!center) return;
    auto request = std::make_shared<ZULOCPelagonRequest>(center);
    // Pooled before it is issued: if the request ended first, leavePool would find nothing to
    // erase and the entry would stay.
    self->requestPool_[id] = request;
    // The request stores the completion that contains leavePool. A strong reference here would
    // close a cycle from this object through the pool and the request back to itself.
    std::weak_ptr<ZULOCPelagonCenter> weak = self;
    auto leavePool = [weak, id] {
      if (auto s = weak.lock()) {
        ZUL_ASSERT_MAIN_QUEUE();
        s->requestPool_.erase(id);
      }
    };
    issueOnRequest(*request, leavePool);
  });
  return id;
}

uint64_t ZULOCPelagonCenter::requestWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                                    std::shared_ptr<ZULPelagonRequestHeaders> requestHeaders,
                                                    const platform::Data& requestData,
                                                    ZULOCPelagonRequest::DataCompletion completion) {
  return issue([settings = std::move(settings), requestHeaders = std::move(requestHeaders), requestData,
                completion = std::move(completion)](ZULOCPelagonRequest& r, auto leavePool) mutable {
    r.requestWithCmdSettings(settings, requestHeaders, requestData,
                             [leavePool, completion](auto headers, auto data, auto error) {
                               // Leaves the pool before the caller is told, so a cancelRequest
                               // with this id from inside the completion finds nothing. The
                               // wrapper is passed on even for an empty completion, since the pool
                               // entry must go either way.
                               leavePool();
                               if (completion) completion(headers, data, error);
                             });
  });
}

uint64_t ZULOCPelagonCenter::requestWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                                    std::shared_ptr<ZULPelagonRequestHeaders> requestHeaders,
                                                    platform::ObjectRef csObject,
                                                    ZULOCPelagonRequest::ObjectCompletion completion) {
  return issue([settings = std::move(settings), requestHeaders = std::move(requestHeaders), csObject = std::move(csObject),
                completion = std::move(completion)](ZULOCPelagonRequest& r, auto leavePool) mutable {
    r.requestWithCmdSettings(settings, requestHeaders, csObject,
                             ZULOCPelagonRequest::ObjectCompletion([leavePool, completion](auto headers, auto message, auto error) {
                               leavePool();
                               if (completion) completion(headers, message, error);
                             }));
  });
}

uint64_t ZULOCPelagonCenter::requestWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                                    platform::ObjectRef csObject,
                                                    ZULOCPelagonRequest::MessageCompletion completion) {
  return issue([settings = std::move(settings), csObject = std::move(csObject),
                completion = std::move(completion)](ZULOCPelagonRequest& r, auto leavePool) mutable {
    r.requestWithCmdSettings(settings, csObject,
                             ZULOCPelagonRequest::MessageCompletion([leavePool, completion](auto message, auto error) {
                               leavePool();
                               if (completion) completion(message, error);
                             }));
  });
}

// Does nothing for an id that is unknown or whose request has ended. The request drops its
// completion on cancel, so leavePool will not run and the entry has to be erased here.
void ZULOCPelagonCenter::cancelRequest(uint64_t requestID) {
  auto self = shared_from_this();
  dorn_dispatch_to_main_queue([self, requestID] {
    auto it = self->requestPool_.find(requestID);
    if (it == self->requestPool_.end()) return;
    // Holds the request across the erase, which gives up the pool's reference.
    std::shared_ptr<ZULOCPelagonRequest> request = it->second;
    self->requestPool_.erase(it);
    request->cancel();
  });
}

void ZULOCPelagonCenter::addObserver(std::shared_ptr<ZULOCPelagonObserver> observer) {
  auto self = shared_from_this();
  dorn_dispatch_to_main_queue([self, observer = std::move(observer)] {
    // Filed under the command id the settings have at this moment; changing it later does not move
    // the observer. Observers of one id are served in the order they were added.
    self->observerPool_[observer->cmdSettings->scCmdID()].push_back(observer);
  });
}

void ZULOCPelagonCenter::observePushWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                                    ZULOCPelagonObserver::ObjectHandler handler) {
  // The object form needs a class to decode into, so one that is no message class is refused at
  // registration.
  if (!settings || settings->scCmdID() == 0 || !ZULPelagonIsMessageClass(settings->scObjectClass())) return;
  addObserver(ZULOCPelagonObserver::observerWithCmdSettings(std::move(settings), std::move(handler)));
}

void ZULOCPelagonCenter::observePushWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                                    ZULOCPelagonObserver::DataHandler handler) {
  // No class is checked here, because this handler gets the body undecoded.
  if (!settings || settings->scCmdID() == 0) return;
  addObserver(ZULOCPelagonObserver::observerWithCmdSettings(std::move(settings), std::move(handler)));
}

void ZULOCPelagonCenter::pelagonDidReceivePushData(const platform::notify::Notification& notification) {
  const platform::Value& value = notification.userInfo[kZULPelagonNotificationPelagonDataKey];
  auto data = value.objectAs<ZULPelagonData>();
  // Drops a notification without usable push data. Command 0 is dropped too, which matches the
  // refusal of observers for 0.
  if (!data || !data->serverTessik() || data->serverTessik()->cmd == 0) return;
  auto self = shared_from_this();
  dorn_dispatch_to_main_queue([self, data] {
    // A copy: a handler may register another observer.
    auto it = self->observerPool_.find(data->serverTessik()->cmd);
    if (it == self->observerPool_.end()) return;
    std::vector<std::shared_ptr<ZULOCPelagonObserver>> observers = it->second;
    auto headers = data->responseHeaders();
    // The body is copied out once and serves all observers of this push.
    platform::Data body(data->serverTessik()->body.begin(), data->serverTessik()->body.end());
    for (const auto& o : observers) {
      if (o->scObjectHandler) {
        const vell::ClassInfo* cls = o->cmdSettings->scObjectClass();
        // The class is asked for again because the settings are shared with the caller and can
        // change after registration. A body that does not decode reaches the handler as a null
        // message.
        if (ZULPelagonIsMessageClass(cls)) o->scObjectHandler(headers, ZULPelagonMessageFromData(cls, body));
      } else if (o->responseDataHandler) {
        o->responseDataHandler(headers, body);
      }
    }
  });
}

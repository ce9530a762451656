/*
 * Ties requests to one platform URL session and routes that session's callbacks back to them.
 * requestWithURL lists each new request in requestArray_, a callback finds its request there by
 * task, and requestDidStop takes it off, after which callbacks for that task find nobody. mutex_
 * guards the list and the background handler, and is released before a callback is passed on or
 * the handler is run.
 */
#include "components/DornComponents/Http/DornURLSession.h"

#include <algorithm>

using platform::net::HttpUrlResponse;
using platform::net::UrlRequest;

bool DornURLSession::supportsNSURLSession() { return true; }

std::shared_ptr<DornURLSession> DornURLSession::sharedSession() {
  // The holder is allocated once and never deleted, so static destruction at exit does not tear
  // the shared session down while other threads may still use it.
  static auto* shared = new std::shared_ptr<DornURLSession>([] {
    if (!supportsNSURLSession()) return unavailableSession();
    auto c = Configuration::defaultSessionConfiguration();
    c.timeoutIntervalForRequest = 3.0;
    return sessionWithConfiguration(c);
  }());
  return *shared;
}

std::shared_ptr<DornURLSession> DornURLSession::sessionWithConfiguration(Configuration configuration) {
  std::shared_ptr<DornURLSession> s(new DornURLSession);
  // No request of this layer follows an upload's progress: its sessions post no event for it.
  configuration.reportsBodyProgress = false;
  // The object passes itself as the delegate, so it must already be owned by a shared_ptr here;
  // that is why this happens after construction and not in the constructor.
  s->urlSession_ = UrlSession::create(std::move(configuration), s, platform::dispatch::Queue::main());
  return s;
}

std::shared_ptr<DornURLSession> DornURLSession::unavailableSession() {
  return std::shared_ptr<DornURLSession>(new DornURLSession);
}

DornURLSession::~DornURLSession() {
  // Callers may hold requests longer than the session lives, so each one still listed is told to
  // let go of it.
  for (auto& r : requestArray_) r->unbindSession();
}

std::optional<DornURLSession::Configuration> DornURLSession::configuration() const {
  if (!urlSession_) return std::nullopt;
  return urlSession_->configuration();
}

std::shared_ptr<DornHttpRequest> DornURLSession::requestWithURL(platform::net::Url url) {
  auto r = DornHttpRequest::requestWithURL(std::move(url));
  if (urlSession_) {
    // The request gets a weak reference to this object: requestArray_ already owns the request,
    // and a strong one back would keep both alive for as long as it stayed listed.
    r->bindSession(weak_from_this(), urlSession_);
    r->setTimeOutSeconds(urlSession_->configuration().timeoutIntervalForRequest);
  }
  std::lock_guard g(mutex_);
  requestArray_.push_back(r);
  return r;
}

void DornURLSession::requestDidStop(DornHttpRequest* request) {
  request->unbindSession();
  // Locals are destroyed in reverse order, so this has to be declared before the guard. If the
  // list held the last reference, the request is then destroyed with mutex_ free.
  std::shared_ptr<DornHttpRequest> released;  // let go outside the lock
  std::lock_guard g(mutex_);
  auto it = std::find_if(requestArray_.begin(), requestArray_.end(), [&](auto& r) { return r.get() == request; });
  if (it != requestArray_.end()) {
    released = std::move(*it);
    requestArray_.erase(it);
  }
}

// Returns an owning pointer, so a request that stops and leaves the list in the middle of a
// callback stays alive until that callback returns.
std::shared_ptr<DornHttpRequest> DornURLSession::requestFromSessionTask(const UrlSessionTaskRef& task) const {
  std::lock_guard g(mutex_);
  for (auto& r : requestArray_)
    if (r->sessionTask() == task) return r;
  return nullptr;
}

size_t DornURLSession::requestCount() const {
  std::lock_guard g(mutex_);
  return requestArray_.size();
}

void DornURLSession::invalidateAndCancel() {
  if (urlSession_) urlSession_->invalidateAndCancel();
}

void DornURLSession::setBackgroundURLSessionCompletionHandler(std::function<void()> handler) {
  std::lock_guard g(mutex_);
  backgroundURLSessionCompletionHandler_ = std::move(handler);
}

void DornURLSession::didReceiveResponse(UrlSession& s, const UrlSessionTaskRef& t, const HttpUrlResponse& r,
                                        std::function<void(ResponseDisposition)> completion) {
  // The completion is handed on or called on either branch; a task nobody claims is allowed to
  // continue.
  if (auto request = requestFromSessionTask(t))
    request->didReceiveResponse(s, t, r, std::move(completion));
  else
    completion(ResponseDisposition::Allow);
}

void DornURLSession::didReceiveData(UrlSession& s, const UrlSessionTaskRef& t, const platform::Data& d) {
  if (auto request = requestFromSessionTask(t)) request->didReceiveData(s, t, d);
}

void DornURLSession::didReceiveDataToKeep(UrlSession& s, const UrlSessionTaskRef& t, platform::Data&& d) {
  if (auto request = requestFromSessionTask(t)) request->didReceiveDataToKeep(s, t, std::move(d));
}

void DornURLSession::willPerformHttpRedirection(UrlSession& s, const UrlSessionTaskRef& t, const HttpUrlResponse& r,
                                                UrlRequest newRequest,
                                                std::function<void(std::optional<UrlRequest>)> completion) {
  if (auto request = requestFromSessionTask(t))
    request->willPerformHttpRedirection(s, t, r, std::move(newRequest), std::move(completion));
  else
    completion(std::move(newRequest));
}

void DornURLSession::didWriteData(UrlSession& s, const UrlSessionTaskRef& t, int64_t a, int64_t b, int64_t c) {
  if (auto request = requestFromSessionTask(t)) request->didWriteData(s, t, a, b, c);
}

void DornURLSession::didFinishDownloadingTo(UrlSession& s, const UrlSessionTaskRef& t, const std::string& location) {
  if (auto request = requestFromSessionTask(t)) request->didFinishDownloadingTo(s, t, location);
}

void DornURLSession::didCompleteWithError(UrlSession& s, const UrlSessionTaskRef& t, const std::optional<platform::Error>& e) {
  if (auto request = requestFromSessionTask(t)) request->didCompleteWithError(s, t, e);
}

void DornURLSession::didFinishEventsForBackgroundUrlSession(UrlSession&) {
  std::function<void()> handler;
  {
    std::lock_guard g(mutex_);
    handler = std::move(backgroundURLSessionCompletionHandler_);
    // A moved-from std::function is left in an unspecified state, so it is emptied explicitly;
    // without this a later call could run the old handler again. Running the handler after the
    // lock is released lets it set a new one without deadlock.
    backgroundURLSessionCompletionHandler_ = nullptr;
  }
  if (handler) handler();
}

platform::net::UrlSessionConfiguration dornBackgroundSessionConfigurationWithIdentifier(std::string identifier) {
  return platform::net::UrlSessionConfiguration::backgroundSessionConfigurationWithIdentifier(std::move(identifier));
}

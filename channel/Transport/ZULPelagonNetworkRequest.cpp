/*
 * Sends one body as an HTTP POST and reports its outcome, over the shared URL session when no
 * interface is named and over a socket fetcher when one is. Each path keeps its running transfer
 * in a member of its own, and a completion counts only while that member still points at the
 * transfer reporting it; this silences one that was replaced. Both paths end in fail or finish,
 * which store the result before telling anyone. URL, interface, time-out and retry count are read
 * during the send, so they must be set before it.
 */
#include "channel/Transport/ZULPelagonNetworkRequest.h"

#include <mutex>

#include "channel/Config/ZULPelagonCenterConfiguration.h"
#include "channel/Core/ZULPelagonError.h"
#include "channel/Transport/ZULPelagonHostListManager.h"
#include "platform/dispatch/Queue.h"
#include "platform/net/UrlSession/UrlError.h"

using platform::dispatch::Queue;

namespace {

constexpr float kDefaultTimeOut = 15.0f;

bool isSuccessStatus(int status) { return status >= 200 && status <= 299; }

platform::Error statusError(int status) {
  return ZULPelagonMakeError(kZULPelagonNetworkRequestStatusCodeErrorDomain, status);
}

}  // namespace

std::shared_ptr<ZULPelagonNetworkRequest> ZULPelagonNetworkRequest::initWithURL(std::optional<Url> url) {
  return std::make_shared<ZULPelagonNetworkRequest>(Made{}, std::move(url));
}

ZULPelagonNetworkRequest::~ZULPelagonNetworkRequest() {
  if (baseRequest_) baseRequest_->clearDelegatesAndCancel();
  if (socketFetcher_) socketFetcher_->cancel();
}

std::shared_ptr<DornURLSession> ZULPelagonNetworkRequest::sharedURLSession() {
  static std::once_flag once;
  static std::shared_ptr<DornURLSession> session;
  // The configuration is read inside the once-block, so a connection limit or CA file changed
  // after the first call has no effect on the session.
  std::call_once(once, [] {
    // When this check fails, the unavailable session is kept for good; the check is not repeated.
    if (!DornURLSession::supportsNSURLSession()) {
      session = DornURLSession::unavailableSession();
      return;
    }
    const ZULPelagonCenterConfiguration& master = ZULPelagonCenterConfiguration::masterConfiguration();
    auto configuration = platform::net::UrlSessionConfiguration::defaultSessionConfiguration();
    if (master.HTTPMaximumConnections() > 0) configuration.httpMaximumConnectionsPerHost = int(master.HTTPMaximumConnections());
    if (auto ca = master.CAFilePath(); ca && !ca->empty()) configuration.tlsCaFile = *ca;
    session = DornURLSession::sessionWithConfiguration(std::move(configuration));
  });
  return session;
}

std::string ZULPelagonNetworkRequest::endpointHost() const {
  if (!URL_ || URL_->host().empty()) return {};
  // A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
  // the port's: ::1 with port 443 gives [::1]:443.
  std::string host = URL_->host().find(':') != std::string::npos ? "[" + URL_->host() + "]" : URL_->host();
  return URL_->port() ? host + ":" + std::to_string(*URL_->port()) : host;
}

void ZULPelagonNetworkRequest::sendAsynchronousRequest(Bytes body) {
  if (body.empty()) {
    auto self = shared_from_this();
    // Posted, not called directly, so the send returns before the delegate hears of the failure.
    // The captured pointer keeps this object alive until then.
    Queue::main().async([self] { self->fail(ZULPelagonMakeError(kZULPelagonNetworkRequestErrorDomain, -1), true); });
    return;
  }
  // Both paths are stopped because the interface may have changed since the earlier send, which
  // would then sit in the other member.
  cancelBaseRequest();
  cancelSocketRequest();
  if (!URL_) {
    auto self = shared_from_this();
    Queue::main().async([self] { self->fail(platform::net::urlError(platform::net::kUrlErrorBadURL, nullptr), true); });
    return;
  }
  if (!networkInterfaceForRequest_ || networkInterfaceForRequest_->empty()) {
    sendAsynchronousBaseRequestWithURL(*URL_, std::move(body));
  } else {
    sendAsynchronousSocketRequestWithURL(*URL_, body, *networkInterfaceForRequest_);
  }
}

void ZULPelagonNetworkRequest::clearDelegatesAndCancel() {
  ZULPelagonNetworkRequesting::clearDelegatesAndCancel();
  cancelBaseRequest();
  cancelSocketRequest();
}

void ZULPelagonNetworkRequest::cancelBaseRequest() {
  // Moving the pointer out first leaves baseRequest_ empty during the cancel, so a callback from
  // it would already fail the identity check. cancelSocketRequest uses the same order.
  if (auto request = std::move(baseRequest_)) request->clearDelegatesAndCancel();
  baseRequest_.reset();
}

void ZULPelagonNetworkRequest::cancelSocketRequest() {
  if (auto fetcher = std::move(socketFetcher_)) fetcher->cancel();
  socketFetcher_.reset();
}

// --- URL-session path ----------------------------------------------------------------------------

void ZULPelagonNetworkRequest::sendAsynchronousBaseRequestWithURL(const Url& url, Bytes data) {
  auto request = sharedURLSession()->requestWithURL(url);
  // Stored before the start, since the callbacks compare the reporting request with this member.
  baseRequest_ = request;
  if (requestType_ == 1 || requestType_ == 2) request->setPriority(9);
  request->setDelegate(std::static_pointer_cast<DornHttpRequestDelegate>(shared_from_this()));
  request->setDidReceiveResponseHeadersSelector(&ZULPelagonNetworkRequest::baseRequestDidReceiveResponseHeaders);
  request->setDidFinishSelector(&ZULPelagonNetworkRequest::baseRequestFinished);
  request->setDidFailSelector(&ZULPelagonNetworkRequest::baseRequestFailed);
  // Zero means unset. The default of 15 seconds is written back, so timeOutSeconds() afterwards
  // gives the value in use.
  if (timeOutSeconds_ == 0) timeOutSeconds_ = kDefaultTimeOut;
  request->setTimeOutSeconds(timeOutSeconds_);
  // Zero is raised to one here, so a zero count does not turn the retry off.
  if (numberOfTimesToRetryOnTimeout_ == 0) numberOfTimesToRetryOnTimeout_ = 1;
  request->setNumberOfTimesToRetryOnTimeout(int(numberOfTimesToRetryOnTimeout_));
  request->setRequestMethod("POST");
  request->setPostBody(std::move(data));
  // No "100-continue" round trip before the body.
  request->addRequestHeader("Expect", "");
  request->startAsynchronous();
}

void ZULPelagonNetworkRequest::baseRequestDidReceiveResponseHeaders(DornHttpRequest* request) { (void)request; }

void ZULPelagonNetworkRequest::baseRequestFinished(DornHttpRequest* request) {
  // The delegate may drop the last outside reference while it is being told; this one keeps the
  // object alive until the method returns.
  auto keep = shared_from_this();
  if (request != baseRequest_.get()) return;
  request->setDelegate({});
  // The member is emptied before anyone is told, so a delegate that sends again at once does not
  // have its new request cleared here. The local owner keeps the raw pointer valid for the reads
  // below.
  auto owned = std::move(baseRequest_);
  baseRequest_.reset();
  int status = request->responseStatusCode();
  if (!isSuccessStatus(status)) {
    fail(statusError(status), true);
    return;
  }
  // The request is let go after this: its body is taken, not copied.
  auto body = request->takeResponseData();
  finish(body ? std::move(*body) : Bytes(), true);
}

void ZULPelagonNetworkRequest::baseRequestFailed(DornHttpRequest* request) {
  auto keep = shared_from_this();
  if (request != baseRequest_.get()) return;
  // A request that failed without an error of its own is reported as an unknown URL error, so the
  // delegate has an error to read either way.
  platform::Error error = request->error().value_or(platform::net::urlError(platform::net::kUrlErrorUnknown, nullptr));
  request->setDelegate({});
  auto owned = std::move(baseRequest_);
  baseRequest_.reset();
  fail(std::move(error), true);
}

// --- socket path -----------------------------------------------------------------------------------

void ZULPelagonNetworkRequest::sendAsynchronousSocketRequestWithURL(const Url& url, const Bytes& data,
                                                                    const std::string& interface) {
  if (timeOutSeconds_ == 0) timeOutSeconds_ = kDefaultTimeOut;
  auto fetcher = DornHTTPSocketFetcher::create();
  fetcher->setTimeoutIntervalForRequest(timeOutSeconds_);
  socketFetcher_ = fetcher;
  platform::net::UrlRequest request(url);
  request.cachePolicy = platform::net::CachePolicy::ReloadIgnoringLocalCacheData;
  request.timeoutInterval = timeOutSeconds_;
  request.httpMethod = "POST";
  request.httpBody = platform::Data(data.begin(), data.end());
  // The completion holds a weak reference, so a running fetch does not keep this object alive. The
  // raw fetcher pointer is only compared, never dereferenced.
  std::weak_ptr<ZULPelagonNetworkRequest> weak = weak_from_this();
  DornHTTPSocketFetcher* expected = fetcher.get();
  fetcher->fetchWithRequest(std::move(request), interface,
                            [weak, expected](std::optional<platform::Data> body,
                                             std::optional<platform::net::HttpUrlResponse> response,
                                             std::optional<platform::Error> error) {
                              auto self = weak.lock();
                              if (!self || self->socketFetcher_.get() != expected) return;
                              self->socketRequestDidFinishWithResponse(body, response, error);
                            });
}

void ZULPelagonNetworkRequest::socketRequestDidFinishWithResponse(
    const std::optional<platform::Data>& data, const std::optional<platform::net::HttpUrlResponse>& response,
    const std::optional<platform::Error>& error) {
  auto keep = shared_from_this();
  auto owned = std::move(socketFetcher_);
  socketFetcher_.reset();
  // A reported error takes precedence over the status. The false passed below keeps outcomes of
  // this path from moving the endpoint or resetting its failure count.
  if (error) {
    fail(*error, false);
  } else if (response && !isSuccessStatus(response->statusCode())) {
    fail(statusError(response->statusCode()), false);
  } else {
    finish(data ? Bytes(data->begin(), data->end()) : Bytes(), false);
  }
}

// --- outcomes --------------------------------------------------------------------------------------

void ZULPelagonNetworkRequest::fail(platform::Error error, bool tellHostList) {
  // Stored first, so that manager and delegate can both read it from the request. The manager
  // comes before the delegate: if this failure moves the endpoint, a send started from the
  // delegate's callback already gets the new one.
  setError(error);
  if (tellHostList)
    if (auto manager = hostListManager_.lock()) manager->networkRequestDidFailWithError(*this, error);
  tellDelegateFailed();
}

void ZULPelagonNetworkRequest::finish(Bytes body, bool tellHostList) {
  setResponseData(std::move(body));
  // Clears what an earlier failure left, so a finished request carries no error.
  setError(std::nullopt);
  if (tellHostList)
    if (auto manager = hostListManager_.lock()) manager->networkRequestDidFinish(*this);
  tellDelegateFinished();
}

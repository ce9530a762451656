/*
 * Drives a socket request through a fetch and turns its delegate callbacks into one call of the
 * response block. fetchWithRequest stores the block and prepares the socket request, and start
 * connects it. Received data either completes the fetch or, for a redirect, prepares and starts
 * the next hop; a disconnect reconnects to the same host until the retries run out.
 * originalRequest_, host and port describe the current hop, while the block, the interface and the
 * redirect count last for the whole fetch.
 */
#include "components/DornComponents/HttpSocket/DornHTTPSocketFetcher.h"

#include "components/DornComponents/HttpSocket/DornHTTPSocketRequest.h"

using platform::Data;
using platform::Error;

// The constructor is private, so a fetcher is always owned by a shared_ptr, which shared_from_this
// and weak_from_this rely on.
std::shared_ptr<DornHTTPSocketFetcher> DornHTTPSocketFetcher::create() {
  return std::shared_ptr<DornHTTPSocketFetcher>(new DornHTTPSocketFetcher);
}

DornHTTPSocketFetcher::~DornHTTPSocketFetcher() {
  // socketRequest() hands out shared ownership, so the request may outlive the fetcher and has to
  // be cancelled explicitly.
  if (socketRequest_) socketRequest_->cancelRequest();
}

Error DornHTTPSocketFetcher::errorWithCode(int code) { return errorWithCode(code, std::string()); }

Error DornHTTPSocketFetcher::errorWithCode(int code, const std::string& description) {
  return Error::withDescription(std::string(DornHTTPSocketFetcherErrorDomain), code,
                                description.empty() ? std::string(DornHTTPSocketFetcherErrorDomain) : description);
}

void DornHTTPSocketFetcher::fetchWithRequest(UrlRequest request, std::optional<std::string> interface, ResponseBlock block) {
  responseBlock_ = std::move(block);
  redirects_ = 0;
  requestWithRequest(std::move(request));
  // Must be set before start, which reads it; redirects and reconnects use the same interface.
  interface_ = std::move(interface);
  start();
}

void DornHTTPSocketFetcher::cancel() {
  if (socketRequest_) socketRequest_->cancelRequest();
  responseBlock_ = nullptr;
}

void DornHTTPSocketFetcher::requestWithRequest(UrlRequest request) {
  const auto& url = request.url;
  if (url.scheme() == "http") {
    requestMethod_ = 0;
    port_ = 80;
  } else {
    requestMethod_ = 1;
    port_ = 443;
  }
  if (url.port() && *url.port() > 0) port_ = *url.port();
  requestHost_ = url.host();
  // Reset for each hop, so a redirect target gets its own reconnects; redirects_ is reset only by
  // a new fetch.
  performCount_ = 0;
  if (!socketRequest_) socketRequest_ = DornHTTPSocketRequest::create();
  if (request.httpMethod == "POST") socketRequest_->setHTTPBody(request.httpBody);
  if (timeoutIntervalForRequest_ > 0) socketRequest_->setTimeoutIntervalForRequest(timeoutIntervalForRequest_);
  socketRequest_->setOptimizedInterface(optimizedInterface_);
  // Passed weakly, as the fetcher already owns the socket request.
  socketRequest_->setDelegate(weak_from_this());
  socketRequest_->setHTTPPath(url.path());
  socketRequest_->setHTTPQuery(url.query().value_or(""));
  socketRequest_->setHTTPMethod(request.httpMethod);
  // Last, because url refers into request and the move would leave it unusable.
  originalRequest_ = std::move(request);
}

void DornHTTPSocketFetcher::start() {
  socketRequest_->requestWithHost(requestHost_, port_, requestMethod_, interface_.value_or(""));
}

DornHTTPSocketFetcher::HttpUrlResponse DornHTTPSocketFetcher::responseFor(const DornHTTPSocketRequest& request) const {
  return HttpUrlResponse(originalRequest_->url, request.responseCode(), "HTTP/1.1", request.responseHeaders());
}

void DornHTTPSocketFetcher::complete(std::optional<Data> data, std::optional<HttpUrlResponse> response,
                                     std::optional<Error> error) {
  // Taken out before the call, so the block runs at most once and may start another fetch on this
  // object without its new block being cleared.
  auto block = std::move(responseBlock_);
  responseBlock_ = nullptr;
  if (block) block(std::move(data), std::move(response), std::move(error));
}

void DornHTTPSocketFetcher::requestDidReceiveData(DornHTTPSocketRequest& request, const Data& data) {
  // The block may drop the last outside reference to the fetcher; self keeps it alive until this
  // method returns.
  auto self = shared_from_this();
  request.cancelRequest();
  int status = request.responseCode();
  auto response = responseFor(request);
  if (status == 200) return complete(data, response, std::nullopt);
  if (status == 301 || status == 302) {
    std::string location = request.responseHeaders().value("Location");
    std::optional<platform::net::Url> next;
    if (!location.empty() && redirects_ < kMaxRedirects) next = originalRequest_->url.resolve(location);
    if (next && (next->scheme() == "http" || next->scheme() == "https")) {
      ++redirects_;
      // Makes requestWithRequest create a new socket request instead of reusing this one. This may
      // destroy request, so nothing below reads it.
      socketRequest_.reset();
      UrlRequest copy = *originalRequest_;
      copy.url = *next;
      requestWithRequest(std::move(copy));
      start();
      return;
    }
    // Reached without a usable Location, with a target that is not http or https, or after ten
    // redirects; the error code is then the 301 or 302 itself.
    return complete(std::nullopt, response, errorWithCode(status));
  }
  complete(data, response, request.error() ? *request.error() : errorWithCode(status));
}

void DornHTTPSocketFetcher::requestDidDisconnectWithError(DornHTTPSocketRequest& request,
                                                          const std::optional<Error>& error) {
  auto self = shared_from_this();
  // Counts 0, 1 and 2 reconnect; the fourth disconnect of a hop finds 3 and is reported.
  if (performCount_++ <= 2) {
    socketRequest_->requestWithHost(requestHost_, port_, requestMethod_, interface_.value_or(""));
    return;
  }
  complete(std::nullopt, responseFor(request), error ? *error : errorWithCode(request.responseCode()));
}

// The transport of one request envelope: one HTTP POST to one endpoint, through the channel's
// shared URL session (the HTTP request engine) or, when a network interface is named, through the
// HTTP-over-socket fetcher bound to that interface.
//
// Outcome: the response body on a status of 200-299; otherwise an error - the URL-loading system's
// (domain "NSURLErrorDomain"), the socket fetcher's, "ZULPelagonNetworkRequestStatusCodeErrorDomain"
// with the HTTP status as code, or "ZULPelagonNetworkRequestErrorDomain" -1 when there was no body.
// On the URL-session path the host list manager is told first, then the delegate (the centre); on
// the socket path only the delegate. Both are told on the main queue.
//
// A request is used for one send (a new send cancels what an earlier one left running); released or
// cleared with clearDelegatesAndCancel, it stops its HTTP request or fetcher and calls nobody.
//
// Thread-safety: use it on the main queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "channel/Core/ZULPelagonComponents.h"
#include "components/DornComponents/Http/DornHttpRequest.h"
#include "components/DornComponents/Http/DornURLSession.h"
#include "components/DornComponents/HttpSocket/DornHTTPSocketFetcher.h"
#include "platform/net/UrlSession/Url.h"

class ZULPelagonHostListManager;

class ZULPelagonNetworkRequest final : public ZULPelagonNetworkRequesting,
                                       public DornHttpRequestDelegate,
                                       public std::enable_shared_from_this<ZULPelagonNetworkRequest> {
 public:
  using Url = platform::net::Url;

  // initWithURL: request type 0, time-out 0, attempts 0. A request without a URL fails its send
  // with the URL-loading system's "bad URL" (-1000).
  static std::shared_ptr<ZULPelagonNetworkRequest> initWithURL(std::optional<Url> url);

 private:
  struct Made {};  // initWithURL's alone: the request and its counts in one block

 public:
  ZULPelagonNetworkRequest(Made, std::optional<Url> url) : URL_(std::move(url)) {}
  ~ZULPelagonNetworkRequest() override;

  // The one URL session of the channel, made on first use from the master configuration: the
  // per-host connection limit (HTTPMaximumConnections, when above 0) and the CA file (CAFilePath,
  // when set).
  static std::shared_ptr<DornURLSession> sharedURLSession();

  // Sends the body (an empty body counts as none: the request fails with -1 on the next turn).
  void sendAsynchronousRequest(Bytes body) override;
  void clearDelegatesAndCancel() override;
  void cancelBaseRequest();
  void cancelSocketRequest();

  void sendAsynchronousBaseRequestWithURL(const Url& url, Bytes data);
  void sendAsynchronousSocketRequestWithURL(const Url& url, const Bytes& data, const std::string& interface);

  // The HTTP request's selectors.
  void baseRequestDidReceiveResponseHeaders(DornHttpRequest* request);
  void baseRequestFinished(DornHttpRequest* request);
  void baseRequestFailed(DornHttpRequest* request);
  // The fetcher's completion.
  void socketRequestDidFinishWithResponse(const std::optional<platform::Data>& data,
                                          const std::optional<platform::net::HttpUrlResponse>& response,
                                          const std::optional<platform::Error>& error);

  const std::optional<Url>& URL() const { return URL_; }
  std::string endpointHost() const override;
  void setURL(std::optional<Url> url) { URL_ = std::move(url); }
  std::shared_ptr<ZULPelagonHostListManager> hostListManager() const { return hostListManager_.lock(); }
  void setHostListManager(std::weak_ptr<ZULPelagonHostListManager> m) { hostListManager_ = std::move(m); }
  float timeOutSeconds() const { return timeOutSeconds_; }
  void setTimeOutSeconds(float s) { timeOutSeconds_ = s; }
  int64_t numberOfTimesToRetryOnTimeout() const { return numberOfTimesToRetryOnTimeout_; }
  void setNumberOfTimesToRetryOnTimeout(int64_t n) { numberOfTimesToRetryOnTimeout_ = n; }
  int64_t requestType() const { return requestType_; }
  void setRequestType(int64_t t) { requestType_ = t; }
  const std::optional<std::string>& networkInterfaceForRequest() const { return networkInterfaceForRequest_; }
  void setNetworkInterfaceForRequest(std::optional<std::string> i) { networkInterfaceForRequest_ = std::move(i); }
  const std::shared_ptr<DornHttpRequest>& baseRequest() const { return baseRequest_; }
  const std::shared_ptr<DornHTTPSocketFetcher>& socketFetcher() const { return socketFetcher_; }
  // True for a command that asked for the IPv4-only endpoint and got it: its outcome does not move
  // the endpoint of ordinary traffic.
  bool usesIPv4OnlyEndpoint() const { return usesIPv4OnlyEndpoint_; }
  void setUsesIPv4OnlyEndpoint(bool b) { usesIPv4OnlyEndpoint_ = b; }

 private:
  void fail(platform::Error error, bool tellHostList);
  void finish(Bytes body, bool tellHostList);

  std::shared_ptr<DornHttpRequest> baseRequest_;
  float timeOutSeconds_ = 0;
  int64_t numberOfTimesToRetryOnTimeout_ = 0;
  std::shared_ptr<DornHTTPSocketFetcher> socketFetcher_;
  std::optional<Url> URL_;
  std::weak_ptr<ZULPelagonHostListManager> hostListManager_;
  int64_t requestType_ = 0;
  std::optional<std::string> networkInterfaceForRequest_;
  bool usesIPv4OnlyEndpoint_ = false;
};

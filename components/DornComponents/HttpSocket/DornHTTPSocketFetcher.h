// One HTTP exchange over a raw socket, for a URL request, with redirects and reconnects:
// DornHTTPSocketFetcher.
//
// Status 200 completes with the body; 301 and 302 follow the Location (absolute or relative to the
// current URL, http or https only, at most 10 times); any other status completes with the body and
// an error in "DornHTTPSocketFetcherErrorDomain" whose code is the status (408 for a time-out). A
// dropped connection is tried again up to three times, then reported with the socket's error.
// The block is called once, on the main queue, unless the fetch was cancelled.
//
// Thread-safety: use it on the main queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "components/DornComponents/HttpSocket/DornHTTPSocketRequest.h"
#include "platform/net/UrlSession/HttpTypes.h"

inline constexpr std::string_view DornHTTPSocketFetcherErrorDomain = "DornHTTPSocketFetcherErrorDomain";

class DornHTTPSocketFetcher : public DornHTTPSocketRequestDelegate, public std::enable_shared_from_this<DornHTTPSocketFetcher> {
 public:
  using Data = platform::Data;
  using UrlRequest = platform::net::UrlRequest;
  using HttpUrlResponse = platform::net::HttpUrlResponse;
  using ResponseBlock =
      std::function<void(std::optional<Data>, std::optional<HttpUrlResponse>, std::optional<platform::Error>)>;

  static constexpr int kMaxRedirects = 10;

  static std::shared_ptr<DornHTTPSocketFetcher> create();
  ~DornHTTPSocketFetcher() override;

  void fetchWithRequest(UrlRequest request, std::optional<std::string> interface, ResponseBlock block);
  void fetchWithRequest(UrlRequest request, ResponseBlock block) { fetchWithRequest(std::move(request), std::nullopt, std::move(block)); }
  void fetchWithURL(platform::net::Url url, ResponseBlock block) { fetchWithRequest(UrlRequest(std::move(url)), std::move(block)); }
  void fetchWithURL(platform::net::Url url, std::optional<std::string> interface, ResponseBlock block) {
    fetchWithRequest(UrlRequest(std::move(url)), std::move(interface), std::move(block));
  }
  void cancel();

  static platform::Error errorWithCode(int code);
  static platform::Error errorWithCode(int code, const std::string& description);

  const std::optional<UrlRequest>& originalRequest() const { return originalRequest_; }
  const std::string& requestHost() const { return requestHost_; }
  uint16_t port() const { return port_; }
  int requestMethod() const { return requestMethod_; }
  const std::optional<std::string>& interface() const { return interface_; }
  bool optimizedInterface() const { return optimizedInterface_; }
  void setOptimizedInterface(bool b) { optimizedInterface_ = b; }
  double timeoutIntervalForRequest() const { return timeoutIntervalForRequest_; }
  void setTimeoutIntervalForRequest(double t) { timeoutIntervalForRequest_ = t; }
  const std::shared_ptr<DornHTTPSocketRequest>& socketRequest() const { return socketRequest_; }
  int performCount() const { return performCount_; }

  void requestDidConnectToHost(DornHTTPSocketRequest&, const std::string&) override {}
  void requestDidReceiveData(DornHTTPSocketRequest& request, const Data& data) override;
  void requestDidDisconnectWithError(DornHTTPSocketRequest& request, const std::optional<platform::Error>& error) override;

 private:
  DornHTTPSocketFetcher() = default;
  void requestWithRequest(UrlRequest request);
  void start();
  HttpUrlResponse responseFor(const DornHTTPSocketRequest& request) const;
  void complete(std::optional<Data> data, std::optional<HttpUrlResponse> response, std::optional<platform::Error> error);

  std::optional<UrlRequest> originalRequest_;
  std::string requestHost_;
  uint16_t port_ = 0;
  int requestMethod_ = 0;
  std::optional<std::string> interface_;
  bool optimizedInterface_ = false;
  double timeoutIntervalForRequest_ = 0;
  std::shared_ptr<DornHTTPSocketRequest> socketRequest_;
  ResponseBlock responseBlock_;
  int performCount_ = 0;
  int redirects_ = 0;
};

// One HTTP exchange with its response: DornHttpRequest.
//
// A request runs on one of two paths. Requests made by a DornURLSession that has a platform session
// run as tasks of that session (the session path); the others (made with requestWithURL, or by an
// unavailable DornURLSession) run as platform connections (the connection path), at most four at
// once through the default DornHttpRequestQueue unless their priority says otherwise (9: starts at
// once even when four are running; 10: bypasses the queue). Either path can download to a file
// (downloadDestinationPath), through a partial file that the connection path can resume with a
// Range request.
//
// Results arrive through the delegate's selectors, then the completion or failed block, on the main
// queue (session path) or on the run loop of the thread that started the request (connection
// path; the main thread for queue-started requests). A request ends once: finished, failed (after
// numberOfTimesToRetryOnTimeout attempts in all, retried at once) or cancelled, which is silent.
//
// Delegate: a non-owning reference (a weak pointer) to an object deriving from
// DornHttpRequestDelegate. A selector is a member function of some delegate class D; it is called
// only when the delegate is a D (it "responds" to it).
//
// Ownership: the caller owns a request; while it runs, its session's list (or the default queue)
// keeps it alive too.
//
// Thread-safety: start, cancel, suspend and resume may be called from any thread; properties are
// meant to be set before the start and read from the callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "components/DornComponents/Http/DornHttpRequestError.h"
#include "platform/fs/Fd.h"
#include "platform/net/UrlSession/UrlConnection.h"
#include "platform/net/UrlSession/UrlSession.h"
#include "platform/value/Value.h"

class DornURLSession;
class DornHttpRequest;
class DornHttpRequestQueue;

class DornHttpRequestDelegate {
 public:
  virtual ~DornHttpRequestDelegate() = default;
};

class DornHttpRequest : public platform::net::UrlSessionDelegate, public std::enable_shared_from_this<DornHttpRequest> {
 public:
  using Url = platform::net::Url;
  using Data = platform::Data;
  using Error = platform::Error;
  using HttpHeaders = platform::net::HttpHeaders;
  using UrlRequest = platform::net::UrlRequest;
  using HttpUrlResponse = platform::net::HttpUrlResponse;
  using Block = std::function<void()>;

  // The type-erased selectors; each returns whether the delegate responded.
  using RequestSelector = std::function<bool(DornHttpRequestDelegate&, DornHttpRequest&)>;
  using DataSelector = std::function<bool(DornHttpRequestDelegate&, DornHttpRequest&, const Data*)>;
  using RedirectSelector = std::function<bool(DornHttpRequestDelegate&, DornHttpRequest&, const HttpUrlResponse&,
                                              const UrlRequest&, std::optional<UrlRequest>&)>;

  static std::shared_ptr<DornHttpRequest> requestWithURL(Url url);
  explicit DornHttpRequest(std::optional<Url> url = std::nullopt);  // initWithURL / init
  ~DornHttpRequest() override;

  virtual void startAsynchronous();
  virtual void startSynchronous();
  void clearDelegatesAndCancel();
  void suspend();
  void resume();
  void addRequestHeader(const std::string& name, const std::string& value);
  void setCompletionBlock(Block block) { completionBlock_ = std::move(block); }
  void setFailedBlock(Block block) { failedBlock_ = std::move(block); }

  // Properties.
  const std::optional<Url>& url() const { return url_; }
  void setUrl(Url url) { url_ = std::move(url); }
  const std::string& requestMethod() const { return requestMethod_; }
  void setRequestMethod(std::string m) { requestMethod_ = std::move(m); }
  const std::optional<Data>& postBody() const { return postBody_; }
  void setPostBody(std::optional<Data> body) { postBody_ = std::move(body); }
  const std::optional<HttpHeaders>& requestHeaders() const { return requestHeaders_; }
  void setRequestHeaders(std::optional<HttpHeaders> h) { requestHeaders_ = std::move(h); }
  double timeOutSeconds() const { return timeOutSeconds_; }
  void setTimeOutSeconds(double s) { timeOutSeconds_ = s; }
  int numberOfTimesToRetryOnTimeout() const { return numberOfTimesToRetryOnTimeout_; }
  void setNumberOfTimesToRetryOnTimeout(int n) { numberOfTimesToRetryOnTimeout_ = n; }
  int priority() const { return priority_; }
  void setPriority(int p) { priority_ = p; }
  bool allowsCellularAccess() const { return allowsCellularAccess_; }
  void setAllowsCellularAccess(bool b) { allowsCellularAccess_ = b; }
  int64_t ID() const { return id_; }
  const platform::Dictionary& userInfo() const { return userInfo_; }
  void setUserInfo(platform::Dictionary d) { userInfo_ = std::move(d); }
  std::shared_ptr<DornHttpRequestDelegate> delegate() const;
  void setDelegate(std::weak_ptr<DornHttpRequestDelegate> d);

  template <class D>
  void setDidReceiveResponseHeadersSelector(void (D::*m)(DornHttpRequest*)) { headersSelector_ = bindRequest(m); }
  template <class D>
  void setDidReceiveDataSelector(void (D::*m)(DornHttpRequest*, const Data*)) {
    dataSelector_ = m ? DataSelector([m](DornHttpRequestDelegate& d, DornHttpRequest& r, const Data* bytes) {
      auto* t = dynamic_cast<D*>(&d);
      if (t) (t->*m)(&r, bytes);
      return t != nullptr;
    })
                      : DataSelector();
  }
  template <class D>
  void setDidFinishSelector(void (D::*m)(DornHttpRequest*)) { finishSelector_ = bindRequest(m); }
  template <class D>
  void setDidFailSelector(void (D::*m)(DornHttpRequest*)) { failSelector_ = bindRequest(m); }
  template <class D>
  void setWillPerformRedirectionSelector(std::optional<UrlRequest> (D::*m)(DornHttpRequest*, const HttpUrlResponse&,
                                                                          const UrlRequest&)) {
    redirectSelector_ = m ? RedirectSelector([m](DornHttpRequestDelegate& d, DornHttpRequest& r, const HttpUrlResponse& resp,
                                                 const UrlRequest& proposed, std::optional<UrlRequest>& out) {
      auto* t = dynamic_cast<D*>(&d);
      if (t) out = (t->*m)(&r, resp, proposed);
      return t != nullptr;
    })
                          : RedirectSelector();
  }

  int responseStatusCode() const { return responseStatusCode_; }
  const std::optional<HttpHeaders>& responseHeaders() const { return responseHeaders_; }
  const std::optional<Data>& responseData() const { return responseData_; }
  // The response body moved out to a delegate that keeps it (responseData() is empty afterwards).
  std::optional<Data> takeResponseData() { return std::exchange(responseData_, std::nullopt); }
  const std::optional<Error>& error() const { return error_; }
  int64_t receivedDataLength() const { return receivedDataLength_; }
  const std::optional<std::string>& downloadDestinationPath() const { return downloadDestinationPath_; }
  void setDownloadDestinationPath(std::optional<std::string> p) { downloadDestinationPath_ = std::move(p); }
  const std::optional<std::string>& temporaryFileDownloadPath() const { return temporaryFileDownloadPath_; }
  void setTemporaryFileDownloadPath(std::optional<std::string> p) { temporaryFileDownloadPath_ = std::move(p); }
  bool allowResumeForFileDownloads() const { return allowResumeForFileDownloads_; }
  void setAllowResumeForFileDownloads(bool b) { allowResumeForFileDownloads_ = b; }
  int64_t resumeOffsetForFileDownload() const { return resumeOffsetForFileDownload_; }

  bool isCompleted() const;
  bool isCancelled() const;

  // The platform session's callbacks for this request's task (forwarded by its DornURLSession).
  void didReceiveResponse(platform::net::UrlSession&, const platform::net::UrlSessionTaskRef&, const HttpUrlResponse&,
                          std::function<void(ResponseDisposition)> completion) override;
  void didReceiveData(platform::net::UrlSession&, const platform::net::UrlSessionTaskRef&, const Data&) override;
  void didReceiveDataToKeep(platform::net::UrlSession&, const platform::net::UrlSessionTaskRef&, Data&&) override;
  void willPerformHttpRedirection(platform::net::UrlSession&, const platform::net::UrlSessionTaskRef&,
                                  const HttpUrlResponse&, UrlRequest newRequest,
                                  std::function<void(std::optional<UrlRequest>)> completion) override;
  void didWriteData(platform::net::UrlSession&, const platform::net::UrlSessionTaskRef&, int64_t written,
                    int64_t totalWritten, int64_t totalExpected) override;
  void didFinishDownloadingTo(platform::net::UrlSession&, const platform::net::UrlSessionTaskRef&,
                              const std::string& location) override;
  void didCompleteWithError(platform::net::UrlSession&, const platform::net::UrlSessionTaskRef&,
                            const std::optional<Error>& error) override;

  // Binding to a DornURLSession (requestWithURL: of the session; requestDidStop: unbinds).
  void bindSession(std::weak_ptr<DornURLSession> session, std::shared_ptr<platform::net::UrlSession> urlSession);
  void unbindSession();
  const platform::net::UrlSessionTaskRef& sessionTask() const { return sessionTask_; }

 protected:
  // The start proper (the queue calls it when the request's turn comes).
  void start();
  friend class DornHttpRequestQueue;

 private:
  class ConnectionDelegate;
  friend class ConnectionDelegate;

  template <class D>
  static RequestSelector bindRequest(void (D::*m)(DornHttpRequest*)) {
    if (!m) return {};
    return [m](DornHttpRequestDelegate& d, DornHttpRequest& r) {
      auto* t = dynamic_cast<D*>(&d);
      if (t) (t->*m)(&r);
      return t != nullptr;
    };
  }

  bool isDownload() const { return downloadDestinationPath_.has_value(); }
  bool managedByQueue() const { return !boundToUrlSession_ && priority_ != 10; }
  std::optional<Error> prepareDownload();
  std::optional<Error> openPartialFile();
  UrlRequest buildRequest(bool withCachePolicy) const;
  void connect();
  void fail(const Error& error, bool retryAllowed);
  void finish();
  void notify(bool success);
  void markCompleted();
  void stop();
  void cancelOnMainThread();
  void cleanupDownloadFiles();
  void closePartialFile(bool flushHeld);
  std::optional<Error> moveToDestination();
  std::optional<UrlRequest> askRedirect(const HttpUrlResponse& response, const UrlRequest& proposed);
  void callData(const Data* bytes);
  void call(const RequestSelector& selector);
  bool sessionInvalidated() const;

  // Connection path.
  void connectionDidReceiveResponse(const HttpUrlResponse& response);
  void connectionDidReceiveData(const Data& data);
  void connectionDidFinishLoading();
  void connectionDidFail(const Error& error);
  std::optional<UrlRequest> connectionWillSendRequest(UrlRequest request, const HttpUrlResponse& redirectResponse);

  std::optional<Url> url_;
  std::string requestMethod_ = "GET";
  std::optional<Data> postBody_;
  std::optional<HttpHeaders> requestHeaders_;
  double timeOutSeconds_ = 3.0;
  int numberOfTimesToRetryOnTimeout_ = 1;
  int priority_ = 0;
  bool allowsCellularAccess_ = true;
  const int64_t id_;
  platform::Dictionary userInfo_;
  mutable std::mutex delegateMutex_;
  std::weak_ptr<DornHttpRequestDelegate> delegate_;
  RequestSelector headersSelector_, finishSelector_, failSelector_;
  DataSelector dataSelector_;
  RedirectSelector redirectSelector_;
  Block completionBlock_, failedBlock_;

  int responseStatusCode_ = 0;
  std::optional<HttpHeaders> responseHeaders_;
  std::optional<Data> responseData_;
  std::optional<Error> error_;
  int64_t receivedDataLength_ = 0;
  std::optional<std::string> downloadDestinationPath_;
  std::optional<std::string> temporaryFileDownloadPath_;
  bool allowResumeForFileDownloads_ = false;
  int64_t resumeOffsetForFileDownload_ = 0;

  // Whether the request completed and whether it was cancelled (only while neither was so), read
  // at every step of an exchange: bits of one atomic rather than flags behind a lock.
  static constexpr uint8_t kCompleted = 1, kCancelled = 2;
  std::atomic<uint8_t> endState_{0};
  int retryCount_ = 0;
  bool addedRetryCount_ = false;
  bool ownsDownloadPath_ = false;
  bool boundToUrlSession_ = false;
  std::weak_ptr<DornURLSession> session_;
  std::shared_ptr<platform::net::UrlSession> urlSession_;
  platform::net::UrlSessionTaskRef sessionTask_;
  std::shared_ptr<platform::net::UrlConnection> urlConnection_;
  std::optional<UrlRequest> request_;
  Data tempData_;
  int64_t writtenThisAttempt_ = 0;
  platform::fs::UniqueFd downloadFileHandle_;
};

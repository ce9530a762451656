/*
 * Drives an HTTP request from its start to a single outcome, over a platform session task or a
 * platform connection. An asynchronous start claims the download destination, then reaches start()
 * directly or through the queue; start() prepares the partial file and the request, and connect()
 * launches it. The callbacks of both paths gather bytes in tempData_ or in the partial file and
 * lead to finish() or fail(), and fail() may go back to connect() for another attempt. Each ending
 * notifies first, then marks the request completed, then calls stop(), which releases the
 * destination path, the session or queue entry and the blocks.
 */
#include "components/DornComponents/Http/DornHttpRequest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "components/DornComponents/Http/DornHttpRequestQueue.h"
#include "components/DornComponents/Http/DornURLSession.h"
#include "components/DornComponents/Foundation/DornDispatch.h"
#include "platform/fs/FileSystem.h"

using platform::Data;
using platform::Error;
using platform::net::HttpUrlResponse;
using platform::net::UrlRequest;

// A code outside the switch still gives an error with that code, but with an empty description.
platform::Error dornHttpRequestError(int code) {
  const char* text = "";
  switch (code) {
    case kDornHttpRequestErrorURLConnectionCannotInit: text = "The URL connection cannot be created."; break;
    case kDornHttpRequestErrorFileHasBeenDownloading: text = "The file is being downloaded already."; break;
    case kDornHttpRequestErrorCannotWriteDataToFile: text = "The data cannot be written to the file."; break;
    case kDornHttpRequestErrorInvalidResponseForFile: text = "The response is not valid for a file download."; break;
    case kDornHttpRequestErrorInvalidDownloadDestinationPath: text = "The download destination path is not valid."; break;
  }
  return Error::withDescription(std::string(kDornHttpRequestErrorDomain), code, text);
}

namespace {

// The class-wide lock and the destination paths being downloaded.
std::mutex& classLock() {
  static std::mutex m;
  return m;
}
std::set<std::string>& downloadingPaths() {
  // Allocated once and not destroyed, so the set can still be used while other statics are torn
  // down at exit.
  static auto* paths = new std::set<std::string>;
  return *paths;
}

std::atomic<int64_t> nextRequestId{0};

// Held download bytes are written out once they exceed this size: 0x80000 is 524288, so a buffer
// of exactly 524288 bytes is still held.
constexpr size_t kDownloadChunk = 0x80000;

}  // namespace

// Carries the connection's callbacks to the request (the connection keeps it, and so the request,
// until it ends); callbacks of a connection the request has let go are ignored.
class DornHttpRequest::ConnectionDelegate final : public platform::net::UrlConnectionDelegate {
 public:
  explicit ConnectionDelegate(std::shared_ptr<DornHttpRequest> r) : request_(std::move(r)) {}

  std::optional<UrlRequest> willSendRequest(platform::net::UrlConnection& c, UrlRequest next,
                                            const HttpUrlResponse& redirect) override {
    // An answer of nullopt gives a connection that was let go no request to follow.
    if (!current(c)) return std::nullopt;
    return request_->connectionWillSendRequest(std::move(next), redirect);
  }
  void didReceiveResponse(platform::net::UrlConnection& c, const HttpUrlResponse& r) override {
    if (current(c)) request_->connectionDidReceiveResponse(r);
  }
  void didReceiveData(platform::net::UrlConnection& c, const Data& d) override {
    if (current(c)) request_->connectionDidReceiveData(d);
  }
  void didFinishLoading(platform::net::UrlConnection& c) override {
    if (current(c)) request_->connectionDidFinishLoading();
  }
  void didFailWithError(platform::net::UrlConnection& c, const Error& e) override {
    if (current(c)) request_->connectionDidFail(e);
  }

 private:
  // Compares addresses: fail() resets urlConnection_ before a retry, so a late callback of the old
  // connection no longer matches.
  bool current(platform::net::UrlConnection& c) const { return request_->urlConnection_.get() == &c; }
  std::shared_ptr<DornHttpRequest> request_;
};

std::shared_ptr<DornHttpRequest> DornHttpRequest::requestWithURL(Url url) {
  return std::make_shared<DornHttpRequest>(std::move(url));
}

DornHttpRequest::DornHttpRequest(std::optional<Url> url) : url_(std::move(url)), id_(nextRequestId.fetch_add(1)) {}

DornHttpRequest::~DornHttpRequest() = default;

std::shared_ptr<DornHttpRequestDelegate> DornHttpRequest::delegate() const {
  // The lock covers just the copy. The caller gets a strong pointer, so the delegate lives through
  // the call made on it and may itself call setDelegate without a deadlock.
  std::lock_guard g(delegateMutex_);
  return delegate_.lock();
}

void DornHttpRequest::setDelegate(std::weak_ptr<DornHttpRequestDelegate> d) {
  std::lock_guard g(delegateMutex_);
  delegate_ = std::move(d);
}

bool DornHttpRequest::isCompleted() const { return endState_.load(std::memory_order_acquire) & kCompleted; }

bool DornHttpRequest::isCancelled() const { return endState_.load(std::memory_order_acquire) & kCancelled; }

void DornHttpRequest::addRequestHeader(const std::string& name, const std::string& value) {
  if (!requestHeaders_) requestHeaders_.emplace();
  requestHeaders_->set(name, value);
}

void DornHttpRequest::bindSession(std::weak_ptr<DornURLSession> session,
                                  std::shared_ptr<platform::net::UrlSession> urlSession) {
  session_ = std::move(session);
  urlSession_ = std::move(urlSession);
  // Stays as it is in unbindSession, so a session request that has ended is not mistaken for one
  // of the queue or of the connection path.
  boundToUrlSession_ = urlSession_ != nullptr;
}

void DornHttpRequest::unbindSession() {
  session_.reset();
  urlSession_.reset();
}

// ---- start ----

void DornHttpRequest::startAsynchronous() {
  auto self = shared_from_this();
  if (isDownload()) {
    bool busy;
    {
      // Looking up and inserting under one lock lets only one of two simultaneous starts claim the
      // path. ownsDownloadPath_ records that this request has to release it in stop().
      std::lock_guard g(classLock());
      busy = downloadingPaths().count(*downloadDestinationPath_) > 0;
      if (!busy) {
        downloadingPaths().insert(*downloadDestinationPath_);
        ownsDownloadPath_ = true;
      }
    }
    if (busy) {
      // Does not go through fail(), because its cleanup would unlink the temporary path, which
      // this request may share with the download that is running.
      error_ = dornHttpRequestError(kDornHttpRequestErrorFileHasBeenDownloading);
      dorn_dispatch_to_main_queue([self] {
        self->notify(false);
        self->markCompleted();
        self->stop();  // leaves the path to the download that holds it
      });
      return;
    }
  }
  if (urlSession_ || priority_ == 10)
    start();
  else
    DornHttpRequestQueue::defaultQueue().requestWillStart(self);
}

void DornHttpRequest::start() {
  // A request cancelled while it waited in the queue must not connect when its turn comes.
  if (isCancelled()) return;
  auto self = shared_from_this();
  if (isDownload()) {
    resumeOffsetForFileDownload_ = 0;
    if (auto e = prepareDownload()) {
      dorn_dispatch_to_main_queue([self, e = *e] { self->fail(e, false); });
      return;
    }
  }
  if (url_) request_ = buildRequest(true);
  tempData_.clear();
  responseStatusCode_ = 0;
  // Counts attempts including the present one, so the first is 1 and not 0.
  retryCount_ = 1;
  connect();
}

std::optional<Error> DornHttpRequest::prepareDownload() {
  if (downloadDestinationPath_->empty()) return dornHttpRequestError(kDornHttpRequestErrorInvalidDownloadDestinationPath);
  // Without a path from the caller the partial file sits beside the destination: "/a/b.zip" gives
  // "/a/b.zip.downloadtemp". Resuming is switched off then, so it takes a temporary path set by
  // the caller.
  if (!temporaryFileDownloadPath_) {
    allowResumeForFileDownloads_ = false;
    temporaryFileDownloadPath_ = *downloadDestinationPath_ + ".downloadtemp";
  }
  // A session task writes its own file, which didFinishDownloadingTo puts at the temporary path;
  // only the connection path writes through a descriptor of this request.
  if (!urlSession_) return openPartialFile();
  return std::nullopt;
}

std::optional<Error> DornHttpRequest::openPartialFile() {
  // Opened without O_TRUNC, because the bytes of an earlier run are wanted for a resume; the
  // branch without resume empties the file itself.
  int fd = open(temporaryFileDownloadPath_->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return dornHttpRequestError(kDornHttpRequestErrorCannotWriteDataToFile);
  downloadFileHandle_.reset(fd);
  if (allowResumeForFileDownloads_) {
    // Seeking to the end both measures the file and places the next write: 1000 bytes on disk give
    // offset 1000, and new data is added after them.
    off_t end = lseek(fd, 0, SEEK_END);
    resumeOffsetForFileDownload_ = end > 0 ? end : 0;
  } else {
    if (ftruncate(fd, 0) != 0) return dornHttpRequestError(kDornHttpRequestErrorCannotWriteDataToFile);
    resumeOffsetForFileDownload_ = 0;
  }
  writtenThisAttempt_ = 0;
  return std::nullopt;
}

UrlRequest DornHttpRequest::buildRequest(bool asynchronous) const {
  UrlRequest r(*url_);
  // The synchronous request keeps the platform defaults for the cache policy and cellular access.
  // A timeout of 0 or less likewise leaves the default interval in place.
  if (asynchronous) r.cachePolicy = platform::net::CachePolicy::ReloadIgnoringLocalCacheData;
  if (timeOutSeconds_ > 0) r.timeoutInterval = timeOutSeconds_;
  r.httpMethod = requestMethod_;
  if (postBody_) r.httpBody = *postBody_;
  if (requestHeaders_)
    for (auto& [k, v] : *requestHeaders_) r.headers.set(k, v);
  if (asynchronous) r.allowsCellularAccess = allowsCellularAccess_;
  return r;
}

void DornHttpRequest::connect() {
  auto self = shared_from_this();
  if (request_) {
    if (urlSession_) {
      // The task keeps the request (as its original request); a retry takes it back from there.
      auto task = isDownload() ? urlSession_->downloadTask(std::move(*request_)) : urlSession_->dataTask(std::move(*request_));
      // The request was moved into the task, so the optional is emptied; fail() relies on that to
      // know that it must fetch the request back.
      request_.reset();
      if (task) {
        sessionTask_ = task;
        task->resume();
        return;
      }
    } else if (!boundToUrlSession_) {
      // Replaces the Range of the previous attempt, since request_ is kept on this path. It is
      // sent at offset 0 too, as "bytes=0-"; at offset 1000 it is "bytes=1000-".
      if (isDownload() && downloadFileHandle_)
        request_->headers.set("Range", "bytes=" + std::to_string(resumeOffsetForFileDownload_) + "-");
      auto bridge = std::make_shared<ConnectionDelegate>(self);
      // Set before the connection can call back (it calls on this thread's run loop, later).
      urlConnection_ = platform::net::UrlConnection::create(*request_, bridge);
      if (urlConnection_) return;
    }
  }
  // Reached without a URL, when no task or connection could be created, or when a bound request
  // has lost its session.
  dorn_dispatch_to_main_queue([self] { self->fail(dornHttpRequestError(kDornHttpRequestErrorURLConnectionCannotInit), true); });
}

bool DornHttpRequest::sessionInvalidated() const {
  // A bound request whose session was taken away counts as invalidated too; on the connection path
  // the answer is false.
  return boundToUrlSession_ && (!urlSession_ || urlSession_->isInvalidated());
}

// ---- outcomes ----

void DornHttpRequest::fail(const Error& error, bool retryAllowed) {
  if (isCancelled()) return;
  // With a limit of 3, failures of attempts 1 and 2 connect again and the failure of attempt 3
  // ends the request. A limit of 1 or less gives no retry here, unless a 4xx on a download has
  // lowered the count.
  if (retryAllowed && retryCount_ < numberOfTimesToRetryOnTimeout_ && !sessionInvalidated()) {
    if (sessionTask_ && !request_) request_ = sessionTask_->originalRequest();
    sessionTask_.reset();
    // Cancelled and let go before connect(), so that its remaining callbacks cannot mix old bytes
    // into the new attempt.
    if (urlConnection_) urlConnection_->cancel();
    urlConnection_.reset();
    ++retryCount_;
    if (isDownload() && !boundToUrlSession_) {
      // The partial file and the Range of the next attempt must agree: a resumable file keeps what
      // arrived and goes on from its end; any other starts again from nothing.
      if (downloadFileHandle_) {
        if (allowResumeForFileDownloads_) {
          if (!tempData_.empty() && platform::fs::writeAll(downloadFileHandle_.get(), tempData_.data(), tempData_.size()) != 0) {
            // With retries disallowed this call goes straight to the ending below, so it cannot
            // come back here.
            fail(dornHttpRequestError(kDornHttpRequestErrorCannotWriteDataToFile), false);
            return;
          }
          // Measured after the held bytes were written: a file of 1000 bytes and 300 held ones
          // give 1300, and the next Range is "bytes=1300-".
          off_t end = lseek(downloadFileHandle_.get(), 0, SEEK_END);
          resumeOffsetForFileDownload_ = end > 0 ? end : 0;
        } else {
          if (ftruncate(downloadFileHandle_.get(), 0) != 0) {
            fail(dornHttpRequestError(kDornHttpRequestErrorCannotWriteDataToFile), false);
            return;
          }
          // ftruncate leaves the file position where it was. Without the seek, the next write
          // would land at the old position and leave a gap of zero bytes before it.
          lseek(downloadFileHandle_.get(), 0, SEEK_SET);
          resumeOffsetForFileDownload_ = 0;
        }
        writtenThisAttempt_ = 0;
      } else if (auto e = openPartialFile()) {  // a 4xx removed the partial file: start a new one
        // Also reached after connectionDidFinishLoading, which closes the file before it reports
        // an error.
        fail(*e, false);
        return;
      }
    }
    tempData_.clear();
    responseStatusCode_ = 0;
    connect();
    return;
  }
  // The error is set and the files are cleaned up before the callbacks run, so these see the final
  // state. A claimed destination is released only in stop(), so another asynchronous download to
  // it started inside a callback is refused as busy. isCompleted() is still false there as well.
  error_ = error;
  cleanupDownloadFiles();
  notify(false);
  markCompleted();
  stop();
}

void DornHttpRequest::finish() {
  if (isCancelled()) return;
  error_.reset();
  notify(true);
  markCompleted();
  stop();
}

void DornHttpRequest::notify(bool success) {
  auto self = shared_from_this();
  call(success ? finishSelector_ : failSelector_);
  // Taken out, not copied: a request ends once, and its blocks are let go as it stops.
  Block block = std::move(success ? completionBlock_ : failedBlock_);
  if (block) block();
}

void DornHttpRequest::markCompleted() {
  endState_.fetch_or(kCompleted, std::memory_order_acq_rel);
}

void DornHttpRequest::stop() {
  auto self = shared_from_this();
  bool queueManaged = managedByQueue();
  // A request refused as busy does not own the path and must leave the entry alone. The
  // destination has to stay unchanged from start to stop, because the entry is found by its
  // present value. The lock ends with this block, before the session and the queue are called.
  if (ownsDownloadPath_) {
    std::lock_guard g(classLock());
    downloadingPaths().erase(*downloadDestinationPath_);
    ownsDownloadPath_ = false;
  }
  if (auto s = session_.lock()) s->requestDidStop(this);
  if (queueManaged) DornHttpRequestQueue::defaultQueue().requestDidStop(self);
  // A request ends once: its blocks (which may hold the request) are let go.
  completionBlock_ = nullptr;
  failedBlock_ = nullptr;
}

void DornHttpRequest::call(const RequestSelector& selector) {
  if (!selector) return;
  if (auto d = delegate()) selector(*d, *this);
}

void DornHttpRequest::callData(const Data* bytes) {
  if (!dataSelector_) return;
  if (auto d = delegate()) dataSelector_(*d, *this, bytes);
}

std::optional<UrlRequest> DornHttpRequest::askRedirect(const HttpUrlResponse& response, const UrlRequest& proposed) {
  if (redirectSelector_)
    if (auto d = delegate()) {
      std::optional<UrlRequest> answer;
      // An answer from a delegate that responds counts even when it is nullopt, which refuses the
      // redirect. With no selector, no delegate or one of another class, the proposed request is
      // followed.
      if (redirectSelector_(*d, *this, response, proposed, answer)) return answer;
    }
  return proposed;
}

// ---- cancel, suspend, resume ----

void DornHttpRequest::clearDelegatesAndCancel() {
  // The delegate is dropped at once on the calling thread, so selectors called from now on find
  // none, even if the cancel itself still waits for the main queue.
  setDelegate({});
  auto self = shared_from_this();
  if (platform::dispatch::Queue::main().isCurrent())
    cancelOnMainThread();
  else
    platform::dispatch::Queue::main().async([self] { self->cancelOnMainThread(); });
}

void DornHttpRequest::cancelOnMainThread() {
  // The exchange succeeds only from the state with no bits set, so a request that has already
  // completed or been cancelled is left alone and the steps below run once.
  uint8_t none = 0;
  if (!endState_.compare_exchange_strong(none, kCancelled, std::memory_order_acq_rel, std::memory_order_acquire)) return;
  if (sessionTask_) sessionTask_->cancel();
  if (urlConnection_) urlConnection_->cancel();
  // Emptied before the cleanup, which would otherwise write these bytes out; a partial file kept
  // for a resume then ends with the last chunk written.
  tempData_.clear();
  cleanupDownloadFiles();
  stop();
}

void DornHttpRequest::suspend() {
  auto self = shared_from_this();
  // Only a session task can be suspended; on the connection path sessionTask_ is null and the call
  // has no effect. resume() works the same way.
  dorn_dispatch_sync_to_main_queue([self] {
    if (self->sessionTask_) self->sessionTask_->suspend();
  });
}

void DornHttpRequest::resume() {
  auto self = shared_from_this();
  dorn_dispatch_sync_to_main_queue([self] {
    if (self->sessionTask_) self->sessionTask_->resume();
  });
}

// ---- downloads ----

void DornHttpRequest::closePartialFile(bool flushHeld) {
  if (!downloadFileHandle_) return;
  // The held bytes are forgotten only once they are written; the file is closed either way.
  if (flushHeld && !tempData_.empty() &&
      platform::fs::writeAll(downloadFileHandle_.get(), tempData_.data(), tempData_.size()) == 0)
    tempData_.clear();
  downloadFileHandle_.reset();
}

void DornHttpRequest::cleanupDownloadFiles() {
  if (!isDownload()) return;
  // With resume allowed, a 404 still removes the partial file, while a 500 or a lost connection
  // keeps it for the next start.
  bool drop = (responseStatusCode_ >= 400 && responseStatusCode_ <= 499) || !allowResumeForFileDownloads_;
  // What arrived stays in a partial file that is kept for a resume.
  closePartialFile(!drop);
  if (drop && temporaryFileDownloadPath_ && !temporaryFileDownloadPath_->empty())
    unlink(temporaryFileDownloadPath_->c_str());
}

std::optional<Error> DornHttpRequest::moveToDestination() {
  if (!downloadDestinationPath_ || downloadDestinationPath_->empty() || !temporaryFileDownloadPath_ ||
      temporaryFileDownloadPath_->empty())
    return dornHttpRequestError(kDornHttpRequestErrorInvalidDownloadDestinationPath);
  const std::string& dest = *downloadDestinationPath_;
  const std::string& temp = *temporaryFileDownloadPath_;
  // The caller may name the same path for both. The file is in place already, and going on would
  // remove it as the old destination.
  if (dest == temp) return std::nullopt;
  if (platform::fs::exists(dest)) (void)platform::fs::removeItem(dest);
  auto st = platform::fs::moveItem(temp, dest);
  if (!st) return st.error();
  return std::nullopt;
}

// ---- session path ----

void DornHttpRequest::didReceiveResponse(platform::net::UrlSession&, const platform::net::UrlSessionTaskRef&,
                                         const HttpUrlResponse& response, std::function<void(ResponseDisposition)> completion) {
  responseStatusCode_ = response.statusCode();
  responseHeaders_ = response.allHeaderFields();
  // Called before the disposition is given, so a delegate that cancels from this selector on the
  // main thread stops the transfer before the body.
  call(headersSelector_);
  completion(isCancelled() ? ResponseDisposition::Cancel : ResponseDisposition::Allow);
}

void DornHttpRequest::didReceiveData(platform::net::UrlSession&, const platform::net::UrlSessionTaskRef&, const Data& data) {
  tempData_.insert(tempData_.end(), data.begin(), data.end());
  // The length covers the whole attempt so far, while the selector gets only the new piece.
  receivedDataLength_ = int64_t(tempData_.size());
  callData(&data);
}

// The first piece (most often the whole body) becomes the body gathered so far as it is. A
// delegate that hears each piece gets its own bytes, as from didReceiveData.
void DornHttpRequest::didReceiveDataToKeep(platform::net::UrlSession& session, const platform::net::UrlSessionTaskRef& task,
                                           Data&& data) {
  if (!tempData_.empty() || dataSelector_) {
    didReceiveData(session, task, data);
    return;
  }
  tempData_ = std::move(data);
  receivedDataLength_ = int64_t(tempData_.size());
}

void DornHttpRequest::didWriteData(platform::net::UrlSession&, const platform::net::UrlSessionTaskRef&, int64_t,
                                   int64_t totalWritten, int64_t) {
  resumeOffsetForFileDownload_ = totalWritten;
  receivedDataLength_ = totalWritten;
  // The bytes go to a file and not through this object, so the selector gets null and reads the
  // progress from receivedDataLength().
  callData(nullptr);
}

void DornHttpRequest::didFinishDownloadingTo(platform::net::UrlSession&, const platform::net::UrlSessionTaskRef& task,
                                             const std::string& location) {
  // Status and headers are taken from the task here, before didCompleteWithError runs the
  // callbacks that may read them.
  if (auto r = task->response()) {
    responseStatusCode_ = r->statusCode();
    responseHeaders_ = r->allHeaderFields();
  }
  if (temporaryFileDownloadPath_) (void)platform::fs::replaceItem(*temporaryFileDownloadPath_, location);
}

void DornHttpRequest::didCompleteWithError(platform::net::UrlSession&, const platform::net::UrlSessionTaskRef&,
                                           const std::optional<Error>& error) {
  std::optional<Error> e = error;
  if (!isDownload()) {
    // Handed over before finish() or fail(), so the callbacks find it in responseData(), after an
    // error as well. A retry replaces it with the body of the next attempt.
    responseData_ = std::move(tempData_);
    tempData_ = {};
  } else if (e) {
    if (temporaryFileDownloadPath_) unlink(temporaryFileDownloadPath_->c_str());
  } else if (auto moveError = moveToDestination()) {
    if (temporaryFileDownloadPath_) unlink(temporaryFileDownloadPath_->c_str());
    e = moveError;
  }
  // A download over a session gets no further attempt; other session requests may be retried.
  if (e)
    fail(*e, !isDownload());
  else
    finish();
}

void DornHttpRequest::willPerformHttpRedirection(platform::net::UrlSession&, const platform::net::UrlSessionTaskRef&,
                                                 const HttpUrlResponse& response, UrlRequest newRequest,
                                                 std::function<void(std::optional<UrlRequest>)> completion) {
  completion(askRedirect(response, newRequest));
}

// ---- connection path ----

std::optional<UrlRequest> DornHttpRequest::connectionWillSendRequest(UrlRequest next, const HttpUrlResponse& redirect) {
  return askRedirect(redirect, next);
}

void DornHttpRequest::connectionDidReceiveResponse(const HttpUrlResponse& response) {
  responseStatusCode_ = response.statusCode();
  responseHeaders_ = response.allHeaderFields();
  call(headersSelector_);
  // Outside downloads a status such as 404 or 500 is no failure: the body is gathered and the
  // request finishes normally.
  if (!isDownload()) return;
  int status = responseStatusCode_;
  if (status < 200 || status > 299) {
    // Stops the body of an error answer from being written into the partial file.
    if (urlConnection_) urlConnection_->cancel();
    if (status >= 400 && status <= 499) {
      closePartialFile(false);  // closed before it is removed, so a retry writes a new file
      if (temporaryFileDownloadPath_) unlink(temporaryFileDownloadPath_->c_str());
      // Grants one extra attempt after a 4xx, once per request object. With a limit of 1 the count
      // drops from 1 to 0, so fail() connects again and sets it back to 1; a second 4xx then ends
      // the request.
      if (!addedRetryCount_) {
        addedRetryCount_ = true;
        --retryCount_;
      }
    }
    fail(dornHttpRequestError(kDornHttpRequestErrorInvalidResponseForFile), true);
    return;
  }
  // At offset 0 the file is empty already. At offset 1000, the whole body would otherwise be added
  // after the 1000 old bytes. The handle is checked because a cancel from the headers selector
  // closes it.
  if (status == 200 && resumeOffsetForFileDownload_ > 0 && downloadFileHandle_) {
    // The server ignored the Range and sends the whole file: it replaces the partial one.
    if (ftruncate(downloadFileHandle_.get(), 0) == 0) lseek(downloadFileHandle_.get(), 0, SEEK_SET);
    resumeOffsetForFileDownload_ = 0;
    writtenThisAttempt_ = 0;
  }
}

void DornHttpRequest::connectionDidReceiveData(const Data& data) {
  tempData_.insert(tempData_.end(), data.begin(), data.end());
  // Gathers small pieces so that the disk sees few large writes; what remains at the end is
  // written by connectionDidFinishLoading.
  if (isDownload() && downloadFileHandle_ && tempData_.size() > kDownloadChunk) {
    if (platform::fs::writeAll(downloadFileHandle_.get(), tempData_.data(), tempData_.size()) != 0) {
      if (urlConnection_) urlConnection_->cancel();
      fail(dornHttpRequestError(kDornHttpRequestErrorCannotWriteDataToFile), false);
      return;
    }
    writtenThisAttempt_ += int64_t(tempData_.size());
    tempData_.clear();
  }
  // For a download, 1000 bytes resumed, 600000 written in this attempt and 500 still held give
  // 601500. Otherwise the first two are 0.
  receivedDataLength_ = resumeOffsetForFileDownload_ + writtenThisAttempt_ + int64_t(tempData_.size());
  callData(&data);
}

void DornHttpRequest::connectionDidFinishLoading() {
  if (!isDownload()) {
    responseData_ = std::move(tempData_);
    tempData_ = {};
    finish();
    return;
  }
  std::optional<Error> e;
  // The remaining bytes must be on disk and the file closed before it is moved, or the destination
  // would lack its tail.
  if (!downloadFileHandle_ ||
      (!tempData_.empty() && platform::fs::writeAll(downloadFileHandle_.get(), tempData_.data(), tempData_.size()) != 0)) {
    e = dornHttpRequestError(kDornHttpRequestErrorCannotWriteDataToFile);
  } else {
    writtenThisAttempt_ += int64_t(tempData_.size());
    tempData_.clear();
    downloadFileHandle_.reset();
    e = moveToDestination();
  }
  if (e) {
    // Still open if the write failed. Closing it makes fail() open the partial file anew for a
    // retry, which also works out the offset again.
    downloadFileHandle_.reset();
    if (!allowResumeForFileDownloads_ && temporaryFileDownloadPath_) unlink(temporaryFileDownloadPath_->c_str());
    fail(*e, true);
    return;
  }
  finish();
}

void DornHttpRequest::connectionDidFail(const Error& error) { fail(error, true); }

// ---- synchronous ----

void DornHttpRequest::startSynchronous() {
  // Blocks the caller and uses neither the queue, the selectors nor the blocks: the outcome is
  // read from error() and the response properties. A download destination is not used, and the
  // body goes to responseData().
  if (!url_) {
    error_ = dornHttpRequestError(kDornHttpRequestErrorURLConnectionCannotInit);
    return;
  }
  UrlRequest request = buildRequest(false);
  int attempts = 0;
  for (;;) {
    responseStatusCode_ = 0;
    auto result = platform::net::UrlConnection::sendSynchronousRequest(request);
    responseData_ = std::move(result.data);
    if (result.response) responseHeaders_ = result.response->allHeaderFields();
    if (!result.error) {
      responseStatusCode_ = result.response ? result.response->statusCode() : 0;
      error_.reset();
      return;
    }
    // Kept if this was the last attempt; a later success clears it.
    error_ = result.error;
    if (result.response) responseStatusCode_ = result.response->statusCode();
    // A count of 0 or less means one attempt, like 1.
    if (++attempts >= numberOfTimesToRetryOnTimeout_) return;
  }
}

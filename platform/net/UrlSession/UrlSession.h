// The URL-loading system: sessions that run data and download tasks over HTTP and HTTPS.
//
// A session is made with a configuration, a delegate and a delegate queue (the main queue unless
// another serial queue is given). Its transfers run on the main run loop (libcurl's multi interface
// on the loop's fd and timer sources), so the main run loop must be running for tasks to progress.
// Every delegate call is made on the delegate queue, in the order the events happened, one task's
// calls never overlapping. With the main queue as delegate queue, the calls of a transfer that the
// engine ends in its own turn of the main run loop, and those of what libcurl told it in that turn
// (a response's head, body pieces), are made in that turn, on the main thread, rather than from a
// later block of the queue; a task that the delegate's own code ends (a cancel) is reported from a
// block, never from inside that code.
//
// Tasks start suspended: resume() starts them, suspend() holds the transfer (and its time-out),
// cancel() ends it with kUrlErrorCancelled. Each task ends with exactly one didCompleteWithError.
//
// Semantics kept from the platform:
// - The request time-out (the request's own when it has one, else timeoutIntervalForRequest) is an
//   idle time-out: the task fails with kUrlErrorTimedOut when no byte moved for that long, however
//   long the whole transfer takes. A task waiting for a connection (per-host limit) counts too.
// - Redirects (301, 302, 303, 307, 308 with a Location) go through willPerformHttpRedirection
//   with the proposed request (POST becomes GET on 301, 302 and 303); answering nothing makes the
//   redirect response the final one. After 16 redirects the task fails with
//   kUrlErrorHTTPTooManyRedirects.
// - HTTP error statuses are responses, not errors.
// - A body goes out without a "100-continue" round trip; a request's own empty Expect field asks
//   for no expectation and is not sent.
// - At most httpMaximumConnectionsPerHost connections per host; the others wait. Connections are
//   kept alive and reused within the session.
// - TLS: the chain and the host name are always verified, against tlsCaFile (empty: the system's
//   store); a failure is kUrlErrorServerCertificateUntrusted (or ...HasBadDate, ...NotYetValid),
//   a handshake that fails otherwise kUrlErrorSecureConnectionFailed.
// - A data task's didReceiveResponse holds the task's further calls until its completion handler
//   is called (Cancel cancels the task).
// - A download task writes the body to a temporary file and calls didFinishDownloadingTo with its
//   path, which is removed when that call returns (move it away inside the call). Download tasks
//   get no didReceiveResponse; their response() is set when the head arrives.
// - The session keeps its delegate until it is invalidated; after invalidateAndCancel (every task
//   is cancelled) or finishTasksAndInvalidate (running tasks finish), once the last task ended,
//   didBecomeInvalidWithError is called and the delegate released. An invalidated session makes no
//   tasks (dataTask and downloadTask return null).
// - A session of a background configuration calls didFinishEventsForBackgroundUrlSession each time
//   the last of its tasks has delivered its completion.
//
// Thread-safety: every member of UrlSession and UrlSessionTask may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/net/UrlSession/HttpTypes.h"
#include "platform/net/UrlSession/UrlError.h"

namespace platform::net {

struct UrlSessionConfiguration {
  std::string identifier;  // background sessions only
  double timeoutIntervalForRequest = 60.0;
  int httpMaximumConnectionsPerHost = 6;
  bool allowsCellularAccess = true;
  std::string tlsCaFile;  // empty: the system's store
  // didSendBodyData for the uploads of the session's tasks; a session whose delegate has no use
  // for it turns it off (countOfBytesSent counts either way).
  bool reportsBodyProgress = true;

  // tlsCaFile from tls::defaultCaFile().
  static UrlSessionConfiguration defaultSessionConfiguration();
  static UrlSessionConfiguration backgroundSessionConfigurationWithIdentifier(std::string identifier);
  bool isBackground() const { return !identifier.empty(); }
};

class UrlSession;

class UrlSessionTask {
 public:
  enum class Kind { Data, Download };
  enum class State { Running, Suspended, Canceling, Completed };

  virtual ~UrlSessionTask() = default;
  virtual uint64_t taskIdentifier() const = 0;
  virtual Kind kind() const = 0;
  virtual State state() const = 0;
  virtual const UrlRequest& originalRequest() const = 0;
  // The request being loaded (after redirects, the last one followed).
  virtual UrlRequest currentRequest() const = 0;
  virtual std::optional<HttpUrlResponse> response() const = 0;
  virtual std::optional<Error> error() const = 0;
  virtual int64_t countOfBytesReceived() const = 0;
  virtual int64_t countOfBytesExpectedToReceive() const = 0;  // -1 when unknown
  virtual int64_t countOfBytesSent() const = 0;

  virtual void resume() = 0;
  virtual void suspend() = 0;
  virtual void cancel() = 0;
};

using UrlSessionTaskRef = std::shared_ptr<UrlSessionTask>;

class UrlSessionDelegate {
 public:
  enum class ResponseDisposition { Allow, Cancel };

  virtual ~UrlSessionDelegate() = default;
  virtual void didReceiveResponse(UrlSession&, const UrlSessionTaskRef&, const HttpUrlResponse&,
                                  std::function<void(ResponseDisposition)> completion) {
    completion(ResponseDisposition::Allow);
  }
  virtual void didReceiveData(UrlSession&, const UrlSessionTaskRef&, const Data&) {}
  // The same bytes, the delegate's to keep (the task is done with them): a delegate that gathers
  // the body can take them without a copy. By default they go to didReceiveData.
  virtual void didReceiveDataToKeep(UrlSession& session, const UrlSessionTaskRef& task, Data&& data) {
    didReceiveData(session, task, data);
  }
  virtual void willPerformHttpRedirection(UrlSession&, const UrlSessionTaskRef&, const HttpUrlResponse&,
                                          UrlRequest newRequest,
                                          std::function<void(std::optional<UrlRequest>)> completion) {
    completion(std::move(newRequest));
  }
  virtual void didSendBodyData(UrlSession&, const UrlSessionTaskRef&, int64_t /*sent*/, int64_t /*totalSent*/,
                               int64_t /*totalExpected*/) {}
  virtual void didWriteData(UrlSession&, const UrlSessionTaskRef&, int64_t /*written*/, int64_t /*totalWritten*/,
                            int64_t /*totalExpected*/) {}
  virtual void didFinishDownloadingTo(UrlSession&, const UrlSessionTaskRef&, const std::string& /*location*/) {}
  virtual void didCompleteWithError(UrlSession&, const UrlSessionTaskRef&, const std::optional<Error>&) {}
  virtual void didBecomeInvalidWithError(UrlSession&, const std::optional<Error>&) {}
  virtual void didFinishEventsForBackgroundUrlSession(UrlSession&) {}
};

class UrlSession {
 public:
  virtual ~UrlSession() = default;
  // Null only when the transfer engine cannot be set up (out of descriptors).
  static std::shared_ptr<UrlSession> create(UrlSessionConfiguration configuration,
                                            std::shared_ptr<UrlSessionDelegate> delegate,
                                            dispatch::Queue delegateQueue = dispatch::Queue::main());

  virtual const UrlSessionConfiguration& configuration() const = 0;
  virtual dispatch::Queue delegateQueue() const = 0;
  virtual UrlSessionTaskRef dataTask(UrlRequest request) = 0;
  virtual UrlSessionTaskRef downloadTask(UrlRequest request) = 0;
  virtual void invalidateAndCancel() = 0;
  virtual void finishTasksAndInvalidate() = 0;
  virtual bool isInvalidated() const = 0;
};

}  // namespace platform::net

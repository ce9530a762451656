// The older URL-loading interface: a connection that loads one request as soon as it is made and
// calls its delegate on the run loop of the thread that made it, and a synchronous send.
//
// It shares the transfer engine and the semantics of UrlSession (idle time-out, redirects through
// the delegate, TLS verified against tls::defaultCaFile(), the usual URL errors), with the
// differences of the older interface: the delegate is asked about a redirect synchronously and
// answers with the request to follow (nothing: the redirect response is the answer); the
// delegate is kept until the connection finishes, fails or is cancelled; cancel() is silent.
// Connections of the process share one engine on the main run loop (at most 6 connections per
// host). The thread that makes a connection must run its run loop until the connection ends.
//
// sendSynchronousRequest blocks the calling thread, loading on a private run loop of its own; it
// follows every redirect.
//
// sendAsynchronousRequest loads on the process's loader thread (a run loop of its own, not the main
// one, so the exchange goes on while the main thread is blocked) and hands the data, the response
// and the error to the given operation queue as one operation, exactly once; it follows every
// redirect. When that queue is gone by then, the answer is dropped.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch/OperationQueue.h"
#include "platform/net/UrlSession/HttpTypes.h"
#include "platform/net/UrlSession/UrlError.h"

namespace platform::net {

class UrlConnection;

class UrlConnectionDelegate {
 public:
  virtual ~UrlConnectionDelegate() = default;
  virtual std::optional<UrlRequest> willSendRequest(UrlConnection&, UrlRequest request,
                                                    const HttpUrlResponse& /*redirectResponse*/) {
    return request;
  }
  virtual void didReceiveResponse(UrlConnection&, const HttpUrlResponse&) {}
  virtual void didReceiveData(UrlConnection&, const Data&) {}
  virtual void didFinishLoading(UrlConnection&) {}
  virtual void didFailWithError(UrlConnection&, const Error&) {}
};

class UrlConnection {
 public:
  virtual ~UrlConnection() = default;
  // Starts loading. Null when the request cannot be loaded at all (a scheme other than http and
  // https).
  static std::shared_ptr<UrlConnection> create(UrlRequest request, std::shared_ptr<UrlConnectionDelegate> delegate);

  virtual const UrlRequest& originalRequest() const = 0;
  virtual void cancel() = 0;

  struct SyncResult {
    Data data;
    std::optional<HttpUrlResponse> response;
    std::optional<Error> error;
  };
  static SyncResult sendSynchronousRequest(const UrlRequest& request);
  using AsyncCompletion = std::function<void(Data data, std::optional<HttpUrlResponse> response, std::optional<Error> error)>;
  static void sendAsynchronousRequest(UrlRequest request, dispatch::OperationQueueRef queue, AsyncCompletion completion);
};

}  // namespace platform::net

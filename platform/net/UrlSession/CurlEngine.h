// The transfer engine under the URL-loading system: one libcurl multi handle driven by a run loop
// (its sockets are fd sources, its timer a timerfd source), with redirects handed to the owner,
// idle time-outs on the platform clock and cancel, suspend and resume. Internal to UrlSession and
// UrlConnection.
//
// Threading: everything runs on the loop's thread. Transfer's members may be called from any
// thread; they are carried out there. Sink callbacks come on the loop's thread, some from inside
// libcurl: a sink records or posts what it learns and never calls the engine back from them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/UrlSession/HttpTypes.h"
#include "platform/runloop/RunLoop.h"
#include "platform/value/Value.h"

namespace platform::net::detail {

// Redirect responses the engine hands to the sink before it gives up with a redirect error.
inline constexpr int kMaxRedirects = 16;

struct TransferOptions {
  double timeout = 60.0;  // idle seconds; 0 or less: none
  // The CA file's path (none or empty: the system's trust store), shared: a session hands its
  // own to each of its transfers.
  std::shared_ptr<const std::string> caFile;
  const std::string& caFilePath() const {
    static const std::string none;
    return caFile ? *caFile : none;
  }
  // For an owner that starts the transfer on the loop's thread and then runs the loop itself:
  // libcurl's first step (connecting, or sending on a kept connection) is taken within start()
  // instead of in a later turn of the loop, and the sink may hear the whole transfer, its end
  // included, before start() returns.
  bool firstStepInStart = false;
};

class TransferSink {
 public:
  virtual ~TransferSink() = default;
  // The head of the final response (a redirect that is followed never comes here), the sink's to
  // keep.
  virtual void transferDidReceiveResponse(HttpUrlResponse response) = 0;
  // Body bytes; an error returned ends the transfer with it.
  virtual std::optional<Error> transferDidReceiveData(const uint8_t* bytes, size_t size) = 0;
  // A redirect response: decide (from any thread, once) with the request to follow, or nothing to
  // take the redirect response as the final one.
  virtual void transferWillRedirect(const HttpUrlResponse& response, UrlRequest proposed,
                                    std::function<void(std::optional<UrlRequest>)> decide) = 0;
  virtual void transferDidSendBodyData(int64_t /*sent*/, int64_t /*total*/) {}
  // The end: no error, or the URL error. Nothing follows it.
  virtual void transferDidComplete(std::optional<Error> error) = 0;
  // The engine's step in a turn of its own loop, in which it told this sink something from inside
  // libcurl (see CurlEngine::tellsStepEnd), has ended: called outside libcurl, in that turn, while
  // the transfer runs. What the sink kept from that step can be handed on now.
  virtual void transferStepDidEnd() {}
};

// Collects a whole exchange on the loop's thread for an owner that waits for it: the final
// answer's head and bytes (every redirect is followed) and how it ended. Result has `data`,
// `response` and `error` members.
template <class Result>
class CollectingSink final : public TransferSink {
 public:
  Result result;
  bool done = false;

  void transferDidReceiveResponse(HttpUrlResponse response) override { result.response = std::move(response); }
  std::optional<Error> transferDidReceiveData(const uint8_t* bytes, size_t size) override {
    result.data.insert(result.data.end(), bytes, bytes + size);
    return std::nullopt;
  }
  void transferWillRedirect(const HttpUrlResponse&, UrlRequest proposed,
                            std::function<void(std::optional<UrlRequest>)> decide) override {
    result.data.clear();
    decide(std::move(proposed));
  }
  void transferDidComplete(std::optional<Error> error) override {
    result.error = std::move(error);
    done = true;
  }
};

class CurlEngine;

class Transfer {
 public:
  virtual ~Transfer() = default;
  virtual void start() = 0;
  virtual void pause() = 0;
  virtual void unpause() = 0;
  // Ends the transfer with kUrlErrorCancelled unless it has ended already.
  virtual void cancel() = 0;
};

class CurlEngine {
 public:
  virtual ~CurlEngine() = default;
  // onLoopThread tells whether the calling thread is the one that runs loop.
  static std::shared_ptr<CurlEngine> create(runloop::RunLoop& loop, std::function<bool()> onLoopThread,
                                            long maxHostConnections);
  // The request is shared with the caller, which must not change it.
  virtual std::shared_ptr<Transfer> makeTransfer(std::shared_ptr<const UrlRequest> request, TransferOptions options,
                                                 std::shared_ptr<TransferSink> sink) = 0;
  std::shared_ptr<Transfer> makeTransfer(UrlRequest request, TransferOptions options, std::shared_ptr<TransferSink> sink) {
    return makeTransfer(std::make_shared<const UrlRequest>(std::move(request)), std::move(options), std::move(sink));
  }
  // Runs fn on the loop's thread: at once when called there outside libcurl, else at the next turn.
  virtual void run(std::function<void()> fn) = 0;
  virtual size_t activeTransfers() const = 0;
  // Whether the engine is ending transfer in a turn of its own loop (outside libcurl, outside any
  // caller's call into the engine): its sink may then call its owner's code at once.
  virtual bool isEndingInItsTurn(const Transfer* transfer) const = 0;
  // Whether the sink being called now hears transferStepDidEnd() once the engine's step ends:
  // true inside libcurl during a step the engine takes in a turn of its own loop. Such a sink can
  // keep what it learns until then instead of posting it on.
  virtual bool tellsStepEnd() const = 0;
};

}  // namespace platform::net::detail

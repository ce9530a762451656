/*
 * Loads HTTP and HTTPS requests through transfer engines: one shared on the main run loop for
 * delegate connections, one on a detached loader thread for asynchronous sends, and a private one
 * for each synchronous send. A connection is the sink of its own transfer and passes what it is
 * told, as blocks, to the run loop of the thread that created it; a block looks the delegate up
 * just before calling it. Cancelling, or the end of the transfer, posts a block that drops the
 * delegate. The other two paths gather the answer in a sink and give it out whole.
 */
#include "platform/net/UrlSession/UrlConnection.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/net/TlsTrust/TlsTrust.h"
#include "platform/net/UrlSession/CurlEngine.h"
#include "platform/runloop/RunLoop.h"
#include "platform/dispatch/ThreadHook.h"

namespace platform::net {
namespace {

constexpr double kDefaultTimeout = 60.0;

// A missing, zero or negative interval counts as unset: 0 gives 60.0, while 5 gives 5.0. A CA file
// named by the request takes the place of the default one.
detail::TransferOptions optionsFor(const UrlRequest& request) {
  detail::TransferOptions o;
  o.timeout = request.timeoutInterval && *request.timeoutInterval > 0 ? *request.timeoutInterval : kDefaultTimeout;
  o.caFile = std::make_shared<const std::string>(request.tlsCaFile ? *request.tlsCaFile : tls::defaultCaFile());
  return o;
}

// The comparison is exact, so it relies on scheme() giving lower case.
bool loadable(const UrlRequest& request) {
  return request.url.scheme() == "http" || request.url.scheme() == "https";
}

std::shared_ptr<detail::CurlEngine> sharedEngine() {
  static std::mutex mutex;
  static std::shared_ptr<detail::CurlEngine> engine;
  std::lock_guard g(mutex);
  // A failure is not remembered: when create() gave null, the next caller tries again. The lock
  // keeps two callers from each making an engine.
  if (!engine)
    engine = detail::CurlEngine::create(runloop::RunLoop::main(), [] { return dispatch::Queue::main().isCurrent(); }, 6);
  return engine;
}

class ConnectionImpl final : public UrlConnection, public detail::TransferSink, public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(UrlRequest request, std::shared_ptr<UrlConnectionDelegate> delegate, runloop::RunLoop& loop)
      : request_(std::move(request)), delegate_(std::move(delegate)), loop_(loop) {}

  // Kept out of the constructor because shared_from_this() works only once a shared_ptr owns the
  // object.
  void start(detail::CurlEngine& engine) {
    transfer_ = engine.makeTransfer(request_, optionsFor(request_), shared_from_this());
    transfer_->start();
  }

  const UrlRequest& originalRequest() const override { return request_; }

  void cancel() override {
    // Only the first call goes on. From here delegateIfLive() returns null, so blocks already
    // waiting on the loop run without reaching the delegate.
    if (cancelled_.exchange(true)) return;
    std::shared_ptr<detail::Transfer> t;
    {
      // The transfer is taken out under the lock but cancelled after its release, because
      // transferDidComplete() takes the same non-recursive mutex.
      std::lock_guard g(mutex_);
      t = std::move(transfer_);
    }
    if (t) t->cancel();
    // The delegate is let go on its own thread, after any call already posted there.
    loop_.performBlock([self = shared_from_this()] { self->dropDelegate(); });
  }

  void transferDidReceiveResponse(HttpUrlResponse response) override {
    deliver([response = std::move(response)](UrlConnectionDelegate& d, UrlConnection& c) { d.didReceiveResponse(c, response); });
  }

  std::optional<Error> transferDidReceiveData(const uint8_t* bytes, size_t size) override {
    // The block runs later, so the bytes are copied now and the caller's buffer need not outlive
    // this call.
    deliver([data = Data(bytes, bytes + size)](UrlConnectionDelegate& d, UrlConnection& c) { d.didReceiveData(c, data); });
    return std::nullopt;
  }

  void transferWillRedirect(const HttpUrlResponse& response, UrlRequest proposed,
                            std::function<void(std::optional<UrlRequest>)> decide) override {
    // Both paths call decide, with nothing when the delegate is gone, so the transfer still gets
    // its answer. The lambda is mutable so that it can move the proposed request out.
    loop_.performBlock([self = shared_from_this(), response, proposed = std::move(proposed), decide = std::move(decide)]() mutable {
      auto d = self->delegateIfLive();
      if (!d) {
        decide(std::nullopt);
        return;
      }
      decide(d->willSendRequest(*self, std::move(proposed), response));
    });
  }

  void transferDidComplete(std::optional<Error> error) override {
    {
      // A cancel() after this point finds no transfer; it only silences what is still queued.
      std::lock_guard g(mutex_);
      transfer_.reset();
    }
    deliver([error = std::move(error)](UrlConnectionDelegate& d, UrlConnection& c) {
      if (error)
        d.didFailWithError(c, *error);
      else
        d.didFinishLoading(c);
    });
    // Posted behind the final call, so that call still finds the delegate.
    loop_.performBlock([self = shared_from_this()] { self->dropDelegate(); });
  }

 private:
  void deliver(std::function<void(UrlConnectionDelegate&, UrlConnection&)> fn) {
    loop_.performBlock([self = shared_from_this(), fn = std::move(fn)] {
      if (auto d = self->delegateIfLive()) fn(*d, *self);
    });
  }

  // Asked when a block runs, not when it is posted. The returned shared_ptr keeps the delegate
  // alive through the call, even if delegate_ is dropped meanwhile.
  std::shared_ptr<UrlConnectionDelegate> delegateIfLive() {
    if (cancelled_) return nullptr;
    std::lock_guard g(mutex_);
    return delegate_;
  }

  void dropDelegate() {
    // Declared before the guard and so destroyed after it: a delegate whose destructor calls
    // cancel() would otherwise meet a mutex this thread still holds.
    std::shared_ptr<UrlConnectionDelegate> d;
    std::lock_guard g(mutex_);
    d = std::move(delegate_);
  }

  const UrlRequest request_;
  std::mutex mutex_;
  std::shared_ptr<UrlConnectionDelegate> delegate_;
  std::shared_ptr<detail::Transfer> transfer_;
  // Not owned: the loop has to outlive the connection's use of it.
  runloop::RunLoop& loop_;
  std::atomic<bool> cancelled_{false};
};

// Collects a synchronous exchange; runs on the private loop's thread.
using SyncSink = detail::CollectingSink<UrlConnection::SyncResult>;

// Collects an asynchronous request's answer and hands it to its queue at the end.
class AsyncSink final : public detail::TransferSink {
 public:
  AsyncSink(dispatch::OperationQueueRef queue, UrlConnection::AsyncCompletion completion)
      : queue_(std::move(queue)), completion_(std::move(completion)) {}

  void transferDidReceiveResponse(HttpUrlResponse response) override { response_ = std::move(response); }
  std::optional<Error> transferDidReceiveData(const uint8_t* bytes, size_t size) override {
    data_.insert(data_.end(), bytes, bytes + size);
    return std::nullopt;
  }
  void transferWillRedirect(const HttpUrlResponse&, UrlRequest proposed,
                            std::function<void(std::optional<UrlRequest>)> decide) override {
    decide(std::move(proposed));
  }
  void transferDidComplete(std::optional<Error> error) override {
    // A failure hides the response but keeps the body so far: if 1000 bytes came before the error,
    // the completion gets those bytes, no response and the error.
    if (error) response_.reset();
    queue_.addOperation([completion = std::move(completion_), data = std::move(data_), response = std::move(response_),
                         error = std::move(error)]() mutable {
      completion(std::move(data), std::move(response), std::move(error));
    });
  }

 private:
  dispatch::OperationQueueRef queue_;
  UrlConnection::AsyncCompletion completion_;
  Data data_;
  std::optional<HttpUrlResponse> response_;
};

// The loader thread's engine: its run loop turns for the life of the process.
std::shared_ptr<detail::CurlEngine> loaderEngine() {
  // The initialiser runs once while other callers wait, and its result, null included, serves
  // every later call.
  static std::shared_ptr<detail::CurlEngine> engine = [] {
    std::promise<std::shared_ptr<detail::CurlEngine>> made;
    auto ready = made.get_future();
    std::thread([made = std::move(made)]() mutable {
      dispatch::runThreadStartHook();
      runloop::RunLoop& loop = runloop::RunLoop::current();
      auto self = std::this_thread::get_id();
      auto e = detail::CurlEngine::create(loop, [self] { return std::this_thread::get_id() == self; }, 6);
      // Has to come before run(), which occupies this thread: the caller is blocked in ready.get()
      // until the value is set. Without an engine the thread ends here.
      made.set_value(e);
      if (e) loop.run();
    }).detach();
    return ready.get();
  }();
  return engine;
}

}  // namespace

std::shared_ptr<UrlConnection> UrlConnection::create(UrlRequest request, std::shared_ptr<UrlConnectionDelegate> delegate) {
  if (!loadable(request)) return nullptr;
  auto engine = sharedEngine();
  if (!engine) return nullptr;
  auto c = std::make_shared<ConnectionImpl>(std::move(request), std::move(delegate), runloop::RunLoop::current());
  c->start(*engine);
  return c;
}

UrlConnection::SyncResult UrlConnection::sendSynchronousRequest(const UrlRequest& request) {
  if (!loadable(request)) {
    SyncResult r;
    r.error = urlError(kUrlErrorUnsupportedURL, &request.url);
    return r;
  }
  runloop::RunLoop loop;
  auto self = std::this_thread::get_id();
  // The engine works on the local loop and takes the calling thread as its own. The loop is
  // declared first, so it is destroyed after the engine.
  auto engine = detail::CurlEngine::create(loop, [self] { return std::this_thread::get_id() == self; }, 6);
  SyncResult r;
  if (!engine) {
    r.error = urlError(kUrlErrorUnknown, &request.url, "the transfer engine could not be set up");
    return r;
  }
  auto sink = std::make_shared<SyncSink>();
  auto transfer = engine->makeTransfer(request, optionsFor(request), sink);
  transfer->start();
  loop.runUntil([&] { return sink->done; });
  transfer.reset();
  // The result is a member, not a local, so without std::move the whole body would be copied.
  return std::move(sink->result);
}

void UrlConnection::sendAsynchronousRequest(UrlRequest request, dispatch::OperationQueueRef queue,
                                            AsyncCompletion completion) {
  auto sink = std::make_shared<AsyncSink>(std::move(queue), std::move(completion));
  if (!loadable(request)) {
    // Early failures go through the sink too, so the completion gets them by way of the queue like
    // any other answer.
    sink->transferDidComplete(urlError(kUrlErrorUnsupportedURL, &request.url));
    return;
  }
  auto engine = loaderEngine();
  if (!engine) {
    sink->transferDidComplete(urlError(kUrlErrorUnknown, &request.url, "the transfer engine could not be set up"));
    return;
  }
  // Worked out in its own statement because argument order is unspecified: inside the call below,
  // the request might already have been moved from.
  auto options = optionsFor(request);
  engine->makeTransfer(std::move(request), std::move(options), std::move(sink))->start();
}

}  // namespace platform::net

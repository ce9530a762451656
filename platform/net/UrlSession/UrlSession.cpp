#include "platform/net/UrlSession/UrlSession.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/fs/Fd.h"
#include "platform/net/TlsTrust/TlsTrust.h"
#include "platform/net/UrlSession/CurlEngine.h"
#include "platform/runloop/RunLoop.h"

namespace platform::net {

UrlSessionConfiguration UrlSessionConfiguration::defaultSessionConfiguration() {
  UrlSessionConfiguration c;
  c.tlsCaFile = tls::defaultCaFile();
  return c;
}

UrlSessionConfiguration UrlSessionConfiguration::backgroundSessionConfigurationWithIdentifier(std::string identifier) {
  UrlSessionConfiguration c = defaultSessionConfiguration();
  c.identifier = std::move(identifier);
  return c;
}

namespace {

class SessionImpl;
using Event = std::function<void(UrlSessionDelegate&, UrlSession&, const UrlSessionTaskRef&)>;

// What a task has to tell its delegate, in the order it happened. The frequent ones (a response's
// head, body bytes, progress, the end) are plain values delivered by a switch, so that a transfer
// costs no closure per event; a redirect, rare, carries its call as a closure.
struct Pending {
  enum class Kind : uint8_t { Response, Data, SentBody, Written, Redirect, Downloaded, Complete };
  explicit Pending(Kind k) : kind(k) {}
  Kind kind;
  int64_t delta = 0, total = 0, expected = 0;        // SentBody, Written
  Data bytes;                                         // Data
  std::shared_ptr<const HttpUrlResponse> response;    // Response
  std::optional<Error> error;                         // Complete
  std::string location;                               // Downloaded
  Event redirect;                                     // Redirect
};

class TaskImpl final : public UrlSessionTask, public detail::TransferSink, public std::enable_shared_from_this<TaskImpl> {
 public:
  TaskImpl(std::shared_ptr<SessionImpl> session, uint64_t id, Kind kind, std::shared_ptr<const UrlRequest> request)
      : session_(std::move(session)), id_(id), kind_(kind), original_(std::move(request)) {}
  ~TaskImpl() override {
    if (fd_ >= 0) close(fd_);
    if (!tempPath_.empty()) unlink(tempPath_.c_str());
  }

  void bind(std::shared_ptr<detail::Transfer> transfer) { transfer_ = std::move(transfer); }

  uint64_t taskIdentifier() const override { return id_; }
  Kind kind() const override { return kind_; }
  State state() const override {
    std::lock_guard g(mutex_);
    return state_;
  }
  const UrlRequest& originalRequest() const override { return *original_; }
  UrlRequest currentRequest() const override {
    std::lock_guard g(mutex_);
    return redirected_ ? *redirected_ : *original_;
  }
  std::optional<HttpUrlResponse> response() const override {
    std::lock_guard g(mutex_);
    if (!response_) return std::nullopt;
    return *response_;
  }
  std::optional<Error> error() const override {
    std::lock_guard g(mutex_);
    return error_;
  }
  int64_t countOfBytesReceived() const override { return received_; }
  int64_t countOfBytesExpectedToReceive() const override { return expected_; }
  int64_t countOfBytesSent() const override { return sent_; }

  void resume() override {
    std::shared_ptr<detail::Transfer> t;
    bool first;
    {
      std::lock_guard g(mutex_);
      if (state_ != State::Suspended) return;
      state_ = State::Running;
      first = !std::exchange(started_, true);
      t = transfer_;
    }
    if (!t) return;
    if (first)
      t->start();
    else
      t->unpause();
  }

  void suspend() override {
    std::shared_ptr<detail::Transfer> t;
    {
      std::lock_guard g(mutex_);
      if (state_ != State::Running) return;
      state_ = State::Suspended;
      t = transfer_;
    }
    if (t) t->pause();
  }

  void cancel() override {
    std::shared_ptr<detail::Transfer> t;
    {
      std::lock_guard g(mutex_);
      if (state_ != State::Running && state_ != State::Suspended) return;
      state_ = State::Canceling;
      t = transfer_;
    }
    if (t) t->cancel();
  }

  // ---- engine side (main run loop) ----

  void transferDidReceiveResponse(HttpUrlResponse response) override;
  std::optional<Error> transferDidReceiveData(const uint8_t* bytes, size_t size) override;
  void transferWillRedirect(const HttpUrlResponse& response, UrlRequest proposed,
                            std::function<void(std::optional<UrlRequest>)> decide) override;
  void transferDidSendBodyData(int64_t sent, int64_t total) override;
  void transferDidComplete(std::optional<Error> error) override;
  void transferStepDidEnd() override;

 private:
  // Posts an event to the delegate queue; while a response waits for its disposition, later events
  // wait behind it. postBlock false: the caller delivers the outbox itself at once.
  void push(Pending&& pending, bool postBlock = true);
  void deliverOutbox();
  // The task (kept by the caller) and the session's delegate, looked up once for a block's events:
  // they are one task's, and its completion, which may let the session drop its delegate, is the
  // last of them.
  struct Target {
    UrlSessionTaskRef self;
    std::shared_ptr<UrlSessionDelegate> delegate;
  };
  Target target();
  void deliver(Pending& pending, const Target& target);
  void deliverResponse(const std::shared_ptr<const HttpUrlResponse>& response, const Target& target);
  void deliverCompletion(std::optional<Error> error, const Target& target);
  void decided(UrlSessionDelegate::ResponseDisposition disposition);
  bool openTemporaryFile();

  std::shared_ptr<SessionImpl> session_;
  const uint64_t id_;
  const Kind kind_;
  const std::shared_ptr<const UrlRequest> original_;  // shared with the transfer

  mutable std::mutex mutex_;
  std::optional<UrlRequest> redirected_;  // the current request once a redirect was followed
  State state_ = State::Suspended;
  bool started_ = false;
  std::shared_ptr<const HttpUrlResponse> response_;  // shared with the event that delivers it
  std::optional<Error> error_;
  std::shared_ptr<detail::Transfer> transfer_;
  std::atomic<int64_t> received_{0}, expected_{-1}, sent_{0};

  // Downloads (main run loop).
  int fd_ = -1;
  std::string tempPath_;
  bool fileFailed_ = false;

  // Delegate queue only.
  bool held_ = false;
  bool inResponseCall_ = false;
  std::optional<UrlSessionDelegate::ResponseDisposition> decidedInCall_;
  bool droppedByDisposition_ = false;
  std::atomic<bool> responseAnswered_{false};  // a data task has one response to answer
  std::vector<Pending> heldEvents_;  // rarely used: a vector costs nothing until then

  // Events on their way to the delegate queue, and whether a block to deliver them is posted.
  std::mutex eventsMutex_;
  std::vector<Pending> outbox_;
  bool outboxPosted_ = false;
};

class SessionImpl final : public UrlSession, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(UrlSessionConfiguration c, std::shared_ptr<UrlSessionDelegate> d, dispatch::Queue q)
      : config_(std::move(c)), caFile_(std::make_shared<const std::string>(config_.tlsCaFile)), delegate_(std::move(d)),
        queue_(std::move(q)) {}

  bool init() {
    engine_ = detail::CurlEngine::create(
        runloop::RunLoop::main(), [] { return dispatch::Queue::main().isCurrent(); }, config_.httpMaximumConnectionsPerHost);
    return engine_ != nullptr;
  }

  const UrlSessionConfiguration& configuration() const override { return config_; }
  const std::shared_ptr<detail::CurlEngine>& engine() const { return engine_; }
  dispatch::Queue delegateQueue() const override { return queue_; }
  UrlSessionTaskRef dataTask(UrlRequest request) override { return makeTask(UrlSessionTask::Kind::Data, std::move(request)); }
  UrlSessionTaskRef downloadTask(UrlRequest request) override {
    return makeTask(UrlSessionTask::Kind::Download, std::move(request));
  }

  void invalidateAndCancel() override {
    auto tasks = invalidate();
    for (auto& t : tasks) t->cancel();
  }

  void finishTasksAndInvalidate() override { invalidate(); }

  bool isInvalidated() const override {
    std::lock_guard g(mutex_);
    return invalidated_;
  }

  void post(std::function<void()> fn) {
    queue_.async([self = shared_from_this(), fn = std::move(fn)] { fn(); });
  }

  std::shared_ptr<UrlSessionDelegate> delegate() const {
    std::lock_guard g(mutex_);
    return delegate_;
  }

  // On the delegate queue, after a task's completion was delivered.
  void taskDidEnd(uint64_t id) {
    bool invalidNow = false, background = false;
    {
      std::lock_guard g(mutex_);
      auto it = std::find_if(tasks_.begin(), tasks_.end(), [id](const auto& t) { return t.first == id; });
      if (it != tasks_.end()) tasks_.erase(it);
      if (!tasks_.empty()) return;
      invalidNow = invalidated_ && !invalidationDelivered_;
      if (invalidNow) invalidationDelivered_ = true;
      background = config_.isBackground() && !invalidNow;
    }
    if (invalidNow)
      deliverInvalidation();
    else if (background)
      if (auto d = delegate()) d->didFinishEventsForBackgroundUrlSession(*this);
  }

 private:
  UrlSessionTaskRef makeTask(UrlSessionTask::Kind kind, UrlRequest&& request) {
    std::lock_guard g(mutex_);
    if (invalidated_) return nullptr;
    uint64_t id = ++nextId_;
    detail::TransferOptions options;
    options.timeout = request.timeoutInterval && *request.timeoutInterval > 0 ? *request.timeoutInterval
                                                                              : config_.timeoutIntervalForRequest;
    options.caFile = request.tlsCaFile ? std::make_shared<const std::string>(*request.tlsCaFile) : caFile_;
    auto shared = std::make_shared<const UrlRequest>(std::move(request));
    auto task = std::make_shared<TaskImpl>(shared_from_this(), id, kind, shared);
    task->bind(engine_->makeTransfer(std::move(shared), std::move(options), task));
    tasks_.emplace_back(id, task);
    return task;
  }

  std::vector<std::shared_ptr<TaskImpl>> invalidate() {
    std::vector<std::shared_ptr<TaskImpl>> tasks;
    bool now = false;
    {
      std::lock_guard g(mutex_);
      if (invalidated_) return {};
      invalidated_ = true;
      for (auto& [id, t] : tasks_) tasks.push_back(t);
      now = tasks_.empty();
      if (now) invalidationDelivered_ = true;
    }
    if (now) post([this] { deliverInvalidation(); });
    return tasks;
  }

  void deliverInvalidation() {
    std::shared_ptr<UrlSessionDelegate> d;
    {
      std::lock_guard g(mutex_);
      d = std::move(delegate_);
    }
    if (d) d->didBecomeInvalidWithError(*this, std::nullopt);
  }

  const UrlSessionConfiguration config_;
  const std::shared_ptr<const std::string> caFile_;  // config_'s, for the tasks' transfers
  mutable std::mutex mutex_;
  std::shared_ptr<UrlSessionDelegate> delegate_;
  dispatch::Queue queue_;
  std::shared_ptr<detail::CurlEngine> engine_;
  // By id (ids only grow): a session mostly runs a few tasks at once, and a task then costs the
  // list no allocation of its own.
  std::vector<std::pair<uint64_t, std::shared_ptr<TaskImpl>>> tasks_;
  uint64_t nextId_ = 0;
  bool invalidated_ = false;
  bool invalidationDelivered_ = false;
};

// ---- TaskImpl ----

// The events of one turn of the engine (a response's head, its body and its end often come
// together) reach the delegate queue as one block, in the order they came. What libcurl tells in
// a step of the engine's own turn waits for the step's end (transferStepDidEnd), where the
// events go on together.
void TaskImpl::push(Pending&& pending, bool postBlock) {
  if (postBlock && session_->engine()->tellsStepEnd()) postBlock = false;
  {
    std::lock_guard g(eventsMutex_);
    if (outbox_.capacity() == 0) outbox_.reserve(4);  // a response's head, body, end and one more
    outbox_.push_back(std::move(pending));
    if (!postBlock || std::exchange(outboxPosted_, true)) return;
  }
  // The task keeps its session: the block needs nothing more than the task.
  session_->delegateQueue().async([self = shared_from_this()] { self->deliverOutbox(); });
}

// Outside libcurl, in the engine's own turn of the main run loop: with the main queue as delegate
// queue, the step's events reach the delegate now (as a transfer's end would, and no later than
// the block they would have had); else their block goes to the delegate queue.
void TaskImpl::transferStepDidEnd() {
  const bool now = session_->delegateQueue().isCurrent();
  {
    std::lock_guard g(eventsMutex_);
    if (outbox_.empty() || outboxPosted_) return;
    outboxPosted_ = !now;
  }
  if (now)
    deliverOutbox();
  else
    session_->delegateQueue().async([self = shared_from_this()] { self->deliverOutbox(); });
}

// On the delegate queue; the block that calls it keeps the task.
void TaskImpl::deliverOutbox() {
  std::vector<Pending> batch;
  {
    std::lock_guard g(eventsMutex_);
    batch.swap(outbox_);
    outboxPosted_ = false;  // what comes from now on goes in the next block
  }
  std::optional<Target> to;
  for (auto& pending : batch) {
    if (held_) {
      heldEvents_.push_back(std::move(pending));
      continue;
    }
    if (!to) to = target();
    deliver(pending, *to);
  }
  to.reset();
  batch.clear();
  std::lock_guard g(eventsMutex_);
  if (outbox_.empty()) outbox_.swap(batch);  // its room serves the next block's events
}

TaskImpl::Target TaskImpl::target() { return {shared_from_this(), session_->delegate()}; }

// On the delegate queue, with the task kept by the caller.
void TaskImpl::deliver(Pending& p, const Target& to) {
  switch (p.kind) {
    case Pending::Kind::Response: deliverResponse(p.response, to); return;
    case Pending::Kind::Complete: deliverCompletion(std::move(p.error), to); return;
    case Pending::Kind::Downloaded:
      if (to.delegate) to.delegate->didFinishDownloadingTo(*session_, to.self, p.location);
      unlink(p.location.c_str());
      return;
    default: break;
  }
  // The delegate's own events; none once the delegate turned the response down.
  if (droppedByDisposition_ || !to.delegate) return;
  UrlSessionDelegate* d = to.delegate.get();
  const UrlSessionTaskRef& self = to.self;
  switch (p.kind) {
    case Pending::Kind::Data: d->didReceiveDataToKeep(*session_, self, std::move(p.bytes)); break;
    case Pending::Kind::SentBody: d->didSendBodyData(*session_, self, p.delta, p.total, p.expected); break;
    case Pending::Kind::Written: d->didWriteData(*session_, self, p.delta, p.total, p.expected); break;
    case Pending::Kind::Redirect: p.redirect(*d, *session_, self); break;
    default: break;
  }
}

void TaskImpl::decided(UrlSessionDelegate::ResponseDisposition disposition) {
  held_ = false;
  if (disposition == UrlSessionDelegate::ResponseDisposition::Cancel) {
    // Nothing more of this response reaches the delegate; the completion does, as a cancellation.
    droppedByDisposition_ = true;
    cancel();
  }
  if (heldEvents_.empty()) return;
  Target to = target();  // keeps the task: a held completion may let the session drop it
  while (!heldEvents_.empty() && !held_) {
    Pending pending = std::move(heldEvents_.front());
    heldEvents_.erase(heldEvents_.begin());
    deliver(pending, to);
  }
}

void TaskImpl::deliverResponse(const std::shared_ptr<const HttpUrlResponse>& response, const Target& to) {
  if (!to.delegate || droppedByDisposition_) return;
  held_ = true;
  inResponseCall_ = true;
  decidedInCall_.reset();
  std::weak_ptr<TaskImpl> weak = shared_from_this();
  to.delegate->didReceiveResponse(*session_, to.self, *response, [weak](UrlSessionDelegate::ResponseDisposition r) {
    auto t = weak.lock();
    if (!t || t->responseAnswered_.exchange(true)) return;
    auto queue = t->session_->delegateQueue();
    if (t->inResponseCall_ && queue.isCurrent()) {
      t->decidedInCall_ = r;  // answered inside the call: applied when it returns
      return;
    }
    queue.async([t, r] { t->decided(r); });
  });
  inResponseCall_ = false;
  if (decidedInCall_) decided(*decidedInCall_);
}

void TaskImpl::deliverCompletion(std::optional<Error> error, const Target& to) {
  if (droppedByDisposition_ && !error) error = urlError(kUrlErrorCancelled, &original_->url);
  if (to.delegate) to.delegate->didCompleteWithError(*session_, to.self, error);
  session_->taskDidEnd(id_);
}

void TaskImpl::transferDidReceiveResponse(HttpUrlResponse head) {
  auto shared = std::make_shared<const HttpUrlResponse>(std::move(head));
  {
    std::lock_guard g(mutex_);
    response_ = shared;
  }
  expected_ = shared->expectedContentLength();
  if (kind_ == Kind::Download) {
    if (fd_ < 0 && !fileFailed_) fileFailed_ = !openTemporaryFile();
    return;
  }
  Pending p{Pending::Kind::Response};
  p.response = std::move(shared);
  push(std::move(p));
}

bool TaskImpl::openTemporaryFile() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  std::string path = (ec ? std::string("/tmp") : dir.string()) + "/UrlSessionDownload_XXXXXX.tmp";
  int fd = mkostemps(path.data(), 4, O_CLOEXEC);
  if (fd < 0) return false;
  fd_ = fd;
  tempPath_ = path;
  return true;
}

std::optional<Error> TaskImpl::transferDidReceiveData(const uint8_t* bytes, size_t size) {
  received_ += int64_t(size);
  if (kind_ == Kind::Download) {
    if (fd_ < 0 && !fileFailed_) fileFailed_ = !openTemporaryFile();
    if (fd_ < 0) return urlError(kUrlErrorCannotCreateFile, &original_->url);
    if (int err = fs::writeAll(fd_, bytes, size))
      return urlError(kUrlErrorCannotWriteToFile, &original_->url, std::strerror(err));
    Pending p{Pending::Kind::Written};
    p.delta = int64_t(size);
    p.total = received_;
    p.expected = expected_;
    push(std::move(p));
    return std::nullopt;
  }
  Pending p{Pending::Kind::Data};
  p.bytes.assign(bytes, bytes + size);
  push(std::move(p));
  return std::nullopt;
}

void TaskImpl::transferWillRedirect(const HttpUrlResponse& response, UrlRequest proposed,
                                    std::function<void(std::optional<UrlRequest>)> decide) {
  std::weak_ptr<TaskImpl> weak = shared_from_this();
  Pending p{Pending::Kind::Redirect};
  p.redirect = [response, proposed = std::move(proposed), decide = std::move(decide), weak](
           UrlSessionDelegate& d, UrlSession& s, const UrlSessionTaskRef& t) mutable {
    d.willPerformHttpRedirection(s, t, response, std::move(proposed), [decide, weak](std::optional<UrlRequest> next) {
      if (auto self = weak.lock(); self && next) {
        std::lock_guard g(self->mutex_);
        self->redirected_ = *next;
      }
      decide(std::move(next));
    });
  };
  push(std::move(p));
}

void TaskImpl::transferDidSendBodyData(int64_t sent, int64_t total) {
  int64_t delta = sent - sent_.exchange(sent);
  if (delta <= 0 || !session_->configuration().reportsBodyProgress) return;
  Pending p{Pending::Kind::SentBody};
  p.delta = delta;
  p.total = sent;
  p.expected = total;
  push(std::move(p));
}

void TaskImpl::transferDidComplete(std::optional<Error> error) {
  if (!error && kind_ == Kind::Download) {
    if (fd_ < 0 && !fileFailed_) fileFailed_ = !openTemporaryFile();  // an empty body
    if (fd_ < 0) error = urlError(kUrlErrorCannotCreateFile, &original_->url);
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  std::string location;
  if (error) {
    if (!tempPath_.empty()) unlink(tempPath_.c_str());
  } else {
    location = tempPath_;
  }
  tempPath_.clear();
  // A transfer that libcurl ended in the engine's own turn of the loop, on the delegate queue,
  // hands its events (its head, body and end) to the delegate right away: waiting for the queue's
  // next block would cost the loop another turn before the delegate's next request goes out.
  bool deliverNow;
  {
    std::lock_guard g(mutex_);
    error_ = error;
    state_ = State::Completed;
    deliverNow = transfer_ && session_->engine()->isEndingInItsTurn(transfer_.get()) && session_->delegateQueue().isCurrent();
    transfer_.reset();
  }
  auto self = shared_from_this();
  if (!location.empty()) {
    Pending p{Pending::Kind::Downloaded};
    p.location = std::move(location);
    push(std::move(p));
  }
  Pending p{Pending::Kind::Complete};
  p.error = std::move(error);
  push(std::move(p), !deliverNow);
  if (deliverNow) deliverOutbox();
}

}  // namespace

std::shared_ptr<UrlSession> UrlSession::create(UrlSessionConfiguration configuration,
                                               std::shared_ptr<UrlSessionDelegate> delegate, dispatch::Queue delegateQueue) {
  auto s = std::make_shared<SessionImpl>(std::move(configuration), std::move(delegate), std::move(delegateQueue));
  if (!s->init()) return nullptr;
  return s;
}

}  // namespace platform::net

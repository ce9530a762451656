/*
 * Stands in for a watched folder tree by keeping only a stream's state and passing on the batches
 * a caller hands it. The factory gives its client an owning handle and keeps a weak reference,
 * through which a test finds the same stream and delivers to it. A batch reaches the callback only
 * between a successful start and a stop, and a mutex in each stream guards that state.
 */
#include "platform/fsevents/FakeEventStream.h"

namespace platform::fsevents {

FakeEventStream::FakeEventStream(StreamOptions options, Callback callback, bool startSucceeds)
    : options_(std::move(options)), callback_(std::move(callback)), startSucceeds_(startSucceeds) {}

bool FakeEventStream::start(runloop::RunLoop& runLoop) {
  std::lock_guard lock(mutex_);
  // A refused start leaves started_ false, so the stream never counts as running.
  if (started_ || stopped_ || !startSucceeds_) return false;
  started_ = true;
  runLoop_ = &runLoop;
  return true;
}

void FakeEventStream::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

EventId FakeEventStream::latestEventId() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

bool FakeEventStream::running() const {
  std::lock_guard lock(mutex_);
  return started_ && !stopped_;
}

bool FakeEventStream::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

runloop::RunLoop* FakeEventStream::runLoop() const {
  std::lock_guard lock(mutex_);
  return runLoop_;
}

void FakeEventStream::deliver(const std::vector<Event>& events) {
  {
    std::lock_guard lock(mutex_);
    if (!started_ || stopped_ || events.empty()) return;
    // Takes the last event's id, not the highest: ids 7 then 5 leave 5. It is set before the
    // callback, which can therefore already read it.
    latest_ = events.back().id;
  }
  // Called with the mutex released, since the callback may call stop() or latestEventId(), which
  // lock it again.
  callback_(events);
}

namespace {

// The handle given out shares the stream with the factory's list.
class Handle final : public EventStream {
 public:
  explicit Handle(std::shared_ptr<FakeEventStream> s) : s_(std::move(s)) {}
  ~Handle() override { s_->stop(); }
  bool start(runloop::RunLoop& runLoop) override { return s_->start(runLoop); }
  void stop() override { s_->stop(); }
  EventId latestEventId() const override { return s_->latestEventId(); }
  const StreamOptions& options() const override { return s_->options(); }

 private:
  std::shared_ptr<FakeEventStream> s_;
};

}  // namespace

std::unique_ptr<EventStream> FakeEventStreamFactory::createStream(StreamOptions options, Callback callback) {
  std::lock_guard lock(mutex_);
  // Decided here, before options is moved from: failStartFor() affects only streams created after
  // it.
  bool succeeds = failing_.count(options.path) == 0;
  auto stream = std::make_shared<FakeEventStream>(std::move(options), std::move(callback), succeeds);
  created_.push_back(stream);
  return std::make_unique<Handle>(std::move(stream));
}

void FakeEventStreamFactory::failStartFor(const std::string& path) {
  std::lock_guard lock(mutex_);
  failing_.insert(path);
}

std::vector<std::shared_ptr<FakeEventStream>> FakeEventStreamFactory::streams() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<FakeEventStream>> out;
  for (const auto& w : created_)
    if (auto s = w.lock()) out.push_back(std::move(s));
  return out;
}

std::shared_ptr<FakeEventStream> FakeEventStreamFactory::streamFor(const std::string& path) const {
  auto all = streams();
  // Newest first: of two running streams for one path the later wins, and once that stops, the
  // earlier is found.
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if ((*it)->options().path == path && (*it)->running()) return *it;
  return nullptr;
}

std::vector<std::string> FakeEventStreamFactory::runningPaths() const {
  std::vector<std::string> out;
  for (const auto& s : streams())
    if (s->running()) out.push_back(s->options().path);
  return out;
}

}  // namespace platform::fsevents

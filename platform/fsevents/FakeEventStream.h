// Event streams for tests of the services that use them: nothing is watched; the test says which
// streams start and hands them batches itself.
//
//   FakeEventStreamFactory streams;
//   FileEventMonitor monitor(streams, ...);           // creates streams through the factory
//   streams.failStartFor("/Users/b/Desktop");          // that one's start() answers false
//   streams.streamFor("/Applications")->deliver({{path, kEventFlagItemCreated, 7}});
//
// deliver() calls the callback at once on the calling thread, and only while the stream runs
// (started and not stopped). Ids are the test's to choose.
//
// Thread-safety: the factory's members may be called from any thread; a stream's deliver() should
// come from the thread that owns the run loop the stream was started on, as real deliveries do.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/fsevents/EventStream.h"

namespace platform::fsevents {

class FakeEventStream final : public EventStream {
 public:
  FakeEventStream(StreamOptions options, Callback callback, bool startSucceeds);

  bool start(runloop::RunLoop& runLoop) override;
  void stop() override;
  EventId latestEventId() const override;
  const StreamOptions& options() const override { return options_; }

  bool running() const;
  bool stopped() const;
  runloop::RunLoop* runLoop() const;
  // Delivers one batch (nothing when the stream does not run).
  void deliver(const std::vector<Event>& events);

 private:
  StreamOptions options_;
  Callback callback_;
  bool startSucceeds_;
  mutable std::mutex mutex_;
  bool started_ = false;
  bool stopped_ = false;
  runloop::RunLoop* runLoop_ = nullptr;
  EventId latest_ = 0;
};

class FakeEventStreamFactory final : public EventStreamFactory {
 public:
  std::unique_ptr<EventStream> createStream(StreamOptions options, Callback callback) override;

  // Streams for path will not start.
  void failStartFor(const std::string& path);
  // Every stream created so far, oldest first (they stay listed after they are destroyed only
  // while something else holds them: the list keeps weak references).
  std::vector<std::shared_ptr<FakeEventStream>> streams() const;
  // The newest running stream of path, or null.
  std::shared_ptr<FakeEventStream> streamFor(const std::string& path) const;
  // Paths of the running streams, in creation order.
  std::vector<std::string> runningPaths() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> failing_;
  std::vector<std::weak_ptr<FakeEventStream>> created_;
};

}  // namespace platform::fsevents

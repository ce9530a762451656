// The system's streams on real folders: what each change of a tree gives, folders that appear, the
// process's own changes, a lost queue, and the timing of NoDefer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/fsevents/EventStream.h"
#include "platform/fsevents/InotifyHub.h"
#include "platform/fsevents/SelfChanges.h"
#include "platform/fsevents/tests/EventFlagNames.h"
#include "platform/runloop/RunLoop.h"
#include "platform/testing/TempFolder.h"
#include "platform/testing/Testing.h"

namespace platform::fsevents {
namespace {

namespace fsys = std::filesystem;
using std::chrono::milliseconds;

using testing::C, testing::M, testing::R, testing::D, testing::DIR;

// Written in place (opened, truncated, written, closed), as an editor saves.
using ::platform::testing::writeFile;

// Ends a run of the loop after a long real time, so that a failing test fails instead of hanging
// (also while a virtual clock stands still).
class HangGuard {
 public:
  explicit HangGuard(runloop::RunLoop& loop) : thread_([this, &loop] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(20), [this] { return done_; })) loop.stop();
    }) {}
  ~HangGuard() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = platform::testing::makeTempFolder("fsevents");
    ASSERT_FALSE(base_.empty());
    root_ = base_ + "/watched";
    outside_ = base_ + "/outside";
    fsys::create_directories(root_);
    fsys::create_directories(outside_);
  }
  void TearDown() override {
    if (stream_) stream_->stop();
    fsys::remove_all(base_);
  }

  bool start(uint32_t flags = kCreateFlagNoDefer | kCreateFlagIgnoreSelf | kCreateFlagFileEvents,
             clock::Duration latency = milliseconds(30), const std::string& path = {}) {
    StreamOptions o;
    o.path = path.empty() ? root_ : path;
    o.latency = latency;
    o.flags = flags;
    stream_ = EventStreamFactory::system().createStream(o, [this](const std::vector<Event>& batch) {
      for (const auto& e : batch) events_.push_back(e);
      ++batches_;
    });
    return stream_->start(loop_);
  }

  // Runs the loop until pred holds for the events so far.
  bool waitFor(const std::function<bool()>& pred) {
    HangGuard guard(loop_);
    return loop_.runUntil(pred);
  }
  // The or-ed flags of every event of path so far.
  uint32_t flagsOf(const std::string& path) const {
    uint32_t f = 0;
    for (const auto& e : events_)
      if (e.path == path) f |= e.flags;
    return f;
  }
  bool waitForFlags(const std::string& path, uint32_t flags) {
    return waitFor([&] { return (flagsOf(path) & flags) == flags; });
  }
  // Hands the hub what the kernel queues when events were dropped.
  static void loseTheQueue() {
    alignas(inotify_event) char record[sizeof(inotify_event)] = {};
    inotify_event ev{};
    ev.wd = -1;
    ev.mask = IN_Q_OVERFLOW;
    std::memcpy(record, &ev, sizeof ev);
    InotifyHub::shared()->handleRaw(record, sizeof record);
  }
  const Event* last(const std::string& path) const {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->path == path) return &*it;
    return nullptr;
  }

  std::string base_, root_, outside_;
  runloop::RunLoop& loop_ = runloop::RunLoop::current();
  std::unique_ptr<EventStream> stream_;
  std::vector<Event> events_;
  int batches_ = 0;
};

TEST_F(StreamTest, AFileIsCreatedModifiedOnCloseAndRemoved) {
  ASSERT_TRUE(start());
  std::string a = root_ + "/a.txt";
  int fd = ::open(a.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(waitForFlags(a, C));
  ASSERT_EQ(::write(fd, "half", 4), 4);
  EXPECT_FALSE(flagsOf(a) & M) << "no event while the file is still open for writing";
  ::close(fd);
  ASSERT_TRUE(waitForFlags(a, M)) << "closing the written file says it is complete";
  fsys::remove(a);
  ASSERT_TRUE(waitForFlags(a, D));
  EXPECT_FALSE(flagsOf(a) & DIR);
  EXPECT_EQ(stream_->latestEventId(), events_.back().id);
}

TEST_F(StreamTest, ARenameInsideTheTreeGivesTwoHalvesWithConsecutiveIds) {
  ASSERT_TRUE(start());
  std::string a = root_ + "/a", b = root_ + "/b";
  writeFile(a, "data");
  ASSERT_TRUE(waitForFlags(a, M));
  fsys::rename(a, b);
  ASSERT_TRUE(waitForFlags(b, R));
  const Event* from = last(a);
  const Event* to = last(b);
  ASSERT_TRUE(from && to);
  EXPECT_TRUE(from->flags & R);
  EXPECT_EQ(to->id, from->id + 1);
}

TEST_F(StreamTest, MovesInAndOutAreLoneHalves) {
  ASSERT_TRUE(start());
  std::string out = outside_ + "/x", in = root_ + "/x";
  writeFile(out, "data");
  fsys::rename(out, in);
  ASSERT_TRUE(waitForFlags(in, R));
  std::string marker = root_ + "/marker";
  fsys::rename(in, outside_ + "/y");
  writeFile(marker, "data");
  ASSERT_TRUE(waitForFlags(marker, C));
  std::vector<Event> renames;
  for (const auto& e : events_)
    if (e.flags & R) renames.push_back(e);
  ASSERT_EQ(renames.size(), 2u);
  EXPECT_NE(renames[1].id, renames[0].id + 1) << "two lone halves must not look like one rename";
  for (size_t i = 0; i + 1 < events_.size(); ++i)
    if (events_[i].flags & R) {
      EXPECT_NE(events_[i + 1].id, events_[i].id + 1);
    }
}

TEST_F(StreamTest, ACreatedFolderIsWatchedAtOnceAndItsEntriesReported) {
  ASSERT_TRUE(start());
  // Made in one go: the entries exist before the stream can have watched the new folder.
  fsys::create_directories(root_ + "/d/sub/deeper");
  writeFile(root_ + "/d/f", "data");
  writeFile(root_ + "/d/sub/deeper/g", "data");
  ASSERT_TRUE(waitFor([&] { return flagsOf(root_ + "/d/f") && flagsOf(root_ + "/d/sub/deeper/g"); }));
  EXPECT_EQ(flagsOf(root_ + "/d"), C | DIR);
  EXPECT_TRUE(flagsOf(root_ + "/d/sub") & DIR);
  // Later changes deep inside are seen.
  writeFile(root_ + "/d/sub/deeper/h", "data");
  ASSERT_TRUE(waitForFlags(root_ + "/d/sub/deeper/h", M));
}

TEST_F(StreamTest, AFolderMovedInIsOneEventAndThenWatched) {
  fsys::create_directories(outside_ + "/tree/x");
  writeFile(outside_ + "/tree/x/old.txt", "data");
  ASSERT_TRUE(start());
  fsys::rename(outside_ + "/tree", root_ + "/tree");
  ASSERT_TRUE(waitForFlags(root_ + "/tree", R | DIR));
  writeFile(root_ + "/tree/x/new.txt", "data");
  ASSERT_TRUE(waitForFlags(root_ + "/tree/x/new.txt", M));
  EXPECT_EQ(flagsOf(root_ + "/tree/x/old.txt"), 0u) << "the move stands for what it brought";
}

TEST_F(StreamTest, AFolderRenamedInsideKeepsItsWatchesUnderTheNewName) {
  fsys::create_directories(root_ + "/p/q");
  ASSERT_TRUE(start());
  fsys::rename(root_ + "/p", root_ + "/p2");
  ASSERT_TRUE(waitForFlags(root_ + "/p2", R | DIR));
  writeFile(root_ + "/p2/q/z", "data");
  ASSERT_TRUE(waitForFlags(root_ + "/p2/q/z", M));
  EXPECT_EQ(flagsOf(root_ + "/p/q/z"), 0u);
}

TEST_F(StreamTest, AFolderMovedOutOrRemovedIsNoLongerWatched) {
  auto hub = InotifyHub::shared();
  size_t before = hub->watchCount();
  fsys::create_directories(root_ + "/gone/a/b");
  fsys::create_directories(root_ + "/removed/c");
  ASSERT_TRUE(start());
  EXPECT_EQ(hub->watchCount(), before + 6);
  fsys::rename(root_ + "/gone", outside_ + "/gone");
  fsys::remove_all(root_ + "/removed");
  ASSERT_TRUE(waitForFlags(root_ + "/removed", D | DIR));
  ASSERT_TRUE(waitForFlags(root_ + "/gone", R | DIR));
  ASSERT_TRUE(waitFor([&] { return hub->watchCount() == before + 1; }));
  stream_->stop();
  EXPECT_EQ(hub->watchCount(), before);
}

// The watched folder itself goes and a folder of its name comes back: the stream watches the new
// one and reports what it holds, then its later changes; when the stream stops, nothing of it is
// left watched.
TEST_F(StreamTest, AWatchedRootThatGoesAndComesBackIsWatchedAgain) {
  // A folder of a user's home, for the cases where the home goes with it.
  const std::string home = base_ + "/home/u", inHome = home + "/Downloads";
  struct Case {
    const char* what;
    std::string watched;
    std::function<void()> go;
    std::function<void(const std::string&)> comeBack;  // given the watched folder
  };
  auto makeAgain = [&](const std::string& watched) {
    fsys::create_directories(watched + "/sub");
    writeFile(watched + "/sub/held", "data");
  };
  const Case cases[] = {
      {"removed and made again", root_, [&] { fsys::remove_all(root_); }, makeAgain},
      {"moved away and another moved in", root_, [&] { fsys::rename(root_, outside_ + "/old-root"); },
       [&](const std::string& watched) {
         fsys::create_directories(outside_ + "/incoming/sub");
         writeFile(outside_ + "/incoming/sub/held", "data");
         fsys::rename(outside_ + "/incoming", watched);
       }},
      {"removed with the home it is in, and made again", inHome, [&] { fsys::remove_all(home); }, makeAgain},
      {"removed with the folder of homes, and made again", inHome, [&] { fsys::remove_all(base_ + "/home"); }, makeAgain},
  };
  auto hub = InotifyHub::shared();
  const size_t before = hub->watchCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& watched = c.watched;
    fsys::create_directories(watched);
    events_.clear();
    ASSERT_TRUE(start(kCreateFlagNoDefer | kCreateFlagIgnoreSelf | kCreateFlagFileEvents, milliseconds(30), watched));
    writeFile(watched + "/first", "data");
    ASSERT_TRUE(waitForFlags(watched + "/first", M));
    c.go();
    c.comeBack(watched);
    ASSERT_TRUE(waitForFlags(watched + "/sub/held", C)) << "what the folder holds when it comes back";
    writeFile(watched + "/sub/later", "data");
    ASSERT_TRUE(waitForFlags(watched + "/sub/later", M)) << "the folder is watched again, its subfolders too";
    stream_->stop();
    EXPECT_EQ(hub->watchCount(), before);
    fsys::remove_all(root_);
    fsys::remove_all(base_ + "/home");
    fsys::remove_all(outside_);
    fsys::create_directories(outside_);
  }
}

TEST_F(StreamTest, SymbolicLinksAreNeverFollowed) {
  fsys::create_directory_symlink(outside_, root_ + "/link");
  auto hub = InotifyHub::shared();
  size_t before = hub->watchCount();
  ASSERT_TRUE(start());
  EXPECT_EQ(hub->watchCount(), before + 1) << "only the root itself";
  stream_->stop();
  stream_.reset();
  fsys::create_directory_symlink(root_, base_ + "/rootlink");
  EXPECT_FALSE(start(kCreateFlagNoDefer, milliseconds(30), base_ + "/rootlink"));
}

TEST_F(StreamTest, StartIsRefusedForWhatCannotBeWatched) {
  writeFile(base_ + "/file", "data");
  EXPECT_FALSE(start(kCreateFlagNoDefer, milliseconds(30), base_ + "/missing"));
  EXPECT_FALSE(start(kCreateFlagNoDefer, milliseconds(30), base_ + "/file"));
  StreamOptions o;
  o.path = root_;
  o.sinceWhen = 42;
  auto s = EventStreamFactory::system().createStream(o, [](const std::vector<Event>&) {});
  EXPECT_FALSE(s->start(loop_)) << "there is no history to replay";
}

TEST_F(StreamTest, AnnouncedChangesOfThisProcessAreNotDelivered) {
  std::string mine = root_ + "/mine", theirs = root_ + "/theirs";
  writeFile(mine, "data");
  ASSERT_TRUE(start());
  SelfChanges::shared().expect(mine, kEventFlagItemRemoved);
  fsys::remove(mine);
  writeFile(theirs, "data");
  ASSERT_TRUE(waitForFlags(theirs, M));
  EXPECT_EQ(flagsOf(mine), 0u);
}

TEST_F(StreamTest, ALostQueueIsAnsweredByARescanOfTheTree) {
  fsys::create_directories(root_ + "/sub");
  writeFile(root_ + "/sub/old", "x");
  // Older than the last drain: not reported again.
  auto old = fsys::last_write_time(root_ + "/sub/old") - std::chrono::hours(1);
  fsys::last_write_time(root_ + "/sub/old", old);
  ASSERT_TRUE(start());
  std::string changed = root_ + "/sub/changed";
  writeFile(changed, "data");
  ASSERT_TRUE(waitForFlags(changed, M));
  events_.clear();
  loseTheQueue();
  ASSERT_TRUE(waitForFlags(root_, kEventFlagMustScanSubDirs));
  ASSERT_TRUE(waitForFlags(changed, M)) << "a file that changed lately is reported again";
}

// After a lost queue each file is judged by what changed in it since its folder was last walked,
// never by its times against a clock: an untouched file is not reported however recent its times,
// while a file grown, one replaced by another file and a new one are, whatever their times say.
TEST_F(StreamTest, ALostQueueJudgesFilesByWhatChangedNotByTheirTimes) {
  const auto hourAgo = fsys::file_time_type::clock::now() - std::chrono::hours(1);
  writeFile(root_ + "/untouched", "data");
  writeFile(root_ + "/grown", "a");
  writeFile(root_ + "/replaced", "old");
  writeFile(outside_ + "/replacement", "new");
  ASSERT_TRUE(start());
  // Changes whose events the overflow below stands for, with times an hour back where they can be.
  std::ofstream(root_ + "/grown", std::ios::app) << "more";
  fsys::last_write_time(root_ + "/grown", hourAgo);
  fsys::rename(outside_ + "/replacement", root_ + "/replaced");
  fsys::last_write_time(root_ + "/replaced", hourAgo);
  writeFile(root_ + "/new", "data");
  fsys::last_write_time(root_ + "/new", hourAgo);
  ASSERT_TRUE(waitForFlags(root_ + "/new", M));
  events_.clear();
  loseTheQueue();
  ASSERT_TRUE(waitForFlags(root_, kEventFlagMustScanSubDirs));
  for (const char* changed : {"/grown", "/replaced", "/new"})
    EXPECT_TRUE(flagsOf(root_ + changed) & M) << changed;
  EXPECT_FALSE(flagsOf(root_ + "/untouched") & M) << "nothing changed in it";
  // A second loss finds nothing new.
  events_.clear();
  loseTheQueue();
  ASSERT_TRUE(waitForFlags(root_, kEventFlagMustScanSubDirs));
  for (const char* name : {"/grown", "/replaced", "/untouched", "/new"})
    EXPECT_FALSE(flagsOf(root_ + name) & M) << name;
}

// A folder knows its files by a hash of their names: two names that share it ("f49418" and
// "f54048") each keep their own stamp, so a change of either is found and the other, untouched,
// is not reported.
TEST_F(StreamTest, ALostQueueTellsApartFilesWhoseNamesShareAHash) {
  const std::string a = root_ + "/f49418", b = root_ + "/f54048";
  writeFile(a, "same");
  writeFile(b, "same");
  ASSERT_TRUE(start());
  for (const auto& [changed, untouched] : {std::pair{a, b}, std::pair{b, a}}) {
    SCOPED_TRACE(changed);
    // Its events stand for the ones lost: the same size, other times (and, moved in, another inode).
    writeFile(outside_ + "/other", "SAME");
    fsys::rename(outside_ + "/other", changed);
    ASSERT_TRUE(waitForFlags(changed, R));
    events_.clear();
    loseTheQueue();
    ASSERT_TRUE(waitForFlags(root_, kEventFlagMustScanSubDirs));
    EXPECT_TRUE(flagsOf(changed) & M);
    EXPECT_FALSE(flagsOf(untouched) & M);
  }
}

TEST_F(StreamTest, NoDeferDeliversTheFirstEventAtOnce) {
  // With a latency longer than the hang guard, only the immediate delivery can bring the event.
  ASSERT_TRUE(start(kCreateFlagNoDefer | kCreateFlagFileEvents, std::chrono::seconds(60)));
  writeFile(root_ + "/first", "data");
  ASSERT_TRUE(waitForFlags(root_ + "/first", C | M)) << "created and closed at once come as one event";
  EXPECT_EQ(batches_, 1);
}

TEST_F(StreamTest, NothingIsDeliveredAfterStop) {
  ASSERT_TRUE(start());
  stream_->stop();
  writeFile(root_ + "/after", "data");
  // A second stream on the same tree proves the change was seen by the system.
  std::vector<Event> other;
  StreamOptions o;
  o.path = root_;
  o.latency = milliseconds(30);
  o.flags = kCreateFlagNoDefer;
  auto second = EventStreamFactory::system().createStream(o, [&](const std::vector<Event>& b) {
    other.insert(other.end(), b.begin(), b.end());
  });
  ASSERT_TRUE(second->start(loop_));
  writeFile(root_ + "/after2", "data");
  ASSERT_TRUE(waitFor([&] {
    for (const auto& e : other)
      if (e.path == root_ + "/after2") return true;
    return false;
  }));
  EXPECT_TRUE(events_.empty());
  second->stop();
}

}  // namespace
}  // namespace platform::fsevents

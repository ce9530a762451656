// The file-event monitor over fake streams: the callback's rules for each kind of event, the rename
// pairing across batches, the guard runs, and the streams it makes.
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Monitor/FileEventMonitor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/tests/TestSupport.h"
#include "platform/fsevents/FakeEventStream.h"
#include "platform/runloop/RunLoop.h"

namespace {

using namespace platform::fsevents;
using scantest::TempDir;

// Short names keep the case table readable. They are or-ed together, since a single event can
// carry several changes, such as C | M.
constexpr uint32_t C = kEventFlagItemCreated, M = kEventFlagItemModified, R = kEventFlagItemRenamed,
                   D = kEventFlagItemRemoved, DIR = kEventFlagItemIsDir;

// Records the calls; answers as configured (nullopt: "not implemented").
struct Recorder : FileEventMonitorDelegate {
  // The answers steer the monitor: a true from modify or delete ends the handling of that event, a
  // false lets it go on to the next handler. Delete therefore starts as false, so that later
  // handlers are still seen.
  std::optional<bool> createAnswer = true, modifyAnswer = true, moveAnswer = true, deleteAnswer = false;
  std::vector<std::string> calls;
  std::optional<bool> onCreateFile(const std::string& p) override {
    // Returns before recording, so an unimplemented handler leaves no trace in calls.
    if (!createAnswer) return std::nullopt;
    calls.push_back("create " + p);
    return createAnswer;
  }
  std::optional<bool> onModifyFile(const std::string& p) override {
    if (!modifyAnswer) return std::nullopt;
    calls.push_back("modify " + p);
    return modifyAnswer;
  }
  std::optional<bool> onMoveFile(const std::optional<std::string>& a, const std::optional<std::string>& b) override {
    if (!moveAnswer) return std::nullopt;
    // A missing half of a move is written as "-", which tells a move out ("move a -") from a move
    // in ("move - b").
    calls.push_back("move " + a.value_or("-") + " " + b.value_or("-"));
    return moveAnswer;
  }
  std::optional<bool> onDeleteFile(const std::string& p) override {
    if (!deleteAnswer) return std::nullopt;
    calls.push_back("delete " + p);
    return deleteAnswer;
  }
};

// One batch of events with the calls and guard runs it must cause. The two answers come last and
// have defaults, so a row gives them only when it departs from them.
struct EventCase {
  const char* name;
  std::vector<std::pair<std::string, uint32_t>> events;  // name below the folder ("" none), flags; ids 10, 11, ...
  // A rename event does not say whether the item left or arrived; whether the path exists decides
  // that, so this list chooses the branch.
  std::vector<std::string> existing;                    // items present when the batch is handled
  std::vector<std::string> calls;                       // with "<d>" for the folder
  int guards;
  // Delegate answers.
  std::optional<bool> modifyAnswer = true, deleteAnswer = false;
};
// Found by GoogleTest through the argument's namespace; a failing case is then shown by its name
// instead of the raw bytes of the struct.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class CallbackTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(CallbackTest, FollowsTheRules) {
  const EventCase& c = GetParam();
  TempDir dir;
  // The files are made before the batch is delivered, because their presence is looked up while it
  // is handled. Making them causes no events, as the streams are fake.
  for (const auto& e : c.existing) dir.file(e, "x");
  FakeEventStreamFactory streams;
  int guards = 0;
  FileEventMonitor monitor(streams, platform::runloop::RunLoop::current(), [&] { ++guards; });
  auto rec = std::make_shared<Recorder>();
  rec->modifyAnswer = c.modifyAnswer;
  rec->deleteAnswer = c.deleteAnswer;
  ASSERT_TRUE(monitor.startMonitorDir(dir.path(), rec));
  std::vector<Event> batch;
  EventId id = 10;
  for (const auto& [name, flags] : c.events) batch.push_back({dir.path() + "/" + name, flags, id++});
  // The calls are compared right after this, so the batch has to be handled before deliver()
  // returns.
  streams.streamFor(dir.path())->deliver(batch);
  std::vector<std::string> expected;
  for (std::string call : c.calls) {
    for (size_t at; (at = call.find("<d>")) != std::string::npos;) call.replace(at, 3, dir.path());
    expected.push_back(call);
  }
  EXPECT_EQ(rec->calls, expected);
  EXPECT_EQ(guards, c.guards);
  // id is one past the last event by now. For the two events of RenameInside, 10 and 11, it is 12
  // and the record must hold 11.
  EXPECT_EQ((*monitor.monitorArray())[0]->syncEventID(), id - 1);
}

// In RenameInside, "a" is missing, so event 10 reports a move out and runs the guard; "b" exists
// and event 11 follows directly, so it is joined with "a" and runs no guard. MovedIn has no
// earlier half and reports "-" as its source. A removal runs the guard when the delete handler
// answers at all, and a true answer then keeps D | M from reaching modify. For C | M, modify is
// asked first and create follows only if it answers false. A created folder is not reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallbackTest,
    ::testing::Values(
        EventCase{"RenameInside", {{"a", R}, {"b", R}}, {"b"}, {"move <d>/a -", "move <d>/a <d>/b"}, 1},
        EventCase{"MovedOutRunsTheGuard", {{"gone", R}}, {}, {"move <d>/gone -"}, 1},
        EventCase{"MovedIn", {{"new", R}}, {"new"}, {"move - <d>/new"}, 0},
        EventCase{"RemovedRunsTheGuardAndGoesOn", {{"f", D | M}}, {}, {"delete <d>/f", "modify <d>/f"}, 1, true, false},
        EventCase{"RemovedWithoutDeleteHandlerRunsNoGuard", {{"f", D}}, {}, {}, 0, true, std::nullopt},
        EventCase{"RemovedHandledEndsTheEvent", {{"f", D | M}}, {}, {"delete <d>/f"}, 1, true, true},
        EventCase{"CreatedAndModifiedGiveModifyOnly", {{"f", C | M}}, {"f"}, {"modify <d>/f"}, 0},
        EventCase{"ModifyAnsweringNoAlsoGivesCreate", {{"f", C | M}}, {"f"}, {"modify <d>/f", "create <d>/f"}, 0, false},
        EventCase{"CreatedFolderGivesNothing", {{"d", C | DIR}}, {}, {}, 0},
        EventCase{"CreatedFile", {{"f", C}}, {"f"}, {"create <d>/f"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileEventMonitor, TheHalvesOfARenamePairAcrossBatches) {
  TempDir dir;
  // Only the new name exists, which makes "a" the half that left and "b" the half that arrived.
  dir.file("b", "x");
  FakeEventStreamFactory streams;
  FileEventMonitor monitor(streams, platform::runloop::RunLoop::current(), [] {});
  auto rec = std::make_shared<Recorder>();
  ASSERT_TRUE(monitor.startMonitorDir(dir.path(), rec));
  auto stream = streams.streamFor(dir.path());
  stream->deliver({{dir.path() + "/a", R, 41}});
  // Event 42 directly follows 41, so the two are paired although they come in separate batches.
  // The record has to carry the id and path of the first half from one batch to the next.
  stream->deliver({{dir.path() + "/b", R, 42}});
  ASSERT_EQ(rec->calls.size(), 2u);
  EXPECT_EQ(rec->calls[1], "move " + dir.path() + "/a " + dir.path() + "/b");
  auto record = (*monitor.monitorArray())[0];
  // After the pairing the record holds the second half, the latest rename seen, and not the first.
  EXPECT_EQ(record->lastRenameEventID(), 42u);
  EXPECT_EQ(record->lastPath(), dir.path() + "/b");
}

TEST(FileEventMonitor, StreamsAreMadeStartedAndStoppedAsTheyShouldBe) {
  FakeEventStreamFactory streams;
  auto& loop = platform::runloop::RunLoop::current();
  FileEventMonitor monitor(streams, loop, [] {});
  EXPECT_FALSE(monitor.monitorArray()) << "no array before the first successful start";
  streams.failStartFor("/bad");
  EXPECT_FALSE(monitor.startMonitorDir("/bad", std::make_shared<Recorder>()));
  // A failed start must not leave a record behind, so the array is still absent, which is not the
  // same as empty.
  EXPECT_FALSE(monitor.monitorArray());
  ASSERT_TRUE(monitor.startMonitorDir("/a", std::make_shared<Recorder>()));
  ASSERT_TRUE(monitor.startMonitorDir("/b", std::make_shared<Recorder>()));
  auto a = streams.streamFor("/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->options().latency, std::chrono::seconds(1));
  EXPECT_EQ(a->options().flags, 27u);
  EXPECT_EQ(a->options().sinceWhen, kEventIdSinceNow);
  // Compares addresses: the stream has to be scheduled on the very loop given to the monitor.
  EXPECT_EQ(a->runLoop(), &loop);
  monitor.stopMonitorDir("/a");
  // Stopping one folder must leave the others watched.
  EXPECT_EQ(streams.runningPaths(), (std::vector<std::string>{"/b"}));
  monitor.stopAllMonitor();
  EXPECT_TRUE(streams.runningPaths().empty());
  // Once made, the array stays and is merely emptied, unlike the missing array before the first
  // start.
  EXPECT_TRUE(monitor.monitorArray()->empty());
}

TEST(FileEventMonitorRecord, ASecondStartReplacesTheStream) {
  FakeEventStreamFactory streams;
  auto record = std::make_shared<FileEventMonitorRecord>(streams, platform::runloop::RunLoop::current(), [] {});
  record->setPath("/x");
  ASSERT_TRUE(record->startMonitor());
  // Fetched before the second start, so that the replaced stream can still be examined after it.
  auto first = streams.streamFor("/x");
  ASSERT_TRUE(record->startMonitor());
  EXPECT_TRUE(first->stopped());
  // A second stream left running on the same path would report its changes twice.
  EXPECT_EQ(streams.runningPaths().size(), 1u);
  record->stopMonitor();
  EXPECT_FALSE(record->running());
}

}  // namespace

// Batching of one stream: rename pairing, merging per path, and when a batch is due.
#include "platform/fsevents/EventBatcher.h"
#include "platform/fsevents/tests/EventFlagNames.h"

#include <gtest/gtest.h>

namespace platform::fsevents {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using testing::C, testing::M, testing::R, testing::D, testing::DIR;

struct Raw {
  const char* path;
  uint32_t flags;
  uint32_t cookie = 0;
};
struct Out {
  const char* path;
  uint32_t flags;
};

struct BatchCase {
  const char* name;
  std::vector<Raw> in;
  std::vector<Out> out;
  // Pairs (i, j) of output events whose ids must be consecutive (id[j] == id[i] + 1).
  std::vector<std::pair<size_t, size_t>> paired;
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class BatchTest : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchTest, GivesTheEventsInOrder) {
  const BatchCase& c = GetParam();
  EventBatcher b(seconds(1), true);
  auto t = clock::TimePoint{} + seconds(100);
  for (const Raw& r : c.in) b.add(r.path, r.flags, r.cookie, t);
  auto events = b.take();
  ASSERT_EQ(events.size(), c.out.size());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].path, c.out[i].path) << i;
    EXPECT_EQ(events[i].flags, c.out[i].flags) << i;
    if (i > 0) {
      EXPECT_GT(events[i].id, events[i - 1].id) << "ids grow in delivery order";
    }
  }
  for (auto [i, j] : c.paired) EXPECT_EQ(events[j].id, events[i].id + 1) << i << "," << j;
  // No event following a rename half may look like its partner unless it is one, nor may the next
  // batch's first event.
  auto next = b.take();
  b.add("/t/next", R, 0, t);
  auto following = b.take();
  for (size_t i = 0; i < events.size(); ++i) {
    bool isPair = std::find(c.paired.begin(), c.paired.end(), std::pair{i, i + 1}) != c.paired.end();
    EventId successor = i + 1 < events.size() ? events[i + 1].id : following[0].id;
    if ((events[i].flags & R) && !isPair) {
      EXPECT_NE(successor, events[i].id + 1) << i;
    }
  }
  EXPECT_TRUE(next.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchTest,
    ::testing::Values(
        BatchCase{"CreatedThenClosedMerge", {{"/t/a", C}, {"/t/a", M}}, {{"/t/a", C | M}}, {}},
        BatchCase{"OtherPathsStaySeparate", {{"/t/a", C}, {"/t/b", C}, {"/t/a", M}}, {{"/t/a", C | M}, {"/t/b", C}}, {}},
        BatchCase{"RenameHalvesPaired", {{"/t/a", R, 7}, {"/t/b", R, 7}}, {{"/t/a", R}, {"/t/b", R}}, {{0, 1}}},
        BatchCase{"LoneOldHalfThenOtherRename",
                  {{"/t/a", R, 7}, {"/t/c", R, 9}},
                  {{"/t/a", R}, {"/t/c", R}},
                  {}},
        BatchCase{"LoneOldHalfAtTheEnd", {{"/t/x", C}, {"/t/a", R, 7}}, {{"/t/x", C}, {"/t/a", R}}, {}},
        BatchCase{"LoneNewHalf", {{"/t/b", R, 8}, {"/t/b", M}}, {{"/t/b", R}, {"/t/b", M}}, {}},
        BatchCase{"RenameStartsAnewForItsPath",
                  {{"/t/a", M}, {"/t/a", R, 3}, {"/t/b", R, 3}, {"/t/a", C}},
                  {{"/t/a", M}, {"/t/a", R}, {"/t/b", R}, {"/t/a", C}},
                  {{1, 2}}},
        BatchCase{"FolderFlagsKept", {{"/t/d", C | DIR}, {"/t/d", D | DIR}}, {{"/t/d", C | D | DIR}}, {}},
        BatchCase{"PairAfterAnotherEvent",
                  {{"/t/a", R, 5}, {"/t/z", C}, {"/t/b", R, 5}},
                  {{"/t/a", R}, {"/t/z", C}, {"/t/b", R}},
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BatchTiming, NoDeferDeliversTheFirstEventAfterAQuietPeriodAtOnce) {
  EventBatcher b(seconds(1), true);
  auto settle = EventBatcher::kSettle;
  auto t0 = clock::TimePoint{} + seconds(100);
  EXPECT_FALSE(b.dueTime());
  b.add("/t/a", C, 0, t0);
  ASSERT_TRUE(b.dueTime());
  EXPECT_EQ(*b.dueTime(), t0 + settle);
  b.take();
  b.markDelivered(t0 + settle);
  // Within the latency of that delivery: gathered until a latency after it.
  b.add("/t/b", C, 0, t0 + milliseconds(200));
  EXPECT_EQ(*b.dueTime(), t0 + settle + seconds(1));
  b.take();
  b.markDelivered(t0 + seconds(1));
  // Quiet for a whole latency again: at once.
  b.add("/t/c", C, 0, t0 + seconds(3));
  EXPECT_EQ(*b.dueTime(), t0 + seconds(3) + settle);
  // A batch that came to nothing (all of it the process's own changes) is no delivery.
  b.take();
  b.add("/t/d", C, 0, t0 + seconds(3) + milliseconds(500));
  EXPECT_EQ(*b.dueTime(), t0 + seconds(3) + milliseconds(500) + settle);
}

TEST(BatchTiming, WithoutNoDeferEveryBatchWaitsTheLatency) {
  EventBatcher b(seconds(1), false);
  auto t0 = clock::TimePoint{} + seconds(100);
  b.add("/t/a", C, 0, t0);
  EXPECT_EQ(*b.dueTime(), t0 + seconds(1));
}

TEST(BatchTiming, AVeryLargeBatchIsDueEarly) {
  EventBatcher b(seconds(1), true);
  auto t0 = clock::TimePoint{} + seconds(100);
  b.add("/t/first", C, 0, t0);
  b.take();
  b.markDelivered(t0);
  auto t1 = t0 + milliseconds(10);
  for (size_t i = 0; i < EventBatcher::kMaxBatch; ++i) b.add("/t/f" + std::to_string(i), C, 0, t1);
  EXPECT_EQ(*b.dueTime(), t1);
}

}  // namespace
}  // namespace platform::fsevents

#include "platform/memory/FreeMemory.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "platform/clock/Clock.h"

namespace {

using namespace platform;
using memory::FreeMemoryReturner;
using std::chrono::milliseconds;

class FreeMemoryReturnerTest : public ::testing::Test {
 protected:
  std::shared_ptr<clock::VirtualClock> vc = std::make_shared<clock::VirtualClock>();
  clock::ScopedClock scoped{vc};
  dispatch::Queue q = dispatch::Queue::serial("free-memory");
  std::atomic<int> releases{0};

  // Moves the time on and lets what became due on q run.
  void pass(milliseconds d) {
    vc->advance(d);
    q.sync([] {});
  }
};

// One release per quiet spell, however much work came before it, and none while work goes on.
TEST_F(FreeMemoryReturnerTest, ReleasesOnceAQuietSpellFollowsTheLastWork) {
  dispatch::Queue queue = q;
  FreeMemoryReturner returner(milliseconds(2000), [this] { ++releases; }, queue);
  pass(milliseconds(5000));
  EXPECT_EQ(releases, 0);  // no work, nothing to give back

  for (int i = 0; i < 10; ++i) {
    returner.noteWork();
    pass(milliseconds(1000));  // work every second: never quiet for two
  }
  EXPECT_EQ(releases, 0);
  pass(milliseconds(3000));
  EXPECT_EQ(releases, 1);
  pass(milliseconds(10000));
  EXPECT_EQ(releases, 1);

  returner.noteWork();
  returner.noteWork();
  pass(milliseconds(1999));
  EXPECT_EQ(releases, 1);
  pass(milliseconds(2001));
  EXPECT_EQ(releases, 2);
}

TEST_F(FreeMemoryReturnerTest, AReleaseNotYetRunIsCancelledWithTheReturner) {
  {
    FreeMemoryReturner returner(milliseconds(2000), [this] { ++releases; }, q);
    returner.noteWork();
  }
  pass(milliseconds(10000));
  EXPECT_EQ(releases, 0);
}

// The steps added run before the release, in order, at every quiet spell.
TEST_F(FreeMemoryReturnerTest, StepsRunBeforeEachRelease) {
  std::vector<std::string> order;  // written on q only
  FreeMemoryReturner returner(milliseconds(2000), [&] { order.push_back("release"); }, q);
  returner.releaseFirst([&] {
    order.push_back("a");
    return std::optional<clock::TimePoint>();
  });
  returner.releaseFirst([&] {
    order.push_back("b");
    return std::optional<clock::TimePoint>();
  });
  pass(milliseconds(5000));
  EXPECT_TRUE(order.empty());
  returner.noteWork();
  pass(milliseconds(2000));
  returner.noteWork();
  pass(milliseconds(2000));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "release", "a", "b", "release"}));
}

// A step that can let go of its memory only later has the release run again a quiet spell after
// that time, and no sooner when work comes in between.
TEST_F(FreeMemoryReturnerTest, AStepThatLetsGoLaterHasTheReleaseRunAgain) {
  std::optional<clock::TimePoint> held = clock::now() + milliseconds(5000);  // what the step answers once
  FreeMemoryReturner returner(milliseconds(2000), [this] { ++releases; }, q);
  returner.releaseFirst([&] { return std::exchange(held, std::nullopt); });
  returner.noteWork();
  pass(milliseconds(2000));
  EXPECT_EQ(releases, 1);  // the step answers: until 5 s
  pass(milliseconds(4000));
  EXPECT_EQ(releases, 1);  // 6 s: not yet a quiet spell after it
  returner.noteWork();     // work at 6 s moves it on to 8 s
  pass(milliseconds(1500));
  EXPECT_EQ(releases, 1);
  pass(milliseconds(500));
  EXPECT_EQ(releases, 2);
  pass(milliseconds(10000));
  EXPECT_EQ(releases, 2);
}

// After a large block is freed, a smaller large one still gets a mapping of its own (the
// allocator's default would have raised its bound to the freed block's size and carved the next
// one out of a heap).
TEST(FreeMemory, LargeBlocksStayMappingsOfTheirOwnAfterALargerOneIsFreed) {
  ASSERT_TRUE(memory::returnLargeBlocks());
  void* (*volatile allocate)(size_t) = std::malloc;
  auto touch = [](void* p, size_t n) {
    std::memset(p, 1, n);
    return p;
  };
  void* big = touch(allocate(size_t(4) << 20), size_t(4) << 20);
  std::free(big);
  const size_t mappedBefore = ::mallinfo2().hblks;
  std::vector<void*> blocks;
  for (size_t size : {size_t(256) << 10, size_t(1) << 20, size_t(2) << 20})
    blocks.push_back(touch(allocate(size), size));
  EXPECT_EQ(::mallinfo2().hblks, mappedBefore + blocks.size());
  for (void* p : blocks) std::free(p);
  EXPECT_EQ(::mallinfo2().hblks, mappedBefore);
}

TEST(FreeMemory, ReturningFreeMemoryKeepsWhatIsInUse) {
  memory::limitArenas(4);
  std::vector<std::unique_ptr<char[]>> kept;
  for (int i = 0; i < 64; ++i) {
    kept.emplace_back(new char[64 * 1024]);
    kept.back()[0] = char(i);
  }
  memory::returnFreeMemory();
  for (int i = 0; i < 64; ++i) EXPECT_EQ(kept[size_t(i)][0], char(i));
}

// The room grown ahead is in memory before anything touches it (filling it then takes no page
// faults), and once ended, the free top goes back to the system with the next release.
TEST(FreeMemory, HeapRoomGrownAheadIsPresentAndGoesBackOnceEnded) {
  constexpr size_t kRoom = size_t(2) << 20;
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  auto* before = static_cast<char*>(::sbrk(0));
  ASSERT_TRUE(memory::populateHeapAhead(kRoom));
  auto* after = static_cast<char*>(::sbrk(0));
  ASSERT_GE(size_t(after - before), kRoom - kRoom / 8);  // less what the old top had free
  const uintptr_t from = (reinterpret_cast<uintptr_t>(before) + page - 1) & ~(page - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(after) & ~(page - 1);
  std::vector<unsigned char> present((to - from) / page);
  ASSERT_EQ(::mincore(reinterpret_cast<void*>(from), to - from, present.data()), 0);
  size_t absent = 0;
  for (unsigned char p : present) absent += (p & 1) ? 0 : 1;
  EXPECT_EQ(absent, 0u) << "of " << present.size() << " pages";

  // Blocks carved out of the room and filled: no fault for each new page.
  rusage start{};
  ::getrusage(RUSAGE_THREAD, &start);
  std::vector<char*> blocks;
  void* (*volatile allocate)(size_t) = std::malloc;
  for (size_t filled = 0; filled + (64 << 10) < kRoom / 2; filled += 64 << 10) {
    blocks.push_back(static_cast<char*>(allocate(64 << 10)));
    std::memset(blocks.back(), 7, 64 << 10);
  }
  rusage end{};
  ::getrusage(RUSAGE_THREAD, &end);
  EXPECT_LT(end.ru_minflt - start.ru_minflt, long(present.size() / 8));
  for (char* b : blocks) std::free(b);

  memory::endHeapAhead();
  memory::returnFreeMemory();
  EXPECT_LT(static_cast<char*>(::sbrk(0)), after - kRoom / 2) << "the room was given back";
}

}  // namespace

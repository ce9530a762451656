#include "platform/memory/FreeMemory.h"

#include <gtest/gtest.h>

#include <atomic>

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

}  // namespace

// The process table against the kernel's process files, for children this test starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>

#include "platform/fs/FileSystem.h"
#include "platform/testing/TempFolder.h"
#include "platform/proc/Child.h"
#include "Tools/AGDaemon/AGDaemon/MainService/ProcessMon/JorvProcessInfo.h"

using platform::testing::TempDir;

namespace {

struct Table {
  JorvProcessRecord* records = nullptr;
  int count = 0;
  ~Table() { std::free(records); }
  const JorvProcessRecord* find(pid_t pid) const {
    for (int i = 0; i < count; ++i)
      if (records[i].pid == pid) return &records[i];
    return nullptr;
  }
};

std::unique_ptr<Table> table(int sort, int count, bool descending) {
  auto t = std::make_unique<Table>();
  t->count = JorvGetProcessInfo(sort, count, descending, &t->records);
  return t;
}

uint64_t residentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * uint64_t(::sysconf(_SC_PAGESIZE));
}

// Children that wait for their input to close: copies of the system's cat with chosen names, one
// of them run as a user with a password entry and one as a user without.
class Children : public ::testing::Test {
 protected:
  void SetUp() override {
    start("com.veltrano.Aegiron.daemon-with-a-long-name", std::nullopt);
    start("plain", 65534);
    start("nameless-user", 4242);
  }
  void TearDown() override {
    for (auto& c : children_) {
      c->closeStdin();
      c->waitForExit();
    }
  }
  void start(const std::string& name, std::optional<uid_t> uid) {
    std::string exe = dir_ / name;
    ASSERT_TRUE(platform::fs::copyItem("/bin/cat", exe).ok());
    ::chmod(dir_.path().c_str(), 0755);
    platform::proc::SpawnOptions o;
    o.path = exe;
    o.argv = {exe};
    o.stdinMode = platform::proc::Stdio::Pipe;
    o.stdoutMode = platform::proc::Stdio::Pipe;
    if (uid) {
      o.uid = *uid;
      o.gid = *uid;
    }
    auto child = platform::proc::Child::spawn(std::move(o));
    ASSERT_TRUE(child.ok()) << child.error().description();
    // A line echoed back means the loader is done and cat sits in its read loop, so its memory
    // no longer grows while the table is compared with the kernel's figures.
    ASSERT_EQ(::write(child.value()->stdinFd(), "ready\n", 6), 6);
    char echo[6];
    size_t got = 0;
    while (got < sizeof echo) {
      ssize_t n = ::read(child.value()->stdoutFd(), echo + got, sizeof echo - got);
      ASSERT_GT(n, 0) << name << " ended before it echoed";
      got += size_t(n);
    }
    children_.push_back(child.value());
    names_.push_back(name);
    uids_.push_back(uid.value_or(::geteuid()));
  }
  TempDir dir_{"/tmp"};
  std::vector<std::shared_ptr<platform::proc::Child>> children_;
  std::vector<std::string> names_;
  std::vector<uid_t> uids_;
};

}  // namespace

TEST_F(Children, EverySortOrderAgreesWithTheKernel) {
  struct Case {
    int sort;
    bool descending;
    const char* what;
  };
  const Case cases[] = {{0, false, "table order"},      {kJorvSortByPid, false, "pid"},
                        {kJorvSortByPid, true, "pid, descending"}, {kJorvSortByResident, false, "resident"},
                        {kJorvSortByResident, true, "resident, descending"}, {kJorvSortByVirtual, false, "virtual"},
                        {kJorvSortByVirtual, true, "virtual, descending"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = table(c.sort, 0, c.descending);
    ASSERT_GT(t->count, int(children_.size()));
    for (size_t i = 0; i < children_.size(); ++i) {
      const JorvProcessRecord* r = t->find(children_[i]->pid());
      ASSERT_NE(r, nullptr) << names_[i];
      EXPECT_EQ(r->ppid, ::getpid());
      EXPECT_EQ(r->uid, uids_[i]);
      EXPECT_EQ(std::string(r->name), names_[i]);
      EXPECT_EQ(std::string(r->path), dir_ / names_[i]);
      EXPECT_NEAR(double(r->residentSize), double(residentOf(r->pid)), 1 << 20);
      EXPECT_GT(r->virtualSize, r->residentSize);
      EXPECT_EQ(r->threadCount, 1);
      EXPECT_EQ(r->flags & kJorvFlag64Bit, kJorvFlag64Bit);
      EXPECT_GT(r->sampleTime, 1700000000LL * 1000000);
    }
    for (int i = 1; i < t->count; ++i) {
      const auto &a = t->records[i - 1], &b = t->records[i];
      switch (c.sort) {
        case kJorvSortByPid: EXPECT_EQ(c.descending ? a.pid > b.pid : a.pid < b.pid, true); break;
        case kJorvSortByResident:
          EXPECT_TRUE(c.descending ? a.residentSize >= b.residentSize : a.residentSize <= b.residentSize);
          break;
        case kJorvSortByVirtual:
          EXPECT_TRUE(c.descending ? a.virtualSize >= b.virtualSize : a.virtualSize <= b.virtualSize);
          break;
        default: EXPECT_LT(a.pid, b.pid);
      }
    }
  }
}

TEST_F(Children, UserNamesFromThePasswordDatabase) {
  auto t = table(0, 0, false);
  EXPECT_STREQ(t->find(children_[1]->pid())->user, "nobody");
  EXPECT_STREQ(t->find(children_[2]->pid())->user, "N/A");
}

TEST_F(Children, CountsAreClampedToTheTable) {
  auto all = table(kJorvSortByPid, 0, false);
  ASSERT_GT(all->count, 3);
  auto top = table(kJorvSortByPid, 3, true);
  ASSERT_EQ(top->count, 3);
  auto after = table(kJorvSortByPid, 0, false);
  // The three highest pids. Other processes start and end between the reads, so only those seen
  // both before and after (alive throughout) are bound to be among them when they are higher.
  EXPECT_GT(top->records[0].pid, top->records[1].pid);
  EXPECT_GT(top->records[1].pid, top->records[2].pid);
  for (auto& c : children_) EXPECT_GE(top->records[0].pid, c->pid());
  std::set<int32_t> inTop{top->records[0].pid, top->records[1].pid, top->records[2].pid};
  for (int i = 0; i < after->count; ++i) {
    int32_t pid = after->records[i].pid;
    if (pid > top->records[2].pid && all->find(pid) != nullptr) { EXPECT_EQ(inTop.count(pid), 1u) << pid; }
  }
  // More than there are: every process once, nothing read or written past the table.
  for (int sort : {0, kJorvSortByPid, kJorvSortByResident, kJorvSortByVirtual}) {
    SCOPED_TRACE(sort);
    auto more = table(sort, all->count + 100000, false);
    ASSERT_GT(more->count, 0);
    std::set<int32_t> pids;
    for (int i = 0; i < more->count; ++i) {
      EXPECT_GT(more->records[i].pid, 0);
      EXPECT_TRUE(pids.insert(more->records[i].pid).second) << more->records[i].pid;
    }
    for (auto& c : children_) EXPECT_EQ(pids.count(c->pid()), 1u);
  }
  auto two = table(kJorvSortByResident, 2, true);
  ASSERT_EQ(two->count, 2);
  EXPECT_GE(two->records[0].residentSize, two->records[1].residentSize);
  EXPECT_EQ(JorvGetProcessInfo(0, 0, false, nullptr), -1);
}

TEST(ProcessChecks, SixtyFourBit) {
  EXPECT_EQ(JorvCheckProcess64bit(::getpid()), 1);
  EXPECT_EQ(JorvCheckProcess64bit(0), -1);
  EXPECT_EQ(JorvCheckProcess64bit(0x3fffffff), -1);
  EXPECT_EQ(IsHardware64bitCapable(), 1);
}

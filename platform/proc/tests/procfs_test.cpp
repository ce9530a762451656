#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fs/Fd.h"
#include "platform/fs/FileSystem.h"
#include "platform/testing/TempFolder.h"
#include "platform/proc/ProcFs.h"

namespace platform::proc {
namespace {

using platform::testing::TempDir;
using platform::testing::writeFile;

// A stat line with the given command field and the fields the table reads.
std::string statLine(pid_t pid, const std::string& command, pid_t ppid, pid_t session, uint64_t start) {
  // Fields 3.. : state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice threads itreal starttime vsize rss ...
  return std::to_string(pid) + " (" + command + ") S " + std::to_string(ppid) + " " + std::to_string(pid) + " " +
         std::to_string(session) + " 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 3 0 " + std::to_string(start) +
         " 10485760 256 18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 2 0 0 0 0 0\n";
}

std::string statusText(const std::string& name, uid_t ruid, uid_t euid, gid_t rgid, gid_t egid) {
  return "Name:\t" + name + "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t1\nPid:\t1\nPPid:\t0\n"
         "Uid:\t" + std::to_string(ruid) + "\t" + std::to_string(euid) + "\t" + std::to_string(euid) + "\t" +
         std::to_string(euid) + "\nGid:\t" + std::to_string(rgid) + "\t" + std::to_string(egid) + "\t" +
         std::to_string(egid) + "\t" + std::to_string(egid) + "\nThreads:\t3\n";
}

struct FixtureProcess {
  pid_t pid;
  std::string command;  // the kernel's comm
  std::string exe;      // exe link target; empty: no link (kernel thread / no permission)
  pid_t ppid;
  pid_t session;
  uid_t ruid, euid;
  gid_t rgid, egid;
  uint64_t start;
};

// A procfs tree laid out like the kernel's, with awkward entries: a command holding ") (" and
// spaces, a program replaced while running, a process without an exe link, a malformed stat, and
// entries that are not pids.
class ProcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& p : processes_) {
      std::string dir = tmp_ / std::to_string(p.pid);
      ASSERT_TRUE(fs::createDirectories(dir).ok());
      writeFile(dir + "/stat", statLine(p.pid, p.command, p.ppid, p.session, p.start));
      writeFile(dir + "/status", statusText(p.command, p.ruid, p.euid, p.rgid, p.egid));
      writeFile(dir + "/comm", p.command + "\n");
      if (!p.exe.empty()) {
        ASSERT_EQ(::symlink(p.exe.c_str(), (dir + "/exe").c_str()), 0);
      }
    }
    ASSERT_TRUE(fs::createDirectories(tmp_ / "900").ok());
    writeFile(tmp_ / "900/stat", "900 (broken S 1\n");
    writeFile(tmp_ / "900/status", statusText("broken", 0, 0, 0, 0));
    ASSERT_TRUE(fs::createDirectories(tmp_ / "self").ok());
    ASSERT_TRUE(fs::createDirectories(tmp_ / "sys").ok());
    writeFile(tmp_ / "uptime", "1.0 1.0\n");
  }

  TempDir tmp_;
  std::vector<FixtureProcess> processes_ = {
      {1, "init", "/sbin/init", 0, 1, 0, 0, 0, 0, 5},
      {42, "ev il) (x y", "/opt/Aegiron.app/Contents/MacOS/Aegiron", 1, 42, 501, 501, 20, 20, 7000},
      {77, "com.veltrano.Ae", "/Library/com.veltrano.Aegiron.daemon (deleted)", 1, 77, 0, 0, 0, 0, 9000},
      {300, "kworker/0:1", "", 2, 0, 0, 0, 0, 0, 12},
      {512, "setuid", "/usr/bin/setuid-tool", 42, 42, 501, 0, 20, 0, 12345678901234ull},
  };
};

TEST_F(ProcFixture, NamePathStartTimeAndIdentity) {
  ProcFs procfs(tmp_.path());
  struct Expect {
    pid_t pid;
    std::optional<std::string> name, path;
  } cases[] = {
      {1, "init", "/sbin/init"},
      {42, "Aegiron", "/opt/Aegiron.app/Contents/MacOS/Aegiron"},
      // A program replaced while running keeps the name of its executable.
      {77, "com.veltrano.Aegiron.daemon", "/Library/com.veltrano.Aegiron.daemon (deleted)"},
      // Without an exe link the kernel's command name stands in.
      {300, "kworker/0:1", std::nullopt},
      {4242, std::nullopt, std::nullopt},
      {0, std::nullopt, std::nullopt},
      {-1, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(procfs.name(c.pid), c.name);
    EXPECT_EQ(procfs.path(c.pid), c.path);
  }
  EXPECT_EQ(procfs.startTime(42), 7000u);
  EXPECT_EQ(procfs.startTime(512), 12345678901234ull);
  EXPECT_EQ(procfs.startTime(900), std::nullopt);  // malformed stat

  auto id = procfs.identity(512);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, (Identity{501, 0, 20, 0, 42, 42}));
  EXPECT_EQ(procfs.identity(900), std::nullopt);
  EXPECT_EQ(procfs.identity(4242), std::nullopt);
}

TEST_F(ProcFixture, TableListsEveryReadableProcess) {
  ProcFs procfs(tmp_.path());
  EXPECT_EQ(procfs.pids(), (std::vector<pid_t>{1, 42, 77, 300, 512, 900}));
  auto table = procfs.list();
  std::vector<pid_t> pids;
  for (const auto& r : table) pids.push_back(r.pid);
  EXPECT_EQ(pids, (std::vector<pid_t>{1, 42, 77, 300, 512}));  // the malformed one is left out
  const ProcessRecord& evil = table[1];
  EXPECT_EQ(evil.ppid, 1);
  EXPECT_EQ(evil.uid, 501u);
  EXPECT_EQ(evil.name, "Aegiron");
  EXPECT_EQ(evil.threadCount, 3);
  EXPECT_EQ(evil.virtualSize, 10485760u);
  EXPECT_EQ(evil.residentSize, 256u * uint64_t(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(evil.cpuTime, int64_t(300) * 1000000 / ::sysconf(_SC_CLK_TCK));
  EXPECT_EQ(table[3].path, "");
  EXPECT_EQ(table[4].uid, 0u);  // the effective uid

  // The executables alone: the paths of the table, without the process that has no exe link.
  std::vector<ProcessExecutable> expected;
  for (const auto& r : table)
    if (!r.path.empty()) expected.push_back({r.pid, r.path});
  EXPECT_EQ(procfs.executables(), expected);
}

TEST(ProcStatLine, Parsing) {
  struct Case {
    std::string text;
    bool ok;
    std::string command;
  } cases[] = {
      {statLine(5, "a b", 1, 5, 9), true, "a b"},
      {statLine(5, ") (", 1, 5, 9), true, ") ("},
      {statLine(5, "", 1, 5, 9), true, ""},
      {"5 (x) S 1 2", false, ""},
      {"x (y) " + statLine(5, "z", 1, 5, 9).substr(6), false, ""},
      {"5 no parens S 1 2 3", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parseStatLine(c.text);
    ASSERT_EQ(s.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(s->command, c.command);
      EXPECT_EQ(s->pid, 5);
      EXPECT_EQ(s->ppid, 1);
      EXPECT_EQ(s->startTime, 9u);
    }
  }
}

TEST(ProcMapsLine, Parsing) {
  struct Case {
    std::string line;
    bool ok;
    uint64_t start = 0, end = 0, inode = 0;
    unsigned major = 0, minor = 0;
    std::string path = {};
    bool executable = false, deleted = false;
  } cases[] = {
      {"7fc6103be000-7fc610514000 r-xp 00026000 fe:00 332835                     /usr/lib/x86_64-linux-gnu/libc.so.6",
       true, 0x7fc6103be000, 0x7fc610514000, 332835, 0xfe, 0, "/usr/lib/x86_64-linux-gnu/libc.so.6", true},
      {"00400000-00452000 r--p 00000000 08:02 173521      /tmp/a b/lib x.so (deleted)\n", true, 0x400000, 0x452000,
       173521, 8, 2, "/tmp/a b/lib x.so", false, true},
      {"7ffd1b5f4000-7ffd1b5f6000 r-xp 00000000 00:00 0                          [vdso]", true, 0x7ffd1b5f4000,
       0x7ffd1b5f6000, 0, 0, 0, "[vdso]", true},
      {"7f0000000000-7f0000001000 rwxp 00000000 00:00 0 ", true, 0x7f0000000000, 0x7f0000001000, 0, 0, 0, "", true},
      {"7f00-7f10 r-xp 00000000 103:05 12 /memfd:payload (deleted)", true, 0x7f00, 0x7f10, 12, 0x103, 5,
       "/memfd:payload", true, true},
      {"7f10-7f00 r-xp 00000000 00:00 0", false},
      {"7f00-7f10 r-x 00000000 00:00 0", false},
      {"7f00-7f10 r-xp 00000000 0000 0", false},
      {"7f00-7f10 r-xp 00000000 00:00 x", false},
      {"zz-7f10 r-xp 00000000 00:00 0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = parseMapsLine(c.line);
    ASSERT_EQ(m.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(m->start, c.start);
    EXPECT_EQ(m->end, c.end);
    EXPECT_EQ(m->inode, c.inode);
    EXPECT_EQ(m->device, uint64_t(makedev(c.major, c.minor)));
    EXPECT_EQ(m->path, c.path);
    EXPECT_EQ(m->executable(), c.executable);
    EXPECT_EQ(m->deleted, c.deleted);
  }
}

TEST(ProcFsLive, MappingsNameTheExecutableAndItsFiles) {
  ProcFs procfs;
  auto maps = procfs.mappings(::getpid());
  ASSERT_TRUE(maps.ok());
  auto exe = procfs.executableIdentity(::getpid());
  ASSERT_TRUE(exe);
  bool sawExecutable = false;
  for (const auto& m : *maps) {
    if (!m.executable() || m.inode == 0) continue;
    if (m.device == exe->device && m.inode == exe->inode) sawExecutable = true;
    // The file behind a mapping, for a reader that may open it.
    if (::geteuid() == 0) {
      auto st = procfs.mappedFile(::getpid(), m);
      ASSERT_TRUE(st) << m.path;
      EXPECT_EQ(uint64_t(st->st_ino), m.inode) << m.path;
    }
  }
  EXPECT_TRUE(sawExecutable);
  EXPECT_FALSE(procfs.mappings(0).ok());
}

TEST(ProcFs, MapsTextGivesEachMappingAndRefusesMalformedLines) {
  const std::string text =
      "55ed593d0000-55ed593d5000 r-xp 00002000 fe:00 10953505                   /usr/bin/sleep\n"
      "7f00-7f10 r-xp 00000000 fe:00 12 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7ffd1b5f4000-7ffd1b5f6000 r-xp 00000000 00:00 0                          [vdso]\n";
  auto maps = parseMappings(text);
  ASSERT_TRUE(maps);
  ASSERT_EQ(maps->size(), 3u);
  EXPECT_EQ((*maps)[0].path, "/usr/bin/sleep");
  EXPECT_EQ((*maps)[1].start, 0x7f00u);
  EXPECT_EQ((*maps)[2].inode, 0u);
  for (const char* bad : {"Anonymous: 4 kB\n", "7f00-7f10 r-xp 00000000 fe:00 12 /x\nSize: 4 kB\n", "7f00-7f10 r-xp\n"})
    EXPECT_FALSE(parseMappings(bad)) << bad;
}

// A write into a private file mapping made executable leaves the file's page alone and gives the
// process a private copy, an anonymous page; the pages of another mapping of the same file stay
// the file's, and only the ranges asked about are looked at.
TEST(ProcFsLive, AWriteIntoMappedCodeShowsAsAnAnonymousPage) {
  platform::fs::UniqueFd exe(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(exe);
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  void* written = ::mmap(nullptr, 2 * page, PROT_READ | PROT_EXEC, MAP_PRIVATE, exe.get(), 0);
  void* untouched = ::mmap(nullptr, page, PROT_READ | PROT_EXEC, MAP_PRIVATE, exe.get(), 0);
  ASSERT_NE(written, MAP_FAILED);
  ASSERT_NE(untouched, MAP_FAILED);
  ASSERT_EQ(*static_cast<volatile const char*>(untouched), 0x7f);  // faulted in, read only
  const uintptr_t w = reinterpret_cast<uintptr_t>(written), u = reinterpret_cast<uintptr_t>(untouched);
  {
    // As a tracer writes: through the process's memory file, whatever the protection; into the
    // mapping's second page.
    platform::fs::UniqueFd mem(::open("/proc/self/mem", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(mem);
    char same = 0;
    ASSERT_EQ(::pread(mem.get(), &same, 1, off_t(w + page)), 1);
    ASSERT_EQ(::pwrite(mem.get(), &same, 1, off_t(w + page)), 1);
  }
  std::vector<char> heap(64 * page, 1);  // the process's own pages
  const uintptr_t h = reinterpret_cast<uintptr_t>(heap.data());
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    const char* what;
    Ranges ranges;
    std::optional<size_t> first;
  } cases[] = {
      {"the written mapping", {{w, w + 2 * page}}, 0},
      {"only its page that was not written", {{w, w + page}}, std::nullopt},
      {"the mapping only read", {{u, u + page}}, std::nullopt},
      {"the written one after the read one", {{u, u + page}, {w, w + 2 * page}}, 1},
      {"heap memory", {{u, u + page}, {h, h + heap.size()}}, 1},
      {"nothing asked", {}, std::nullopt},
      {"an empty range", {{w + page, w + page}}, std::nullopt},
      {"past the end of the address space", {{uint64_t(1) << 62, (uint64_t(1) << 62) + page}}, std::nullopt},
  };
  ProcFs procfs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto found = procfs.firstRangeWithAnonymousPages(::getpid(), c.ranges);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, c.first);
  }
  EXPECT_FALSE(procfs.firstRangeWithAnonymousPages(0, {{w, w + page}}).ok());
  // More pages than it reads: refused before anything is read.
  auto tooMany = procfs.firstRangeWithAnonymousPages(::getpid(), {{w, w + 2 * page}, {u, u + page}}, 2);
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.error().code, EFBIG);
  EXPECT_TRUE(procfs.firstRangeWithAnonymousPages(::getpid(), {{w, w + 2 * page}}, 2).ok());
  ::munmap(written, 2 * page);
  ::munmap(untouched, page);
}

TEST(ProcFsLive, APeerInNamespacesOfItsOwnIsOther) {
  ProcFs procfs;
  EXPECT_EQ(procfs.sharesNamespaces(::getpid()), NamespaceCheck::Same);
  EXPECT_EQ(procfs.sharesNamespaces(0), NamespaceCheck::Gone);
  // A child in a user namespace of its own, and one in a pid namespace of its own below it.
  for (int flags : {CLONE_NEWUSER, CLONE_NEWUSER | CLONE_NEWPID}) {
    SCOPED_TRACE(flags);
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    if (child == 0) {
      if (::unshare(flags) != 0) ::_exit(2);
      pid_t inner = flags & CLONE_NEWPID ? ::fork() : 0;
      if (inner > 0) {
        // Reports the inner process's pid as this namespace sees it, then waits with it.
        if (::write(ready[1], &inner, sizeof inner) != sizeof inner) ::_exit(3);
        int status = 0;
        ::waitpid(inner, &status, 0);
        ::_exit(0);
      }
      if (inner == 0 && !(flags & CLONE_NEWPID)) {
        pid_t self = ::getpid();
        if (::write(ready[1], &self, sizeof self) != sizeof self) ::_exit(3);
      }
      char b;
      (void)::read(go[0], &b, 1);
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    pid_t peer = 0;
    ASSERT_EQ(::read(ready[0], &peer, sizeof peer), ssize_t(sizeof peer));
    EXPECT_EQ(procfs.sharesNamespaces(peer), NamespaceCheck::Other);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  }
}

// What the kernel says of a child of an ordinary user: its files are that user's while it is
// dumpable and root's once it is not (the <pid> folder itself stays the user's either way), and a
// seccomp filter it runs under shows.
TEST(ProcFsLive, TheGuardIsWhatTheKernelSaysOfTheProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  constexpr uid_t kUser = 1234;
  struct Case {
    const char* what;
    bool protect;
    bool filter;
    uid_t owner;
    int seccompMode;
  } cases[] = {
      {"dumpable", false, false, kUser, 0},
      {"not dumpable", true, false, 0, 0},
      {"not dumpable, under a filter", true, true, 0, 2},
  };
  ProcFs procfs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    if (child == 0) {
      if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) ::_exit(2);
      // Leaving root made it non-dumpable; an ordinary process is dumpable until it says otherwise.
      if (::prctl(PR_SET_DUMPABLE, c.protect ? 0 : 1, 0, 0, 0) != 0) ::_exit(3);
      if (c.filter) {
        sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        sock_fprog program{1, &allow};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
          ::_exit(4);
      }
      if (::write(ready[1], "r", 1) != 1) ::_exit(5);
      char b;
      (void)::read(go[0], &b, 1);
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    char b;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    auto guard = procfs.guard(child);
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->entriesOwner, c.owner);
    EXPECT_EQ(guard->tracer, 0);
    EXPECT_EQ(guard->seccompMode, c.seccompMode);
    EXPECT_EQ(guard->seccompFilters, c.filter ? 1 : 0);
    struct stat folder {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(child)).c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, kUser);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
    EXPECT_FALSE(procfs.guard(child)) << "gone";
  }
}

TEST(ProcFsLive, ThisProcess) {
  ProcFs procfs;
  pid_t self = ::getpid();
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  EXPECT_EQ(procfs.path(self), std::string(exe, size_t(n)));
  EXPECT_EQ(procfs.name(self), fs::lastPathComponent(std::string(exe, size_t(n))));
  auto id = procfs.identity(self);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->realUid, ::getuid());
  EXPECT_EQ(id->effectiveUid, ::geteuid());
  EXPECT_EQ(id->realGid, ::getgid());
  EXPECT_EQ(id->sessionId, ::getsid(0));
  EXPECT_EQ(id->parentPid, ::getppid());
  EXPECT_TRUE(procfs.startTime(self).has_value());
  bool found = false;
  for (const auto& r : procfs.list()) found = found || r.pid == self;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace platform::proc

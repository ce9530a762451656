// Real crashes of a child program (fnc_crash_child, built like the application) and the report
// each leaves for the next start.
#include "aegiron_build_paths.h"
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crashreport/crash/capture/FNCRawCrashConverter.h"
#include "crashreport/crash/tests/CrashChildProcess.h"
#include "crashreport/model/FNCWireModel.h"
#include "crashreport/store/FNCDataManager.h"
#include "platform/testing/TempFolder.h"

extern char** environ;

namespace fennic {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kChild = FNC_CRASH_CHILD;

// A file that can't be opened gives an empty string, not a failure, so a child that wrote nothing
// and a missing output file look the same to the callers.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folder below a child's root where its reports lie. The raw dumps and the stored package are
// both looked up here, so this path has to follow the store's own layout.
std::string crashFolder(const std::string& root) { return root + "/com.veltrano.fennic/v1/FNCDataManager/CrashData"; }

// One run of the child. The output is read from its files anew on each call, so it is complete
// only once the child has ended; status is filled in by wait().
struct Child {
  std::string root, mode;
  pid_t pid = -1;
  int status = 0;
  bool ended = false;
  std::string out() const { return readAll(root + "/stdout.txt"); }
  std::string err() const { return readAll(root + "/stderr.txt"); }
};

// Creates the root first, because the spawn opens the two output files inside it and can create
// files but not folders. The child is left running: a caller has to pass it to wait() before it
// looks at the status.
Child start(const std::string& root, const std::string& mode, int threads = 2) {
  Child c{root, mode};
  std::system(("mkdir -p '" + root + "'").c_str());
  c.pid = testing::spawnCrashChild(kChild, {"--root", root, "--mode", mode, "--threads", std::to_string(threads)},
                                   root + "/stdout.txt", root + "/stderr.txt");
  EXPECT_GT(c.pid, 0);
  return c;
}

// Polls until the child ends or the deadline passes (then it is killed and reported as hung).
void wait(Child& c, std::chrono::seconds limit) { c.ended = testing::waitCrashChild(c.pid, c.status, limit); }

// The dump's name ends with the pid of the process that crashed, so this has to be asked with the
// crashed child and not with a later start on the same root.
bool leftARawDump(const Child& c) {
  return access((crashFolder(c.root) + "/fennic-data-RawCrash-" + std::to_string(c.pid)).c_str(), F_OK) == 0;
}

// Accepts either form of the report. A child whose second phase completed has already turned its
// raw dump into the stored package, while one that was cut short leaves only the dump.
bool leftAReport(const Child& c) {
  return leftARawDump(c) || access((crashFolder(c.root) + "/fennic-data-CrashData").c_str(), F_OK) == 0;
}

// Opens the store in the test's own process, so it is called only after the child working on that
// root has ended. No stored package gives an empty list.
std::vector<std::shared_ptr<const FNCExceptionUpload>> storedRecords(const std::string& root) {
  FNCDataManager store(root);
  auto package =
      store.fetchObjWithKey(std::string(FNCPersistentExceptionsKey), FNCPersistenceTypeCrash).objectAs<FNCExceptionUploadPackage>();
  if (!package) return {};
  return objectsIn<FNCExceptionUpload>(package->list);
}

// The next start: the raw dumps become stored records.
int finishConversion(Child& c) {
  // Waits for a child started in mode "none", which has to exit with 0 instead of a signal, and
  // returns the count it printed. The prefix "CONVERTED " is 10 characters long, so "CONVERTED 1"
  // is read from its eleventh character and gives 1.
  wait(c, std::chrono::seconds(15));
  EXPECT_TRUE(c.ended && WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) << c.err();
  std::string out = c.out();
  EXPECT_EQ(out.rfind("CONVERTED ", 0), 0u) << out;
  return std::atoi(out.c_str() + 10);
}

// A start on its own, begun and waited for in one step. Tests that run several starts at once call
// start() and finishConversion() separately.
int convert(const std::string& root) {
  Child c = start(root, "none");
  return finishConversion(c);
}

// The build-id of an ELF file, from its note sections, as lower-case hexadecimal digits.
std::string buildIdOf(const std::string& path) {
  std::string f = readAll(path);
  if (f.size() < sizeof(Elf64_Ehdr)) return {};
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(f.data());
  for (int i = 0; i < eh->e_shnum; ++i) {
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(f.data() + eh->e_shoff + i * eh->e_shentsize);
    if (sh->sh_type != SHT_NOTE) continue;
    // Notes follow each other, each a 12-byte header, a name and a descriptor, the last two padded
    // to 4 bytes. With a 4-byte name and a 20-byte descriptor, the descriptor begins at at + 16
    // and the next note at at + 36; the 20 bytes become 40 digits.
    size_t at = sh->sh_offset, end = sh->sh_offset + sh->sh_size;
    while (at + sizeof(Elf64_Nhdr) <= end) {
      const auto* n = reinterpret_cast<const Elf64_Nhdr*>(f.data() + at);
      size_t desc = at + sizeof *n + ((n->n_namesz + 3) & ~3u);
      if (n->n_type == NT_GNU_BUILD_ID) {
        std::string hex;
        char b[3];
        for (unsigned k = 0; k < n->n_descsz; ++k) {
          snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(f[desc + k]));
          hex += b;
        }
        return hex;
      }
      at = desc + ((n->n_descsz + 3) & ~3u);
    }
  }
  return {};
}

class CrashChild : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resource limits are inherited by spawned processes, so the core size of zero set here holds
    // for each crash child too.
    struct rlimit none {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    top_ = platform::testing::makeTempFolder("fnc-crash-child");
  }
  void TearDown() override { std::system(("rm -rf '" + top_ + "'").c_str()); }
  std::string top_;
};

// A segmentation fault at 0x10 in fnc_test_crash_site_segv, with workers parked.
void expectSegvRecord(const FNCExceptionUpload& r, int workers) {
  EXPECT_EQ(r.type, "100");
  EXPECT_EQ(r.expName, "SIGSEGV");
  EXPECT_EQ(r.expMessage, "SEGV_MAPERR");
  EXPECT_EQ(r.expAddr, "0x0000000000000010");
  EXPECT_EQ(r.crashThread, "0 fnc_crash_child");
  EXPECT_NE(r.callStack->find("fnc_test_crash_site_segv"), std::string::npos) << *r.callStack;
  EXPECT_NE(r.callStack->find("fnc_test_crash_caller"), std::string::npos) << *r.callStack;
  // The map is dereferenced from here on, so a missing one has to end the check. ASSERT returns
  // from this helper only; the calling test goes on.
  ASSERT_TRUE(r.allStacks);
  // The crashed thread comes on top of the workers: 3 workers need at least 4 stacks. It is a
  // lower bound because the watchdog has a stack here as well.
  EXPECT_GE(static_cast<int>(r.allStacks->size()), workers + 1);
  int parked = 0;
  for (int k = 0; k < workers; ++k) {
    for (const auto& [key, value] : *r.allStacks) {
      std::string name = key.description();
      // Keys have the form "0 fnc_crash_child", index then name, so a worker is found by the last
      // 8 characters, the length of "worker-0". Only one-digit worker numbers can match;
      // "worker-10" would already be 9 characters.
      if (name.size() > 8 && name.substr(name.size() - 8) == "worker-" + std::to_string(k) &&
          value.description().find("fnc_test_worker_park") != std::string::npos) {
        ++parked;
      }
    }
  }
  EXPECT_EQ(parked, workers);
  // The watchdog, which no signal reaches, shows the stack it walked itself.
  int watchdogs = 0;
  for (const auto& [key, value] : *r.allStacks) {
    if (key.description().find("fennic.watchdog") == std::string::npos) continue;
    ++watchdogs;
    EXPECT_NE(value.description().find("fnc_raw_watchdog_main"), std::string::npos) << value.description();
  }
  EXPECT_EQ(watchdogs, 1);
  auto libs = objectsIn<FNCAppInfo>(r.libInfos);
  bool child = false;
  for (const auto& lib : libs) {
    if (lib->name != "fnc_crash_child") continue;
    child = true;
    // The expected build-id is read from the program file on disk, so the record has to name
    // exactly the binary that crashed.
    EXPECT_EQ(lib->UUID, buildIdOf(kChild));
    EXPECT_EQ(lib->arch, "x86_64");
    ASSERT_TRUE(lib->valueMap);
    EXPECT_EQ((*lib->valueMap)["A39"].description().rfind("0x", 0), 0u);
  }
  EXPECT_TRUE(child);
  ASSERT_TRUE(r.valueMap);
  std::string state = (*r.valueMap)["A35"].description();
  EXPECT_EQ(state.rfind("Thread 0 crashed with ARM Thread State (64-bit):", 0), 0u);
  size_t registers = 0;
  // Counts the registers by the ":0x" between name and value. The heading's closing colon is
  // followed by a line break and so is not counted.
  for (size_t at = 0; (at = state.find(":0x", at)) != std::string::npos; ++at) ++registers;
  EXPECT_EQ(registers, 21u);
}

// Runs each kind of crash in a root of its own, then starts the child again on the same root and
// checks the single record that results.
TEST_F(CrashChild, EveryKindEndsByItsSignalAndLeavesItsReport) {
  struct Case {
    const char* mode;
    int signal;
    const char* line;
  } cases[] = {
      {"segv", SIGSEGV, "[Fennic] Fatal signal(11) raised."},
      {"abort", SIGABRT, "[Fennic] Fatal signal(6) raised."},
      {"cxx", SIGABRT, "Trapped uncaught exception 'std::runtime_error', reason: 'boom'"},
      {"cxx-int", SIGABRT, "Trapped uncaught exception 'int', reason: '42'"},
      {"rethrow", SIGABRT, "Trapped uncaught exception 'std::runtime_error', reason: 'boom'"},
      {"fpe", SIGFPE, "[Fennic] Fatal signal(8) raised."},
      {"ill", SIGILL, "[Fennic] Fatal signal(4) raised."},
      {"bus", SIGBUS, "[Fennic] Fatal signal(7) raised."},
      {"nsexc", SIGABRT, "Trapped uncaught exception 'NSInvalidArgumentException', reason: 'an argument was refused'"},
      {"two", SIGSEGV, "during the capture of another thread: parked."},
      {"overflow-main", SIGSEGV, "[Fennic] Fatal signal(11) raised."},
      {"overflow-worker", SIGSEGV, "[Fennic] Fatal signal(11) raised."},
      // The crashed thread waits for the report's second phase at most 4 s, then ends the
      // process by its own signal; the raw dump keeps the report.
      {"phase2-hang", SIGSEGV, "[Fennic] The crash report did not complete in time; the raw dump keeps it."},
  };
  // All children are started before the first wait, so the runs overlap and the slow ones don't
  // add up. The map keeps each Child for the second round, which needs its root and pid.
  std::map<std::string, Child> children;
  for (const auto& c : cases) children[c.mode] = start(top_ + "/" + c.mode, c.mode, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Child& child = children[c.mode];
    // The live wait (2 s) and the watchdog (5 s) bound every run.
    wait(child, std::chrono::seconds(10));
    ASSERT_TRUE(child.ended) << "the child hung";
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status << "\n" << child.err();
    EXPECT_EQ(WTERMSIG(child.status), c.signal) << child.err();
    EXPECT_NE(child.err().find(c.line), std::string::npos) << child.err();
    EXPECT_TRUE(leftAReport(child));
  }

  // The next start: each run gives exactly one report.
  std::map<std::string, Child> starts;
  for (const auto& c : cases) starts[c.mode] = start(children[c.mode].root, "none");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string& root = children[c.mode].root;
    finishConversion(starts[c.mode]);
    auto records = storedRecords(root);
    // One record exactly: zero would be a lost report, and two would mean that the second phase
    // and the next start had both stored the same crash.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(access((crashFolder(root) + "/fennic-data-RawCrash-" + std::to_string(children[c.mode].pid)).c_str(), F_OK),
              -1);
    const FNCExceptionUpload& r = *records[0];
    std::string mode = c.mode;
    // A run whose second phase hung has to end up with the same full record as a plain segv, built
    // from the raw dump alone.
    if (mode == "segv" || mode == "phase2-hang") {
      expectSegvRecord(r, 3);
    } else if (mode == "cxx" || mode == "rethrow") {
      EXPECT_EQ(r.expName, "std::runtime_error");
      EXPECT_EQ(r.expMessage, "boom");
      EXPECT_NE(r.callStack->find("fnc_test_throw_site"), std::string::npos) << *r.callStack;
      // The stack has to be that of the original throw. In "rethrow" mode a frame of the catching
      // function would mean that the second throw had replaced it.
      EXPECT_EQ(r.callStack->find("fnc_test_catch_site"), std::string::npos) << *r.callStack;
    } else if (mode == "cxx-int") {
      EXPECT_EQ(r.expName, "int");
      EXPECT_EQ(r.expMessage, "42");
    } else if (mode == "nsexc") {
      EXPECT_EQ(r.expName, "NSInvalidArgumentException");
      EXPECT_NE(r.callStack->find("fnc_test_raise_site"), std::string::npos) << *r.callStack;
      EXPECT_FALSE(r.expAddr && !r.expAddr->empty());
    } else if (mode == "fpe") {
      EXPECT_EQ(r.expMessage, "FPE_INTDIV");
    } else if (mode == "ill") {
      EXPECT_EQ(r.expMessage, "ILL_ILLOPN");
    } else if (mode == "bus") {
      EXPECT_EQ(r.expMessage, "BUS_ADRERR");
    } else if (mode == "abort") {
      EXPECT_EQ(r.expName, "SIGABRT");
      EXPECT_EQ(r.expAddr, "0x0000000000000000");  // kill-made: si_addr holds a pid
    }
  }
  // Only phase2-hang's dump had to be converted; a third start adds nothing.
  EXPECT_EQ(convert(children["phase2-hang"].root), 0);
  // The conversion before this returned 0, and the record from the earlier start is neither
  // doubled nor dropped.
  EXPECT_EQ(storedRecords(children["phase2-hang"].root).size(), 1u);
}

// Twenty runs in ten batches of two, each with a fresh root. Only the signal and the raw dump are
// checked; nothing is converted here. The number of runs has to stay a multiple of the batch size,
// since a batch is always started whole.
TEST_F(CrashChild, CrashesWhileOtherThreadsAllocateStillLeaveAReport) {
  constexpr int kRuns = 20, kAtOnce = 2;
  for (int first = 0; first < kRuns; first += kAtOnce) {
    std::vector<Child> batch;
    for (int i = first; i < first + kAtOnce; ++i) batch.push_back(start(top_ + "/stress-" + std::to_string(i), "stress", 1));
    for (auto& child : batch) {
      wait(child, std::chrono::seconds(8));
      ASSERT_TRUE(child.ended) << "run hung: " << child.root;
      EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGSEGV) << child.err();
      EXPECT_TRUE(leftARawDump(child)) << child.err();
    }
  }
}

}  // namespace
}  // namespace fennic

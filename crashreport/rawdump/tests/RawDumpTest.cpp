/*
 * Tests the raw dump code from its small parts up to a whole capture. The frame walk runs on
 * stacks built by hand from linked records, parking runs on live threads that spin or block
 * signals, and the image scan is checked against a list gathered independently through
 * dl_iterate_phdr. Cases that claim or capture need a process of their own: a forked child
 * configures, claims and captures, then reports through its exit code, while the parent reads the
 * dump it left in a temporary folder. Parking tests need the handler installed first, then
 * acquire, park, release and relinquish in that order.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crashreport/rawdump/LoaderImages.h"
#include "crashreport/rawdump/MachineContext.h"
#include "crashreport/rawdump/RawDump.h"
#include "crashreport/rawdump/SafeIO.h"
#include "crashreport/rawdump/ThreadPark.h"
#include "platform/testing/TempFolder.h"
#include "platform/testing/Testing.h"

namespace {

using fennic::raw::SafeWriter;

// Runs fill against a writer whose descriptor is a pipe and returns what came out. Nothing reads
// until fill is done, so the output must fit in the pipe, or the write would block for good.
std::string written(void (*fill)(SafeWriter&)) {
  char buffer[8];  // small, so that output crosses flushes
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  SafeWriter w;
  w.fd = fds[1];
  w.buffer = buffer;
  w.capacity = sizeof buffer;
  fill(w);
  // Up to a bufferful can still be waiting in memory: the 35-character case does not divide evenly
  // into 8 bytes.
  w.flush();
  // The write end has to be closed before the loop below, since read reports end of file once no
  // writer is left; with it open the loop would hang.
  close(fds[1]);
  std::string out;
  char c;
  while (read(fds[0], &c, 1) == 1) out += c;
  close(fds[0]);
  return out;
}

// The edge values matter here: INT64_MIN has no positive counterpart in 64 bits, so plain negation
// would overflow; putAddress pads to 16 digits where putHex does not; and an empty run of bytes
// becomes "-", so that the field is not blank.
TEST(RawWriter, FormatsNumbersAndBytes) {
  struct Case {
    void (*fill)(SafeWriter&);
    const char* expected;
  } cases[] = {
      {[](SafeWriter& w) { w.putDec(0); }, "0"},
      {[](SafeWriter& w) { w.putDec(-42); }, "-42"},
      {[](SafeWriter& w) { w.putDec(INT64_MIN); }, "-9223372036854775808"},
      {[](SafeWriter& w) { w.putUDec(UINT64_MAX); }, "18446744073709551615"},
      {[](SafeWriter& w) { w.putHex(0); }, "0"},
      {[](SafeWriter& w) { w.putHex(0xdeadbeef10ull); }, "deadbeef10"},
      {[](SafeWriter& w) { w.putAddress(0); }, "0x0000000000000000"},
      {[](SafeWriter& w) { w.putAddress(0x10); }, "0x0000000000000010"},
      {[](SafeWriter& w) { w.putHexBytes("A\n\xff", 3); }, "410aff"},
      {[](SafeWriter& w) { w.putHexBytes("", 0); }, "-"},
      {[](SafeWriter& w) { w.put("a long text that crosses the buffer"); }, "a long text that crosses the buffer"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.fill), c.expected);
}

TEST(RawWriter, SafeCopyTurnsUnmappedMemoryIntoAnError) {
  uint64_t value = 0x1122334455667788ull, copy = 0;
  EXPECT_EQ(fnc_mach_memcpy(&value, &copy, sizeof value), 0);
  EXPECT_EQ(copy, value);
  EXPECT_EQ(fnc_mach_memcpy(reinterpret_cast<void*>(0x10), &copy, sizeof copy), -1);
  // This page is mapped but has no read permission, so it must fail like the unmapped address
  // above: being part of a mapping is not enough.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  EXPECT_EQ(fnc_mach_memcpy(page, &copy, sizeof copy), -1);
  munmap(page, 4096);
}

// A synthetic stack: records[k] is the k-th frame record (k from 0), linked through the saved
// frame pointers; its return address is 1000 + k + 1, so position p >= 1 holds 1000 + p.
struct Chain {
  // Has the layout that x86-64 code with frame pointers leaves on the stack: the caller's saved
  // rbp at the address rbp holds, the return address 8 bytes above it. The order of the two fields
  // must stay.
  struct Record {
    uint64_t previous, returnAddress;
  };
  // The records and the context hold addresses of these elements, so the vector must not grow
  // after construction, and a copied Chain would still point into the original.
  std::vector<Record> records;
  fnc_mcontext64 context{};

  // Links the records upwards in memory, as callers' frames lie on a real stack. With n = 3 the
  // links are &records[1], &records[2], 0 and the return addresses 1001, 1002, 1003. With n = 0
  // there is no frame pointer, and the stack pointer is merely some mapped address.
  explicit Chain(size_t n, uint64_t ip = 7) : records(n) {
    for (size_t k = 0; k < n; ++k) {
      records[k].previous = k + 1 < n ? reinterpret_cast<uint64_t>(&records[k + 1]) : 0;
      records[k].returnAddress = 1000 + k + 1;
    }
    context.ss.rip = ip;
    context.ss.rbp = n ? reinterpret_cast<uint64_t>(&records[0]) : 0;
    // The records stand in for the thread's stack: the walk keeps to the mapping that holds the
    // stack pointer.
    context.ss.rsp = n ? reinterpret_cast<uint64_t>(&records[0]) : reinterpret_cast<uint64_t>(this);
  }
  std::vector<uint64_t> backtrace(int capacity = kFNCFrameCapacity) {
    // Keeps at least one element, so that a capacity of zero or less still passes a valid pointer.
    std::vector<uint64_t> out(capacity > 0 ? capacity : 1);
    // Goes in as the capacity and comes back as the number of frames written, which then sets the
    // size of the result.
    int count = capacity;
    fnc_mach_thread_backtrace(&context, out.data(), &count);
    out.resize(count);
    return out;
  }
};

TEST(FrameWalk, DepthAndPositionsFollowTheFrameChain) {
  struct Case {
    size_t records;
    int capacity;
    // The depth is counted whatever the capacity is, while count is what fits. With 799 records
    // and room for 500, the depth is 799 and the last frame written is position 499, so its value
    // is 1000 + 499 = 1499.
    int depth;
    int count;
    uint64_t first, last;  // positions' values (the ip is 7)
  } cases[] = {
      {1, 500, 1, 1, 7, 7},              // the outermost record's return address never counts
      {3, 500, 3, 3, 7, 1002},
      {799, 500, 799, 500, 7, 1499},     // the innermost positions, the ip first
      {900, 500, 900, 500, 7, 1499},     // deep stacks too: the crash site is never dropped
      {5000, 500, 1000, 500, 7, 1499},   // the depth stops counting at 1000
      {10, 1, 10, 1, 7, 7},              // a maximum of 1 gives the ip alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records);
    Chain chain(c.records);
    EXPECT_EQ(fnc_mach_backtrace_depth(&chain.context), c.depth);
    auto frames = chain.backtrace(c.capacity);
    ASSERT_EQ(static_cast<int>(frames.size()), c.count);
    EXPECT_EQ(frames.front(), c.first);
    EXPECT_EQ(frames.back(), c.last);
    // Checks neighbours as well as the ends: 1001 must follow the ip and each later value must be
    // one higher, so a skipped or repeated frame fails.
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], frames[i - 1] == 7 ? 1001 : frames[i - 1] + 1);
  }
}

TEST(FrameWalk, BrokenChainsEndTheWalk) {
  Chain noFrame(0);
  EXPECT_EQ(fnc_mach_backtrace_depth(&noFrame.context), 1);
  EXPECT_EQ(noFrame.backtrace(), (std::vector<uint64_t>{7}));  // no frame pointer: still the ip

  // Without an instruction pointer nothing counts, even though the five records behind it are
  // sound.
  Chain noIp(5, 0);
  EXPECT_EQ(fnc_mach_backtrace_depth(&noIp.context), 0);

  Chain zeroReturn(6);
  // Record 2 would supply position 3, so the walk keeps positions 0 to 2 and drops the intact
  // records beyond the zero.
  zeroReturn.records[2].returnAddress = 0;
  EXPECT_EQ(zeroReturn.backtrace(), (std::vector<uint64_t>{7, 1001, 1002}));

  Chain unmapped(6);
  unmapped.records[3].previous = 0x10;  // points at nothing: record 3's return address is dropped
  EXPECT_EQ(fnc_mach_backtrace_depth(&unmapped.context), 4);
  EXPECT_EQ(unmapped.backtrace(), (std::vector<uint64_t>{7, 1001, 1002, 1003}));

  uint64_t buffer[4];
  EXPECT_EQ(fnc_mach_thread_frame_walk(&unmapped.context, buffer, 0, 0), 0);
  int count = 4;
  EXPECT_EQ(fnc_mach_thread_backtrace(nullptr, buffer, &count), nullptr);
}

TEST(FrameWalk, AChainThatLoopsOrLeavesTheStackEndsWhereItStopsRising) {
  struct Case {
    const char* what;
    size_t at;
    int target;  // the record the previous pointer of record `at` points to; -1: below the stack
    // A record whose link does not rise is dropped along with all that follows, so `at` + 1 frames
    // remain: the ip and the return addresses of the records before it. For `at` = 2 that is 7,
    // 1001, 1002.
    std::vector<uint64_t> frames;
  } cases[] = {
      {"a record pointing at itself", 2, 2, {7, 1001, 1002}},
      {"a loop back to an earlier record", 3, 1, {7, 1001, 1002, 1003}},
      {"a pointer below the stack pointer", 1, -1, {7, 1001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Far more records than frames expected, so a short result comes from the broken link and not
    // from the end of the chain.
    Chain chain(600);
    chain.records[c.at].previous =
        c.target >= 0 ? reinterpret_cast<uint64_t>(&chain.records[static_cast<size_t>(c.target)])
                      : reinterpret_cast<uint64_t>(&chain.records[0]) - 64;
    EXPECT_EQ(chain.backtrace(), c.frames);
    EXPECT_EQ(fnc_mach_backtrace_depth(&chain.context), static_cast<int>(c.frames.size()));
  }
  // A frame pointer that is no frame (code built without them keeps data in the register): the ip
  // alone, never a run of copies of one address.
  Chain garbage(4);
  garbage.context.ss.rbp = 0x1234;
  EXPECT_EQ(garbage.backtrace(), (std::vector<uint64_t>{7}));
  // A frame pointer below the stack pointer is not a frame of this stack.
  Chain below(4);
  // Moves the stack pointer to record 2 while rbp stays at record 0, which is two 16-byte records,
  // or 32 bytes, lower.
  below.context.ss.rsp = reinterpret_cast<uint64_t>(&below.records[2]);
  EXPECT_EQ(below.backtrace(), (std::vector<uint64_t>{7}));
}

TEST(StackBounds, TheMappingOfTheStackPointer) {
  volatile char here = 0;
  uint64_t low = 0, high = 0;
  // The bounds are half-open: low may equal the address, high must lie above it.
  ASSERT_TRUE(fnc_mach_stack_bounds(reinterpret_cast<uint64_t>(&here), &low, &high));
  EXPECT_LE(low, reinterpret_cast<uint64_t>(&here));
  EXPECT_GT(high, reinterpret_cast<uint64_t>(&here));
  EXPECT_FALSE(fnc_mach_stack_bounds(8, &low, &high));  // nothing is mapped at the start
}

TEST(MachineContext, ReadsTheSignalContext) {
  ucontext_t uc{};
  greg_t* g = uc.uc_mcontext.gregs;
  // Gives each register a value of its own, so that two swapped registers show up in the
  // comparison below.
  for (int i = 0; i < NGREG; ++i) g[i] = 0x100 + i;
  g[REG_CSGSFS] = static_cast<greg_t>(0x0000002b00630033ull);  // fs 0x2b, gs 0x63, cs 0x33
  fnc_mcontext64 ctx{};
  ASSERT_EQ(fnc_mach_context_from_ucontext(&uc, &ctx), &ctx);
  uint64_t r[kFNCThreadStateCount];
  fnc_mach_thread_state_values(&ctx, r);
  // The order in which the state values must come out. Later checks rely on it: index 6 is rbp, 7
  // is rsp and 16 is rip.
  const int order[] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RDI, REG_RSI, REG_RBP, REG_RSP, REG_R8,
                       REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP, REG_EFL};
  for (int i = 0; i < 18; ++i) EXPECT_EQ(r[i], static_cast<uint64_t>(0x100 + order[i])) << i;
  // The kernel packs the selectors in 16-bit fields as cs, gs, fs from the low end, but the values
  // come out as cs, fs, gs. The three differ, so mixing up fs and gs fails here.
  EXPECT_EQ(r[18], 0x33u);
  EXPECT_EQ(r[19], 0x2bu);
  EXPECT_EQ(r[20], 0x63u);
  EXPECT_EQ(ctx.es.trapno, 0x100 + REG_TRAPNO);
  EXPECT_EQ(ctx.es.err, static_cast<uint32_t>(0x100 + REG_ERR));
  EXPECT_EQ(ctx.es.faultvaddr, static_cast<uint64_t>(0x100 + REG_CR2));
  EXPECT_EQ(fnc_mach_instruction_address(&ctx), r[16]);
  EXPECT_EQ(fnc_mach_frame_pointer(&ctx), r[6]);
  EXPECT_EQ(fnc_mach_stack_pointer(&ctx), r[7]);
  // x86-64 keeps return addresses on the stack and has no link register, hence zero.
  EXPECT_EQ(fnc_mach_link_register(&ctx), 0u);
  EXPECT_EQ(fnc_mach_vfp_state(&ctx), nullptr);
  EXPECT_EQ(fnc_mach_context_from_ucontext(nullptr, &ctx), nullptr);
}

// A thread that spins until told to stop, counting, so a test sees it run again after a park.
struct Spinner {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> turns{0};
  std::atomic<pid_t> tid{0};
  uintptr_t stackLow = 0, stackHigh = 0;
  std::thread thread;

  // Returns once the thread has published its tid. The thread keeps the name pointer, so name must
  // stay valid until it has been used; the callers pass literals.
  explicit Spinner(const char* name) {
    thread = std::thread([this, name] {
      pthread_setname_np(pthread_self(), name);
      pthread_attr_t attr;
      pthread_getattr_np(pthread_self(), &attr);
      void* base;
      size_t size;
      pthread_attr_getstack(&attr, &base, &size);
      pthread_attr_destroy(&attr);
      stackLow = reinterpret_cast<uintptr_t>(base);
      stackHigh = stackLow + size;
      // Stored last because the constructor waits for it: whoever sees a nonzero tid also sees the
      // stack bounds written before it, although those are plain fields.
      tid = gettid();
      while (!stop) turns.fetch_add(1);
    });
    while (!tid) std::this_thread::yield();
  }
  ~Spinner() {
    // Must come before the join, which would otherwise wait for ever. The join in turn keeps the
    // members alive until the thread has stopped using them.
    stop = true;
    thread.join();
  }
};

class ThreadPark : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, since no thread can answer the dump signal until
  // its handler is in place.
  static void SetUpTestSuite() { ASSERT_TRUE(fnc_park_install_handler(SIGRTMIN + 5)); }
};

TEST_F(ThreadPark, ReadsAParkedThreadAndLetsItGo) {
  Spinner spinner("fnc-spinner");
  ASSERT_TRUE(fnc_park_acquire(1000000000, false));
  fnc_mcontext64 ctx{};
  ASSERT_TRUE(fnc_park_thread(spinner.tid, 2000000000, &ctx));
  EXPECT_EQ(fnc_park_parked_tid(), spinner.tid.load());
  uint64_t before = spinner.turns.load();
  EXPECT_EQ(spinner.turns.load(), before);  // it stands still while parked
  // The stack pointer must lie in the range the spinner recorded for itself, which shows that the
  // registers belong to that thread and not to the reader.
  EXPECT_GE(ctx.ss.rsp, spinner.stackLow);
  EXPECT_LT(ctx.ss.rsp, spinner.stackHigh);
  EXPECT_NE(ctx.ss.rip, 0u);
  fnc_park_release(spinner.tid);
  EXPECT_EQ(fnc_park_parked_tid(), 0);
  fnc_park_relinquish();
  // It runs again.
  for (int i = 0; i < 1000000 && spinner.turns.load() == before; ++i) std::this_thread::yield();
  // The wait above is bounded, so a thread that stays parked fails here instead of hanging the
  // test.
  EXPECT_GT(spinner.turns.load(), before);
}

TEST_F(ThreadPark, AThreadThatBlocksTheSignalIsNotRead) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> stop{false};
  std::thread blocked([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // Published after the mask is set, so the dump signal cannot arrive while the thread would
    // still answer it.
    tid = gettid();
    while (!stop) std::this_thread::yield();
  });
  while (!tid) std::this_thread::yield();
  ASSERT_TRUE(fnc_park_acquire(1000000000, false));
  fnc_mcontext64 ctx{};
  EXPECT_FALSE(fnc_park_thread(tid, 50000000, &ctx));
  EXPECT_FALSE(fnc_park_thread(999999999, 50000000, &ctx));  // no such thread
  fnc_park_relinquish();
  stop = true;
  blocked.join();  // the pending signal is discarded with the thread
}

TEST_F(ThreadPark, TheSlotIsExclusiveUnlessStolen) {
  ASSERT_TRUE(fnc_park_acquire(0, false));
  // Both start at the value that fails the checks, so the test passes on the results of the two
  // calls alone.
  bool other = true, stolen = false;
  std::thread([&] {
    other = fnc_park_acquire(5000000, false);
    stolen = fnc_park_acquire(5000000, true);
    // The thief gives the slot back. The first holder lost it to the steal and therefore does not
    // relinquish it.
    fnc_park_relinquish();
  }).join();
  EXPECT_FALSE(other);
  EXPECT_TRUE(stolen);
}

TEST(ThreadList, ListsTheMainThreadFirstWithNames) {
  Spinner spinner("fnc-listed");
  int32_t tids[64];
  int n = fnc_list_threads(tids, 64);
  ASSERT_GE(n, 2);
  // On Linux the main thread's tid equals the process id.
  EXPECT_EQ(tids[0], getpid());
  EXPECT_NE(std::find(tids, tids + n, spinner.tid.load()), tids + n);
  char name[32];
  ASSERT_TRUE(fnc_read_thread_name(spinner.tid, name, sizeof name));
  EXPECT_STREQ(name, "fnc-listed");
  char small[4];
  // A buffer of 4 holds three characters and the terminator; a shortened name still counts as
  // success.
  ASSERT_TRUE(fnc_read_thread_name(spinner.tid, small, sizeof small));
  EXPECT_STREQ(small, "fnc");
  EXPECT_FALSE(fnc_read_thread_name(999999999, name, sizeof name));
  EXPECT_EQ(fnc_list_threads(tids, 1), 1);
}

struct PhdrImage {
  uint64_t base;
  std::string buildId;
};

// Callback for dl_iterate_phdr that records one image's load address and build-id. It returns 0
// because any other value would end the iteration.
int collect(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::vector<PhdrImage>*>(data);
  uint64_t lowest = ~0ull;
  std::string id;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    // Rounds down to a page, as segments are mapped from page starts: an address of 0x1234 counts
    // as 0x1000. Starting from the largest value lets the first loadable segment win.
    if (ph.p_type == PT_LOAD && (ph.p_vaddr & ~4095ull) < lowest) lowest = ph.p_vaddr & ~4095ull;
    if (ph.p_type == PT_NOTE && id.empty()) {
      const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
      const char* end = p + ph.p_memsz;
      while (p + sizeof(ElfW(Nhdr)) <= end) {
        const auto* n = reinterpret_cast<const ElfW(Nhdr)*>(p);
        // Name and descriptor are each padded to 4 bytes. For a 4-byte name and a 20-byte
        // build-id, the descriptor starts 12 + 4 = 16 bytes in and the next note at 36.
        const char* desc = p + sizeof *n + ((n->n_namesz + 3) & ~3u);
        if (n->n_type == NT_GNU_BUILD_ID) id.assign(desc, n->n_descsz);
        p = desc + ((n->n_descsz + 3) & ~3u);
      }
    }
  }
  out->push_back({info->dlpi_addr + lowest, id});
  return 0;
}

TEST(LoaderImages, MatchesTheLoadersOwnTable) {
  std::vector<PhdrImage> expected;
  dl_iterate_phdr(collect, &expected);
  std::vector<FNCRawImage> images(kFNCRawMaxImages);
  int n = fnc_raw_scan_images(&_r_debug, getauxval(AT_PHDR), getauxval(AT_PHNUM), "/the/test", images.data(),
                              static_cast<int>(images.size()));
  ASSERT_GE(n, 2);
  // The loader's own entry for the main program has an empty name, so its path has to come from
  // the argument.
  EXPECT_STREQ(images[0].path, "/the/test");
  EXPECT_EQ(images[0].base, expected[0].base);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(images[0].buildId), images[0].buildIdLength), expected[0].buildId);
  EXPECT_EQ(images[0].machine, static_cast<uint32_t>(EM_X86_64));
  EXPECT_GT(images[0].size, 0u);
  // Every image of the loader's table is in ours, with the same build-id.
  int matched = 0;
  for (const auto& e : expected) {
    for (int i = 0; i < n; ++i) {
      if (images[i].base == e.base) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(images[i].buildId), images[i].buildIdLength), e.buildId);
        ++matched;
      }
    }
  }
  // Exactly one match per expected image: a missing image makes the count too low, one listed
  // twice makes it too high. Extra images in the scan are allowed.
  EXPECT_EQ(matched, static_cast<int>(expected.size()));
  bool libc = false;
  for (int i = 0; i < n; ++i) libc = libc || std::strstr(images[i].path, "libc.so") != nullptr;
  EXPECT_TRUE(libc);
  EXPECT_EQ(fnc_raw_scan_images(nullptr, 0, 0, "", images.data(), n), 0);
}

// ---- the capture itself: once per process, so each case runs in a child ----

struct Folder {
  std::string path;
  Folder() {
    path = platform::testing::makeTempFolder("fnc-rawdump");
  }
  // Runs in the parent alone, because the children leave through _exit, which skips destructors;
  // otherwise a child would delete the dump before the parent reads it.
  ~Folder() { std::system(("rm -rf '" + path + "'").c_str()); }
  // Gives an empty string when the file does not exist, which the check for the renamed temporary
  // file relies on.
  std::string read(const std::string& name) const {
    std::ifstream in(path + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

void configure(const std::string& folder, int64_t watchdogLimitNs = 5000000000) {
  // Static, like the write buffer, so that the pointers handed over remain valid after this
  // function returns.
  static FNCRawDumpSetup setup;
  static char writeBuffer[4096];
  std::memset(&setup, 0, sizeof setup);
  setup.scene = static_cast<FNCRawScene*>(
      mmap(nullptr, sizeof(FNCRawScene), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  setup.writeBuffer = writeBuffer;
  setup.writeBufferSize = sizeof writeBuffer;
  // An empty folder name stands for no folder and gives descriptor -1, as the watchdog case uses
  // it.
  setup.folderFd = folder.empty() ? -1 : open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  setup.loaderDebug = &_r_debug;
  setup.mainProgramHeaders = getauxval(AT_PHDR);
  setup.mainProgramHeaderCount = getauxval(AT_PHNUM);
  std::strcpy(setup.mainProgramPath, "/proc/self/exe");
  std::strcpy(setup.identifier, "1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
  setup.watchdogLimitNs = watchdogLimitNs;
  setup.threadAnswerLimitNs = 200000000;
  setup.threadBudgetNs = 1000000000;
  fnc_raw_configure(&setup);
  fnc_park_install_handler(SIGRTMIN + 5);
}

// Returns the first line that begins with prefix, or an empty string, so a missing line fails the
// comparison. Prefixes end in a space so that a longer keyword does not match.
std::string lineStarting(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return {};
}

std::string hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a negative char would index before the table. Byte 0xff gives "ff".
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(RawCaptureDeathTest, WritesEveryThreadAndImageThenRenames) {
  GTEST_FLAG_SET(death_test_style, "fast");
  Folder folder;
  pid_t child = fork();
  // Failed expectations in the child would not reach the parent's test result, so each step has
  // its own exit code.
  if (child == 0) {
    configure(folder.path);
    // Gives the capture a second thread to park and read; it has to exist before the capture
    // starts.
    Spinner spinner("fnc-worker-1");
    if (fnc_raw_claim() != FNCRawClaimFirst) _exit(2);
    if (fnc_raw_claim() != FNCRawClaimSameThread) _exit(3);
    FNCRawClaim fromOther = FNCRawClaimFirst;
    std::thread([&] { fromOther = fnc_raw_claim(); }).join();
    if (fromOther != FNCRawClaimOtherThread) _exit(4);
    ucontext_t uc;
    getcontext(&uc);
    siginfo_t info{};
    info.si_signo = SIGSEGV;
    info.si_code = SEGV_MAPERR;
    info.si_addr = reinterpret_cast<void*>(0x10);
    FNCRawIncident incident{FNCRawKindSignal, SIGSEGV, &info, &uc, nullptr, nullptr, nullptr, 0};
    if (!fnc_raw_capture(&incident)) _exit(5);
    if (fnc_raw_capture(&incident)) _exit(6);  // once
    const FNCRawScene* scene = fnc_raw_scene();
    if (!scene) _exit(7);
    if (scene->threadCount < 2) _exit(8);
    // The capturing thread must come first in the scene; otherwise the exit code carries the index
    // it was found at, plus 10.
    if (scene->crashedIndex != 0) _exit(10 + scene->crashedIndex);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string name = "fennic-data-RawCrash-" + std::to_string(child);
  std::string dump = folder.read(name);
  ASSERT_FALSE(dump.empty());
  EXPECT_EQ(dump.rfind("FNCRAW 1\n", 0), 0u);
  EXPECT_EQ(dump.substr(dump.size() - 4), "end\n");
  EXPECT_EQ(lineStarting(dump, "pid "), "pid " + std::to_string(child));
  // Signal 11 is SIGSEGV, code 1 is SEGV_MAPERR, and the address is the one placed in si_addr.
  EXPECT_EQ(lineStarting(dump, "signal "), "signal 11 1 0x0000000000000010");
  EXPECT_EQ(lineStarting(dump, "uuid "), "uuid " + hex("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"));
  EXPECT_EQ(lineStarting(dump, "crashed "), "crashed 0");
  EXPECT_EQ(lineStarting(dump, "thread 0 ").rfind("thread 0 " + std::to_string(child) + " 1 ", 0), 0u);
  // The regs line directly after the worker's hex-encoded name shows that its registers were read
  // too.
  EXPECT_NE(dump.find(" 2 " + hex("fnc-worker-1") + "\nregs "), std::string::npos) << dump.substr(0, 2000);
  EXPECT_NE(dump.find("\nimage "), std::string::npos);
  EXPECT_NE(dump.find(hex("/proc/self/exe")), std::string::npos);
  EXPECT_TRUE(folder.read("." + name + ".tmp").empty());
}

// True when the thread tid of this process is blocked in a futex wait, as the kernel reports it.
bool waitsInAFutex(pid_t tid) {
  // For a blocked thread this file starts with the system call's number. For a running one it
  // holds a word instead, so the extraction fails and the answer is false.
  std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return call >> number && number == SYS_futex;
}

TEST(RawCaptureDeathTest, AThreadParkedInItsFaultIsReadFromItsOwnContext) {
  Folder folder;
  pid_t child = fork();
  if (child == 0) {
    configure(folder.path);
    if (fnc_raw_claim() != FNCRawClaimFirst) _exit(2);
    std::atomic<pid_t> faulter{0};
    std::thread([&] {
      // Lives on the stack of a thread that does not come back from the park, so the published
      // context stays valid during the capture. For the same reason the thread is detached and not
      // joined.
      ucontext_t uc;
      getcontext(&uc);
      faulter = gettid();
      fnc_raw_park_forever(&uc);
    }).detach();
    // It has reached its wait once the kernel has it asleep in a futex wait (its context is
    // published before that wait).
    if (!platform::testing::eventually([&] { return faulter && waitsInAFutex(faulter); })) _exit(10);
    siginfo_t info{};
    info.si_code = SI_USER;  // kill(): si_addr holds the sender, not an address
    info.si_addr = reinterpret_cast<void*>(0x12345);
    FNCRawIncident incident{FNCRawKindSignal, SIGABRT, &info, nullptr, nullptr, nullptr, nullptr, 0};
    if (!fnc_raw_capture(&incident)) _exit(5);
    const FNCRawScene* s = fnc_raw_scene();
    for (int i = 0; i < s->threadCount; ++i) {
      // Found in the list but with another status gives 8; not found at all gives 9.
      if (s->threads[i].tid == faulter) _exit(s->threads[i].status == FNCRawThreadFaulted ? 0 : 8);
    }
    _exit(9);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string dump = folder.read("fennic-data-RawCrash-" + std::to_string(child));
  // Signal 6 is SIGABRT and code 0 is SI_USER. The 0x12345 from si_addr must not appear as a fault
  // address.
  EXPECT_EQ(lineStarting(dump, "signal "), "signal 6 0 0x0000000000000000");
}

[[noreturn]] void hangWithTheWatchdogArmed() {
  configure("", 100000000);
  pthread_t watchdog;
  sigset_t all, old;
  sigfillset(&all);
  // A new thread inherits its creator's mask, so blocking everything around pthread_create starts
  // the watchdog with all signals blocked. The caller's own mask is restored afterwards.
  pthread_sigmask(SIG_BLOCK, &all, &old);
  pthread_create(&watchdog, nullptr, fnc_raw_watchdog_main, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  fnc_raw_claim();
  fnc_raw_arm_watchdog(SIGBUS);
  fnc_raw_arm_watchdog(SIGSEGV);  // the first arming counts
  // pause returns after a handled signal, so the loop keeps the process hung until the watchdog,
  // limited to 100 ms here, ends it.
  for (;;) pause();
}

TEST(RawCaptureDeathTest, TheWatchdogEndsAHungCaptureWithTheIncidentsSignal) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // SIGBUS also proves that the second arming, with SIGSEGV, changed nothing. The text is matched
  // against what the child wrote to stderr.
  EXPECT_EXIT(hangWithTheWatchdogArmed(), ::testing::KilledBySignal(SIGBUS), "did not end the process in time");
}

// What the crash upload's abort timer calls: the process ends by the incident's signal once one
// was armed, by SIGABRT without one.
TEST(RawCaptureDeathTest, EndingTheProcessUsesTheIncidentsSignal) {
  // This style runs the test binary afresh for each child, so nothing armed or started by earlier
  // tests carries over, and the first case really has no incident.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fnc_raw_end_process(), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(
      {
        fnc_raw_arm_watchdog(SIGFPE);
        fnc_raw_end_process();
      },
      ::testing::KilledBySignal(SIGFPE), "");
}

TEST(RawCapture, FileNames) {
  char name[64];
  // The length leaves out the terminator: 21 characters of prefix and 4 digits.
  EXPECT_EQ(fnc_raw_file_name(1234, name, sizeof name), 25u);
  EXPECT_STREQ(name, "fennic-data-RawCrash-1234");
  char small[8];
  // Eight bytes hold seven characters and the terminator, so a name that is too long is cut and
  // still terminated.
  fnc_raw_file_name(1234, small, sizeof small);
  EXPECT_STREQ(small, "fennic-");
}

}  // namespace

/*
 * Checks the inspection functions against the running test process: fixed rows for signal and
 * architecture names, the loader's own list for images and symbols, and helper threads for
 * registers and frames. Expected values come from independent sources such as /proc/self/exe, the
 * program's mapped ELF notes and the addresses of functions defined here. The thread tests follow
 * one order: install the park handler, start a thread that publishes its kernel id, suspend it,
 * read it, resume it, then let it finish and join it.
 */
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crashreport/inspect/FNCMachInspect.h"
#include "crashreport/rawdump/ThreadPark.h"
#include "platform/testing/Testing.h"

namespace {

// A code without a name must give an empty string rather than null, which EXPECT_STREQ tells
// apart: SIGSEGV with 3, SIGFPE with 9. Code 0 has a name for SIGSEGV but none for SIGTRAP or
// SIGABRT. SIGUSR1 is a real signal and still "Unknown", because the table covers fatal ones.
TEST(SignalNames, UseThisSystemsNumbersAndCodes) {
  struct Case {
    int signal, code;
    const char* name;
    const char* codeName;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, "SIGSEGV", "SEGV_MAPERR"}, {SIGSEGV, SEGV_ACCERR, "SIGSEGV", "SEGV_ACCERR"},
      {SIGSEGV, 0, "SIGSEGV", "SEGV_NOOP"},             {SIGSEGV, 3, "SIGSEGV", ""},
      {SIGSEGV, 128, "SIGSEGV", ""},                    {SIGBUS, BUS_ADRERR, "SIGBUS", "BUS_ADRERR"},
      {7, BUS_ADRALN, "SIGBUS", "BUS_ADRALN"},          {SIGFPE, FPE_INTDIV, "SIGFPE", "FPE_INTDIV"},
      {SIGFPE, FPE_FLTDIV, "SIGFPE", "FPE_FLTDIV"},     {SIGFPE, 9, "SIGFPE", ""},
      {SIGILL, ILL_ILLOPN, "SIGILL", "ILL_ILLOPN"},     {SIGILL, ILL_ILLTRP, "SIGILL", "ILL_ILLTRP"},
      {SIGILL, -6, "SIGILL", ""},                       {SIGTRAP, TRAP_BRKPT, "SIGTRAP", "TRAP_BRKPT"},
      {SIGTRAP, 3, "SIGTRAP", ""},                      {SIGTRAP, 0, "SIGTRAP", ""},
      {SIGABRT, SI_TKILL, "SIGABRT", ""},               {SIGABRT, 0, "SIGABRT", ""},
      {SIGUSR1, 0, "Unknown", ""},                      {99, 1, "Unknown", ""},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(fnc_mach_bsdsignal_name(c.signal), c.name) << c.signal;
    EXPECT_STREQ(fnc_mach_bsdsignal_code_name(c.signal, c.code), c.codeName) << c.signal << " " << c.code;
  }
}

TEST(ImageTable, ArchitecturesAndBuildIds) {
  struct Case {
    uint32_t machine;
    const char* arch;
  } cases[] = {{EM_X86_64, "x86_64"}, {EM_386, "i386"},      {EM_AARCH64, "arm64"},
               {EM_ARM, "arm-unknown"}, {EM_PPC, "powerpc"}, {EM_RISCV, "unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(fnc_mach_binary_image_arch(c.machine), c.arch);
  const uint8_t id[] = {0x0a, 0xbc, 0xff};
  char text[16];
  // The leading zero of 0x0a has to survive, so three bytes give exactly six digits.
  fnc_mach_binary_image_uuid(id, sizeof id, text, sizeof text);
  EXPECT_STREQ(text, "0abcff");
  // text still holds "0abcff" here, so this passes only if a length of 0 writes the terminator.
  fnc_mach_binary_image_uuid(id, 0, text, sizeof text);
  EXPECT_STREQ(text, "");
  // Four bytes hold "0a" and the terminator with one to spare. A byte's two digits are written
  // together or not at all, so the result is not "0ab".
  fnc_mach_binary_image_uuid(id, sizeof id, text, 4);
  EXPECT_STREQ(text, "0a");
}

// Reads the build-id from the mapped note segments of the first object the loader reports, which
// is the main program, to compare with the image table. The result is empty when there is no such
// note.
std::string ownBuildId() {
  std::string id;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_NOTE) continue;
          const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
          const char* end = p + ph.p_memsz;
          while (p + sizeof(ElfW(Nhdr)) <= end) {
            const auto* n = reinterpret_cast<const ElfW(Nhdr)*>(p);
            // Name and descriptor are each padded to a multiple of 4. With a 4-byte name the
            // descriptor starts 12 + 4 = 16 bytes after the note's start; a 5-byte name would take
            // 8 bytes.
            const auto* desc = reinterpret_cast<const unsigned char*>(p + sizeof *n + ((n->n_namesz + 3) & ~3u));
            if (n->n_type == NT_GNU_BUILD_ID) {
              char hex[3];
              for (unsigned k = 0; k < n->n_descsz; ++k) {
                snprintf(hex, sizeof hex, "%02x", desc[k]);
                *static_cast<std::string*>(data) += hex;
              }
              return 1;
            }
            p = reinterpret_cast<const char*>(desc) + ((n->n_descsz + 3) & ~3u);
          }
        }
        // A non-zero result ends the iteration after the main program even when it has no
        // build-id, so a library's id is never returned in its place.
        return 1;
      },
      &id);
  return id;
}

TEST(ImageTable, NamesTheProgramByItsFileWithItsBuildId) {
  int count = fnc_mach_image_count();
  ASSERT_GE(count, 2);
  std::vector<fnc_binary_image> table(count);
  int written = 0;
  ASSERT_EQ(fnc_mach_load_binary_image(table.data(), count, &written), 0);
  ASSERT_GE(written, 2);
  char exe[PATH_MAX] = {};
  // readlink writes no terminator; the zeroed array and the byte held back supply it.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_STREQ(table[0].path, exe);
  EXPECT_STREQ(table[0].name, "test_crashreport_inspect");
  EXPECT_STREQ(table[0].arch, "x86_64");
  EXPECT_EQ(table[0].uuid, ownBuildId());
  // Two empty strings would pass the comparison above, so the id must also be present.
  EXPECT_FALSE(std::string(table[0].uuid).empty());
  auto self = reinterpret_cast<uintptr_t>(&ownBuildId);
  EXPECT_GE(self, table[0].base);
  // size is the extent minus 1, which makes base + size the last address inside, hence the
  // inclusive bound.
  EXPECT_LE(self, table[0].base + table[0].size);
  // The vDSO's loader name has no "/".
  bool question = false;
  for (int i = 0; i < written; ++i) question = question || (std::strcmp(table[i].name, "???") == 0);
  EXPECT_TRUE(question);
  // A table shorter than the list is no error: the call still returns 0 and reports the one entry
  // it wrote.
  EXPECT_EQ(fnc_mach_load_binary_image(table.data(), 1, &written), 0);
  EXPECT_EQ(written, 1);
  EXPECT_NE(fnc_mach_load_command_pointer(0), nullptr);
  EXPECT_EQ(fnc_mach_load_command_pointer(count + 5), nullptr);
}

TEST(Symbolicate, FindsImagesAndLeavesUnknownAddressesEmpty) {
  // 0x10 lies in the lowest page, where no image is mapped.
  uint64_t addresses[] = {reinterpret_cast<uintptr_t>(&write), 0x10, reinterpret_cast<uintptr_t>(&ownBuildId)};
  // Left uninitialised, so the null and zero fields expected of the second record must have been
  // written by the call.
  fnc_symbolicate_record records[3];
  fnc_mach_backtrace_symbolicate(addresses, records, 3);
  EXPECT_EQ(records[0].found, 1);
  EXPECT_NE(std::strstr(records[0].imagePath, "libc.so"), nullptr);
  ASSERT_NE(records[0].symbolName, nullptr);
  // The C library gives this address several names, such as __write, so only a part of the name is
  // compared.
  EXPECT_NE(std::strstr(records[0].symbolName, "write"), nullptr);
  EXPECT_EQ(records[0].symbolAddress, addresses[0]);
  EXPECT_EQ(records[1].found, 0);
  EXPECT_EQ(records[1].imagePath, nullptr);
  EXPECT_EQ(records[1].imageBase, 0u);
  EXPECT_EQ(records[1].symbolName, nullptr);
  char exe[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_EQ(records[2].found, 1);
  EXPECT_STREQ(records[2].imagePath, exe);
}

// Set once and not reset: a later call of spinOuter() in this process would return at once.
std::atomic<bool> gStop{false};
std::atomic<uint64_t> gTurns{0};

[[gnu::noinline]] void spinLeaf() {
  gTurns.fetch_add(1);
  asm volatile("" ::: "memory");
}

// Spins in its own frame (it calls out now and then, so it has one).
[[gnu::noinline]] void spinOuter() {
  for (uint64_t n = 1; !gStop; ++n) {
    // Calls out once in 65536 turns, so a suspension mostly lands in spinOuter itself; during the
    // call it is still on the stack as the caller.
    if ((n & 0xffff) == 0) spinLeaf();
    asm volatile("" ::: "memory");
  }
}

TEST(Threads, ASuspendedThreadsFramesNameItsFunctions) {
  // Must come before the first suspend: the default action of a real-time signal ends the process.
  ASSERT_TRUE(fnc_park_install_handler(SIGRTMIN + 5));
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    // Named before tid is published, so the name is in place once the test sees a non-zero id.
    pthread_setname_np(pthread_self(), "fnc-spin");
    tid = gettid();
    spinOuter();
  });
  while (!tid) std::this_thread::yield();
  char name[32];
  ASSERT_TRUE(fnc_mach_thread_name(tid, name, sizeof name));
  EXPECT_STREQ(name, "fnc-spin");

  fnc_mcontext64 ctx;
  EXPECT_EQ(fnc_mach_machine_context(tid, &ctx), nullptr);  // not suspended
  ASSERT_TRUE(fnc_mach_thread_suspend(tid));
  ASSERT_EQ(fnc_mach_machine_context(tid, &ctx), &ctx);
  uint64_t frames[kFNCFrameCapacity];
  int count = kFNCFrameCapacity;
  // count goes in as the capacity and comes back as the number of frames.
  ASSERT_NE(fnc_mach_thread_backtrace(&ctx, frames, &count), nullptr);
  // Has to precede the join: a parked thread cannot see gStop, and join() would wait forever.
  fnc_mach_thread_resume(tid);
  gStop = true;
  t.join();
  auto outer = reinterpret_cast<uintptr_t>(&spinOuter);
  bool inOuter = false;
  // The language gives no size for a function, so 256 bytes from its start stand in for it. The
  // start itself counts because frames[0] is an instruction pointer, not a return address.
  for (int i = 0; i < count; ++i) inOuter = inOuter || (frames[i] >= outer && frames[i] < outer + 256);
  EXPECT_TRUE(inOuter);

  // The calling thread reads its own registers at once.
  ASSERT_EQ(fnc_mach_machine_context(fnc_mach_thread_self(), &ctx), &ctx);
  EXPECT_NE(fnc_mach_instruction_address(&ctx), 0u);
  EXPECT_EQ(fnc_mach_thread_self(), gettid());
}

// Blocks inside the C library (built without frame pointers) until the pipe is written.
[[gnu::noinline]] void fnc_test_blocked_in_read(int fd) {
  char c;
  // A signal can interrupt the read with EINTR; trying again keeps the thread waiting for its
  // byte.
  while (::read(fd, &c, 1) < 0 && errno == EINTR) {
  }
  asm volatile("" ::: "memory");
}

// Looks for a return address into the function, so it skips frames[0], the instruction pointer. A
// return address follows its call: it is greater than the start and may equal start + size when
// the call is the last instruction.
bool holds(const uint64_t* frames, int count, const void* function, uintptr_t size) {
  auto start = reinterpret_cast<uintptr_t>(function);
  for (int i = 1; i < count; ++i)
    if (frames[i] > start && frames[i] <= start + size) return true;
  return false;
}

TEST(Threads, AThreadBlockedInTheCLibraryShowsItsIpAndItsCaller) {
  ASSERT_TRUE(fnc_park_install_handler(SIGRTMIN + 5));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    tid = gettid();
    fnc_test_blocked_in_read(fds[0]);
  });
  while (!tid) std::this_thread::yield();
  // Until the thread sits in the system call, its stack changes.
  ASSERT_TRUE(platform::testing::eventually([&] { return platform::testing::threadState(tid.load()) == 'S'; }))
      << "the thread never waited in its system call";
  ASSERT_TRUE(fnc_mach_thread_suspend(tid));
  fnc_mcontext64 ctx;
  ASSERT_EQ(fnc_mach_machine_context(tid, &ctx), &ctx);
  uint64_t frames[kFNCFrameCapacity];
  int count = fnc_mach_thread_frames(tid, frames, kFNCFrameCapacity);
  fnc_mach_thread_resume(tid);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  t.join();
  close(fds[0]);
  close(fds[1]);
  ASSERT_GE(count, 2);
  EXPECT_EQ(frames[0], fnc_mach_instruction_address(&ctx));  // the stack starts at the ip
  EXPECT_TRUE(holds(frames, count, reinterpret_cast<const void*>(&fnc_test_blocked_in_read), 256));
  // Two equal neighbours pass, three in a row fail: a walk that stopped advancing would repeat one
  // address up to the capacity.
  for (int i = 2; i < count; ++i) EXPECT_FALSE(frames[i] == frames[i - 1] && frames[i] == frames[i - 2]) << i;

  // The calling thread's own frames name its caller.
  count = fnc_mach_thread_frames(fnc_mach_thread_self(), frames, kFNCFrameCapacity);
  EXPECT_GE(count, 2);
}

}  // namespace

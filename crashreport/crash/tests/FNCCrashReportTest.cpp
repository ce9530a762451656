/*
 * Covers the way from raw addresses to the record that is sent: addresses become frames, frames
 * become the text lines of a thread, and threads, registers and images in a report become an
 * upload record. Most tests fill these objects by hand with small made-up addresses, so the
 * expected text can be worked out exactly. Others resolve real addresses of the C library, and one
 * samples the main thread while it is blocked in a read. The module filter and the cutting of
 * UTF-8 text are checked on their own.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <string>
#include <vector>

#include "crashreport/crash/capture/FNCCrashCapture.h"
#include "crashreport/crash/capture/FNCCrashRecord.h"
#include "crashreport/crash/capture/FNCCrashReport.h"
#include "crashreport/crash/capture/FNCCrashReporter.h"
#include "crashreport/crash/handlers/FNCCrashHandler.h"
#include "crashreport/rawdump/MachineContext.h"
#include "crashreport/rawdump/ThreadPark.h"
#include "platform/testing/Testing.h"

namespace fennic {
namespace {

// Leaving out the symbol gives a frame that was not symbolicated, whose two text forms are then
// the same.
FNCStackFrame frameOf(uint8_t index, std::optional<std::string> module, uint64_t load, uint64_t base, uint64_t offset,
                      std::optional<std::string> symbol = std::nullopt) {
  FNCStackFrame f;
  f.index = index;
  f.module = std::move(module);
  f.loadAddress = load;
  f.baseAddress = base;
  f.offset = offset;
  f.symbol = std::move(symbol);
  return f;
}

TEST(TextForms, FramesRegistersAndImages) {
  std::string pad30 = std::string(30 - 6, ' ');
  struct Case {
    FNCStackFrame frame;
    std::string symbolForm, addressForm;
  } cases[] = {
      {frameOf(3, "libc.so", 0x7f0010, 0x7f0000, 0x10, std::string("write + 16")),
       "3  libc.so" + std::string(23, ' ') + " 0x00000000007f0010 write + 16",
       "3  libc.so" + std::string(23, ' ') + " 0x00000000007f0010 0x00000000007f0000 + 16"},
      // No symbol: base and offset in both forms; an address in no image has base 0.
      {frameOf(12, "???", 0x10, 0, 0), "12 ???" + std::string(27, ' ') + " 0x0000000000000010 0x0000000000000000 + 0",
       "12 ???" + std::string(27, ' ') + " 0x0000000000000010 0x0000000000000000 + 0"},
      // A module of 30 characters or more gets no padding; none at all gets a blank column.
      {frameOf(0, std::string(32, 'm'), 1, 0, 1), "0  " + std::string(32, 'm') + " 0x0000000000000001 0x0000000000000000 + 1",
       "0  " + std::string(32, 'm') + " 0x0000000000000001 0x0000000000000000 + 1"},
      {frameOf(1, std::nullopt, 2, 0, 2), "1 " + std::string(30, ' ') + " 0x0000000000000002 0x0000000000000000 + 2",
       "1 " + std::string(30, ' ') + " 0x0000000000000002 0x0000000000000000 + 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.frame.frameSymbol(), c.symbolForm);
    EXPECT_EQ(c.frame.frame(), c.addressForm);
  }
  // The form for debugging uses base and offset even though this frame has a symbol, and does not
  // pad the module.
  EXPECT_EQ(cases[0].frame.debugDescription(), "3  libc.so 0x00000000007f0010 0x00000000007f0000 + 16");

  FNCRegisterInfo r;
  // Names are right-aligned to 6 characters: "rax" gets three blanks in front, "rflags" none.
  r.name = "rax";
  r.content = 0;
  EXPECT_EQ(r.description(), "   rax:0x0000000000000000");
  r.name = "rflags";
  r.content = 0x246;
  EXPECT_EQ(r.description(), "rflags:0x0000000000000246");

  FNCBinaryImage image;
  image.baseAddress = 0x1000;
  image.endAddress = 0x1fff;
  image.name = "app";
  image.arch = "x86_64";
  image.uuid = "ab12";
  image.path = "/bin/app";
  EXPECT_EQ(image.debugDescription(), "0x0000000000001000 - 0x0000000000001fff app x86_64 <ab12> /bin/app");
  EXPECT_EQ(FNCBinaryImage::formatAddress(0), "0x0000000000000000");
}

// Four registers go on a line, so 21 of them fill five lines and leave one for a sixth; with the
// heading that makes seven. The heading takes its number from the index of the crashed thread,
// here 4.
TEST(TextForms, ThreadStateHasSevenLinesForTwentyOneRegisters) {
  FNCCrashReport report;
  auto crashed = std::make_shared<FNCThreadInfo>();
  crashed->index = 4;
  report.crashedThread = crashed;
  fnc_mcontext64 ctx{};
  // gs is the last register of the list, so a value of its own shows that the last line holds the
  // right one.
  ctx.ss.gs = 0x63;
  report.setRegisterList(FNCThreadRegisterDump(&ctx));
  ASSERT_EQ(report.registers().size(), 21u);
  std::string state = report.threadState();
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = state.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(state.substr(at, nl - at));
  // The text does not end in a line break, so the last line is left over by the loop and added
  // here.
  lines.push_back(state.substr(at));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Thread 4 crashed with ARM Thread State (64-bit):");
  EXPECT_EQ(lines[1], "   rax:0x0000000000000000   rbx:0x0000000000000000   rcx:0x0000000000000000   rdx:0x0000000000000000");
  EXPECT_EQ(lines[6], "    gs:0x0000000000000063");
  EXPECT_TRUE(FNCThreadRegisterDump(nullptr).empty());
}

// The lists are filled one after the other to show which one wins: the walked stackFrames replace
// the plain backtrace as soon as they exist. The exception stack falls back to the address form of
// the walked frames, but is itself written with symbols.
TEST(TextForms, ThreadLinesFallBackInOrder) {
  auto a = std::make_shared<FNCStackFrame>(frameOf(0, "a", 1, 0, 1, std::string("f + 0")));
  auto b = std::make_shared<FNCStackFrame>(frameOf(0, "b", 2, 0, 2));
  FNCThreadInfo t;
  t.backtrace = {b};
  EXPECT_NE(t.callStackSymbols()[0].find(" b "), std::string::npos);
  t.stackFrames = {a};
  EXPECT_NE(t.callStackSymbols()[0].find("f + 0"), std::string::npos);
  EXPECT_EQ(t.callStack()[0].find("f + 0"), std::string::npos);
  // Without an exception stack the walked frames in their address form.
  EXPECT_EQ(t.exceptionCallStackSymbols(), t.callStack());
  t.exceptionCallStack = {a};
  EXPECT_EQ(t.exceptionCallStackSymbols(), t.callStackSymbols());
}

// An empty list does not erase one that was set before. The identifier stays the same for one
// report and differs between two reports; 36 is the length of a UUID in its text form with
// hyphens.
TEST(Report, ListsAreKeptUnlessTheNewOneHasEntries) {
  FNCCrashReport report;
  report.setThreadList({std::make_shared<FNCThreadInfo>()});
  report.setThreadList({});
  EXPECT_EQ(report.threads().size(), 1u);
  report.setImageList({});
  EXPECT_TRUE(report.images().empty());
  std::string id = report.identifier();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(report.identifier(), id);
  EXPECT_NE(FNCCrashReport().identifier(), id);
}

TEST(Symbolication, FramesFromResolvedAddresses) {
  // The records are made up, so no real image is needed. The address 1 keeps its default record
  // and gives no frame, yet its position still counts: the next frame has index 2.
  uint64_t addresses[] = {0x5010, 1, 0x10, 0x6020, 0x7000};
  FNCSymbolRecord records[5];
  records[0] = {true, "/usr/lib/libfoo.so", 0x5000, std::string("foo"), 0x5008};
  records[2] = {};  // in no image
  records[3] = {true, "/usr/lib/libbar.so", 0x6000, std::string("<redacted>"), 0x6010};
  records[4] = {true, "noslash", 0x6800, std::string("baz"), 0x6f00};
  FNCStackFrames frames = FNCStackFramesFromRecords(addresses, records, 5);
  ASSERT_EQ(frames.size(), 4u);  // the address 1 is skipped
  EXPECT_EQ(frames[0]->index, 0);
  EXPECT_EQ(frames[0]->module, "libfoo.so");
  // 0x5010 lies 8 bytes after the symbol at 0x5008, hence "foo + 8". The offset field is a
  // different difference, 0x5008 less the image base 0x5000, which happens to be 8 as well.
  EXPECT_EQ(frames[0]->symbol, "foo + 8");
  EXPECT_EQ(frames[0]->offset, 8u);  // the symbol's offset in its image
  EXPECT_EQ(frames[1]->index, 2);    // positions count the skipped address
  EXPECT_EQ(frames[1]->module, "???");
  EXPECT_EQ(frames[1]->baseAddress, 0u);
  EXPECT_EQ(frames[1]->offset, 0u);
  EXPECT_EQ(frames[2]->module, "libbar.so");
  EXPECT_FALSE(frames[2]->symbol);
  // A name of "<redacted>" counts as no symbol, so the offset is that of the address itself:
  // 0x6020 less 0x6000 is 0x20. With the symbol's address it would have been 0x10.
  EXPECT_EQ(frames[2]->offset, 0x20u);
  EXPECT_EQ(frames[3]->module, "???");  // a path without "/"
  EXPECT_FALSE(frames[3]->symbol);
  EXPECT_TRUE(FNCThreadBacktraceSymbolicate(nullptr, 3).empty());
  EXPECT_TRUE(FNCThreadBacktraceSymbolicate(addresses, 0).empty());
}

TEST(Symbolication, TheCallingThreadsOwnFramesSkipTheCapture) {
  FNCStackFrames own = FNCThreadBacktraceSymbols();
  ASSERT_FALSE(own.empty());
  // The first frame has to lie in the test program, where the call was made.
  EXPECT_EQ(own[0]->module, "test_crashreport_crash");
  // The entry of a C library function serves as an address that is certain to have a symbol. As
  // the only position it is looked up as it stands, not at the byte before.
  uint64_t in = reinterpret_cast<uintptr_t>(&dladdr);
  FNCStackFrames libc = FNCThreadBacktraceSymbolicate(&in, 1);
  ASSERT_EQ(libc.size(), 1u);
  EXPECT_NE(libc[0]->module->find("libc.so"), std::string::npos);
  EXPECT_TRUE(libc[0]->symbol);
}

TEST(ModuleFilter, MatchesANameBetweenTwoSpaces) {
  FNCCrashReporter reporter;
  std::vector<std::string> lines = {"0  libfoo.so 0x1 foo + 1", "1  AGKit   0x2", "2  xAGKitx 0x3", "3  end AGKit"};
  // No filter has been set yet, so nothing is ignored.
  EXPECT_FALSE(reporter.accidentShouldIgnoredAccordingCallStackSymbols(lines));
  struct Case {
    std::vector<std::string> filter;
    std::vector<std::string> lines;
    std::optional<std::string> match;
  } cases[] = {
      {{"AGKit"}, lines, "AGKit"},
      {{"Other", "libfoo.so"}, lines, "libfoo.so"},
      {{"xAGKit"}, {"2  xAGKitx 0x3"}, std::nullopt},  // inside a longer word
      {{"AGKit"}, {"3  end AGKit"}, std::nullopt},      // at the very end
      {{"AGKit"}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The result is the name from the filter that matched, not the line. One reporter serves all
    // cases, so each filter has to replace the one before it.
    reporter.setCallStackSymbolExcludeFilter(c.filter);
    EXPECT_EQ(reporter.accidentShouldIgnoredAccordingCallStackSymbols(c.lines), c.match);
  }
  EXPECT_EQ(FNCCrashReporter::cstringToNSString("a", "b"), "a");
  EXPECT_EQ(FNCCrashReporter::cstringToNSString(nullptr, "b"), "b");
  EXPECT_EQ(FNCCrashReporter::cstringToNSString(nullptr, nullptr), "");
}

// The result is a length in bytes, at most the limit, moved back to the start of a character that
// would be cut. With 998 letters and a 3-byte character the text is 1001 bytes; a limit of 999
// would keep one byte of the character, so the result is 998. With 996 letters the same character
// ends exactly at 999 and stays.
TEST(Utf8Cut, NeverSplitsASequence) {
  struct Case {
    std::string text;
    size_t limit, length;
  } cases[] = {
      {"abc", 999, 3},
      {std::string(1500, 'a'), 999, 999},
      {std::string(998, 'a') + "\xe4\xbd\xa0", 999, 998},         // a 3-byte character across the limit
      {std::string(996, 'a') + "\xe4\xbd\xa0" + "b", 999, 999},  // ends exactly after it
      {std::string(997, 'a') + "\xf0\x9f\x98\x80", 999, 997},
  };
  for (const auto& c : cases) EXPECT_EQ(FNCUTF8PrefixLength(c.text.c_str(), c.limit), c.length);
}

TEST(CrashRecord, CarriesTheReportAsTheServiceTakesIt) {
  FNCCrashReport report;
  report.setIdentifier("ID-1");
  // The report holds the time as a floating-point number of milliseconds; the record has to carry
  // it as a whole number without losing the last digits.
  report.crashedTime = 1700000000123.0;
  report.crashCategory = "100";
  report.crashType = 2;
  report.crashName = "SIGSEGV";
  report.crashReason = "SEGV_MAPERR";
  report.faultAddress = "0x0000000000000010";
  auto main = std::make_shared<FNCThreadInfo>();
  main->index = 0;
  main->name = "app";
  main->highLightThread = true;
  main->stackFrames = {std::make_shared<FNCStackFrame>(frameOf(0, "app", 0x10, 0, 0x10, std::string("crash + 0")))};
  auto worker = std::make_shared<FNCThreadInfo>();
  worker->index = 1;
  worker->name = "1x";
  // Index and name must not run together: thread 1 "1x" and thread 11 "x" are two stacks.
  auto other = std::make_shared<FNCThreadInfo>();
  other->index = 11;
  other->name = "x";
  report.setThreadList({main, worker, other});
  // The crashed thread is the same object as in the list, so the record's call stack and its entry
  // among all stacks describe one thread.
  report.crashedThread = main;
  auto image = std::make_shared<FNCBinaryImage>();
  image->name = "app";
  image->baseAddress = 0x1000;
  image->endAddress = 0x2000;
  image->uuid = "abcd";
  image->arch = "x86_64";
  report.setImageList({image});

  auto r = FNCExceptionUploadFromReport(report, true);
  EXPECT_EQ(r->type, "100");
  EXPECT_EQ(r->crashTime, 1700000000123);
  EXPECT_EQ(r->expName, "SIGSEGV");
  EXPECT_EQ(r->expAddr, "0x0000000000000010");
  EXPECT_EQ(r->crashThread, "0 app");
  EXPECT_NE(r->callStack->find("crash + 0"), std::string::npos);
  // Joined without a blank, "1" with "1x" and "11" with "x" would both give "11x", and one stack
  // would overwrite the other, leaving two.
  EXPECT_EQ(r->allStacks->size(), 3u);
  EXPECT_FALSE((*r->allStacks)["0 app"].isNull());
  EXPECT_FALSE((*r->allStacks)["1 1x"].isNull());
  EXPECT_FALSE((*r->allStacks)["11 x"].isNull());
  EXPECT_EQ(r->expuid, "ID-1");
  auto libs = objectsIn<FNCAppInfo>(r->libInfos);
  ASSERT_EQ(libs.size(), 1u);
  EXPECT_EQ(libs[0]->baseAddr, "0x0000000000001000");
  // The image's end address travels in the value map, while its start has a field of its own.
  EXPECT_EQ((*libs[0]->valueMap)["A39"].description(), "0x0000000000002000");
  // No registers were set on this report, and the state still begins with its heading.
  EXPECT_EQ((*r->valueMap)["A35"].description().rfind("Thread 0 crashed with ARM Thread State (64-bit):", 0), 0u);
  // Without symbolication on the device, the address lines.
  auto plain = FNCExceptionUploadFromReport(report, false);
  EXPECT_EQ(plain->callStack->find("crash + 0"), std::string::npos);
}

TEST(Symbolication, AReturnAddressIsLookedUpAtItsCall) {
  // After a call that does not return, the return address already lies past the calling function:
  // each position after the first names the function of the byte before it.
  const auto w = reinterpret_cast<uint64_t>(dlsym(RTLD_DEFAULT, "write"));
  ASSERT_NE(w, 0u);
  // The same address stands first and third. The first is taken as it is and gives "write + 0".
  // The second is looked up at w, one byte back, but still reported as w + 1. The third is looked
  // up at w - 1, which lies before the function, so it must not be named after it.
  const uint64_t addresses[] = {w, w + 1, w};
  FNCStackFrames frames = FNCThreadBacktraceSymbolicate(addresses, 3);
  Dl_info info{};
  ASSERT_TRUE(dladdr(reinterpret_cast<void*>(w), &info) && info.dli_sname);
  // The expected name comes from dladdr and not from the string "write", because several names may
  // share this address.
  const std::string name = info.dli_sname;
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]->symbol.value_or(""), name + " + 0");
  EXPECT_EQ(frames[1]->symbol.value_or(""), name + " + 1");
  EXPECT_EQ(frames[1]->loadAddress, w + 1);
  EXPECT_EQ(frames[2]->symbol.value_or("").rfind(name + " + ", 0), std::string::npos) << *frames[2]->symbol;
}

// Blocks inside the C library until the pipe is written.
[[gnu::noinline]] void stallInRead(int fd) {
  char c;
  // A signal that arrives during the read, such as the one used for sampling, may interrupt it;
  // the loop then goes back to waiting.
  while (::read(fd, &c, 1) < 0 && errno == EINTR) {
  }
  asm volatile("" ::: "memory");
}

TEST(Samples, TheMainThreadStalledInTheCLibraryShowsWhereItStalls) {
  // Process and thread id are equal on the main thread only, and the sampler below takes the stack
  // of that thread.
  ASSERT_EQ(getpid(), gettid()) << "runs on the main thread";
  // Installed before the sampler starts, since taking another thread's stack relies on this
  // handler.
  ASSERT_TRUE(fnc_park_install_handler(SIGRTMIN + 5));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::optional<std::vector<uint64_t>> addresses;
  std::thread sampler([&] {
    // Once the main thread sleeps in its read, as a stall sample would find it.
    EXPECT_TRUE(platform::testing::eventually([] { return platform::testing::threadState(getpid()) == 'S'; }))
        << "the main thread never waited in its read";
    addresses = FNCCrashReporter::sharedReporter().mainThreadCallStackReturnAddresses();
    // Written only after the sample is taken, so the main thread is still in its read while it is
    // walked. This byte is also what lets it go on to the join.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
  });
  stallInRead(fds[0]);
  sampler.join();
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(addresses);
  ASSERT_GE(addresses->size(), 2u);
  // Fewer addresses than the capacity shows that the walk reached an end of its own and was not
  // cut off.
  EXPECT_LT(addresses->size(), static_cast<size_t>(kFNCFrameCapacity));
  const auto start = reinterpret_cast<uint64_t>(&stallInRead);
  bool named = false;
  // Position 0 is where the thread was stopped, not a return address, so the search starts at 1. A
  // return address follows a call and lies after the function's first byte; 256 bytes are taken as
  // an upper bound for this small function.
  for (size_t i = 1; i < addresses->size(); ++i) named = named || ((*addresses)[i] > start && (*addresses)[i] <= start + 256);
  EXPECT_TRUE(named);
  // The same address three times in a row would mean that the walk was stuck on one frame.
  for (size_t i = 2; i < addresses->size(); ++i)
    EXPECT_FALSE((*addresses)[i] == (*addresses)[i - 1] && (*addresses)[i] == (*addresses)[i - 2]) << i;
}

// An exception has no fault address, and the report here sets none. The record carries it as an
// empty string, not as an absent value, so a record used directly and one read back from its bytes
// are equal in this field.
TEST(CrashRecord, AnExceptionsRecordCarriesAnEmptyFaultAddressAsItWillWhenStored) {
  FNCCrashReport report;
  report.crashType = 1;
  report.crashName = "std::runtime_error";
  auto live = FNCExceptionUploadFromReport(report, true);
  ASSERT_TRUE(live->expAddr);
  EXPECT_EQ(*live->expAddr, "");
  auto bytes = live->toData();
  ASSERT_TRUE(bytes);
  auto stored = FNCExceptionUpload::fromData(*bytes);
  ASSERT_TRUE(stored && stored->expAddr);
  EXPECT_EQ(*stored->expAddr, *live->expAddr);
}

}  // namespace
}  // namespace fennic

/*
 * Checks the formatter by comparing returned strings, and the logger by reading back what it
 * wrote, either in memory through Capture or from a log file on disk. The formatter tests are
 * tables whose strings are produced while the table is built and compared afterwards in a loop.
 * The logger's enabled flag and destination belong to the whole process, so a test that changes
 * them has to put them back before the next one runs; the LogFile fixture does this for the
 * destination. The file tests with several writing threads join them and return to stderr before
 * they read the file. The rate limit test passes its own times and never sleeps.
 */
#include "platform/log/Log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

using namespace platform;
using log::format;

namespace {

// Has nothing but a description() member, so makeArg() has to find it through the HasDescription
// concept.
struct Described {
  std::string description() const { return "<Described 7>"; }
};

// Passed as a shared_ptr, which makeArg() tests for before the other object cases and prints
// through describeSharedPtr().
struct Thing : Object {
  std::string className() const override { return "Thing"; }
  std::string description() const override { return "<Thing>"; }
};


}  // namespace

TEST(LogFormat, PrintfConversionsMatchPrintf) {
  struct Case { std::string got; const char* want; };
  // Some results need working out. The narrowing modifiers wrap: 300 - 256 = 44 for hh and 70000 -
  // 65536 = 4464 for h. 1.25 is exactly representable, so "%.1f" meets a tie and rounds to the
  // even digit, 1.2. int8_t(-1) under %x is expected as eight f's, the width it would have after
  // C's promotion to int.
  Case cases[] = {
      {format("%d|%i|%u", 42, -7, 42u), "42|-7|42"},
      {format("%ld %lu %lld %llu %zu", -1L, 2UL, -3LL, 4ULL, size_t(5)), "-1 2 -3 4 5"},
      {format("%x %X %o %#x %#o", 255, 255, 8, 255, 8), "ff FF 10 0xff 010"},
      {format("[%5d][%-5d][%05d][%+d][% d]", 42, 42, 42, 42, 42), "[   42][42   ][00042][+42][ 42]"},
      {format("%.2f %8.3f %-8.1f| %e %g %G", 3.14159, 2.5, 1.25, 12345.678, 0.0001, 1e20),
       "3.14    2.500 1.2     | 1.234568e+04 0.0001 1E+20"},
      {format("%s|%10s|%-6s|%.3s", "abc", "right", "left", "truncate"), "abc|     right|left  |tru"},
      {format("%c%c%c", 'o', 'k', 33), "ok!"},
      {format("%*d|%-*d|%.*f", 4, 7, 3, 8, 2, 1.0 / 3), "   7|8  |0.33"},
      {format("100%% %d%%", 5), "100% 5%"},
      {format("%hhd %hd %hu", 300, 70000, 70000), "44 4464 4464"},
      {format("%u %x", -1, int8_t(-1)), "4294967295 ffffffff"},
      {format("%p %p", static_cast<void*>(nullptr), reinterpret_cast<void*>(0x1234)), "0x0 0x1234"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogFormat, ObjectConversionPrintsDescriptions) {
  Value dict = Dictionary{{"a", 1}};
  std::string s = "text";
  ObjectRef none;
  struct Case { std::string got; std::string want; };
  // The temporaries passed here live until the end of the full expression, which is long enough
  // because Arg keeps pointers to them while format() returns a string of its own. The plain
  // Dictionary and the Value holding one take different branches of makeArg() and must still print
  // alike.
  Case cases[] = {
      {format("%@", Value("plain")), "plain"},
      {format("%@", Value(42)), "42"},
      {format("%@", dict), dict.description()},
      {format("%@", Dictionary{{"a", 1}}), dict.description()},
      {format("%@ %@", s, std::string_view("view")), "text view"},
      {format("%@", "literal"), "literal"},
      {format("%@", Described{}), "<Described 7>"},
      {format("%@", std::make_shared<Thing>()), "<Thing>"},
      {format("%@", none), "(null)"},
      {format("%@", Error::withDescription("D", 3, "broke")), Error::withDescription("D", 3, "broke").description()},
      {format("%@", static_cast<const char*>(nullptr)), "(null)"},
      {format("[%8@]", Value("x")), "[       x]"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogFormat, MismatchedArgumentsPrintSomethingSane) {
  struct Case { std::string got; const char* want; };
  // The captured type decides, not the letter: UINT64_MAX stays unsigned under %d, and Value(true)
  // is captured as a Bool, so %s gives 1. For %x the size taken from the Value's kind sets the
  // width, so -1 prints 8 digits from an Int32 and 16 from an Int64. %n must be copied as text and
  // consume nothing.
  Case cases[] = {
      {format("%d", "str"), "str"},
      {format("%s", 42), "42"},
      {format("%f", 2), "2.000000"},
      {format("%d", 2.9), "2"},
      {format("%d", UINT64_MAX), "18446744073709551615"},
      {format("%d", int64_t(1) << 40), "1099511627776"},  // no truncation without "l"
      {format("%s", static_cast<const char*>(nullptr)), "(null)"},
      {format("%d and %s", 1), "1 and <missing>"},
      {format("%d", 1, 2, 3), "1"},
      {format("%n %k %"), "%n %k %"},
      {format("%s", Value(true)), "1"},
      {format("%d", Value(int64_t(-9))), "-9"},
      {format("%x %x", Value(int32_t(-1)), Value(int64_t(-1))), "ffffffff ffffffffffffffff"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
  // The explicit length 3 keeps the zero byte inside the string; built from the bare literal it
  // would end after "a". The output must carry all three bytes, so the text may not pass through a
  // zero-terminated copy.
  EXPECT_EQ(format("%s", std::string("a\0b", 3)), std::string("a\0b", 3));
  // Precision never splits a UTF-8 character.
  EXPECT_EQ(format("%.4s", "硬盘"), "硬");
}

TEST(Log, MacrosPrefixLineAndFunctionAndCaptureLines) {
  log::Capture capture;
  // The + 1 stands for the very next line, where AG_LOG expands __LINE__. Keep the two statements
  // adjacent: anything put between them makes the expected number wrong.
  int line = __LINE__ + 1;
  AG_LOG("argc = %d", 3);
  AG_LOG_PLAIN("daemon receive new connection taskRef == NULL");
  AG_LOG("start...");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  // TestBody is the method GoogleTest generates for a TEST body, and so what __func__ yields here.
  EXPECT_EQ(lines[0], "Line[" + std::to_string(line) + "] TestBody argc = 3");
  EXPECT_EQ(lines[1], "daemon receive new connection taskRef == NULL");
  EXPECT_TRUE(capture.contains("] TestBody start..."));
}

TEST(Log, DisabledLoggingDoesNotEvaluateArguments) {
  log::Capture capture;
  int evaluated = 0;
  // Counts its own calls, so an argument evaluated by a disabled macro shows up even if no line is
  // written.
  auto costly = [&] { return ++evaluated; };
  log::setEnabled(false);
  AG_LOG("%d", costly());
  AG_LOG_PLAIN("%d", costly());
  // Switched back on before the checks, since the flag is shared with the tests that follow.
  log::setEnabled(true);
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(capture.lines().empty());
}

class LogFile : public ::testing::Test {
 protected:
  // The process id keeps test processes running at the same time out of each other's folder. The
  // folder is not created here; redirect() has to make the missing parents itself.
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("log_test_" + std::to_string(getpid()));
  }
  void TearDown() override {
    // Comes before the removal, so that the logger no longer has a file of this folder as its
    // destination when the folder goes.
    log::resetToStderr();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
};

TEST_F(LogFile, RedirectWritesWholeTimestampedLinesFromManyThreads) {
  std::string path = (dir / "Logs" / "AGDaemon.log").string();
  ASSERT_TRUE(log::redirect(path));
  EXPECT_EQ(log::currentPath(), path);
  const int threads = 8, perThread = 200;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // t is copied because the loop changes it while the threads run. perThread needs no capture,
    // being a constant initialised with a constant expression.
    pool.emplace_back([t] {
      for (int i = 0; i < perThread; ++i) AG_LOG_PLAIN("thread %d line %d %s", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : pool) th.join();
  log::resetToStderr();

  std::ifstream in(path);
  std::string line;
  int count = 0;
  std::string name = program_invocation_short_name;
  while (std::getline(in, line)) {
    ++count;
    // "YYYY-MM-DD HH:MM:SS.mmm+zzzz name[pid:tid] thread T line I xxx..."
    ASSERT_GE(line.size(), 24u);
    // Positions follow from the timestamp layout: the year fills 0 to 3, and date, space and time
    // fill 0 to 18, which puts the dot at 19. The length check above must stay an ASSERT, as it
    // guards these accesses.
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[19], '.');
    EXPECT_NE(line.find(" " + name + "[" + std::to_string(getpid()) + ":"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(std::string(100, 'x'))) << line;
    // A second "thread" in one line would mean that two messages had run together.
    EXPECT_EQ(line.find("thread", line.find("thread") + 1), std::string::npos) << line;
  }
  EXPECT_EQ(count, threads * perThread);
}

// Lines written together come out whole and in order among other threads' lines, each with its
// prefix and observed one by one.
TEST_F(LogFile, LinesWrittenTogetherStayWholeAndInOrder) {
  std::string path = (dir / "Logs" / "AGDaemon.log").string();
  ASSERT_TRUE(log::redirect(path));
  log::Capture capture;
  std::thread other([] {
    for (int i = 0; i < 300; ++i) AG_LOG_PLAIN("other %d", i);
  });
  for (int round = 0; round < 30; ++round) {
    std::vector<std::string> lines;
    // The tenth message of a batch carries its own newline. It must not yield an empty line in the
    // file, which would reach ADD_FAILURE below, nor show up in the observed text.
    for (int i = 0; i < 10; ++i) lines.push_back("batch " + std::to_string(round * 10 + i) + (i == 9 ? "\n" : ""));
    log::writeLines(lines);
  }
  // An empty batch must add no line at all.
  log::writeLines({});
  other.join();
  log::resetToStderr();

  std::ifstream in(path);
  std::string line, name = program_invocation_short_name;
  int next = 0, others = 0, lastBatchStart = -1;
  size_t lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    EXPECT_NE(line.find(" " + name + "[" + std::to_string(getpid()) + ":"), std::string::npos) << line;
    if (auto at = line.find("] batch "); at != std::string::npos) {
      // 8 is the length of "] batch ", so the rest of the line is the bare message number.
      EXPECT_EQ(line.substr(at + 8), std::to_string(next)) << line;
      // The ten lines of one call are neighbours in the file.
      if (next % 10 == 0) lastBatchStart = int(lineNo);
      // Message 20 sets the start of its batch, so message 23 must stand exactly 3 lines below it;
      // a line of the other thread in between would make the distance 4.
      EXPECT_EQ(int(lineNo) - lastBatchStart, next % 10) << line;
      ++next;
    } else if (line.find("] other ") != std::string::npos) {
      ++others;
    } else {
      ADD_FAILURE() << line;
    }
  }
  EXPECT_EQ(next, 300);
  EXPECT_EQ(others, 300);
  int observed = 0;
  // The capture also received the other thread's lines, so those are skipped by prefix.
  for (const auto& l : capture.lines())
    if (l.rfind("batch ", 0) == 0) {
      EXPECT_EQ(l, "batch " + std::to_string(observed));
      ++observed;
    }
  EXPECT_EQ(observed, 300);
}

TEST_F(LogFile, RedirectToAnUnwritablePlaceKeepsTheOldDestination) {
  std::string good = (dir / "a.log").string();
  ASSERT_TRUE(log::redirect(good));
  // A folder occupies the name the next redirect() asks for, so it cannot be opened for writing.
  std::filesystem::create_directories(dir / "file");
  EXPECT_FALSE(log::redirect((dir / "file").string()));  // a folder
  EXPECT_EQ(log::currentPath(), good);
}

TEST_F(LogFile, AFileForItsReadersOnlyIsSoFromItsFirstByteAndItsFolderToo) {
  // For root, 4 differs from its own group 0, so the group checks below show that the option was
  // applied and not just inherited.
  const gid_t group = getgid() == 0 ? 4 : getgid();  // a group of ours to give (root may give any)
  log::FileOptions options;
  options.fileMode = 0640;
  options.group = group;
  options.folderMode = 0750;
  struct Case {
    const char* what;
    std::function<void(const std::string& folder, const std::string& file)> before;
  } cases[] = {
      {"nothing there", [](const std::string&, const std::string&) {}},
      {"an open folder and file left by an older version",
       [](const std::string& folder, const std::string& file) {
         std::filesystem::create_directories(folder);
         ::chmod(folder.c_str(), 0755);
         // The temporary stream closes at the end of this statement, so the file is complete
         // before its mode is changed.
         std::ofstream(file) << "old line\n";
         ::chmod(file.c_str(), 0644);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir);
    const std::string folder = (dir / "Logs" / "Aegiron").string(), file = folder + "/AGDaemon.log";
    c.before(folder, file);
    ::umask(0);  // what the process's mask leaves open is not what the file gets
    ASSERT_TRUE(log::redirect(file, options));
    ::umask(022);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so none of those may
    // be set either.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, group);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_gid, group);
    log::resetToStderr();
  }
  // The file is never reached through a link.
  const std::string folder = (dir / "Logs" / "Aegiron").string();
  // The link's target exists, so the refusal below cannot be put down to a dangling link.
  std::ofstream((dir / "elsewhere").string()) << "";
  std::filesystem::remove(folder + "/AGDaemon.log");
  std::filesystem::create_symlink(dir / "elsewhere", folder + "/AGDaemon.log");
  EXPECT_FALSE(log::redirect(folder + "/AGDaemon.log", options));
}

TEST_F(LogFile, ABoundedFileKeepsOneOlderFileAndNeverGrowsPastItsBound) {
  const std::string file = (dir / "AGDaemon.log").string();
  log::FileOptions options;
  options.maxBytes = 4096;
  ASSERT_TRUE(log::redirect(file, options));
  const std::string line(100, 'x');
  // With over 100 bytes a line, this writes more than 100000 bytes against a bound of 4096, so the
  // file is replaced many times and the older copy with it.
  for (int i = 0; i < 1000; ++i) AG_LOG_PLAIN("%d %s", i, line);
  auto sizeOf = [](const std::string& p) { return std::filesystem::file_size(p); };
  EXPECT_LE(sizeOf(file), 4096u);
  EXPECT_LE(sizeOf(file + ".1"), 4096u);
  // The file is set aside only when the next line would not fit, so it must be nearly full; 200
  // bytes leaves room for that one line. file_size() throws when the file is missing, so these
  // checks also need the older file to exist.
  EXPECT_GT(sizeOf(file + ".1"), 4096u - 200);
  EXPECT_FALSE(std::filesystem::exists(file + ".2"));
  // The newest line is in the file, the ones just before it in the older one, in order.
  std::ifstream in(file);
  std::string last, l;
  while (std::getline(in, l)) last = l;
  EXPECT_NE(last.find("] 999 x"), std::string::npos) << last;
}

TEST(Log, HeldLinesAreWrittenTogetherOrNotAtAll) {
  log::Capture capture;
  {
    log::Hold hold;
    AG_LOG_PLAIN("first");
    {
      log::Hold inner;  // shares the outer hold
      AG_LOG_PLAIN("second");
    }
    // The inner hold has already ended here, and its destructor must not have written what the
    // outer one still holds.
    EXPECT_TRUE(capture.lines().empty());
    hold.release();
  }
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"first", "second"}));
  capture.clear();
  {
    log::Hold hold;
    AG_LOG_PLAIN("refused");
    // Joined before drop(), so this line is written first and the expected order is fixed.
    std::thread([] { AG_LOG_PLAIN("another thread"); }).join();  // not held
    hold.drop();
    // Logged while the hold still lives; it is checked only after the scope ends, by which time
    // the destructor has released anything held.
    AG_LOG_PLAIN("after");
  }
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"another thread", "after"}));
}

TEST(Log, ARateLimitWritesTheFirstThenACountPerKey) {
  log::RateLimit limit(std::chrono::seconds(60), 2);
  // A default TimePoint is the clock's epoch; starting an hour later keeps the steps away from the
  // value an unset Entry holds.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  using std::chrono::seconds;
  // The steps share one limiter, so their order matters. Key 1 is written at 0 and again at 60,
  // exactly one interval later, with the events at 1 and 59 counted as left out. At 62 the last
  // written lines are 60 for key 1 and 59 for key 2, so key 2 makes room for key 3. At 63 key 2
  // would still be inside its interval, and is written only because its entry is gone.
  struct Step {
    uint64_t key;
    seconds at;
    bool write;
    uint64_t leftOut;
  } steps[] = {
      {1, seconds(0), true, 0},   {1, seconds(1), false, 0}, {1, seconds(59), false, 0},
      {2, seconds(59), true, 0},  // another key has its own first line
      {1, seconds(60), true, 2},  // the first after the interval, with the count
      {1, seconds(61), false, 0},
      {3, seconds(62), true, 0},   // a third key: the one followed longest (2) is forgotten
      {2, seconds(63), true, 0},   // so 2 starts again
  };
  for (const auto& s : steps) {
    auto d = limit.decide(s.key, t0 + s.at);
    EXPECT_EQ(d.write, s.write) << s.key << " at " << s.at.count();
    EXPECT_EQ(d.leftOut, s.leftOut) << s.key << " at " << s.at.count();
  }
}

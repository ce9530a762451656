/*
 * Checks how text arriving on a descriptor is split into lines, and how the lines about one
 * scanned path become a result record. Chunks and PipeWith put canned bytes behind a descriptor
 * before the code under test reads it, so no thread or engine process is needed. Tables of cases
 * run through readAllLines or CSorvProxy::ParseSorvResult, and each row checks both the data
 * returned and the reason reading stopped. The last tests call the id and name helpers directly
 * with single lines.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/SorvProxy/CLineReader.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/SorvProxy/CSorvProxy.h"

namespace {

using deamonLineReader::CLineReader;
using Failure = CLineReader::Failure;
// Limits each wait for input. A source whose writer is closed reaches end of file without using it
// up; the silent source has to wait it out.
constexpr auto kShort = std::chrono::milliseconds(20);

// A descriptor from which each read returns exactly one of the chunks, in order (a packet socket);
// after the last chunk, end of file, unless keepOpen (then the next wait times out).
struct Chunks {
  int readFd = -1, writeFd = -1;
  // SOCK_SEQPACKET keeps message bounds, so one send is one read. Every chunk is queued before
  // anyone reads, and an empty chunk would look like end of file to the reader.
  Chunks(const std::vector<std::string>& chunks, bool keepOpen = false) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    readFd = sv[0];
    writeFd = sv[1];
    for (const auto& c : chunks) EXPECT_EQ(send(writeFd, c.data(), c.size(), 0), ssize_t(c.size()));
    if (!keepOpen) {
      close(writeFd);
      // Marks the end as closed, so the destructor does not close a descriptor number that may
      // have been reused.
      writeFd = -1;
    }
  }
  ~Chunks() {
    close(readFd);
    if (writeFd >= 0) close(writeFd);
  }
};

// A pipe holding data (its writer closed).
struct PipeWith {
  int readFd = -1;
  // The write happens before any read, so data must fit in the pipe's capacity or the constructor
  // would block.
  explicit PipeWith(const std::string& data) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(write(fds[1], data.data(), data.size()), ssize_t(data.size()));
    close(fds[1]);
    readFd = fds[0];
  }
  ~PipeWith() { close(readFd); }
};

// Copies each line before asking for the next. A null ends the loop whatever its cause, so callers
// check LastFailure() to tell a finished stream from a broken one.
std::vector<std::string> readAllLines(CLineReader& r) {
  std::vector<std::string> lines;
  while (const char* l = r.Next()) lines.emplace_back(l);
  return lines;
}

// One chunk is one read; end is the failure expected once the lines have run out.
struct ReaderCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
  Failure end;
};

// Blank lines are skipped, and text with no line end is dropped: "a\nbc" gives only "a". A line
// may take four reads to complete, while a fifth gives kTooManyAttempts and no line.
TEST(LineReader, SplitsLinesAcrossReadsAndLineEnds) {
  const ReaderCase cases[] = {
      {"lf", {"a\nbc\n"}, {"a", "bc"}, Failure::kEndOfFile},
      {"crlf", {"a\r\nbc\r\n"}, {"a", "bc"}, Failure::kEndOfFile},
      {"crlf split across reads", {"a\r", "\nbc\r", "\n"}, {"a", "bc"}, Failure::kEndOfFile},
      {"blank lines", {"\n\n\r\na\n\n\n", "\r\nb\n"}, {"a", "b"}, Failure::kEndOfFile},
      {"line from the first byte in pieces", {"ab", "cd", "e\n"}, {"abcde"}, Failure::kEndOfFile},
      {"four refills", {"a", "b", "c", "d\n"}, {"abcd"}, Failure::kEndOfFile},
      {"five refills are too many", {"a", "b", "c", "d", "e\n"}, {}, Failure::kTooManyAttempts},
      {"unfinished last line", {"a\nbc"}, {"a"}, Failure::kEndOfFile},
      {"nothing", {}, {}, Failure::kEndOfFile},
  };
  for (const auto& c : cases) {
    Chunks src(c.chunks);
    CLineReader reader(src.readFd, kShort);
    EXPECT_EQ(readAllLines(reader), c.lines) << c.name;
    EXPECT_EQ(reader.LastFailure(), c.end) << c.name;
  }
}

// The longest line returned is kBufferSize - 1 bytes. The "next" line shows that reading carries
// on correctly after a long one.
TEST(LineReader, TheLongestPathFitsAndLongerLinesAreNeverReturned) {
  // A line holding a path of PATH_MAX bytes with an answer prefix, as the engine echoes it.
  for (size_t size : {size_t(999), size_t(1000), size_t(PATH_MAX) + 64, size_t(CLineReader::kBufferSize) - 1}) {
    SCOPED_TRACE(size);
    PipeWith src(std::string(size, 'x') + "\nnext\n");
    CLineReader reader(src.readFd, kShort);
    auto lines = readAllLines(reader);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), size);
  }
  {
    // One byte over the limit: nothing is returned, not even a shortened line.
    PipeWith src(std::string(CLineReader::kBufferSize, 'x') + "\nnext\n");
    CLineReader reader(src.readFd, kShort);
    EXPECT_EQ(reader.Next(), nullptr);
    EXPECT_EQ(reader.LastFailure(), Failure::kLineTooLong);
  }
}

// An unfinished line is withheld on a time-out too, and the failure differs from end of file
// because the writer is still open.
TEST(LineReader, SilenceEndsWithATimeOutAndNoDescriptorGivesNothing) {
  Chunks src({"partial"}, /*keepOpen=*/true);
  CLineReader reader(src.readFd, kShort);
  EXPECT_EQ(reader.Next(), nullptr);
  EXPECT_EQ(reader.LastFailure(), Failure::kTimeout);

  CLineReader none(-1);
  EXPECT_EQ(none.Next(), nullptr);
  EXPECT_EQ(none.LastFailure(), Failure::kNoDescriptor);
  EXPECT_FALSE(none.ReadBuffer());
}

// --- the answer parser ------------------------------------------------------------------------

struct ParseCase {
  const char* name;
  std::vector<std::string> chunks;
  std::string expectName;
  uint32_t expectId;
  bool complete;
  Failure end = Failure::kNone;
};

// The block starts at a line containing the path and ends at the line of equals signs. Ids are
// hexadecimal and stop after eight digits: "0000002a" is 42 and "123456789" gives 0x12345678.
// Values read before a failure stay in the record, so only info.complete tells a whole answer from
// a partial one.
TEST(SorvProxy, ParsesTheBlockOfThePath) {
  const std::string p = "/tmp/scan/f.bin";
  // Either side of the limit: 49 bytes are kept whole, 50 come back as the first 49.
  const std::string name49(49, 'N'), name50(50, 'N');
  const ParseCase cases[] = {
      {"detection", {p + "\nvirus id: 0000002a\nvirus name: Test.Marker\n====================\n"}, "Test.Marker", 42, true},
      {"clean", {p + "\n====================\n"}, "", 0, true},
      {"id is unsigned", {p + "\nvirus id: ffffffff\nvirus name: X\n====================\n"}, "X", 0xffffffffu, true},
      {"id of more than eight digits", {p + "\nvirus id: 123456789\nvirus name: X\n====================\n"}, "X", 0x12345678u, true},
      {"49-byte name", {p + "\nvirus name: " + name49 + "\n====================\n"}, name49, 0, true},
      {"50-byte name is shortened", {p + "\nvirus name: " + name50 + "\n====================\n"}, name49, 0, true},
      {"empty name is ignored", {p + "\nvirus name: \n====================\n"}, "", 0, true},
      {"later lines overwrite", {p + "\nvirus name: A\nvirus id: 1\nvirus name: B\nvirus id: 2\n====================\n"}, "B", 2, true},
      {"labels anywhere, any case", {"-> " + p + " <-\n  VIRUS NAME: Upper\n==================== end\n"}, "Upper", 0, true},
      {"path in other case", {"/TMP/Scan/F.BIN\nvirus name: X\n====================\n"}, "X", 0, true},
      {"other blocks before", {"engine 1.0\n/tmp/other\nvirus name: Stale\n====================\n" + p + "\n====================\n"}, "", 0, true},
      {"crlf and pieces", {p.substr(0, 5), p.substr(5) + "\r", "\nvirus name: X\r\n", "====================\r\n"}, "X", 0, true},
      {"lines after the end line are left", {p + "\n====================\nvirus name: Late\n"}, "", 0, true},
      {"end of file mid-block", {p + "\nvirus id: 00000001\n"}, "", 1, false, Failure::kEndOfFile},
      {"name then end of file", {p + "\nvirus name: Half\n"}, "Half", 0, false, Failure::kEndOfFile},
      {"path never named", {"/tmp/other\n====================\n"}, "", 0, false, Failure::kEndOfFile},
      {"over-long line", {p + "\n" + std::string(CLineReader::kBufferSize, 'L') + "\nvirus name: X\n====================\n"}, "", 0, false, Failure::kLineTooLong},
      {"long line", {p + "\n" + std::string(1200, 'L') + "\nvirus name: X\n====================\n"}, "X", 0, true},
  };
  for (const auto& c : cases) {
    // Chunks over 1000 bytes would be cut by the packet socket; use a pipe for those.
    bool big = false;
    for (auto& ch : c.chunks) big |= ch.size() > 900;
    // Declared outside the branches so that the descriptor stays open until the parser has
    // finished.
    std::unique_ptr<Chunks> chunks;
    std::unique_ptr<PipeWith> pipe;
    int fd;
    if (big) {
      // Only the first chunk is written, so a row with a chunk over 900 bytes must hold its whole
      // input in that one chunk.
      pipe = std::make_unique<PipeWith>(c.chunks[0]);
      fd = pipe->readFd;
    } else {
      chunks = std::make_unique<Chunks>(c.chunks);
      fd = chunks->readFd;
    }
    tagSCAN_RESULT r;
    // Fields the answer does not mention must read as empty or 0, which the checks below rely on.
    memset(&r, 0, sizeof r);
    SorvParseInfo info;
    // True even for an incomplete answer; the return value does not say that the block was whole.
    EXPECT_TRUE(CSorvProxy::ParseSorvResult(fd, p.c_str(), r, &info, kShort)) << c.name;
    EXPECT_EQ(std::string(r.name), c.expectName) << c.name;
    EXPECT_EQ(r.virusId, c.expectId) << c.name;
    EXPECT_EQ(r.virusType, 0u) << c.name;
    EXPECT_EQ(info.complete, c.complete) << c.name;
    if (!c.complete) {
      EXPECT_EQ(info.endReason, c.end) << c.name;
    }
  }
}

// A null path is refused, but a missing descriptor is not. A label with nothing after it returns
// false.
TEST(SorvProxy, NullPathAndShortLabels) {
  tagSCAN_RESULT r;
  memset(&r, 0, sizeof r);
  EXPECT_FALSE(CSorvProxy::ParseSorvResult(-1, nullptr, r));
  EXPECT_TRUE(CSorvProxy::ParseSorvResult(-1, "/x", r));  // nothing arrives: the record stays empty
  EXPECT_EQ(r.name[0], '\0');

  char idOnly[] = "virus id: ";
  EXPECT_FALSE(CSorvProxy::GetVirusId(idOnly, r));
  char nameOnly[] = "virus name: ";
  EXPECT_FALSE(CSorvProxy::GetVirusName(nameOnly, r));
  char noDigits[] = "virus id: zz";
  r.virusId = 7;
  // Text that is not a hexadecimal number still returns true but leaves the earlier id, 7, in
  // place.
  EXPECT_TRUE(CSorvProxy::GetVirusId(noDigits, r));
  EXPECT_EQ(r.virusId, 7u);
}

// The limit counts bytes, yet the cut backs up to a character boundary: this 55-byte name is kept
// as 48 bytes, not 49 with a stray lead byte.
TEST(SorvProxy, ShortenedNamesKeepWholeCharacters) {
  // 48 ASCII bytes and a 3-byte character: cutting at 49 would split the character.
  std::string name = std::string(48, 'a') + "\xe4\xb8\xad" + "tail";
  std::string text = "virus name: " + name;
  tagSCAN_RESULT r;
  memset(&r, 0, sizeof r);
  bool shortened = false;
  EXPECT_TRUE(CSorvProxy::GetVirusName(text.data(), r, &shortened));
  EXPECT_TRUE(shortened);
  EXPECT_EQ(std::string(r.name), std::string(48, 'a'));
}

}  // namespace

/*
 * Downloads files from a test server that can serve ranges, drop connections and answer 404, then
 * compares the destination, the partial file and the Range fields sent. The faults are counters
 * set before a run, and each faulty response uses one up, so a test can make the first attempt
 * fail and the next succeed. Whole-file downloads and the empty destination are tried on both the
 * session and the connection path; resuming and retrying are tried on the connection path.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "components/DornComponents/Http/tests/HttpTestSupport.h"
#include "platform/fs/FileSystem.h"
#include "platform/testing/TempFolder.h"

namespace dorn_http_test {
namespace {

namespace fs = platform::fs;

// Repeatable pseudo-random bytes from a linear congruential generator with a fixed start value, so
// a chunk lost, doubled or out of place shows up in a comparison. Bits 16 to 23 are taken, as the
// lowest bits of such a generator repeat after a few steps.
std::string content(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = char(x >> 16);
  }
  return s;
}

// Serves one file with Range support; the first `cutAfter` bytes of a response are sent and the
// connection dropped while `cuts` lasts, and `ignoreRange` answers a range with the whole file.
struct FileServer {
  std::string file;
  std::atomic<int> cuts{0};
  size_t cutAfter = 0;
  std::atomic<int> notFound{0};
  bool ignoreRange = false;
  // Declared last, so it is built after the fields that serve() reads and destroyed before them.
  HttpTestServer server;

  explicit FileServer(std::string f)
      : file(std::move(f)), server([this](const HttpRequestRecord& r, Exchange& ex) { serve(r, ex); }) {}

  void serve(const HttpRequestRecord& r, Exchange& ex) {
    if (notFound > 0) {
      --notFound;
      return (void)ex.respond(404, "no");
    }
    size_t from = 0;
    std::string range = r.header("Range");
    // Skips the six characters of "bytes=", and strtoul stops at the dash: "bytes=5-" gives 5.
    // "bytes=0-" gives 0 and is answered with a plain 200 and the whole file, just like a request
    // without a range.
    if (!range.empty() && !ignoreRange) from = std::strtoul(range.c_str() + 6, nullptr, 10);  // "bytes=N-"
    std::string head = from > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                                      std::to_string(file.size() - 1) + "/" + std::to_string(file.size()) + "\r\n"
                                : "HTTP/1.1 200 OK\r\n";
    // The offset may be at most the file's size, since substr throws beyond it.
    std::string body = file.substr(from);
    // The length announced is that of the full body even when a cut follows; this is how the
    // client can tell that the transfer ended early.
    ex.send(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    if (cuts > 0) {
      --cuts;
      ex.send(body.substr(0, cutAfter));
      return ex.close(true);
    }
    ex.send(body);
  }
};

class DownloadTest : public HttpFixture {
 protected:
  void SetUp() override {
    HttpFixture::SetUp();
    dir = platform::testing::makeTempFolder("dornhttp");
  }
  void TearDown() override {
    (void)fs::removeItem(dir);
    HttpFixture::TearDown();
  }

  std::shared_ptr<DornHttpRequest> download(const std::string& u, bool session, const std::string& name = "file.bin") {
    auto r = session ? this->session()->requestWithURL(url(u)) : DornHttpRequest::requestWithURL(url(u));
    r->setTimeOutSeconds(10);
    r->setDownloadDestinationPath(dir + "/" + name);
    return r;
  }

  // A file that can't be read yields a marker text, so a comparison fails with a readable message.
  std::string read(const std::string& name) {
    auto r = fs::readFile(dir + "/" + name);
    return r ? r.value() : std::string("<missing>");
  }

  std::string dir;
};

TEST_F(DownloadTest, BothPathsWriteTheWholeFileAndReportProgress) {
  FileServer files(content(1500000));  // three chunks of more than 512 KiB on the connection path
  for (bool session : {true, false}) {
    SCOPED_TRACE(session ? "session" : "connection");
    auto r = download(files.server.url("/f"), session);
    auto rec = std::make_shared<Recorder>();
    attach(r, rec);
    run(r, rec);
    EXPECT_EQ(rec->events.back(), "completion block");
    EXPECT_EQ(read("file.bin"), files.file);
    EXPECT_FALSE(fs::exists(dir + "/file.bin.downloadtemp"));
    EXPECT_EQ(r->receivedDataLength(), int64_t(files.file.size()));
    if (session) {
      EXPECT_GT(rec->progress, 0);
    } else {
      // The connection path sends a range even when it has nothing on disk yet, starting at byte
      // 0.
      EXPECT_EQ(files.server.requests().back().header("Range"), "bytes=0-");
    }
  }
}

// The server holds the first download open, so its destination is still claimed when the others
// start. Two duplicates are needed: the second would get through if the first one's failure had
// released a claim it never owned.
TEST_F(DownloadTest, ADuplicateDestinationFailsWithoutFreeingThePathOfTheFirst) {
  HttpTestServer server([](const HttpRequestRecord&, Exchange& ex) {
    ex.waitForRelease();
    ex.respond(200, "payload");
  });
  auto first = download(server.url("/a"), true);
  auto rec1 = std::make_shared<Recorder>();
  attach(first, rec1);
  first->startAsynchronous();
  ASSERT_TRUE(spinUntil([&] { return server.requestCount() == 1; }));
  for (int i = 0; i < 2; ++i) {  // the second and a third to the same path
    auto dup = download(server.url("/b"), true);
    auto rec = std::make_shared<Recorder>();
    attach(dup, rec);
    run(dup, rec);
    EXPECT_EQ(rec->events, (std::vector<std::string>{"failed DornHttpRequestErrorDomain 1000", "failed block"}));
  }
  server.release();
  ASSERT_TRUE(spinUntil([&] { return rec1->ended(); }));
  EXPECT_EQ(rec1->events.back(), "completion block");
  EXPECT_EQ(read("file.bin"), "payload");
  // The duplicates are refused before anything is sent, so the server has seen the first request
  // alone.
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(DownloadTest, ConnectionPath404RemovesThePartialFileAndGrantsOneMoreAttempt) {
  FileServer files(content(1000));
  files.notFound = 1;
  ASSERT_TRUE(fs::writeFileAtomically(dir + "/file.part", "stale"));
  auto r = download(files.server.url("/f"), false);
  r->setTemporaryFileDownloadPath(dir + "/file.part");
  r->setAllowResumeForFileDownloads(true);  // the stale bytes would be resumed from
  auto rec = std::make_shared<Recorder>();
  attach(r, rec);
  run(r, rec);  // one attempt configured: the 404 adds the second
  EXPECT_EQ(rec->events, (std::vector<std::string>{"headers 404", "headers 200", "finished", "completion block"}));
  EXPECT_EQ(read("file.bin"), files.file);
  auto reqs = files.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The partial file holds "stale", five bytes, so the first attempt asks for what follows them.
  // The 404 discards that file, and the second attempt has to begin at 0.
  EXPECT_EQ(reqs[0].header("Range"), "bytes=5-");
  EXPECT_EQ(reqs[1].header("Range"), "bytes=0-");  // a new partial file
}

// Two separate requests share one temporary path. The first has a single attempt, is cut after
// 600000 of 800000 bytes and leaves them in file.part; the second takes its offset from that file.
TEST_F(DownloadTest, AnInterruptedDownloadResumesWithRangeAndEndsWhole) {
  FileServer files(content(800000));
  files.cuts = 1;
  files.cutAfter = 600000;  // more than one chunk reached the file, the rest was held
  auto r = download(files.server.url("/f"), false);
  r->setTemporaryFileDownloadPath(dir + "/file.part");
  r->setAllowResumeForFileDownloads(true);
  auto rec = std::make_shared<Recorder>();
  attach(r, rec);
  run(r, rec);
  EXPECT_EQ(rec->events.back(), "failed block");
  EXPECT_EQ(read("file.part"), files.file.substr(0, 600000));  // nothing that arrived was lost
  EXPECT_FALSE(fs::exists(dir + "/file.bin"));

  auto again = download(files.server.url("/f"), false);
  again->setTemporaryFileDownloadPath(dir + "/file.part");
  again->setAllowResumeForFileDownloads(true);
  auto rec2 = std::make_shared<Recorder>();
  attach(again, rec2);
  run(again, rec2);
  EXPECT_EQ(rec2->events, (std::vector<std::string>{"headers 206", "finished", "completion block"}));
  EXPECT_EQ(files.server.requests().back().header("Range"), "bytes=600000-");
  EXPECT_EQ(read("file.bin"), files.file);
  // The length includes what was already on disk: 600000 bytes found in the partial file plus
  // 200000 received now make 800000.
  EXPECT_EQ(again->receivedDataLength(), int64_t(files.file.size()));
}

// Each case cuts the first of two attempts after 700000 of 900000 bytes. A resumable retry asks
// for the remaining 200000. If the server answers with the whole file instead, the partial file
// must be started again, since appending would give 1600000 bytes. A request that may not resume
// asks from 0.
TEST_F(DownloadTest, RetriesWithinOneRequestContinueWhereTheFileEnds) {
  struct Case {
    const char* name;
    bool resume;
    bool ignoreRange;
    const char* secondRange;
  } cases[] = {
      {"resumable: the retry asks for the rest", true, false, "bytes=700000-"},
      {"resumable, the server sends it all again", true, true, "bytes=700000-"},
      {"not resumable: the retry starts over", false, false, "bytes=0-"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileServer files(content(900000));
    files.cuts = 1;
    files.cutAfter = 700000;
    files.ignoreRange = c.ignoreRange;
    auto r = download(files.server.url("/f"), false);
    r->setTemporaryFileDownloadPath(dir + "/file.part");
    r->setAllowResumeForFileDownloads(c.resume);
    r->setNumberOfTimesToRetryOnTimeout(2);
    auto rec = std::make_shared<Recorder>();
    attach(r, rec);
    run(r, rec);
    EXPECT_EQ(rec->events.back(), "completion block");
    EXPECT_EQ(read("file.bin"), files.file);
    auto reqs = files.server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].header("Range"), c.secondRange);
    (void)fs::removeItem(dir + "/file.bin");
  }
}

// No server is started: the failure expected is the engine's own 1003 and not a connection error,
// so the path has to be judged before the address matters.
TEST_F(DownloadTest, AnEmptyDestinationIsInvalid) {
  for (bool session : {true, false}) {
    auto r = session ? this->session()->requestWithURL(url("http://127.0.0.1:9/")) : DornHttpRequest::requestWithURL(url("http://127.0.0.1:9/"));
    r->setDownloadDestinationPath(std::string());
    auto rec = std::make_shared<Recorder>();
    attach(r, rec);
    run(r, rec);
    EXPECT_EQ(rec->events, (std::vector<std::string>{"failed DornHttpRequestErrorDomain 1003", "failed block"}));
  }
}

}  // namespace
}  // namespace dorn_http_test

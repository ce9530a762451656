/*
 * Feeds literal server answers to the response parser and compares its state with what each should
 * give. The table is replayed with several piece sizes, because a socket may split the bytes
 * anywhere, and the result must not depend on it. Two further tests cover header lookup and the
 * in-place chunk decoding of DornHTTPSocketRequest, which needs no connection.
 */
#include "components/DornComponents/HttpSocket/DornHTTPResponseParser.h"

#include <gtest/gtest.h>

#include "components/DornComponents/HttpSocket/DornHTTPSocketRequest.h"
#include "platform/testing/Testing.h"

namespace {

using Framing = DornHTTPResponseParser::Framing;

using platform::testing::text;

// One answer and the expected parser state after its last byte. With done and failed both false
// the parser is still waiting for more, as for a body cut short of its length.
struct Case {
  const char* name;
  std::string bytes;
  bool closed;  // the peer closed after the bytes
  bool done;
  bool failed;
  int status;
  std::string body;
};

TEST(DornHTTPResponseParser, FramesBodiesWhicheverWayTheBytesArrive) {
  // As long as the run of 'h' in "endless head": that many bytes are accepted as a body but
  // refused as a head.
  std::string big(70000, 'b');
  Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", false, true, false, 200, "hello"},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", false, true, false, 200, "ok"},
      {"lower-case field names", "HTTP/1.1 200 OK\r\ncontent-length:3\r\n\r\nabc", false, true, false, 200, "abc"},
      {"a body holding HTTP/ is body", "HTTP/1.1 200 OK\r\nContent-Length: 21\r\n\r\nHTTP/1.1 404 no\r\n\r\nx!", false, true, false, 200,
       "HTTP/1.1 404 no\r\n\r\nx!"},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, true, false, 200, ""},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, true, false, 204, ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nX-T: 1\r\n\r\n", false,
       true, false, 200, "Wikipedia"},
      {"chunked wins over a length", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
       false, true, false, 200, "z"},
      {"close-delimited", "HTTP/1.1 200 OK\r\n\r\nuntil the end", true, true, false, 200, "until the end"},
      {"close-delimited, still open", "HTTP/1.1 200 OK\r\n\r\nso far", false, false, false, 200, "so far"},
      {"interim response skipped", "HTTP/1.1 103 Early Hints\r\nLink: <x>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n!", false,
       true, false, 200, "!"},
      {"large body", "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + big, false, true, false, 200, big},
      {"not a response", "SSH-2.0-OpenSSH\r\n\r\n", false, true, false, 0, ""},
      {"status that is no number", "HTTP/1.1 2x0 OK\r\nContent-Length: 1\r\n\r\n!", false, true, false, 0, ""},
      {"length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", false, false, true, 200, ""},
      {"chunk size that is no number", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, false, true, 200, ""},
      {"chunk without its CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", false, false, true, 200, "a"},
      {"huge chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffff\r\n", false, false, true, 200, ""},
      {"endless head", "HTTP/1.1 200 OK\r\n" + std::string(70000, 'h'), false, false, true, 0, ""},
      {"truncated length body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true, false, false, 200, "abc"},
  };
  for (auto& c : cases) {
    // Size 1 splits every CRLF and number, 3 cuts at shifting places, and 1000000 exceeds every
    // case, so the whole answer arrives in one call.
    for (size_t piece : {size_t(1), size_t(3), size_t(1000000)}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      DornHTTPResponseParser p;
      for (size_t at = 0; at < c.bytes.size(); at += piece)
        p.feed(reinterpret_cast<const uint8_t*>(c.bytes.data()) + at, std::min(piece, c.bytes.size() - at));
      // Only a close can complete a body without length or chunks, so "close-delimited" is done
      // and its "still open" twin is not.
      if (c.closed) p.finishAtClose();
      EXPECT_EQ(p.done(), c.done);
      EXPECT_EQ(p.failed(), c.failed);
      // The code is published once the head is complete: "endless head" opens with a 200 line yet
      // still reports 0.
      EXPECT_EQ(p.statusCode(), c.status);
      // Bytes decoded before a failure are kept: "chunk without its CRLF" announces one byte,
      // takes "a", then fails on the "b" where the CRLF belongs.
      EXPECT_EQ(text(p.body()), c.body);
    }
  }
}

TEST(DornHTTPResponseParser, HeaderFieldsIgnoreCaseAndKeepColonsInValues) {
  DornHTTPResponseParser p;
  // The value of location has colons of its own, so only the first one may split the line. X-Dup
  // comes twice in different case and the later value wins; the line without a colon is skipped
  // without failing the head.
  std::string s = "HTTP/1.1 302 Found\r\nlocation: http://h:81/a: b\r\nX-Dup: 1\r\nx-dup: 2\r\nno colon\r\n\r\n";
  p.feed(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  EXPECT_TRUE(p.headDone());
  EXPECT_EQ(p.statusCode(), 302);
  EXPECT_EQ(p.headers().value("Location"), "http://h:81/a: b");
  EXPECT_EQ(p.headers().value("X-DUP"), "2");
  // Neither a length nor chunked coding was given, so the body would run until the close.
  EXPECT_EQ(p.framing(), Framing::Close);
}

TEST(DornHTTPSocketRequest, ChunkedDataIsDecodedInPlace) {
  auto r = DornHTTPSocketRequest::create();
  // A whole response with its head: decoding starts after the blank line and joins "abc" and "de".
  std::string held = "HTTP/1.1 200 OK\r\nX: y\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  r->setResponseData(platform::Data(held.begin(), held.end()));
  r->httpChunkedData();
  EXPECT_EQ(text(r->responseData()), "abcde");
  // The chunk promises three bytes and holds two, so decoding fails and the data must stay
  // untouched.
  std::string bad = "3\r\nab";
  r->setResponseData(platform::Data(bad.begin(), bad.end()));
  r->httpChunkedData();
  EXPECT_EQ(text(r->responseData()), bad);
}

}  // namespace

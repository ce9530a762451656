/*
 * Compares multipart bodies byte for byte, first as built and then as received by a server. The
 * first two tests call buildBody with the fixed boundary "B" and need no network. The last one
 * reads the boundary from the header that was sent and builds the body again with it, which relies
 * on buildBody giving the same bytes for the same parts and boundary.
 */
#include "components/DornComponents/Http/DornHttpFormDataRequest.h"

#include <gtest/gtest.h>

#include "components/DornComponents/Http/tests/HttpTestSupport.h"

namespace dorn_http_test {
namespace {

TEST(DornHttpFormDataRequest, BodyHasEachPartThenOneClosingBoundary) {
  DornHttpFormDataRequest r;
  r.addData(bytes("one"), "a.txt", "text/plain", "first");
  r.addData(Data{}, "ignored", "x/y", "empty");  // no bytes: nothing added
  // Empty names are replaced: the key becomes "file", the type "application/octet-stream" and the
  // file name a generated run of digits.
  r.addData(bytes("two"), "", "", "");
  ASSERT_EQ(r.postData().size(), 2u);
  EXPECT_EQ(r.postData()[1].key, "file");
  EXPECT_EQ(r.postData()[1].contentType, "application/octet-stream");
  EXPECT_FALSE(r.postData()[1].fileName.empty());
  // The generated name is not known beforehand, so it is read back to compose the expected body.
  const std::string generated = r.postData()[1].fileName;
  EXPECT_EQ(generated.find_first_not_of("0123456789"), std::string::npos);

  std::string body = text(r.buildBody("B"));
  EXPECT_EQ(body,
            "\r\n--B\r\nContent-Disposition: form-data; name=\"first\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\none"
            "\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + generated +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\ntwo"
                "\r\n--B--\r\n");
}

TEST(DornHttpFormDataRequest, NamesCannotLeaveTheirQuotes) {
  DornHttpFormDataRequest r;
  r.addData(bytes("x"), "evil\".txt\r\nX-Injected: 1", "text/plain", "k\"ey\n");
  std::string body = text(r.buildBody("B"));
  // Quotes, CR and LF inside a name become %22, %0D and %0A, so a value can neither end its quoted
  // string nor begin a header line.
  EXPECT_NE(body.find("name=\"k%22ey%0A\"; filename=\"evil%22.txt%0D%0AX-Injected: 1\"\r\n"), std::string::npos);
  EXPECT_EQ(body.find("\r\nX-Injected"), std::string::npos);
}

TEST_F(HttpFixture, FormRequestPostsMultipartWithItsBoundary) {
  HttpTestServer server([](const HttpRequestRecord& r, Exchange& ex) { ex.respond(200, r.body); });
  auto r = DornHttpFormDataRequest::requestWithURL(url(server.url("/upload")));
  r->setTimeOutSeconds(10);
  r->addData(bytes("content"), "f.bin", "application/x-test", "upload");
  auto rec = std::make_shared<Recorder>();
  attach(r, rec);
  run(r, rec);
  ASSERT_EQ(server.requestCount(), 1u);
  auto got = server.requests()[0];
  // The test sets no method; POST comes from the form request itself.
  EXPECT_EQ(got.method, "POST");
  std::string type = got.header("Content-Type");
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=dOrnSecURe", 0), 0u) << type;
  std::string boundary = type.substr(type.find('=') + 1);
  // The prefix has ten characters, so the whole boundary has 46.
  EXPECT_EQ(boundary.size(), std::string("dOrnSecURe").size() + 36);
  EXPECT_EQ(got.body, text(r->buildBody(boundary)));
  EXPECT_EQ(text(r->responseData()), got.body);
}

}  // namespace
}  // namespace dorn_http_test

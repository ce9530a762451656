// What the request-engine tests share: a delegate that records the selectors it is sent, and a
// fixture that trusts the test CA and leaves the default queue empty.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/DornComponents/Http/DornHttpRequest.h"
#include "components/DornComponents/Http/DornHttpRequestQueue.h"
#include "components/DornComponents/Http/DornURLSession.h"
#include "platform/net/TlsTrust/TlsTrust.h"
#include "platform/net/testserver/HttpTestServer.h"
#include "platform/net/testserver/Spin.h"

namespace dorn_http_test {

using platform::Data;
using platform::net::HttpUrlResponse;
using platform::net::Url;
using platform::net::UrlRequest;
using platform::net::testing::HttpRequestRecord;
using platform::net::testing::HttpTestServer;
using platform::net::testing::spinBriefly;
using platform::net::testing::spinUntil;
using platform::net::testing::TestPki;
using Exchange = HttpTestServer::Exchange;

// Keeps embedded zero bytes when s carries its own length, since the copy goes by iterators and
// not up to a terminator.
inline Data bytes(std::string_view s) { return Data(s.begin(), s.end()); }
// Absent data and empty data both give an empty string, so a test that must tell them apart has to
// look at the optional itself.
inline std::string text(const std::optional<Data>& d) { return d ? std::string(d->begin(), d->end()) : std::string(); }
// s must be a URL that parses: the result is dereferenced without a check.
inline Url url(const std::string& s) { return *Url::parse(s); }

// Logs callbacks as short strings in arrival order, so a test can compare whole sequences. Body
// bytes go to received and are not logged as events.
struct Recorder : DornHttpRequestDelegate {
  std::vector<std::string> events;
  std::string received;
  int progress = 0;
  bool followRedirects = true;
  // Sticky: one callback off the main queue sets it and nothing here clears it.
  bool offMainThread = false;

  void check() {
    if (!platform::dispatch::Queue::main().isCurrent()) offMainThread = true;
  }
  void headers(DornHttpRequest* r) {
    check();
    events.push_back("headers " + std::to_string(r->responseStatusCode()));
  }
  // A null d is not a piece of the body; it only adds to progress.
  void data(DornHttpRequest*, const Data* d) {
    check();
    if (d)
      received.append(d->begin(), d->end());
    else
      ++progress;
  }
  void finished(DornHttpRequest*) {
    check();
    events.push_back("finished");
  }
  void failed(DornHttpRequest* r) {
    check();
    // Gives the error's domain and code separated by a space, or "failed ?" when the request has
    // no error.
    events.push_back("failed " + (r->error() ? r->error()->domain + " " + std::to_string(r->error()->code) : "?"));
  }
  std::optional<UrlRequest> redirect(DornHttpRequest*, const HttpUrlResponse& response, const UrlRequest& proposed) {
    // A 302 to a URL with path /next is logged as "redirect 302 /next", before followRedirects is
    // consulted, so refused redirects show up too.
    events.push_back("redirect " + std::to_string(response.statusCode()) + " " + proposed.url.path());
    if (!followRedirects) return std::nullopt;
    return proposed;
  }
  // Looks for the entries written by the blocks that attach sets, not for "finished" or "failed",
  // so selectors alone never end a run.
  bool ended() const {
    for (auto& e : events)
      if (e == "completion block" || e == "failed block") return true;
    return false;
  }
};

// Wires every selector and both blocks of r to rec.
inline void attach(const std::shared_ptr<DornHttpRequest>& r, const std::shared_ptr<Recorder>& rec) {
  r->setDelegate(rec);
  r->setDidReceiveResponseHeadersSelector(&Recorder::headers);
  r->setDidReceiveDataSelector(&Recorder::data);
  r->setDidFinishSelector(&Recorder::finished);
  r->setDidFailSelector(&Recorder::failed);
  r->setWillPerformRedirectionSelector(&Recorder::redirect);
  // The blocks hold the recorder weakly and do nothing once it is gone, so the test must keep rec
  // alive until the request ends.
  std::weak_ptr<Recorder> weak = rec;
  r->setCompletionBlock([weak] {
    if (auto x = weak.lock()) x->events.push_back("completion block");
  });
  r->setFailedBlock([weak] {
    if (auto x = weak.lock()) x->events.push_back("failed block");
  });
}

class HttpFixture : public ::testing::Test {
 protected:
  void SetUp() override { platform::net::tls::setDefaultCaFile(TestPki::caCert()); }
  void TearDown() override {
    // Cancel before spinning, so that the main loop can turn over what the cancellation leaves
    // behind before the counts are read.
    for (auto& s : sessions) s->invalidateAndCancel();
    spinBriefly();
    EXPECT_EQ(DornHttpRequestQueue::defaultQueue().runningCount(), 0u);
    EXPECT_EQ(DornHttpRequestQueue::defaultQueue().waitingCount(), 0u);
    // Undoes SetUp, so the test CA does not stay the default for later tests in the same process.
    platform::net::tls::setDefaultCaFile({});
  }

  std::shared_ptr<DornURLSession> session(double timeout = 10) {
    auto c = platform::net::UrlSessionConfiguration::defaultSessionConfiguration();
    c.timeoutIntervalForRequest = timeout;
    auto s = DornURLSession::sessionWithConfiguration(c);
    // Remembered so that TearDown can cancel it; a session made without this helper is not
    // cancelled there.
    sessions.push_back(s);
    return s;
  }

  // Starts r and turns the main run loop until it ended.
  void run(const std::shared_ptr<DornHttpRequest>& r, const std::shared_ptr<Recorder>& rec) {
    // rec must already be attached to r, otherwise ended() stays false and the expectation below
    // fails.
    r->startAsynchronous();
    EXPECT_TRUE(spinUntil([&] { return rec->ended(); }));
  }

  std::vector<std::shared_ptr<DornURLSession>> sessions;
};

}  // namespace dorn_http_test

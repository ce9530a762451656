// The Qt event loop drives the main run loop: a URL request made on the GUI thread completes, and
// a run-loop timer fires, while only Qt's loop runs.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>
#include <string>

#include "components/DornComponents/Http/DornHttpRequest.h"
#include "platform/app/qt/QtMainQueue.h"
#include "platform/app/testing/GuiTest.h"
#include "platform/net/testserver/HttpTestServer.h"
#include "platform/runloop/RunLoop.h"

using platform::app::testing::waitUntil;
using platform::net::testing::HttpRequestRecord;
using platform::net::testing::HttpTestServer;

TEST(QtRunLoop, AUrlRequestCompletesInsideTheQtApplication) {
  // Without the main queue installed by the test program's main, nothing would drive the run loop
  // from Qt's loop.
  ASSERT_TRUE(platform::app::QtMainQueue::isInstalled());
  HttpTestServer server([](const HttpRequestRecord& r, HttpTestServer::Exchange& ex) {
    // The reply repeats the request's target, so the body also proves that the path "/query"
    // reached the server.
    ex.respond(200, "version " + r.target);
  });
  auto url = platform::net::Url::parse(server.url("/query"));
  ASSERT_TRUE(url);
  auto request = DornHttpRequest::requestWithURL(*url);
  bool done = false, failed = false;
  request->setCompletionBlock([&] { done = true; });
  request->setFailedBlock([&] { failed = true; });
  request->startAsynchronous();
  // Waiting for either outcome ends the wait at once on a failure; the next line then tells which
  // one it was.
  ASSERT_TRUE(waitUntil([&] { return done || failed; }, 10000));
  EXPECT_TRUE(done);
  EXPECT_EQ(request->responseStatusCode(), 200);
  ASSERT_TRUE(request->responseData());
  EXPECT_EQ(std::string(request->responseData()->begin(), request->responseData()->end()), "version /query");
}

TEST(QtRunLoop, RunLoopTimersAndPerformedBlocksRunFromQtsLoop) {
  auto& loop = platform::runloop::RunLoop::main();
  int ticks = 0;
  bool performed = false;
  // The timer repeats, and three ticks are awaited below, so a timer that fires once and is not
  // scheduled again fails the test.
  auto timer = loop.addTimer(platform::clock::seconds(0.01), true, [&](const platform::runloop::Timer&) { ++ticks; });
  loop.performBlock([&] { performed = true; });
  EXPECT_TRUE(waitUntil([&] { return performed && ticks >= 3; }));
  // The callback refers to the local ticks, so the timer must be stopped before the test returns.
  timer.invalidate();
}

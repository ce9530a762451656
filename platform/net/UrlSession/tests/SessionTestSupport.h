// What the URL-loading tests share: turning the main run loop until something happened, and a
// delegate that records what it was told.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/net/UrlSession/UrlSession.h"
#include "platform/net/testserver/Spin.h"
#include "platform/runloop/RunLoop.h"

namespace platform::net::testing {

inline std::string text(const Data& d) { return std::string(d.begin(), d.end()); }
inline Data bytes(std::string_view s) { return Data(s.begin(), s.end()); }

struct TaskLog {
  std::optional<HttpUrlResponse> response;
  std::string body;
  // A redirect entry goes on with the proposed method and URL, and a finished download adds
  // "downloaded".
  std::vector<std::string> events;  // "response", "data", "redirect", "complete"
  std::optional<Error> error;
  bool completed = false;
  // Counted beside the flag so that a repeated completion shows: the flag would stay true, the
  // count would reach 2.
  int completions = 0;
  bool offMainQueue = false;
  std::string downloaded;  // content of the file at didFinishDownloadingTo
  std::string location;
  int64_t written = 0;
  int bodyProgressCalls = 0;
  int64_t bodySent = 0;  // totalSent of the last didSendBodyData
};

class RecordingDelegate : public UrlSessionDelegate {
 public:
  // Keyed by taskIdentifier() and not locked, so the delegate queue must be the main queue and
  // tests must read it on the main thread.
  std::map<uint64_t, TaskLog> tasks;
  // Redirect answer: default follows.
  std::function<std::optional<UrlRequest>(const HttpUrlResponse&, UrlRequest)> onRedirect;
  ResponseDisposition disposition = ResponseDisposition::Allow;
  int invalidations = 0;
  int backgroundEvents = 0;

  // Makes an empty entry on first use, so a task that was never reported reads as a blank log.
  TaskLog& log(const UrlSessionTaskRef& t) { return tasks[t->taskIdentifier()]; }
  // count() comes first so that polling a task does not add an entry for it.
  bool done(const UrlSessionTaskRef& t) { return tasks.count(t->taskIdentifier()) && tasks[t->taskIdentifier()].completed; }

  void check(const UrlSessionTaskRef& t) {
    // Once set, the mark stays, so one stray call is enough to show at the end of a test. The two
    // progress callbacks do not come through here.
    if (!dispatch::Queue::main().isCurrent()) log(t).offMainQueue = true;
  }

  void didReceiveResponse(UrlSession&, const UrlSessionTaskRef& t, const HttpUrlResponse& r,
                          std::function<void(ResponseDisposition)> completion) override {
    check(t);
    log(t).response = r;
    log(t).events.push_back("response");
    // Answered before returning, since the task holds its further calls until then; with Cancel in
    // disposition the task is cancelled here.
    completion(disposition);
  }
  void didReceiveData(UrlSession&, const UrlSessionTaskRef& t, const Data& d) override {
    check(t);
    log(t).body += text(d);
    // How the body is split depends on the transfer: pieces "ab" and "cd" in a row give the body
    // "abcd" and a single entry, which tests can compare exactly.
    if (log(t).events.empty() || log(t).events.back() != "data") log(t).events.push_back("data");
  }
  void willPerformHttpRedirection(UrlSession&, const UrlSessionTaskRef& t, const HttpUrlResponse& r, UrlRequest next,
                                  std::function<void(std::optional<UrlRequest>)> completion) override {
    check(t);
    log(t).events.push_back("redirect " + next.httpMethod + " " + next.url.absoluteString());
    completion(onRedirect ? onRedirect(r, std::move(next)) : std::optional<UrlRequest>(std::move(next)));
  }
  void didSendBodyData(UrlSession&, const UrlSessionTaskRef& t, int64_t, int64_t totalSent, int64_t) override {
    ++log(t).bodyProgressCalls;
    log(t).bodySent = totalSent;
  }
  void didWriteData(UrlSession&, const UrlSessionTaskRef& t, int64_t, int64_t total, int64_t) override {
    log(t).written = total;
  }
  void didFinishDownloadingTo(UrlSession&, const UrlSessionTaskRef& t, const std::string& location) override {
    check(t);
    log(t).events.push_back("downloaded");
    log(t).location = location;
    // Read inside the call, because the file is removed when it returns. A file that cannot be
    // opened leaves downloaded empty while the event and location are still recorded.
    FILE* f = fopen(location.c_str(), "rb");
    if (f) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) log(t).downloaded.append(buf, n);
      fclose(f);
    }
  }
  void didCompleteWithError(UrlSession&, const UrlSessionTaskRef& t, const std::optional<Error>& e) override {
    check(t);
    auto& l = log(t);
    l.events.push_back("complete");
    l.error = e;
    l.completed = true;
    ++l.completions;
  }
  void didBecomeInvalidWithError(UrlSession&, const std::optional<Error>&) override { ++invalidations; }
  void didFinishEventsForBackgroundUrlSession(UrlSession&) override { ++backgroundEvents; }
};

inline UrlRequest requestFor(const std::string& url) {
  auto u = Url::parse(url);
  EXPECT_TRUE(u.has_value()) << url;
  return UrlRequest(*u);
}

}  // namespace platform::net::testing

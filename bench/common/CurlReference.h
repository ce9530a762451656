// The reference of the network benchmarks: libcurl in this process, on its multi interface, posting
// the same requests over the same kind of kept-alive connections as the client measured beside it.
// One multi handle lives as long as the object, so its connections stay open from one run to the
// next, as the measured client's do.
#pragma once

#include <functional>
#include <string>
#include <vector>

typedef void CURLM;
typedef void CURL;
struct curl_slist;

namespace bench {

struct NetRun {
  double seconds = 0;             // wall time of the run
  double cpu = 0;                 // this process's CPU time during the run (all threads)
  std::vector<double> latencies;  // seconds, one per request
  int failures = 0;
};

// User plus system CPU seconds of this process so far.
double processCpuSeconds();
double percentile(std::vector<double> values, double p);
// The median of the runs' wall times, and the run that has it.
const NetRun& medianRun(std::vector<NetRun>& runs);

class CurlMultiPoster {
 public:
  // headers: extra request header lines ("Expect:" to send none); maxConnections: the per-host
  // limit of the multi handle.
  CurlMultiPoster(std::string caFile, std::vector<std::string> headers, long maxConnections);
  ~CurlMultiPoster();
  CurlMultiPoster(const CurlMultiPoster&) = delete;
  CurlMultiPoster& operator=(const CurlMultiPoster&) = delete;

  // count POSTs of body, inFlight at a time (each next one started as one ends); request i goes to
  // url(i). A status other than 200 or a transfer error counts as a failure. beforeEach(i), when
  // given, runs just before request i starts: work a reference does per request beside libcurl's.
  // afterEach(i, answer), when given, gets the body of request i's answer as it ends (before the
  // next one starts); false from it counts as a failure.
  NetRun run(int count, int inFlight, const std::function<std::string(int)>& url, const std::string& body,
             const std::function<void(int)>& beforeEach = {},
             const std::function<bool(int, const std::string&)>& afterEach = {});
  // The connections libcurl opened so far.
  long connectionsOpened() const { return connects_; }

 private:
  std::string caFile_;
  curl_slist* headers_ = nullptr;
  CURLM* multi_ = nullptr;
  std::vector<CURL*> easies_;
  std::vector<std::string> answers_;  // one per easy handle, filled when a run wants the answers
  long connects_ = 0;
};

}  // namespace bench

/*
 * Posts batches of requests through one libcurl multi handle on the calling thread, measuring wall
 * time, CPU time and latencies. A run works in slots: one index ties together an easy handle, its
 * answer buffer, its start time and its request number. The run fills the slots, drives the multi
 * handle, and gives a slot the next request once its transfer ends. Easy handles and header list
 * outlast the run and serve the next one.
 */
#include "bench/common/CurlReference.h"

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// libcurl may deliver one answer in several pieces, so each is appended; returning less than size
// * n would abort the transfer.
size_t keep(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// p is a fraction from 0 to 1. For 10 values, 0.5 picks index 5, the sixth smallest; 1 would give
// index 10, which the min brings back to 9.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// Sorts the caller's vector and returns a reference into it. runs must not be empty; of 4 runs it
// picks index 2, the slower of the middle two.
const NetRun& medianRun(std::vector<NetRun>& runs) {
  std::sort(runs.begin(), runs.end(), [](const NetRun& a, const NetRun& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

CurlMultiPoster::CurlMultiPoster(std::string caFile, std::vector<std::string> headers, long maxConnections)
    : caFile_(std::move(caFile)) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (const auto& h : headers) headers_ = curl_slist_append(headers_, h.c_str());
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, maxConnections);
  // Its connections stay open from one run to the next: libcurl's own limit of idle ones follows
  // the number of handles in the multi handle, which falls as a run's last transfers end, and
  // would close some of them there to open them again in the next run.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, std::max(maxConnections, 1L));
}

CurlMultiPoster::~CurlMultiPoster() {
  for (CURL* e : easies_) curl_easy_cleanup(e);
  curl_multi_cleanup(multi_);
  curl_slist_free_all(headers_);
}

NetRun CurlMultiPoster::run(int count, int inFlight, const std::function<std::string(int)>& url, const std::string& body,
                            const std::function<void(int)>& beforeEach,
                            const std::function<bool(int, const std::string&)>& afterEach) {
  while (easies_.size() < size_t(inFlight)) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    easies_.push_back(e);
  }
  // Resizing can move the strings, so every handle gets its answer's address again below, before
  // any transfer starts. The handles are never fewer than in an earlier run.
  answers_.resize(easies_.size());
  for (size_t slot = 0; slot < easies_.size(); ++slot) {
    curl_easy_setopt(easies_[slot], CURLOPT_WRITEFUNCTION, afterEach ? keep : discard);
    curl_easy_setopt(easies_[slot], CURLOPT_WRITEDATA, &answers_[slot]);
  }
  NetRun run;
  std::vector<Clock::time_point> started(easies_.size());
  std::vector<int> requestOf(easies_.size());
  std::vector<std::string> urls(easies_.size());
  int next = 0, ended = 0;
  auto start = [&](size_t slot) {
    CURL* e = easies_[slot];
    // The clock starts before beforeEach, so the latency includes that work as well as the
    // transfer.
    started[slot] = Clock::now();
    if (beforeEach) beforeEach(next);
    answers_[slot].clear();
    requestOf[slot] = next;
    urls[slot] = url(next++);
    curl_easy_setopt(e, CURLOPT_URL, urls[slot].c_str());
    // libcurl keeps only the pointer, so body must stay unchanged until the run ends. The explicit
    // size lets it contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<char*>(slot));
    curl_multi_add_handle(multi_, e);
  };
  auto t0 = Clock::now();
  double cpu0 = processCpuSeconds();
  for (int i = 0; i < inFlight && next < count; ++i) start(size_t(i));
  while (ended < count) {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) {
      // Requests without a result all count as failed: with 40 of 100 ended, this adds 60.
      run.failures += count - ended;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      char* slotText = nullptr;
      curl_easy_getinfo(e, CURLINFO_PRIVATE, &slotText);
      size_t slot = reinterpret_cast<size_t>(slotText);
      long status = 0, connects = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
      // Counts the new connections this transfer needed, 0 when it reused an open one.
      connects_ += connects;
      if (msg->data.result != CURLE_OK || status != 200)
        ++run.failures;
      else if (afterEach && !afterEach(requestOf[slot], answers_[slot]))
        ++run.failures;
      run.latencies.push_back(std::chrono::duration<double>(Clock::now() - started[slot]).count());
      // Removing the handle invalidates msg, so its result is read before this. The handle must
      // also be out before start can add it again.
      curl_multi_remove_handle(multi_, e);
      ++ended;
      if (next < count) start(slot);
    }
    if (ended < count) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  run.cpu = processCpuSeconds() - cpu0;
  return run;
}

}  // namespace bench

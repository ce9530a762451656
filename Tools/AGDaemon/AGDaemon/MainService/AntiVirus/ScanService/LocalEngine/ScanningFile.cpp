/*
 * Computes a file's cloud MD5 on demand and can space out such computations across the process. A
 * paced request looks for a kept digest, waits its turn without holding the file's mutex, then
 * computes.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/ScanningFile.h"

#include <condition_variable>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/Util/CloudMd5Calculator.h"
#include "platform/clock/Clock.h"

namespace {

// One pacing state for the whole process.
struct Pacing {
  std::mutex mutex;
  std::condition_variable never;  // nobody notifies: waits end at their deadline
  platform::clock::TimePoint last{};
  bool started = false;
};

Pacing& pacing() {
  static Pacing p;
  return p;
}

void paceStart(double seconds) {
  namespace clk = platform::clock;
  Pacing& p = pacing();
  std::unique_lock lock(p.mutex);
  auto now = clk::now();
  const auto interval = clk::seconds(seconds);
  if (p.started && interval > now - p.last) {
    auto wakeAt = p.last + interval;
    clk::waitUntil(lock, p.never, wakeAt, [] { return false; });
    // Keeps the planned time, so a late wake-up does not add up: with last = 10 s and an interval
    // of 2 s, a call at 11 stores 12.
    p.last = wakeAt;
  } else {
    p.last = now;
    p.started = true;
  }
}

}  // namespace

std::optional<std::string> ScanningFile::getCloudMd5() {
  // Held while computing, so a second thread asking for this file waits and gets the kept digest.
  std::lock_guard lock(mutex_);
  if (fileCloudMd5_.empty()) {
    auto md5 = CloudMd5Calculator::getFileCloudMd5(filePath_);
    if (!md5) return std::nullopt;
    fileCloudMd5_ = *md5;
  }
  return fileCloudMd5_;
}

std::optional<std::string> ScanningFile::getCloudMd5WithInterval(double seconds) {
  {
    std::lock_guard lock(mutex_);
    if (!fileCloudMd5_.empty()) return fileCloudMd5_;
  }
  if (seconds > 0.001) paceStart(seconds);
  return getCloudMd5();
}

std::string ScanningFile::fileCloudMd5() const {
  std::lock_guard lock(mutex_);
  return fileCloudMd5_;
}

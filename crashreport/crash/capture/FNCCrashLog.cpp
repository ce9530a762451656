/*
 * Writes log lines straight to file descriptor 2 and hands must-log lines to an attached sink;
 * both settings are atomics, so they can change while other threads log.
 */
#include "crashreport/crash/capture/FNCCrashLog.h"

#include <unistd.h>

#include <atomic>

namespace fennic {

namespace {
std::atomic<bool> gDebug{false};
std::atomic<FNCMustLogSink> gSink{nullptr};
}  // namespace

void setCrashDebugLogEnabled(bool on) { gDebug = on; }
bool isCrashDebugLogEnabled() { return gDebug; }

void crashLogLine(std::string_view line) {
  std::string out(line);
  out += '\n';
  size_t done = 0;
  // write may take only part of the line, so the loop resumes at done; an error or a zero result
  // drops the rest.
  while (done < out.size()) {
    ssize_t n = ::write(2, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void setMustLogSink(FNCMustLogSink sink) { gSink = sink; }

void mustLog(const std::string& text) {
  FNCMustLogSink sink = gSink.load();
  if (sink) sink(text);
  // With the debug log on, the hub prints it already.
  if (!sink || !isCrashDebugLogEnabled()) crashLogLine("[Fennic] " + text);
}

}  // namespace fennic

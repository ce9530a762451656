/*
 * Turns raw crash dumps left by earlier runs into text reports for the log folder. Each dump
 * passes through size and type checks, parsing, conversion to a report object and formatting with
 * demangled function names, and is then written to a newly created file. The dump is the only
 * record of the crash until its report is on disk, so it is deleted after a successful write and
 * kept for another attempt otherwise. Capture of new crashes is switched on separately and meets
 * this conversion only through the dump folder.
 */
#include "Tools/AGDaemon/AGDaemon/AGDaemonCrashReports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <ctime>

#include "crashreport/crash/capture/FNCCrashReport.h"
#include "crashreport/crash/capture/FNCCrashReporter.h"
#include "crashreport/crash/capture/FNCRawCrashConverter.h"
#include "crashreport/crash/handlers/FNCCrashHandler.h"
#include "frameworks/AGCommon/AGLogUtil.h"
#include "platform/fs/Fd.h"
#include "platform/fs/FileSystem.h"
#include "platform/log/Log.h"

namespace {

// A frame's line with its mangled function name ("_Z...") as the source names it.
std::string demangled(const std::string& line) {
  // The search includes the space before the name, and the increment then steps over it. In "0 app
  // _Z3foov + 12" the match is at 5, the name spans 6 to 13, and the result is "0 app foo() + 12".
  size_t start = line.find(" _Z");
  if (start == std::string::npos) return line;
  ++start;
  size_t end = line.find(' ', start);
  if (end == std::string::npos) end = line.size();
  int status = 0;
  // With a null output buffer the result is allocated by malloc, so it must go back through
  // std::free.
  char* name = abi::__cxa_demangle(line.substr(start, end - start).c_str(), nullptr, nullptr, &status);
  if (status != 0 || !name) return line;
  std::string out = line.substr(0, start) + name + line.substr(end);
  std::free(name);
  return out;
}

constexpr const char* kDumpPrefix = "fennic-data-RawCrash-";
constexpr size_t kMaxDumpBytes = size_t(64) << 20;

std::string reportText(const fennic::FNCCrashReport& report, const fennic::FNCRawDump& dump) {
  char when[64] = "?";
  // The dump's time is in milliseconds; if it cannot be converted, the date stays "?".
  time_t seconds = time_t(dump.time / 1000);
  struct tm utc {};
  if (gmtime_r(&seconds, &utc)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
  std::string text = "Process:  AGDaemon [" + std::to_string(dump.pid) + "]\n";
  text += "Date:     " + std::string(when) + "\n";
  if (dump.kind == 2) {
    text += "Signal:   " + std::to_string(dump.signo) + " (" + report.crashName + "), " + report.crashReason;
    if (report.faultAddress) text += " at " + *report.faultAddress;
    text += "\n";
  } else {
    text += "Exception: " + report.crashName + ": " + report.crashReason + "\n";
  }
  // The crashed thread first, then the others in their order.
  std::vector<fennic::FNCThreadInfoRef> threads;
  if (report.crashedThread) threads.push_back(report.crashedThread);
  for (const auto& t : report.threads())
    if (t != report.crashedThread) threads.push_back(t);
  for (const auto& t : threads) {
    text += "\nThread " + std::to_string(t->index) + (t->highLightThread ? " Crashed" : "") +
            (t->name.empty() ? "" : " (" + t->name + ")") + ":\n";
    if (!t->exceptionCallStack.empty()) {
      text += "  Raised at:\n";
      for (const auto& line : t->exceptionCallStackSymbols()) text += "  " + demangled(line) + "\n";
    }
    for (const auto& line : t->callStackSymbols()) text += "  " + demangled(line) + "\n";
  }
  if (!report.registers().empty()) text += "\n" + report.threadState() + "\n";
  return text;
}

bool writeReport(int folder, const std::string& name, const std::string& text) {
  // O_EXCL makes an existing report of the same name a failure, so nothing is overwritten.
  int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  // The mode is set again because the umask may have removed bits at creation; uid -1 leaves the
  // owner as it is. The fsync must succeed before true is returned, since the caller then deletes
  // the dump.
  bool ok = ::fchown(fd, uid_t(-1), AGLogReadersGroup()) == 0 && ::fchmod(fd, 0640) == 0 &&
            platform::fs::writeAll(fd, text.data(), text.size()) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  // A partial file left here would make the next attempt fail on O_EXCL.
  if (!ok) ::unlinkat(folder, name.c_str(), 0);
  return ok;
}

}  // namespace

std::string AGCrashDumpFolder() { return AGLogUtil::logFolderPath() + "/CrashDumps"; }

void AGInstallDaemonCrashCapture() {
  // The folder is set before the hooks are enabled, so that a crash caught right away has its
  // destination.
  fennic::FNCSetRawDumpFolder(AGCrashDumpFolder());
  fennic::FNCCrashReporter::sharedReporter().enableCrashReporter();
}

std::vector<std::string> AGWriteCrashReports(const std::string& dumpFolder, const std::string& logFolder) {
  std::vector<std::string> written;
  auto names = platform::fs::contents(dumpFolder);
  if (!names) return written;
  platform::fs::UniqueFd dumps(::open(dumpFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  platform::fs::UniqueFd logs(::open(logFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dumps || !logs) return written;
  // A dump bearing this process's own pid is left alone.
  const std::string mine = kDumpPrefix + std::to_string(::getpid());
  for (const auto& name : *names) {
    if (name.rfind(kDumpPrefix, 0) != 0 || name == mine) continue;
    platform::fs::UniqueFd fd(::openat(dumps.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    std::string text;
    // A negative size would become huge in the cast and fail the limit too. Whatever fails these
    // checks reaches the parser as empty text.
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kMaxDumpBytes) {
      text.resize(size_t(st.st_size));
      // A short read discards everything, so a half-filled buffer is never parsed.
      if (::pread(fd.get(), text.data(), text.size(), 0) != st.st_size) text.clear();
    }
    auto dump = fennic::FNCParseRawDump(text);
    if (!dump) {
      AG_LOG("the crash dump %@ cannot be read: removed", name);
      ::unlinkat(dumps.get(), name.c_str(), 0);
      continue;
    }
    char stamp[32] = "0";
    time_t seconds = time_t(dump->time / 1000);
    struct tm utc {};
    if (gmtime_r(&seconds, &utc)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &utc);
    // Built from the dump's own pid and UTC time, so a retry yields the same name: pid 412 at 1500
    // ms gives "AGDaemon_412_1970-01-01-000001.crash".
    const std::string reportName = "AGDaemon_" + std::to_string(dump->pid) + "_" + stamp + ".crash";
    auto report = fennic::FNCReportFromRawDump(*dump);
    if (!report || !writeReport(logs.get(), reportName, reportText(*report, *dump))) {
      AG_LOG("the report of the crash of pid %d cannot be written to %@: %s", int(dump->pid), logFolder,
             std::strerror(errno));
      continue;  // the dump stays for the next start
    }
    ::unlinkat(dumps.get(), name.c_str(), 0);
    AG_LOG("the daemon (pid %d) crashed with signal %d: its report is %@", int(dump->pid), int(dump->signo),
           logFolder + "/" + reportName);
    written.push_back(logFolder + "/" + reportName);
  }
  return written;
}

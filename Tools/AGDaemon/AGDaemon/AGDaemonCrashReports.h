// What a crash of the daemon leaves for an administrator.
//
// AGInstallDaemonCrashCapture() puts the crash capture's hooks in (fatal signals, uncaught
// exceptions, C++ terminate): at a fatal signal the scene (every thread's registers and frames,
// the loaded images) is written with async-signal-safe code to a raw dump in AGCrashDumpFolder()
// ("CrashDumps" in the product's log folder, 0700), and the process then ends by that signal as
// it would have without the hooks.
//
// AGWriteCrashReports() turns every raw dump another run left there into a text report in the
// product's log folder, "<log folder>/AGDaemon_<pid>_<time>.crash" (mode 0640, of the log readers'
// group, like the logs): the signal, the crashed thread first, and each thread's stack with the
// names of its functions from the symbol tables of this run's images of the same build (an
// address of another build keeps its module and offset). Each dump is removed once its report is
// written; a dump that does not parse is removed with a log line. Returns the reports written.
#pragma once

#include <string>
#include <vector>

std::string AGCrashDumpFolder();
void AGInstallDaemonCrashCapture();
std::vector<std::string> AGWriteCrashReports(const std::string& dumpFolder, const std::string& logFolder);

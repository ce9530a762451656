// The daemon's entry (its composition root is AGDaemonServices.h).
//
// Service mode opens the listener on "com.veltrano.Aegiron.daemon", installs the support files
// when missing, starts the services in their fixed order and runs the main run loop for ever.
// Install mode (exactly five arguments, argv[1] "AGDaemonRuningInstallApp", then the version, the
// user's home folder and the new bundle's path) runs the upgrade, posts "UpgradeFinishedNotify"
// with the result as a decimal string and, on success, relaunches the application.
#pragma once

#include <string>
#include <vector>

inline constexpr const char* kAGInstallModeArgument = "AGDaemonRuningInstallApp";
inline constexpr const char* kAGAppRunningNormalArgument = "AGAppRunningNormal";
inline constexpr const char* kAGUpgradeFinishedNotify = "UpgradeFinishedNotify";

// How the daemon that starts install mode learns the upgrade's outcome: with this variable in its
// environment, install mode writes one line to its standard output, "0" as soon as the checked
// bundle is in place (it then waits, at most kAGInstallReportAckSeconds, for its standard input to
// close: the daemon has answered its caller, and install mode goes on to replace it), or the
// failure's code when it stops before that.
inline constexpr const char* kAGInstallReportVariable = "AG_INSTALL_REPORT";
inline constexpr int kAGInstallReportAckSeconds = 10;
// The caller's answer handed over: with this variable (the call's sequence number) install mode
// also gets the caller's socket as descriptor 3. Its "0" then means that the bundle is in place and
// that install mode answers the caller itself (the daemon sends nothing and does not wait): once the
// daemon's job runs a new daemon from the installed bundle, 0, or the failure's code once the old
// bundle runs again, or -1 when no daemon runs within kAGInstallNewDaemonWait. A failure found before
// the swap goes to the daemon as before, or to the caller when the daemon is gone.
inline constexpr const char* kAGInstallReplyVariable = "AG_INSTALL_REPLY_SEQ";
inline constexpr int kAGInstallReplyDescriptor = 3;
inline constexpr int kAGInstallNewDaemonWaitSeconds = 60;

// Whether the arguments select install mode.
bool AGIsInstallMode(const std::vector<std::string>& args);

// Install mode: returns the upgrade's result code after posting it.
int AGRunInstallMode(const std::vector<std::string>& args);

// main: returns 0 in every case in which it returns.
int AGDaemonMain(int argc, char** argv);

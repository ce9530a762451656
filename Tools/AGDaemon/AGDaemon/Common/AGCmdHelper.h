// The command and launchd helpers that the daemon and the helper tool share.
//
// launchctl is always run from an argument vector, never through a shell, so a path or a label
// holding spaces or shell characters reaches it as one argument. The program is the launchd
// stand-in's launchctl: "<R>/bin/launchctl" when the root has one, else "launchctl" from PATH; it
// is told the root this process works on (AEGIRON_ROOT), so it reaches that root's supervisor.
// Log lines begin with the function's name; the "command" in them is the argument vector joined
// with spaces ("launchctl load -w /Library/LaunchDaemons/x.plist").
//
// Every launchctl call waits for the command to end (at most kAGLaunchctlTimeout; a command still
// running then is killed and counts as ended by a signal). launchctl writes its own messages to
// the caller's standard error, as the system's does.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

inline constexpr std::chrono::seconds kAGLaunchctlTimeout{60};

// Runs launchctl with arguments (what follows "launchctl") and waits. Returns its exit status, or
// -1 when it could not be run at all or was ended by a signal.
int execlaunchctlCmd(const std::vector<std::string>& arguments);

// The text for an exit status: 0 "successed", 1 "Operation not permitted", 2 "No such file or
// directory", 3 "No such process", any other "unknown error number".
std::string getErrorStr(int code);

// launchctl load -w <path>
int loadPlist(const std::string& path);
// launchctl unload <path>
int unloadPlist(const std::string& path);
// launchctl remove <label>
int unloadPlistByLable(const std::string& label);
// launchctl kickstart -k system/<label>: the loaded job restarted in place by its plist as it is
// now (it stays loaded throughout); when no job of that label is loaded, launchctl load -w <path>.
int restartJob(const std::string& path, const std::string& label);
// launchctl asuser <uid> launchctl unload <path>
int unloadAgentPlist(const std::string& path, uid_t uid);
// launchctl asuser <uid> launchctl remove <label>
int unloadAgentPlistByLabel(const std::string& label, uid_t uid);

// Runs "/bin/bash -c command", reads its standard output to the end and returns it (UTF-8).
// The command must be a fixed text of the caller: never put a client's data into it.
std::string executeCmdAndGetResult(const std::string& command);

// The program the helpers run for launchctl.
std::string AGLaunchctlPath();

// The service supervisor's shared pieces: job descriptions read from launchd property lists, and
// the control protocol between `launchctl` and `aglaunchd`.
//
// A job plist holds "Label" (string), "Program" (string) and/or "ProgramArguments" (array of
// strings), and optionally "RunAtLoad" (bool), "KeepAlive" (bool), "MachServices" (dictionary of
// service name -> true), "StandardOutPath", "StandardErrorPath", "WorkingDirectory" (strings) and
// "EnvironmentVariables" (dictionary of strings).
//
// Control protocol, over the Unix stream socket controlSocketPath(): the client sends one request,
// a 4-byte big-endian length and a binary plist array of strings (launchctl's arguments, without
// the program name); the supervisor answers with one reply, a length and a binary plist dictionary
// {"status": integer, "out": string, "err": string}, and closes the connection.
#pragma once

#include <string>
#include <vector>

#include "platform/value/Value.h"

namespace platform::launchd {

struct JobSpec {
  std::string label;
  std::string program;            // the executable (Program, else ProgramArguments[0])
  std::vector<std::string> args;  // argv, argv[0] included
  bool runAtLoad = false;
  bool keepAlive = false;
  std::vector<std::string> machServices;
  std::string standardOutPath, standardErrorPath, workingDirectory;
  std::vector<std::string> environment;  // "NAME=value"
};

// Reads a job from a plist value; errors name the faulty key.
Result<JobSpec> parseJob(const Value& plist);
Result<JobSpec> readJobFile(const std::string& path);

// "<R>/var/run/aglaunchd.sock"
std::string controlSocketPath();
// "<R>/var/db/aglaunchd/disabled.plist"
std::string disabledStorePath();
// "<R>/Library/LaunchDaemons", "<R>/Library/LaunchAgents"
std::vector<std::string> bootFolders();

struct ControlReply {
  int status = 0;
  std::string out, err;
};

// Frames of the control protocol.
Data encodeRequest(const std::vector<std::string>& args);
Data encodeReply(const ControlReply& reply);
// Reads one framed message from a blocking descriptor (at most 1 MiB).
Result<Value> readMessage(int fd);
// Sends a request to the supervisor and waits for its reply.
Result<ControlReply> sendRequest(const std::vector<std::string>& args);

// Exit statuses of launchctl.
enum : int {
  kOk = 0,
  kNotPermitted = 1,   // EPERM
  kNoSuchFile = 2,     // ENOENT: the plist is missing or unreadable
  kNoSuchJob = 3,      // ESRCH: no job with that label is loaded
  kInvalid = 22,       // EINVAL: bad arguments or a malformed plist
  kAlreadyLoaded = 37, // EALREADY
  kDisabled = 119,     // the job is disabled
  kNoSupervisor = 64,  // aglaunchd is not running
};

}  // namespace platform::launchd

// The service supervisor's shared pieces: job descriptions read from launchd property lists, and
// the control protocol between `launchctl` and `aglaunchd`.
//
// A job plist holds "Label" (string), "Program" (string) and/or "ProgramArguments" (array of
// strings), and optionally "RunAtLoad" (bool), "KeepAlive" (bool), "MachServices" (dictionary of
// service name -> true), "StandardOutPath", "StandardErrorPath", "WorkingDirectory" (strings) and
// "EnvironmentVariables" (dictionary of strings).
//
// A job may also say "ThrottleInterval" (seconds, default 10): it is never started again sooner
// than that after its last start, and while it keeps exiting sooner than that the interval doubles
// at each exit (up to 32 times, or ten minutes); `launchctl list <label>` shows the interval in
// force.
//
// Control protocol, over the Unix stream socket controlSocketPath(), in the framing of the XPC
// layer (xpc/Wire.h): the client sends one request, a binary plist array of strings (launchctl's
// arguments, without the program name); the supervisor answers with one reply, a dictionary
// {"status": integer, "out": string, "err": string}, and closes the connection. A request must
// arrive whole within a few seconds of connecting; both ends give up on a peer that does not
// take what they send.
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
  double throttleInterval = 10;          // seconds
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
inline constexpr size_t kMaxControlMessage = size_t(1) << 20;
// Reads one framed message from a blocking descriptor (at most kMaxControlMessage bytes).
Result<Value> readMessage(int fd);
// Decodes the body of one control message.
Result<Value> decodeControlMessage(const uint8_t* body, size_t size);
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

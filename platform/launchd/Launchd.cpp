/*
 * Turns launchd property lists into JobSpec values and carries control messages between launchctl
 * and the supervisor. readJobFile loads a plist and hands it to parseJob, which validates and
 * normalises it. On the wire, sendRequest encodes its arguments, writes one frame and blocks in
 * readMessage for the reply, under the same size cap in both directions. No state is kept between
 * calls.
 */
#include "platform/launchd/Launchd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs/Fd.h"
#include "platform/fs/UnixSocket.h"
#include "platform/plist/Plist.h"
#include "platform/xpc/Wire.h"
#include "platform/root/Root.h"

namespace platform::launchd {

namespace {

// The code doubles as a launchctl exit status: the supervisor puts the code of a failed job read
// straight into its reply.
Error invalid(const std::string& what) { return Error::withDescription("platform.launchd", kInvalid, what); }

Data frame(const Value& v) {
  auto bytes = xpc::encodeMessage(v, kMaxControlMessage);
  return bytes ? std::move(bytes.value()) : Data();
}

// A stream socket may deliver a message in pieces, so this loops until n bytes are in. End of
// stream, an error or an expired receive timeout gives false; an interrupted read is retried.
bool readFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

}  // namespace

Result<JobSpec> parseJob(const Value& plist) {
  auto d = plist.asDictionary();
  if (!d) return invalid("the property list is not a dictionary");
  JobSpec job;
  auto label = (*d)["Label"].asString();
  if (!label || label->empty() || label->find('/') != std::string::npos)
    return invalid("missing or invalid Label");
  job.label = *label;
  if (auto p = (*d)["Program"].asString()) job.program = *p;
  if (auto a = (*d)["ProgramArguments"].asArray()) {
    for (auto& v : *a) {
      auto s = v.asString();
      if (!s) return invalid("ProgramArguments holds a non-string");
      job.args.push_back(*s);
    }
  } else if (!(*d)["ProgramArguments"].isNull()) {
    return invalid("ProgramArguments is not an array");
  }
  // From here on both program and argv are filled. ProgramArguments ["/bin/sh", "-c"] alone gives
  // program "/bin/sh"; Program "/bin/x" alone gives args ["/bin/x"]. When both are present they
  // stay independent, so argv[0] may differ from the executable.
  if (job.program.empty() && !job.args.empty()) job.program = job.args[0];
  if (job.program.empty()) return invalid("neither Program nor ProgramArguments");
  if (job.args.empty()) job.args.push_back(job.program);
  job.runAtLoad = (*d)["RunAtLoad"].boolValue();
  if (const Value& t = (*d)["ThrottleInterval"]; t.isNumber()) {
    if (t.doubleValue() < 0 || t.doubleValue() > 86400) return invalid("ThrottleInterval out of range");
    job.throttleInterval = t.doubleValue();
  } else if (!t.isNull()) {
    return invalid("ThrottleInterval is not a number");
  }
  job.keepAlive = (*d)["KeepAlive"].boolValue();
  if (auto m = (*d)["MachServices"].asDictionary()) {
    for (auto& [k, v] : *m) {
      auto name = k.asString();
      // The name becomes the socket file "xpc/<name>.sock", so a slash would point outside that
      // directory.
      if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..")
        return invalid("invalid MachServices name");
      // Order matters: the supervisor pairs entry i with listening socket i and hands it over as
      // descriptor 3 + i. A service set to false is left out.
      if (v.boolValue() || v.isDictionary()) job.machServices.push_back(*name);
    }
  }
  if (auto s = (*d)["StandardOutPath"].asString()) job.standardOutPath = *s;
  if (auto s = (*d)["StandardErrorPath"].asString()) job.standardErrorPath = *s;
  if (auto s = (*d)["WorkingDirectory"].asString()) job.workingDirectory = *s;
  if (auto e = (*d)["EnvironmentVariables"].asDictionary()) {
    for (auto& [k, v] : *e) {
      auto name = k.asString();
      auto value = v.asString();
      // An "=" in the name would move the split: name "A=B" with value "c" would be read back as A
      // with value "B=c". An empty value is accepted.
      if (!name || !value || name->empty() || name->find('=') != std::string::npos)
        return invalid("invalid EnvironmentVariables entry");
      job.environment.push_back(*name + "=" + *value);
    }
  }
  return job;
}

Result<JobSpec> readJobFile(const std::string& path) {
  auto v = plist::readFile(path);
  // Whatever stops the file from being read yields kNoSuchFile; a readable plist that describes no
  // valid job gets kInvalid from parseJob.
  if (!v) return Error::withDescription("platform.launchd", kNoSuchFile, path + ": " + v.error().localizedDescription());
  return parseJob(*v);
}

std::string controlSocketPath() { return root::runPath("aglaunchd.sock"); }
std::string disabledStorePath() { return root::path("/var/db/aglaunchd/disabled.plist"); }
std::vector<std::string> bootFolders() {
  // Boot goes through the folders in this order and refuses a label already loaded, so a
  // LaunchDaemons job wins over a LaunchAgents job of the same label.
  return {root::path("/Library/LaunchDaemons"), root::path("/Library/LaunchAgents")};
}

Data encodeRequest(const std::vector<std::string>& args) {
  Array a;
  for (auto& s : args) a.push_back(Value(s));
  return frame(Value(std::move(a)));
}

Data encodeReply(const ControlReply& reply) {
  return frame(Value(Dictionary{{"status", int64_t(reply.status)}, {"out", reply.out}, {"err", reply.err}}));
}

// Kept apart from readMessage because the supervisor collects frames without blocking and has only
// the body to decode.
Result<Value> decodeControlMessage(const uint8_t* body, size_t size) {
  plist::Limits limits;
  limits.maxBytes = kMaxControlMessage;
  limits.maxDepth = 8;
  return xpc::decodeMessage(body, size, limits);
}

Result<Value> readMessage(int fd) {
  uint8_t head[4];
  if (!readFull(fd, head, 4)) return invalid("connection closed");
  // The length is big-endian and excludes these four bytes: 00 00 01 02 means a body of 258 bytes.
  size_t n = (size_t(head[0]) << 24) | (size_t(head[1]) << 16) | (size_t(head[2]) << 8) | head[3];
  // Checked before the buffer is allocated, so a peer's header cannot demand more than
  // kMaxControlMessage.
  if (n == 0 || n > kMaxControlMessage) return invalid("message length out of bounds");
  Data body(n);
  if (!readFull(fd, body.data(), n)) return invalid("truncated message");
  return decodeControlMessage(body.data(), body.size());
}

// An Error means no usable reply arrived. A refusal by the supervisor is a successful result with
// a non-zero status, so callers must check both.
Result<ControlReply> sendRequest(const std::vector<std::string>& args) {
  std::string path = controlSocketPath();
  auto fd = fs::connectUnixSocket(path, false);
  if (!fd) return Error::withDescription("platform.launchd", kNoSupervisor, "aglaunchd is not running (" + path + ")");
  // A supervisor that takes nothing, or never answers, does not hold launchctl for ever. An unload
  // answers once the job has stopped, which takes its grace period at most.
  timeval send{10, 0}, receive{60, 0};
  ::setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
  ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
  Data req = encodeRequest(args);
  bool sent = fs::writeAll(fd->get(), req.data(), req.size()) == 0;
  auto v = sent ? readMessage(fd->get()) : Result<Value>(invalid("send failed"));
  if (!v) return v.error();
  ControlReply r;
  r.status = int(v.value()["status"].int64Value());
  if (auto s = v.value()["out"].asString()) r.out = *s;
  if (auto s = v.value()["err"].asString()) r.err = *s;
  return r;
}

}  // namespace platform::launchd

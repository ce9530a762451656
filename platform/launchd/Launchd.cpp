#include "platform/launchd/Launchd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/plist/Plist.h"
#include "platform/root/Root.h"

namespace platform::launchd {

namespace {

Error invalid(const std::string& what) { return Error::withDescription("platform.launchd", kInvalid, what); }

Data frame(const Value& v) {
  auto body = plist::encodeBinary(v);
  Data out;
  if (!body) return out;
  uint32_t n = uint32_t(body->size());
  out = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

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
  if (job.program.empty() && !job.args.empty()) job.program = job.args[0];
  if (job.program.empty()) return invalid("neither Program nor ProgramArguments");
  if (job.args.empty()) job.args.push_back(job.program);
  job.runAtLoad = (*d)["RunAtLoad"].boolValue();
  job.keepAlive = (*d)["KeepAlive"].boolValue();
  if (auto m = (*d)["MachServices"].asDictionary()) {
    for (auto& [k, v] : *m) {
      auto name = k.asString();
      if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..")
        return invalid("invalid MachServices name");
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
      if (!name || !value || name->empty() || name->find('=') != std::string::npos)
        return invalid("invalid EnvironmentVariables entry");
      job.environment.push_back(*name + "=" + *value);
    }
  }
  return job;
}

Result<JobSpec> readJobFile(const std::string& path) {
  auto v = plist::readFile(path);
  if (!v) return Error::withDescription("platform.launchd", kNoSuchFile, path + ": " + v.error().localizedDescription());
  return parseJob(*v);
}

std::string controlSocketPath() { return root::runPath("aglaunchd.sock"); }
std::string disabledStorePath() { return root::path("/var/db/aglaunchd/disabled.plist"); }
std::vector<std::string> bootFolders() {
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

Result<Value> readMessage(int fd) {
  uint8_t head[4];
  if (!readFull(fd, head, 4)) return invalid("connection closed");
  size_t n = (size_t(head[0]) << 24) | (size_t(head[1]) << 16) | (size_t(head[2]) << 8) | head[3];
  if (n == 0 || n > (1u << 20)) return invalid("message length out of bounds");
  Data body(n);
  if (!readFull(fd, body.data(), n)) return invalid("truncated message");
  plist::Limits limits;
  limits.maxBytes = 1 << 20;
  limits.maxDepth = 8;
  return plist::decode(body, limits);
}

Result<ControlReply> sendRequest(const std::vector<std::string>& args) {
  std::string path = controlSocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return invalid("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return Error::withDescription("platform.launchd", kNoSupervisor, "aglaunchd is not running (" + path + ")");
  }
  Data req = encodeRequest(args);
  bool sent = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
  auto v = sent ? readMessage(fd) : Result<Value>(invalid("send failed"));
  ::close(fd);
  if (!v) return v.error();
  ControlReply r;
  r.status = int(v.value()["status"].int64Value());
  if (auto s = v.value()["out"].asString()) r.out = *s;
  if (auto s = v.value()["err"].asString()) r.err = *s;
  return r;
}

}  // namespace platform::launchd

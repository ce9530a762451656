/*
 * Starts a Python server script as a child process and gives a test its addresses, control
 * requests and journal. start builds the command line, spawns the child and parses its first
 * output line into ready_, the map that the address lookups and control requests later read.
 * Journal calls are GET requests whose body is cut into one string per entry. stop closes the
 * child's standard input and collects its status, and the destructor goes through stop as well.
 */
#include "peers/backend/testing/BackendServer.h"
#include "aegiron_build_paths.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "peers/backend/testing/ControlClient.h"

namespace backend {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kDomain = "BackendServerErrorDomain";

// Blank lines are dropped, so an empty body gives an empty vector; a last line without a newline
// still counts.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace

platform::Result<std::unique_ptr<BackendServer>> BackendServer::start(BackendOptions o,
                                                                      std::chrono::milliseconds timeout) {
  if (o.python.empty() || o.script.empty() || o.folder.empty())
    return platform::Error::withDescription(kDomain, 1, "python, script and folder must be given");
  std::unique_ptr<BackendServer> s(new BackendServer);
  s->journalFile_ = o.folder + "/journal.jsonl";
  std::vector<std::string> argv{o.python, "-B", o.script, "--watch-stdin", "--journal", s->journalFile_};
  // certFile alone decides: when it is set, keyFile is passed along as it stands.
  if (o.certFile.empty()) {
    argv.insert(argv.end(), {"--tls-dir", o.folder + "/tls"});
  } else {
    argv.insert(argv.end(), {"--cert", o.certFile, "--key", o.keyFile});
  }
  if (!o.sm2PrivateKeyHex.empty()) argv.insert(argv.end(), {"--sm2-key", o.sm2PrivateKeyHex});
  for (const auto& p : o.plain) argv.insert(argv.end(), {"--plain", p});
  if (!o.configJson.empty()) argv.insert(argv.end(), {"--config", o.configJson});
  argv.insert(argv.end(), o.extraArgs.begin(), o.extraArgs.end());

  platform::proc::SpawnOptions spawn;
  spawn.argv = std::move(argv);
  // stop ends the server by closing this pipe, which goes with --watch-stdin above.
  spawn.stdinMode = platform::proc::Stdio::Pipe;
  spawn.stdoutMode = platform::proc::Stdio::Pipe;
  auto child = platform::proc::Child::spawn(std::move(spawn));
  if (!child) return child.error();
  // From here on an error return destroys s, whose destructor runs stop on the child. Before this
  // point child_ is null and stop returns at once.
  s->child_ = child.value();

  // The server prints one line, "READY name=host:port ... public_key=... pid=...", once it listens.
  const auto deadline = Clock::now() + timeout;
  std::string buffer;
  // The line may arrive in pieces, so chunks are gathered until a newline shows up. The deadline
  // is fixed once and covers the whole wait, not each chunk.
  while (buffer.find('\n') == std::string::npos) {
    if (!waitForDescriptor(s->child_->stdoutFd(), POLLIN, deadline))
      return platform::Error::withDescription(kDomain, 2, "the back end did not start in time");
    char chunk[4096];
    ssize_t n = ::read(s->child_->stdoutFd(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return platform::Error::withDescription(kDomain, 3, "the back end ended before it was ready");
    buffer.append(chunk, static_cast<size_t>(n));
  }
  std::istringstream words(buffer.substr(0, buffer.find('\n')));
  std::string word;
  words >> word;
  if (word != "READY") return platform::Error::withDescription(kDomain, 4, "unexpected start line: " + buffer);
  while (words >> word) {
    auto eq = word.find('=');
    if (eq != std::string::npos) s->ready_[word.substr(0, eq)] = word.substr(eq + 1);
  }
  s->caFile_ = s->ready_.count("ca") ? s->ready_["ca"] : std::string();
  if (!s->ready_.count("control") || !s->ready_.count("main"))
    return platform::Error::withDescription(kDomain, 4, "start line without listeners: " + buffer);
  return s;
}

BackendServer::~BackendServer() { stop(); }

int BackendServer::stop() {
  // A repeated call, such as the destructor's after an explicit stop, returns the stored status.
  if (!child_) return stopped_;
  auto t = child_->closeStdinAndWait(std::chrono::seconds(20));
  // An ending other than a normal exit is offset by 128, so status 9 becomes 137 and can't be
  // mistaken for a clean 0.
  stopped_ = t.exited() ? t.status : 128 + t.status;
  child_.reset();
  return stopped_;
}

const std::string& BackendServer::value(const std::string& key) const {
  // Static because a reference is returned: it must outlive the call when the key is missing.
  static const std::string none;
  auto it = ready_.find(key);
  return it == ready_.end() ? none : it->second;
}

int BackendServer::port(const std::string& listener) const {
  const std::string& address = value(listener);
  // The last colon, since an IPv6 host has colons of its own. An unknown listener has an empty
  // address and gives port 0.
  auto colon = address.rfind(':');
  return colon == std::string::npos ? 0 : std::stoi(address.substr(colon + 1));
}

std::string BackendServer::url(const std::string& listener) const {
  const std::string& address = value(listener);
  if (address.empty()) return {};
  auto colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  bool plain = listener.rfind("plain-", 0) == 0;
  return (plain ? "http://" : "https://") + host + address.substr(colon) + "/";
}

BackendServer::Response BackendServer::request(const std::string& method, const std::string& path,
                                               const std::string& body, std::chrono::milliseconds timeout) const {
  ControlResponse r = controlRequest(value("control"), method, path, body, timeout);
  return {r.status, std::move(r.body)};
}

BackendServer::Response BackendServer::get(const std::string& path, std::chrono::milliseconds timeout) const {
  return request("GET", path, "", timeout);
}

BackendServer::Response BackendServer::post(const std::string& path, const std::string& json,
                                            std::chrono::milliseconds timeout) const {
  return request("POST", path, json, timeout);
}

std::vector<std::string> BackendServer::journal(const std::string& filters, int since) const {
  // filters is appended unescaped, so it must already be in query form. A status other than 200
  // looks the same as no matching entries.
  auto r = get("/journal?since=" + std::to_string(since) + (filters.empty() ? "" : "&" + filters));
  return r.status == 200 ? lines(r.body) : std::vector<std::string>{};
}

std::vector<std::string> BackendServer::waitJournal(const std::string& filters, int count,
                                                    std::chrono::milliseconds timeout, int since) const {
  auto seconds = std::chrono::duration<double>(timeout).count();
  // The request gets five seconds more than the server's own wait (25 for 20), so the server can
  // answer before the client gives up.
  auto r = get("/journal?since=" + std::to_string(since) + "&count=" + std::to_string(count) +
                   "&wait=" + std::to_string(seconds) + (filters.empty() ? "" : "&" + filters),
               timeout + std::chrono::seconds(5));
  return r.status == 200 ? lines(r.body) : std::vector<std::string>{};
}

int BackendServer::journalLast() const {
  // {"public_key": ..., "journal_last": N, ...}
  auto r = get("/state");
  auto at = r.body.find("\"journal_last\":");
  // 15 is the length of the searched key with its quotes and colon; atoi skips a space before the
  // number. -1 means the key was not found.
  return at == std::string::npos ? -1 : std::atoi(r.body.c_str() + at + 15);
}

}  // namespace backend

namespace backend {

// certFile stays empty, so start passes --tls-dir with a path under this folder.
BackendOptions buildOptions(std::string folder) {
  BackendOptions o;
  o.python = AEGIRON_BACKEND_PYTHON;
  o.script = AEGIRON_BACKEND_SERVER;
  o.folder = std::move(folder);
  return o;
}

}  // namespace backend

/*
 * Runs the report server as a child process and talks to it over two pipes: one-line JSON commands
 * go to its standard input, and the start line and one-line answers come back on its standard
 * output. The start line supplies the address; after that, every command passes through control(),
 * which writes a line and reads the next one, so answers are matched to commands by order alone.
 * Request records and bodies do not use the pipes: they are read from files in the output folder.
 * Calls change the shared read buffer without a lock, so one thread at a time may use an object.
 */
#include "peers/reportserver/testing/ReportServer.h"
#include "aegiron_build_paths.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/fs/Fd.h"
#include "platform/plist/Plist.h"

namespace reportserver {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kDomain = "ReportServerErrorDomain";

platform::Error failure(int code, const std::string& text) { return platform::Error::withDescription(kDomain, code, text); }

// The number is padded to at least four digits: request 7 with "plist" gives
// "<folder>/0007.plist", and 12345 keeps all five.
std::string recordPath(const std::string& folder, int n, const char* extension) {
  char name[32];
  std::snprintf(name, sizeof name, "/%04d.%s", n, extension);
  return folder + name;
}

// The integer after "key": in a one-line JSON answer; -1 when absent.
long jsonInteger(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  // The 3 stands for the two quotes and the colon around the key; strtol skips the space after
  // them, so "count": 3 gives 3.
  return std::strtol(json.c_str() + at + key.size() + 3, nullptr, 10);
}

// The match includes the single space after the colon, so it depends on how the server formats its
// JSON. An empty answer, which is how control() reports failure, counts as not ok.
bool jsonOk(const std::string& json) { return json.find("\"ok\": true") != std::string::npos; }

}  // namespace

platform::Result<std::unique_ptr<ReportServer>> ReportServer::start(ReportServerOptions o,
                                                                    std::chrono::milliseconds timeout) {
  if (o.python.empty() || o.script.empty() || o.folder.empty() || o.certFile.empty() || o.keyFile.empty())
    return failure(1, "python, script, folder, certificate and key must be given");
  std::unique_ptr<ReportServer> s(new ReportServer);
  s->out_ = o.folder + "/requests";
  // Only kept for the caller's TLS clients; the server is not given it.
  s->caFile_ = o.caFile;
  std::vector<std::string> argv{o.python, "-B", o.script, "--control-stdin", "--cert", o.certFile,
                                "--key", o.keyFile, "--out", s->out_};
  if (!o.scriptJson.empty()) argv.insert(argv.end(), {"--script-json", o.scriptJson});
  if (!o.defaultAnswer.empty()) argv.insert(argv.end(), {"--default", o.defaultAnswer});
  argv.insert(argv.end(), o.extraArgs.begin(), o.extraArgs.end());

  platform::proc::SpawnOptions spawn;
  spawn.argv = std::move(argv);
  spawn.stdinMode = platform::proc::Stdio::Pipe;
  spawn.stdoutMode = platform::proc::Stdio::Pipe;
  auto child = platform::proc::Child::spawn(std::move(spawn));
  if (!child) return child.error();
  // From here on an early return destroys s, and its destructor stops the child, so a failed start
  // leaves no server running.
  s->child_ = child.value();

  // "READY url=https://127.0.0.1:<port>/analytics/wexosync port=<port> out=<folder> pid=<pid>"
  std::string line = s->readLine(Clock::now() + timeout);
  std::istringstream words(line);
  std::string word;
  words >> word;
  // A time-out or a child that ended early yields an empty line, which also lands here.
  if (word != "READY") return failure(2, "the report server did not start: \"" + line + "\"");
  while (words >> word) {
    auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    auto key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "url") s->url_ = value;
    if (key == "port") s->port_ = std::atoi(value.c_str());
  }
  if (s->url_.empty() || s->port_ <= 0) return failure(3, "start line without an address: " + line);
  return s;
}

ReportServer::~ReportServer() { stop(); }

// Closing standard input tells the server to end. A normal exit gives its own status, any other
// end 128 plus the status, so 9 becomes 137. The result is kept: a second call, such as the
// destructor's after an explicit stop(), returns it again, and -1 means no child was ever started.
int ReportServer::stop() {
  if (!child_) return stopped_;
  auto t = child_->closeStdinAndWait(std::chrono::seconds(20));
  stopped_ = t.exited() ? t.status : 128 + t.status;
  child_.reset();
  return stopped_;
}

// Returns the next line without its newline, or "" on time-out, error or end of output. One read
// may bring more than a line, so the rest stays in buffer_ for the next call; a line already there
// is returned even when the deadline has passed.
std::string ReportServer::readLine(Clock::time_point deadline) {
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (!child_ || child_->stdoutFd() < 0) return {};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{child_->stdoutFd(), POLLIN, 0};
    int r = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    char chunk[4096];
    ssize_t n = ::read(child_->stdoutFd(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::string ReportServer::control(const std::string& json, std::chrono::milliseconds timeout) {
  if (!child_ || child_->stdinFd() < 0) return {};
  // One line per message: line breaks inside the JSON are only white space.
  std::string line = json;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  if (platform::fs::writeAll(child_->stdinFd(), line + "\n") != 0) return {};
  // The server may use the whole timeout before it answers a "wait", so ten more seconds are
  // allowed for the answer itself. Commands that pass 0 get just those ten seconds.
  return readLine(Clock::now() + timeout + std::chrono::seconds(10));
}

// Both arguments are pasted into the message as they are, so they must already be valid JSON. An
// empty defaultJson leaves the key out.
bool ReportServer::setScript(const std::string& entriesJson, const std::string& defaultJson) {
  std::string msg = R"({"cmd": "script", "entries": )" + entriesJson;
  if (!defaultJson.empty()) msg += R"(, "default": )" + defaultJson;
  return jsonOk(control(msg + "}", std::chrono::seconds(0)));
}

bool ReportServer::appendScript(const std::string& entriesJson) {
  return jsonOk(control(R"({"cmd": "append", "entries": )" + entriesJson + "}", std::chrono::seconds(0)));
}

// The timeout travels as seconds: 50 ms is sent as 0.050000. On time-out the count may be lower
// than asked for; without a usable answer it is -1.
int ReportServer::waitRequests(int count, std::chrono::milliseconds timeout) {
  auto seconds = std::chrono::duration<double>(timeout).count();
  auto answer = control(R"({"cmd": "wait", "count": )" + std::to_string(count) + R"(, "timeout": )" +
                            std::to_string(seconds) + "}",
                        timeout);
  return static_cast<int>(jsonInteger(answer, "count"));
}

int ReportServer::requestCount() {
  return static_cast<int>(jsonInteger(control(R"({"cmd": "state"})", std::chrono::seconds(0)), "requests"));
}

platform::Value ReportServer::request(int n) const {
  auto v = platform::plist::readFile(recordPath(out_, n, "plist"));
  return v ? v.value() : platform::Value();
}

// One deadline bounds the polling after the first wait. A record that is missing or still
// "pending" is read again on the next turn, and it is checked before the deadline, so one finished
// at the last moment is still returned.
platform::Value ReportServer::waitAnswered(int n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (waitRequests(n, timeout) < n) return {};
  // The record is rewritten once the answer has left; the wait on the server's request count is
  // the only blocking step, so look again on each of its short turns.
  for (;;) {
    platform::Value r = request(n);
    if (const auto* state = r["answer"]["state"].asString(); state && *state != "pending") return r;
    if (Clock::now() >= deadline) return {};
    waitRequests(n + 1, std::chrono::milliseconds(20));
  }
}

// A file that cannot be opened gives empty data, the same as an empty body.
platform::Data ReportServer::body(int n) const {
  std::ifstream in(recordPath(out_, n, "body"), std::ios::binary);
  return platform::Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace reportserver

namespace reportserver {

// The folder must already exist. The script and default answer stay empty, so start() leaves out
// their options.
ReportServerOptions buildOptions(std::string folder) {
  ReportServerOptions o;
  o.python = AEGIRON_REPORTSERVER_PYTHON;
  o.script = AEGIRON_REPORTSERVER_SCRIPT;
  o.folder = std::move(folder);
  o.certFile = std::string(AEGIRON_TLS_TEST_CA_DIR) + "/server.pem";
  o.keyFile = std::string(AEGIRON_TLS_TEST_CA_DIR) + "/server.key";
  o.caFile = std::string(AEGIRON_TLS_TEST_CA_DIR) + "/ca.pem";
  return o;
}

}  // namespace reportserver

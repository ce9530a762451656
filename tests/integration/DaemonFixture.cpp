/*
 * Runs the daemon and its test clients as real processes inside a throwaway root folder, and gives
 * tests ways to drive and observe them. The fixture builds the folder tree, starts the daemon with
 * AEGIRON_ROOT pointing into it, and copies and optionally signs client programs before launching
 * them. Each client is driven by text commands on its stdin, while a reader thread sorts its
 * stdout into reply lines and received messages that the waiting methods take under one mutex.
 * Daemon progress is followed through its log files, whose folder is watched with inotify.
 * Destruction runs in reverse: processes end first, then the watchers and the root go.
 */
#include "platform/testing/TempFolder.h"
#include "tests/integration/DaemonFixture.h"
#include "aegiron_build_paths.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "frameworks/AGCommon/AGMessageIds.h"
#include "platform/archive/Archive.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/plist/Plist.h"
#include "platform/proc/Signals.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace integration {

// --- client kinds ----------------------------------------------------------------------------------------

ClientSpec ClientSpec::app() { return {"Aegiron", "com.veltrano.Aegiron", Signer::Maker, kAGNodeApp}; }
ClientSpec ClientSpec::monitor() { return {"AGMonitor", "com.veltrano.Aegiron.monitor", Signer::Maker, kAGNodeMonitor}; }
ClientSpec ClientSpec::updater() { return {"AGUpdate", "com.veltrano.Aegiron.update", Signer::Maker, kAGNodeUpdater}; }
// Same process name, identifier and node as app(), so the signature is the only thing that differs
// between the two.
ClientSpec ClientSpec::unsignedApp() { return {"Aegiron", "com.veltrano.Aegiron", Signer::None, kAGNodeApp}; }

// --- log watcher ----------------------------------------------------------------------------------

std::string logMessageOf(const std::string& line) {
  // "<date> <time> <process>[<pid>:<tid>] <message>"
  auto bracket = line.find("] ");
  // Cuts after the first "] ", so "d t AGDaemon[12:34] ready" becomes "ready"; a line without that
  // mark is returned whole.
  return bracket == std::string::npos ? line : line.substr(bracket + 2);
}

// Watches the parent folder rather than the file, because the log may not exist until the daemon
// creates it. The folder is created first since inotify cannot watch a missing path.
LogWatcher::LogWatcher(std::string path) : path_(std::move(path)) {
  fs::create_directories(fs::path(path_).parent_path());
  // Non-blocking mode lets waitFor() drain events until read() fails instead of hanging;
  // close-on-exec keeps the descriptor out of spawned programs.
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0 ||
      inotify_add_watch(inotify_, fs::path(path_).parent_path().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE) < 0)
    throw std::runtime_error("cannot watch " + path_);
}

LogWatcher::~LogWatcher() {
  if (inotify_ >= 0) ::close(inotify_);
}

// Reads the whole file anew on each call, so no read position has to be kept. A file that does not
// exist yet gives an empty list, and empty lines are skipped.
std::vector<std::string> LogWatcher::messages() const {
  std::vector<std::string> out;
  std::ifstream in(path_, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A line still being written (no newline yet) is left for the next read.
  size_t start = 0, end;
  // With "a\n\nb" in the file, only "a" is returned: the second line is empty and "b" has no
  // newline yet.
  while ((end = text.find('\n', start)) != std::string::npos) {
    if (end > start) out.push_back(logMessageOf(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// Evaluates the predicate on the full list of messages, then sleeps in poll() until the folder
// changes or the time runs out. Lines written before the call count too. Events for other files in
// the folder only cause an extra check.
bool LogWatcher::waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                         std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Drain the events first, so a change after the read below wakes the poll.
    char buf[4096];
    while (::read(inotify_, buf, sizeof buf) > 0) {
    }
    if (pred(messages())) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Tested after the predicate, so even a zero timeout gets one check. It also keeps a negative
    // value from poll(), which would take it as no limit.
    if (left <= 0) return false;
    pollfd p{inotify_, POLLIN, 0};
    ::poll(&p, 1, int(left));
  }
}

// Matches the text anywhere in a message, not just at its start.
bool LogWatcher::waitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(
      [&](const std::vector<std::string>& lines) {
        for (auto& l : lines)
          if (l.find(text) != std::string::npos) return true;
        return false;
      },
      timeout);
}

// --- client process -------------------------------------------------------------------------------

ClientProcess::ClientProcess(std::shared_ptr<platform::proc::Child> child, std::string executable)
    : child_(std::move(child)), executable_(std::move(executable)) {
  // Started in the body, when the mutex, condition variable and queues that readLoop() uses are
  // already constructed.
  reader_ = std::thread([this] { readLoop(); });
}

// The child must end before the join, because the reader leaves its loop only when the child's
// stdout reaches its end or fails.
ClientProcess::~ClientProcess() {
  stop();
  if (reader_.joinable()) reader_.join();
}

pid_t ClientProcess::pid() const { return child_->pid(); }

// Runs on the reader thread until stdout ends. Reads can split or merge lines, so bytes collect in
// a local buffer and only complete lines are handed on; an unfinished last line is dropped.
void ClientProcess::readLoop() {
  std::string partial;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(child_->stdoutFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, size_t(n));
    size_t pos;
    while ((pos = partial.find('\n')) != std::string::npos) {
      std::string line = partial.substr(0, pos);
      partial.erase(0, pos + 1);
      std::lock_guard lock(mu_);
      // For example, "msg 7 3 <hex> by 501 1" gives msgId 7, fromNode 3 and a relayed sender with
      // uid 501 and administrator true. Without the "by" part relayedSender stays unset.
      if (line.rfind("msg ", 0) == 0) {
        std::istringstream in(line.substr(4));
        testclient::ReceivedMessage m;
        std::string hex;
        in >> m.msgId >> m.fromNode >> hex;
        // A payload that fails to decode leaves msgData at its default, but the message is still
        // queued, so a test can see that it arrived.
        if (auto bytes = testclient::fromHex(hex)) {
          if (auto v = platform::archive::decode(*bytes, AGEnvelopeAllowedClasses())) m.msgData = v.value();
        }
        std::string by;
        uid_t uid = 0;
        int administrator = 0;
        if (in >> by >> uid >> administrator && by == "by") m.relayedSender = AGRelayedSender{uid, administrator != 0};
        // Stored twice: all_ keeps the full history for messages(), while waitForMessage() removes
        // entries from pending_.
        all_.push_back(m);
        pending_.push_back(std::move(m));
      } else {
        lines_.push_back(std::move(line));
      }
      cv_.notify_all();
    }
  }
  // Setting the flag under the lock and notifying lets waiters return at once when the client
  // dies, instead of sitting out their timeouts.
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

// Writes the line and its newline, looping because a pipe may accept only part of it. Failures are
// not reported here; callers notice them by the missing reply.
void ClientProcess::command(const std::string& line) {
  // A client that has died (a test may kill it) fails the write instead of ending the tests.
  platform::proc::ignoreSigpipe();
  std::string text = line + "\n";
  int fd = child_->stdinFd();
  if (fd < 0) return;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += size_t(n);
  }
}

// Takes the oldest line with this prefix out of the queue, so a later call gets the next one.
// Lines that do not match stay for other waiters. Returns nothing on timeout or when output has
// ended, but lines queued before the end are still found.
std::optional<std::string> ClientProcess::waitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  cv_.wait_for(lock, timeout, [&] {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (it->rfind(prefix, 0) == 0) {
        found = *it;
        lines_.erase(it);
        return true;
      }
    }
    return eof_;
  });
  return found;
}

// A matching line left over from earlier is taken first, as the search begins with the oldest
// line.
std::optional<std::string> ClientProcess::ask(const std::string& line, const std::string& replyPrefix,
                                              std::chrono::milliseconds timeout) {
  command(line);
  return waitForLine(replyPrefix, timeout);
}

// The bare prefix "test" catches both forms of answer. "test ok" returns "ok", "test-error 5"
// returns "error 5", a lone "test" returns an empty string, and silence returns "no answer".
std::string ClientProcess::test(std::chrono::milliseconds timeout) {
  command("test");
  auto line = waitForLine("test", timeout);
  if (!line) return "no answer";
  if (line->rfind("test-error ", 0) == 0) return "error " + line->substr(11);
  return line->size() > 5 ? line->substr(5) : std::string();
}

std::optional<int64_t> ClientProcess::updateApp(const std::string& version, const std::string& path) {
  command("updateapp " + version + " " + path);
  // Waits for the word without its trailing space, so a reply that begins the same but has another
  // form ends the wait early and yields nullopt. "updateapp 42" yields 42.
  auto line = waitForLine("updateapp");
  if (!line || line->rfind("updateapp ", 0) != 0) return std::nullopt;
  return std::stoll(line->substr(10));
}

// Works as updateApp() does, with the number starting after the 11 characters of "updatesorv ".
std::optional<int64_t> ClientProcess::updateSorv(const std::string& path) {
  command("updatesorv " + path);
  auto line = waitForLine("updatesorv");
  if (!line || line->rfind("updatesorv ", 0) != 0) return std::nullopt;
  return std::stoll(line->substr(11));
}

// Archives the payload and sends it as hex, which keeps the command on one line. A missing
// fromNode is written as "-". The wait holds the caller until the client acknowledges, though a
// timeout is not reported.
void ClientProcess::send(uint64_t msgId, const platform::Value& payload, std::optional<uint64_t> fromNode) {
  auto archive = platform::archive::encode(payload);
  if (!archive) throw std::runtime_error("payload cannot be archived: " + archive.error().description());
  command("send " + std::to_string(msgId) + " " + (fromNode ? std::to_string(*fromNode) : std::string("-")) + " " +
          testclient::toHex(archive.value()));
  waitForLine("sent " + std::to_string(msgId));
}

// Passes the given bytes on as they are, without the encoding step of send(), so a test can supply
// an envelope of its own making.
void ClientProcess::sendRaw(const platform::Data& envelopeArchive) {
  command("raw " + testclient::toHex(envelopeArchive));
  waitForLine("sent raw");
}

// Takes the oldest pending message with this id, or the oldest of any id when msgId is 0. Others
// remain queued, so messages may be awaited in a different order than they came.
std::optional<testclient::ReceivedMessage> ClientProcess::waitForMessage(uint64_t msgId,
                                                                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<testclient::ReceivedMessage> found;
  cv_.wait_for(lock, timeout, [&] {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (msgId == 0 || it->msgId == msgId) {
        found = std::move(*it);
        pending_.erase(it);
        return true;
      }
    }
    return eof_;
  });
  return found;
}

// Returns a copy made under the lock, since the reader thread may be appending. Messages already
// taken by waitForMessage() are included.
std::vector<testclient::ReceivedMessage> ClientProcess::messages() const {
  std::lock_guard lock(mu_);
  return all_;
}

// Asks first and forces later: "quit", then a closed stdin, then a kill once kWait has passed. The
// last wait has no deadline because the child has been killed. A repeated call finds the child no
// longer running and does nothing.
void ClientProcess::stop() {
  if (!child_) return;
  if (child_->isRunning()) {
    command("quit");
    child_->closeStdin();
    if (!child_->waitForExit(Clock::now() + kWait)) {
      child_->kill();
      child_->waitForExit();
    }
  }
}

// --- fixture --------------------------------------------------------------------------------------

std::string DaemonFixture::pkiDir() { return AEGIRON_TEST_PKI; }
std::string DaemonFixture::daemonExecutable() { return AG_DAEMON_EXECUTABLE; }
std::string DaemonFixture::clientExecutable() { return AG_TESTCLIENT_EXECUTABLE; }
std::string DaemonFixture::sorvFolder() { return AEGIRON_SORV_FOLDER; }
std::string DaemonFixture::installTemplate() { return std::string(AEGIRON_BINARY_DIR) + "/install-template"; }

DaemonFixture::DaemonFixture(Layout layout, const std::string& rootName) {
  std::string made = platform::testing::makeTempFolder(rootName);
  if (made.empty()) throw std::runtime_error("mkdtemp failed");
  // Resolves symbolic links in the temporary path, so that paths built from root_ are in canonical
  // form.
  root_ = fs::canonical(made).string();
  if (layout == Layout::InstalledBundle) {
    // Programs of other users (the application relaunched as its user) must reach the bundle.
    fs::permissions(root_, fs::perms(0755));
    // Links in the template are copied as links instead of being followed. This layout returns
    // early, so the anchors, log folder and engine below are not set up for it.
    fs::copy(installTemplate(), root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::create_directories(path("/var/run"));
    scopedRoot_ = std::make_unique<platform::root::ScopedRoot>(root_);
    return;
  }
  for (const char* kind : {"vendor", "trusted"}) {
    fs::path dir = root_ + "/etc/aegiron/anchors/" + kind;
    fs::create_directories(dir);
    fs::copy_file(pkiDir() + "/vendor-root.pem", dir / "vendor-root.pem");
  }
  fs::create_directories(path("/Library/Logs/Aegiron"));
  fs::create_directories(path("/var/run"));
  std::error_code ec;
  // A build without the engine folder still gets a usable fixture, just with no engine in it. The
  // parent is created first because the copy makes only the last folder level itself.
  if (fs::is_directory(sorvFolder(), ec)) {
    fs::create_directories(fs::path(engineFolder()).parent_path());
    fs::copy(sorvFolder(), engineFolder(), fs::copy_options::recursive, ec);
  }
  scopedRoot_ = std::make_unique<platform::root::ScopedRoot>(root_);
}

// The daemon is stopped before its root is removed, so it cannot write into a tree being deleted.
// The error code overload keeps a failed removal from throwing out of the destructor.
DaemonFixture::~DaemonFixture() {
  stopDaemon();
  logs_.clear();
  scopedRoot_.reset();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string DaemonFixture::engineFolder() const { return path("/Library/Application Support/Aegiron/sorv"); }

std::vector<std::string> DaemonFixture::environment() const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Inherited values are dropped so that the AEGIRON_ROOT added below is the only one, and
    // sockets handed to the test runner are not passed on.
    if (entry.rfind("AEGIRON_ROOT=", 0) == 0 || entry.rfind("AG_LAUNCHD_SOCKETS=", 0) == 0) continue;
    env.push_back(std::move(entry));
  }
  env.push_back("AEGIRON_ROOT=" + root_);
  return env;
}

// An empty suffix gives AGDaemon.log; the suffix "x" gives AGDaemon_x.log.
std::string DaemonFixture::daemonLogPath(const std::string& suffix) const {
  return path("/Library/Logs/Aegiron/AGDaemon") + (suffix.empty() ? "" : "_" + suffix) + ".log";
}

// Creates one watcher per suffix on first use and reuses it afterwards. Watchers are held by
// pointer, so a returned reference stays valid while more are added, until the fixture is
// destroyed.
LogWatcher& DaemonFixture::daemonLog(const std::string& suffix) {
  for (auto& [s, w] : logs_)
    if (s == suffix) return *w;
  logs_.emplace_back(suffix, std::make_unique<LogWatcher>(daemonLogPath(suffix)));
  return *logs_.back().second;
}

// Returns true once the log says the daemon is listening. The first argument doubles as the log
// suffix. If that line does not come in time the result is false, but daemon_ stays set so
// stopDaemon() can still end the process.
bool DaemonFixture::startDaemon(const std::vector<std::string>& args) {
  // Obtained before the spawn because creating the watcher also creates the log folder.
  LogWatcher& log = daemonLog(args.empty() ? std::string() : args[0]);
  platform::proc::SpawnOptions options;
  options.path = daemonExecutable();
  options.argv.push_back(daemonExecutable());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.environment = environment();
  options.stdinMode = platform::proc::Stdio::Null;
  auto child = platform::proc::Child::spawn(std::move(options));
  if (!child) return false;
  daemon_ = child.value();
  return log.waitForLine("listening on com.veltrano.Aegiron.daemon");
}

// For runs expected to end by themselves. Returns the exit status, or -1 if the daemon could not
// start, was still running after kWait, or did not exit normally. This child is separate from
// daemon_.
int DaemonFixture::runDaemonToExit(const std::vector<std::string>& args) {
  platform::proc::SpawnOptions options;
  options.path = daemonExecutable();
  options.argv.push_back(daemonExecutable());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.environment = environment();
  options.stdinMode = platform::proc::Stdio::Null;
  auto child = platform::proc::Child::spawn(std::move(options));
  if (!child) return -1;
  auto t = child.value()->waitForExit(Clock::now() + kWait);
  if (!t) {
    child.value()->kill();
    child.value()->waitForExit();
    return -1;
  }
  return t->exited() ? t->status : -1;
}

void DaemonFixture::stopDaemon() {
  if (!daemon_) return;
  if (daemon_->isRunning()) {
    daemon_->terminate();
    if (!daemon_->waitForExit(Clock::now() + kWait)) {
      daemon_->kill();
      daemon_->waitForExit();
    }
  }
  daemon_.reset();
}

// Leaves daemon_ set, so the pid remains available and stopDaemon() still does the cleanup.
std::optional<platform::proc::Termination> DaemonFixture::waitForDaemonExit(std::chrono::milliseconds timeout) {
  if (!daemon_) return std::nullopt;
  return daemon_->waitForExit(Clock::now() + timeout);
}

pid_t DaemonFixture::daemonPid() const { return daemon_ ? daemon_->pid() : 0; }

std::string DaemonFixture::installClient(const ClientSpec& spec) {
  // The counter gives each installation its own folder, so clients with the same process name do
  // not overwrite one another.
  fs::path dir = path("/srv/clients/" + std::to_string(++installed_));  // not in the watched /opt
  fs::create_directories(dir);
  fs::path exe = dir / spec.processName;
  fs::copy_file(clientExecutable(), exe, fs::copy_options::overwrite_existing);
  fs::permissions(exe, fs::perms(0755));
  const char* leaf = nullptr;
  // The leaf name selects the files in the PKI folder: Maker uses maker.pem, maker.key and
  // maker-chain.pem. None leaves it null, and the copy is not signed here.
  switch (spec.signer) {
    case Signer::Maker: leaf = "maker"; break;
    case Signer::Foreign: leaf = "foreign"; break;
    case Signer::RogueMaker: leaf = "rogue-maker"; break;
    case Signer::None: break;
  }
  if (leaf) {
    platform::codesign::SigningIdentity identity{pkiDir() + "/" + leaf + ".pem", pkiDir() + "/" + leaf + ".key",
                                                 pkiDir() + "/" + leaf + "-chain.pem"};
    auto signedOk = platform::codesign::signProgram(exe.string(), spec.identifier, identity);
    if (!signedOk) throw std::runtime_error("signing failed: " + signedOk.error().description());
  }
  return exe.string();
}

// Builds a minimal bundle under the root and returns the path of its executable. The name is used
// for both CFBundleExecutable and the file in MacOS, so the two agree. The signer is the maker in
// every case.
std::string DaemonFixture::installBundle(const std::string& bundle, const std::string& identifier, const std::string& name,
                                         const std::string& builtExecutable) {
  fs::path contents = path(bundle) + "/Contents";
  fs::create_directories(contents / "MacOS");
  platform::Dictionary info{{"CFBundleIdentifier", identifier},
                            {"CFBundleExecutable", name},
                            {"CFBundleShortVersionString", "1.0.0"}};
  auto written = platform::plist::writeFile((contents / "Info.plist").string(), platform::Value(info),
                                            platform::plist::Format::Xml);
  if (!written) throw std::runtime_error("cannot write the bundle's Info.plist: " + written.error().description());
  fs::path exe = contents / "MacOS" / name;
  fs::copy_file(builtExecutable, exe, fs::copy_options::overwrite_existing);
  platform::codesign::SigningIdentity maker{pkiDir() + "/maker.pem", pkiDir() + "/maker.key",
                                            pkiDir() + "/maker-chain.pem"};
  auto signedOk = platform::codesign::signProgram(exe.string(), identifier, maker);
  if (!signedOk) throw std::runtime_error("signing failed: " + signedOk.error().description());
  return exe.string();
}

std::unique_ptr<ClientProcess> DaemonFixture::startClient(const ClientSpec& spec) {
  return runClient(installClient(spec), spec);
}

std::unique_ptr<ClientProcess> DaemonFixture::runClient(const std::string& exe, const ClientSpec& spec) {
  platform::proc::SpawnOptions options;
  options.path = spec.launcher.empty() ? exe : spec.launcher.front();
  // A launcher wraps the client: {"/bin/x", "-a"} gives the arguments /bin/x -a <exe> --node <n>.
  // With no launcher, argv starts with the executable itself.
  options.argv = spec.launcher;
  for (std::string arg : {exe, std::string("--node"), std::to_string(spec.node)}) options.argv.push_back(arg);
  options.environment = environment();
  for (const auto& e : spec.environment) options.environment->push_back(e);
  options.stdinMode = platform::proc::Stdio::Pipe;
  options.stdoutMode = platform::proc::Stdio::Pipe;
  if (spec.uid) {
    // Another user reaches the root and the client's folder.
    fs::permissions(root_, fs::perms(0755));
    options.uid = *spec.uid;
    options.gid = *spec.uid;
    options.supplementaryGroups = spec.groups;
  }
  auto child = platform::proc::Child::spawn(std::move(options));
  if (!child) throw std::runtime_error("cannot start " + exe + ": " + child.error().description());
  auto client = std::make_unique<ClientProcess>(child.value(), exe);
  // Waiting for "ready" means callers get a client that already answers. If it fails, the
  // exception destroys the ClientProcess, which stops the child and joins its reader.
  if (!client->waitForLine("ready")) throw std::runtime_error("client did not start: " + exe);
  return client;
}

}  // namespace integration

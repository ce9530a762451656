// The integration tests' fixture: a temporary root laid out like an installed system, the real
// AGDaemon started in it, and signed clients that talk to it.
//
//   integration::DaemonFixture fx;                    // temp root; anchors; engine folder; ScopedRoot
//   ASSERT_TRUE(fx.startDaemon());                     // AGDaemon in service mode, AEGIRON_ROOT=<root>
//   auto app = fx.startClient(integration::ClientSpec::app());      // signed as the application
//   EXPECT_EQ(app->test(), "OK");                      // testConnectionWithReply:
//   app->send(100, payload);                           // an envelope from the client's own node
//   auto m = app->waitForMessage(150);                 // an envelope the daemon sent to it
//   EXPECT_TRUE(fx.daemonLog().waitForLine("some text"));
//
// Clients are copies of agtestclient installed under the root with the name the daemon routes by
// ("Aegiron", "AGMonitor", "AGUpdate") and signed with the test PKI (<build>/pki): the maker's
// certificate with the identifier of the program they stand for, another developer's certificate,
// a rogue copy of the maker's, or no signature at all. The vendor root is installed as an anchor in
// <root>/etc/aegiron/anchors/vendor and .../trusted.
//
// In-process use: the fixture also sets the test process's root (ScopedRoot), so a test can run a
// listener of its own (InProcessDaemon) and be reached by the same clients.
//
// Waiting: every wait blocks on an event (a pipe line, a change of the log folder, a child's exit)
// with a generous deadline that only ends a failing test; nothing sleeps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/testclient/TestClient.h"
#include "platform/proc/Child.h"
#include "platform/root/Root.h"
#include "platform/value/Value.h"

namespace integration {

inline constexpr std::chrono::milliseconds kWait{20000};

enum class Signer { Maker, Foreign, RogueMaker, None };

struct ClientSpec {
  ClientSpec() = default;
  ClientSpec(std::string processName, std::string identifier, Signer signer = Signer::Maker, uint64_t node = 2)
      : processName(std::move(processName)), identifier(std::move(identifier)), signer(signer), node(node) {}

  std::string processName;   // the executable's file name
  std::string identifier;    // signing identifier
  Signer signer = Signer::Maker;
  uint64_t node = 2;         // the node the client writes by default
  // The user the client runs as (none: the test's own), its group and supplementary groups.
  std::optional<uid_t> uid;
  std::vector<gid_t> groups;
  // Extra environment entries ("NAME=value") of the client.
  std::vector<std::string> environment;
  // A program and its arguments that starts the client (given the client's command line after
  // them); none: the client is started directly.
  std::vector<std::string> launcher;

  static ClientSpec app();      // "Aegiron", "com.veltrano.Aegiron", maker, node 2
  static ClientSpec monitor();  // "AGMonitor", "com.veltrano.Aegiron.monitor", maker, node 4
  static ClientSpec updater();  // "AGUpdate", "com.veltrano.Aegiron.update", maker, node 5
  static ClientSpec unsignedApp();  // "Aegiron" without a signature
};

// Follows a log file through changes of its folder.
class LogWatcher {
 public:
  explicit LogWatcher(std::string path);
  ~LogWatcher();
  const std::string& path() const { return path_; }
  // The log messages so far (each line without its timestamp and process prefix).
  std::vector<std::string> messages() const;
  // Waits until pred holds for the messages so far.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds timeout = kWait);
  // Waits for a message containing text.
  bool waitForLine(const std::string& text, std::chrono::milliseconds timeout = kWait);

 private:
  std::string path_;
  int inotify_ = -1;
};

// Strips "<timestamp> <process>[<pid>:<tid>] " from a log file line.
std::string logMessageOf(const std::string& line);

// A running agtestclient.
class ClientProcess {
 public:
  ClientProcess(std::shared_ptr<platform::proc::Child> child, std::string executable);
  ~ClientProcess();
  pid_t pid() const;
  const std::string& executable() const { return executable_; }

  // testConnectionWithReply: — the answer ("OK"), or "error <code>".
  std::string test(std::chrono::milliseconds timeout = kWait);
  // updateAppWithFilePath:fullVersion:callBack: / updateSorvWithFilePath:callBack: — the reply's
  // code, or none when the call failed.
  std::optional<int64_t> updateApp(const std::string& version, const std::string& path);
  std::optional<int64_t> updateSorv(const std::string& path);
  // Sends an envelope with payload from node (the client's own node when none).
  void send(uint64_t msgId, const platform::Value& payload, std::optional<uint64_t> fromNode = std::nullopt);
  void sendRaw(const platform::Data& envelopeArchive);
  // The next envelope with msgId (any when 0) not taken yet.
  std::optional<testclient::ReceivedMessage> waitForMessage(uint64_t msgId,
                                                            std::chrono::milliseconds timeout = kWait);
  // Every envelope received so far.
  std::vector<testclient::ReceivedMessage> messages() const;
  // Waits for an output line starting with prefix and returns it.
  std::optional<std::string> waitForLine(const std::string& prefix, std::chrono::milliseconds timeout = kWait);
  // Writes a command line and waits for the answer line starting with replyPrefix.
  std::optional<std::string> ask(const std::string& line, const std::string& replyPrefix,
                                 std::chrono::milliseconds timeout = kWait);
  // Closes its input and waits for it to end.
  void stop();

 private:
  void command(const std::string& line);
  void readLoop();
  std::shared_ptr<platform::proc::Child> child_;
  std::string executable_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::deque<testclient::ReceivedMessage> pending_;
  std::vector<testclient::ReceivedMessage> all_;
  bool eof_ = false;
};

// What the fixture's root holds at the start:
//   SupportFolder    the anchors and the engine folder of the support folder (the daemon's files as
//                    a past start left them);
//   InstalledBundle  a copy of the build's bundle root (scripts/install --bundle-only): the
//                    application bundle, the supervisor and launchctl, the anchors; nothing the
//                    daemon installs.
enum class Layout { SupportFolder, InstalledBundle };

class DaemonFixture {
 public:
  // The root is a new temporary folder named after rootName (platform/testing/TempFolder.h).
  explicit DaemonFixture(Layout layout = Layout::SupportFolder, const std::string& rootName = "ag-integration");
  ~DaemonFixture();
  DaemonFixture(const DaemonFixture&) = delete;
  DaemonFixture& operator=(const DaemonFixture&) = delete;

  const std::string& root() const { return root_; }
  // Where the root's table puts the system path absolute under this root (a trailing '/' is kept).
  std::string path(const std::string& absolute) const {
    return platform::root::under(root_, absolute) + (absolute.size() > 1 && absolute.back() == '/' ? "/" : "");
  }
  // The engine folder the fixture laid out: "<R>/Library/Application Support/Aegiron/sorv".
  std::string engineFolder() const;

  // Starts AGDaemon with args (argv[0] excluded) in service mode and waits until it listens.
  bool startDaemon(const std::vector<std::string>& args = {});
  // Runs AGDaemon with args and waits for it to end (install mode); its exit status, or -1.
  int runDaemonToExit(const std::vector<std::string>& args);
  // Ends the daemon started by startDaemon (SIGTERM, then waits).
  void stopDaemon();
  // Waits for the daemon started by startDaemon to end by itself; how it ended, or none.
  std::optional<platform::proc::Termination> waitForDaemonExit(std::chrono::milliseconds timeout = kWait);
  pid_t daemonPid() const;
  // The daemon's log: "<R>/Library/Logs/Aegiron/AGDaemon.log" (with "_<suffix>" when given).
  std::string daemonLogPath(const std::string& suffix = {}) const;
  LogWatcher& daemonLog(const std::string& suffix = {});

  // Lays out a bundle under the root (Contents/Info.plist naming the identifier and the executable,
  // version 1.0.0) with a copy of a built program as its executable, signed with the maker's
  // certificate and the identifier; returns the executable's path.
  std::string installBundle(const std::string& bundle, const std::string& identifier, const std::string& name,
                            const std::string& builtExecutable);
  // Installs a signed copy of agtestclient as that client (a new folder each time) and returns its path.
  std::string installClient(const ClientSpec& spec);
  std::unique_ptr<ClientProcess> startClient(const ClientSpec& spec);
  // Starts the program at exe as a client with spec's node, user and environment.
  std::unique_ptr<ClientProcess> runClient(const std::string& exe, const ClientSpec& spec);

  // Paths of the build.
  static std::string pkiDir();
  static std::string daemonExecutable();
  static std::string clientExecutable();
  static std::string sorvFolder();
  // The bundle root Layout::InstalledBundle copies.
  static std::string installTemplate();

  // The environment of the programs the fixture starts: this process's, with AEGIRON_ROOT.
  std::vector<std::string> environment() const;

 private:
  std::string root_;
  std::unique_ptr<platform::root::ScopedRoot> scopedRoot_;
  std::shared_ptr<platform::proc::Child> daemon_;
  std::vector<std::pair<std::string, std::unique_ptr<LogWatcher>>> logs_;
  int installed_ = 0;
};

}  // namespace integration

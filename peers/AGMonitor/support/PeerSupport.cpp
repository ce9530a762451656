/*
 * Gives a program its record and script files, its command listener and its orderly start and end.
 * Both files are opened anew on each use, so another process can read the record or replace the
 * script while the program runs. beginProgram belongs before any other thread starts, since it
 * sets the signal mask that later threads inherit. After that the main thread sleeps in
 * ExitLatch::wait until a handler or the signal thread requests the end.
 */
#include "peers/AGMonitor/support/PeerSupport.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "frameworks/AGCommon/AGMessageIds.h"

#include <sstream>

#include "platform/fs/FileSystem.h"
#include "platform/plist/Plist.h"
#include "platform/proc/Protect.h"
#include "platform/root/Root.h"

namespace peer {

std::string folderFor(const std::string& program) { return platform::root::runPath(program); }
std::string recordPathFor(const std::string& program) { return folderFor(program) + "/record.log"; }
std::string scriptPathFor(const std::string& program) { return folderFor(program) + "/script.plist"; }

// The folder is made here because record() creates the file but not its parent; if this fails,
// lines are dropped without an error.
Recorder::Recorder(std::string program) : path_(recordPathFor(program)) {
  (void)platform::fs::createDirectories(folderFor(program));
}

void Recorder::record(const std::string& line) {
  std::lock_guard lock(mu_);
  // O_APPEND puts each write at the current end even with several processes writing, which the
  // mutex cannot ensure. O_NOFOLLOW makes the open fail if record.log is a symbolic link, and the
  // line is then lost.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  std::string text = line;
  // Keeps one event on one line: a payload description with a line break in it would otherwise
  // read back as two events.
  for (char& c : text)
    if (c == '\n') c = ' ';
  text += '\n';
  // One write per line: lines of concurrent writers never interleave.
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::vector<std::string> Recorder::lines(const std::string& program) {
  std::vector<std::string> out;
  auto text = platform::fs::readFile(recordPathFor(program));
  // A missing or unreadable record looks the same as an empty one.
  if (!text) return out;
  std::istringstream in(text.value());
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

platform::Dictionary readScript(const std::string& program) {
  auto value = platform::plist::readFile(scriptPathFor(program));
  // A missing file, a parse failure or a top-level value other than a dictionary all yield an
  // empty script, so callers fall back to their default behaviour.
  if (!value) return {};
  const platform::Dictionary* d = value->asDictionary();
  return d ? *d : platform::Dictionary{};
}

platform::Status writeScript(const std::string& program, const platform::Dictionary& script) {
  // Lets a script be written before the program has run for the first time.
  if (auto made = platform::fs::createDirectories(folderFor(program)); !made) return made;
  return platform::plist::writeFile(scriptPathFor(program), platform::Value(script), platform::plist::Format::Xml);
}

std::string commandNotificationFor(const std::string& program) { return program + "TestCommand"; }

CommandListener::CommandListener(const std::string& program, platform::dispatch::Queue queue,
                                 std::function<void(const platform::Dictionary&)> handler) {
  platform::notify::DistributedNotificationCenter::ObserverOptions options;
  options.queue = std::move(queue);
  options.senderUid = ::getuid();
  auto token = platform::notify::DistributedNotificationCenter::defaultCenter().addObserver(
      commandNotificationFor(program),
      [handler = std::move(handler)](const platform::notify::DistributedNotification& n) { handler(n.userInfo); },
      options);
  // On failure token_ stays 0, which ok() reports and the destructor takes as nothing to remove.
  if (token) token_ = token.value();
}

CommandListener::~CommandListener() {
  if (token_) platform::notify::DistributedNotificationCenter::defaultCenter().removeObserver(token_);
}

void ExitLatch::requestExit(int status) {
  std::lock_guard lock(mu_);
  // The first request wins: after requestExit(0), a later requestExit(3) changes nothing and
  // wait() returns 0.
  if (done_) return;
  done_ = true;
  status_ = status;
  cv_.notify_all();
}

int ExitLatch::wait() {
  std::unique_lock lock(mu_);
  // The predicate covers a request made before the wait began, which returns at once, and spurious
  // wake-ups.
  cv_.wait(lock, [&] { return done_; });
  return status_;
}

}  // namespace peer

namespace peer {

// sigwait needs the signals blocked in every thread, or one could be delivered elsewhere and end
// the process. The detached thread keeps a bare this, so the latch must outlive it. It takes one
// signal and finishes; the mask remains, so a second SIGTERM stays pending and does not cut the
// shutdown short.
void ExitLatch::exitOnTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, this] {
    int sig = 0;
    sigwait(&set, &sig);
    requestExit(0);
  }).detach();
}

}  // namespace peer

namespace peer {

void beginProgram(int argc, char** argv, ExitLatch& latch, Recorder& recorder) {
  platform::proc::protectProcess();
  if (auto variable = platform::proc::loaderVariableIn()) {
    // Cuts at the equals sign so that only the name is recorded: "LD_PRELOAD=x" gives
    // "LD_PRELOAD".
    std::string name = variable->substr(0, variable->find('='));
    recorder.record("refused to start: started with the loader variable " + name);
    std::fprintf(stderr, "%s: refusing to start: started with the loader variable %s\n",
                 argc > 0 ? argv[0] : "peer", name.c_str());
    // Ends the process from here, without unwinding the caller's locals.
    std::exit(kRefusedToStart);
  }
  ::signal(SIGPIPE, SIG_IGN);
  latch.exitOnTerminationSignals();
  AGRegisterPayloadClasses();
  std::string launch = "launch";
  for (int i = 1; i < argc; ++i) launch += std::string(" ") + argv[i];
  recorder.record(launch);
}

void greetDaemon(testclient::TestClient& client, Recorder& recorder) {
  auto test = client.testConnection();
  // A failed greeting is only recorded, with its error code; the program carries on.
  recorder.record(test ? "daemon " + test.value() : "daemon error " + std::to_string(test.error().code));
}

}  // namespace peer

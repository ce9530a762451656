// What the stand-ins of the monitor and the updater share: their record and script files, the
// test commands they take, and waiting for the end of the process.
//
//   record file   "<R>/var/run/<program>/record.log": one line per event, appended ("launch ...",
//                 "msg <id> <from> <payload description>", "notification <name>", "exit")
//   script file   "<R>/var/run/<program>/script.plist": a dictionary the program reads again at
//                 every event it answers, so a test changes the behaviour while it runs
//   commands      the distributed notification "<program>TestCommand" with a user-info dictionary,
//                 taken only from processes of the program's own user
//
// The stand-ins are programs of their own (signed, in the bundle's login items); tests drive them
// only through these files and notifications, as a user's session would see them.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "peers/testclient/TestClient.h"
#include "platform/dispatch/Queue.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/value/Value.h"

namespace peer {

std::string folderFor(const std::string& program);
std::string recordPathFor(const std::string& program);
std::string scriptPathFor(const std::string& program);

class Recorder {
 public:
  explicit Recorder(std::string program);
  void record(const std::string& line);
  // The lines recorded so far by the program (tests read them from another process).
  static std::vector<std::string> lines(const std::string& program);

 private:
  std::string path_;
  std::mutex mu_;
};

platform::Dictionary readScript(const std::string& program);
platform::Status writeScript(const std::string& program, const platform::Dictionary& script);

// Follows "<program>TestCommand" from this user; handler runs on queue.
class CommandListener {
 public:
  CommandListener(const std::string& program, platform::dispatch::Queue queue,
                  std::function<void(const platform::Dictionary&)> handler);
  ~CommandListener();
  bool ok() const { return token_ != 0; }

 private:
  platform::notify::ObserverToken token_ = 0;
};
std::string commandNotificationFor(const std::string& program);

// The main thread waits here until something asks the program to end.
class ExitLatch {
 public:
  void requestExit(int status);
  int wait();
  // From now on SIGTERM and SIGINT are exit requests (call before any other thread starts), so the
  // program still says goodbye.
  void exitOnTerminationSignals();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int status_ = 0;
};

// The exit status of a stand-in that refused to start (the application's, too).
inline constexpr int kRefusedToStart = 78;

// The start of a stand-in: the process cannot be read or patched by other processes of the user
// (a signed client), and one started with a loader variable (proc::loaderVariableIn: LD_*,
// OPENSSL_CONF and the like) records "refused to start: started with the loader variable <NAME>"
// and exits with kRefusedToStart; a broken pipe is an error rather than the end, termination
// signals are exit requests, the payload classes are registered and the launch with its arguments
// is recorded.
void beginProgram(int argc, char** argv, ExitLatch& latch, Recorder& recorder);
// The program's first message to the daemon (the daemon sees a connection at its first message),
// with the answer recorded ("daemon OK").
void greetDaemon(testclient::TestClient& client, Recorder& recorder);

}  // namespace peer

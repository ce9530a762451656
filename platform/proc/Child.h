// Spawning a child process with pipes, and learning how it ended.
//
// The program is executed directly from an argument vector: no shell is involved, so arguments
// carrying spaces or shell characters arrive as they were given. Every descriptor of the parent
// other than the child's standard streams is closed in the child. The child starts with every
// signal at its default disposition and an empty signal mask.
//
// Termination: a single reaper thread of the library waits for every spawned child (through a
// pidfd where the kernel has one, so a recycled pid is never confused with the child). When the
// child ends, its Termination is recorded and the handler given to spawn is called exactly once:
// on the reaper thread, or through the poster when one is given (e.g. a dispatch queue's async).
// A handler run on the reaper thread must be short; it delays the reports of other children.
// The report happens even when the Child object was destroyed before the child ended.
//
// Thread-safety: signal/terminate/kill, termination and waitForExit may be called from any thread.
// The pipe ends belong to whoever drives the child: use each from one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/Fd.h"
#include "platform/value/Value.h"

namespace platform::proc {

// How a child ended. The reason numbers are those the termination handlers of the system log.
struct Termination {
  enum class Reason : int { Exit = 1, UncaughtSignal = 2 };
  Reason reason = Reason::Exit;
  int status = 0;  // the exit status (0-255) or the signal number

  bool exited() const { return reason == Reason::Exit; }
  bool signaled() const { return reason == Reason::UncaughtSignal; }
  static Termination fromWaitStatus(int waitStatus);
  bool operator==(const Termination&) const = default;
};

// Runs a function somewhere else (a queue); used to deliver callbacks off the reaper thread.
using Poster = std::function<void(std::function<void()>)>;
using TerminationHandler = std::function<void(const Termination&)>;

// What to connect each standard stream of the child to.
enum class Stdio { Inherit, Pipe, Null };

// This process's environment ("NAME=value" entries, in its order) with name set to value: an entry
// of that name is left out and "name=value" comes last. For a child that must see one variable
// differently.
std::vector<std::string> environmentWith(std::string_view name, std::string_view value);

struct SpawnOptions {
  // The program to execute; when empty, argv[0]. A name without '/' is looked up in PATH (of the
  // child's environment when one is given, else of this process); nothing else is searched.
  std::string path;
  std::vector<std::string> argv;  // argv[0] included; must not be empty
  // The child's environment ("NAME=value" entries); none keeps this process's environment.
  std::optional<std::vector<std::string>> environment;
  std::string workingDirectory;   // empty keeps the current one
  Stdio stdinMode = Stdio::Inherit;
  Stdio stdoutMode = Stdio::Inherit;
  Stdio stderrMode = Stdio::Inherit;
  bool newSession = false;        // setsid(): the child leads a new session and process group
  // Descriptors of this process the child gets as 3, 4, ... in this order (every other one above 2
  // is closed at its exec).
  std::vector<int> inheritedFds;
  // Identity to switch to before executing (groups, then gid, then uid); none keeps ours. When a
  // root parent switches uid or gid without naming groups, the child has no supplementary groups
  // (it does not keep root's).
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::optional<std::vector<gid_t>> supplementaryGroups;
  // Where the termination handler runs; empty runs it on the reaper thread.
  Poster poster;
};

class Child {
 public:
  // Starts the child. Fails (domain NSPOSIXErrorDomain, code = errno) when the program cannot be
  // executed (missing, not executable, a bad working folder...) — then no handler is ever called.
  static Result<std::shared_ptr<Child>> spawn(SpawnOptions options,
                                              TerminationHandler onTerminated = {});

  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const;
  // Our ends of the pipes (-1 for a stream that is not a pipe or was closed). Owned by the Child.
  int stdinFd() const { return stdin_.get(); }
  int stdoutFd() const { return stdout_.get(); }
  int stderrFd() const { return stderr_.get(); }
  // Closing our write end gives the child end of file on its standard input.
  void closeStdin() { stdin_.reset(); }
  void closeStdout() { stdout_.reset(); }
  void closeStderr() { stderr_.reset(); }
  // Takes ownership of a pipe end away from the Child.
  fs::UniqueFd takeStdin() { return std::move(stdin_); }
  fs::UniqueFd takeStdout() { return std::move(stdout_); }
  fs::UniqueFd takeStderr() { return std::move(stderr_); }

  // Sends a signal to the child; after it has been reaped nothing is sent and ESRCH is returned.
  // Returns 0 or an errno.
  int signal(int sig);
  int terminate();  // SIGTERM
  int kill();       // SIGKILL
  // The termination once the child has been reaped.
  std::optional<Termination> termination() const;
  bool isRunning() const { return !termination().has_value(); }
  // Blocks until the child has been reaped.
  Termination waitForExit();
  // Blocks until the child has been reaped or the deadline passes (then none).
  std::optional<Termination> waitForExit(std::chrono::steady_clock::time_point deadline);
  // Ends a child that stops when its standard input closes: closes our end, waits up to grace for
  // it to exit, kills it when it did not, and returns how it ended.
  Termination closeStdinAndWait(std::chrono::milliseconds grace);

  struct State;  // shared with the reaper

 private:
  Child(std::shared_ptr<State> state, fs::UniqueFd in, fs::UniqueFd out, fs::UniqueFd err);
  std::shared_ptr<State> state_;
  fs::UniqueFd stdin_, stdout_, stderr_;
};

}  // namespace platform::proc

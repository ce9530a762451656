// The source application identifier of a flow: the verified signing identity of the program the
// process runs, "<team>.<signing identifier>" (the team is the leaf certificate's organisational
// unit; a signature without one gives the identifier alone). A process has none when its program
// carries no signature, the signature does not verify or does not end at an anchor this system
// trusts, or the process may run code other than its program's (codesign::checkProcessCode: it is
// traced, was started with loader variables, maps code of other files than its program and the
// trusted libraries, or code was written into it).
//
// The program is read through the process (its exe link), so renaming or replacing the file
// changes nothing; verified identities are cached by the file's identity (device, inode, size,
// modification and change times), so a program is verified once, not at every connection.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/CodeSignature.h"
#include "platform/proc/ProcFs.h"

namespace platform::netfilter {

class SourceIdentity {
 public:
  struct Options {
    std::string procRoot = "/proc";
    // The anchors; none means the system's at each check.
    std::optional<codesign::TrustStore> trust;
    size_t cacheSize = 256;
    uint64_t maxProgramSize = codesign::kDefaultMaxProgramSize;
    std::chrono::milliseconds budget{5000};
  };
  SourceIdentity();
  explicit SourceIdentity(Options options);
  ~SourceIdentity();
  SourceIdentity(const SourceIdentity&) = delete;
  SourceIdentity& operator=(const SourceIdentity&) = delete;

  std::string identifierOf(pid_t pid);
  // The identifier of the process pid that started at startTime (clock ticks since boot), or none
  // when pid is not that process: it ended (its id may be another process's by now).
  // programUnsigned, when given, is set when the process's program itself carries no signature
  // that verifies, as that program file was checked now or before (then nothing the process does
  // while it runs that program gives it an identifier); it stays false for an empty identifier
  // that the process's state gave (traced, other code) and for a check that did not finish.
  std::optional<std::string> identifierOfProcess(pid_t pid, uint64_t startTime, bool* programUnsigned = nullptr);
  // The program a process ran when it made a connect: its executable file then, and whether it
  // still runs that program, the same exec (false once it has started another).
  struct Run {
    proc::FileIdentity executable;
    std::function<bool()> unchanged;
  };
  // As identifierOfProcess, for the program of run: the process's identifier while it runs that
  // program, before the look and after it (the same exec of the same executable file); an empty
  // identifier (an unknown program's, and not programUnsigned) once it runs another.
  std::optional<std::string> identifierOfConnect(pid_t pid, uint64_t startTime, const Run& run,
                                                 bool* programUnsigned = nullptr);
  // Whom a socket held by several processes is credited to: the least trusted holder. A holder
  // without an identifier is the least trusted (the walk stops there); holders whose identifiers
  // differ are credited to no program (none of them is known to be the one sending), as the first
  // holder. The pid is 0 when there are no holders. holders gives one holder at each call, then
  // none.
  struct Holder {
    pid_t pid = 0;
    std::string identifier;
  };
  Holder leastTrusted(const std::function<std::optional<pid_t>()>& holders);
  // The identifier a verified signature gives (empty when its chain ends at no anchor).
  static std::string identifierFor(const codesign::SigningInfo& info);

 private:
  std::optional<std::string> identify(pid_t pid, std::optional<uint64_t> startTime, bool* programUnsigned = nullptr,
                                      const Run* run = nullptr);
  // The start of the process pid (as ProcFs::startTime), read through the descriptor of its stat
  // file kept from an earlier look where the tree is the kernel's procfs: such a descriptor stays
  // with the process it was opened for and reads nothing once that process has ended (even when
  // its id is another's by now), so the file is not opened again for every connection of the
  // same process.
  std::optional<uint64_t> startOf(pid_t pid);
  const Options options_;
  std::mutex statMu_;
  std::deque<std::pair<pid_t, int>> statFds_;  // the latest first, at most kKeptStatFiles
  codesign::DigestCache digests_;
  std::mutex mu_;
  std::map<std::tuple<uint64_t, uint64_t, uint64_t, int64_t, int64_t>, std::string> cache_;
  std::deque<std::tuple<uint64_t, uint64_t, uint64_t, int64_t, int64_t>> order_;
};

}  // namespace platform::netfilter

// Which process connected a TCP socket, and running which program, as the kernel saw it at the
// connect.
//
// A small kernel program (bpf/connect_owner.bpf.c, built into this library) runs in the connecting
// task when a socket moves from closed to SYN-sent, before its first packet is sent, and records
// under the socket's cookie the process (its thread-group id and start time), its program (its
// exec count and the device and inode of its executable file) and whether the socket's file had
// any other reference than the connect's own: a copy inherited by or passed to another process, a
// duplicate, a descriptor in flight. The filter reads the record of a queued first packet by the
// cookie sock_diag reports for its socket: one lookup, no descriptor read.
//
// A process keeps its pid and start across an exec, so the record alone does not say that the
// process still runs the program that connected: a second kernel program keeps with each process
// the exec count of the program it started last (since the index was opened), and execSince()
// compares it with the record's.
//
// The program is attached through a link owned by this object's descriptors, so it goes away with
// the object or the process (a killed run leaves nothing behind). Records are evicted oldest first
// when the table is full; a connect that has none (made before the program was loaded, or evicted)
// is left to the caller.
//
// Needs root, bpf(), the kernel's type information (/sys/kernel/btf/vmlinux) and typed trace
// points; open() says why it cannot be had. The process ids are those of the first pid namespace:
// open() refuses to run in another.
//
// Thread-safety: lookup may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/netfilter/SocketOwners.h"
#include "platform/netfilter/SourceIdentity.h"
#include "platform/proc/ProcFs.h"
#include "platform/value/Value.h"

namespace platform::netfilter {

struct ConnectOwner {
  pid_t pid = 0;
  // The process's start in clock ticks since boot, as /proc/<pid>/stat gives it.
  uint64_t startTime = 0;
  // Some other reference to the socket than the connecting process's descriptor table.
  bool shared = false;
  // Which of the programs the process ran connected: it grows by one at every exec, so the same
  // process (pid and start) with the same execId runs the same program.
  uint64_t execId = 0;
  // The executable file that program was started from (as stat gives its device and inode).
  proc::FileIdentity executable;
};

class ConnectIndex {
 public:
  static Result<std::unique_ptr<ConnectIndex>> open();
  ~ConnectIndex();
  ConnectIndex(const ConnectIndex&) = delete;
  ConnectIndex& operator=(const ConnectIndex&) = delete;

  // The connect of the socket with this cookie, or none when it was not seen.
  std::optional<ConnectOwner> lookup(uint64_t cookie) const;
  // Whether the process that processFd (a process descriptor of owner.pid) names has started
  // another program since owner's connect, or cannot be told not to have.
  bool execSince(const ConnectOwner& owner, int processFd) const;

 private:
  struct Impl;
  explicit ConnectIndex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whom the flow of a connected socket is credited to, and as which program. A flow is credited to
// a program only when the kernel says that program made the connect: the connecting process
// (owner, the index's record) still runs it, the same exec (execSince, where index is given) of
// the same executable file, before and after its signature and its code are checked
// (SourceIdentity::identifierOfConnect). Otherwise it is credited to that process as an unknown
// program's (no identifier); an ended process is nobody's, as its id may be another process's by
// now. A socket that was shared at the connect is credited to the least trusted of its maker and
// the processes whose descriptors hold it now, looked at from the connecting one on. A connect the
// kernel did not see (made before the index was loaded, its record evicted, or no index here) has
// no maker that can be told: it is nobody's, an unknown program's, and no descriptor is read.
struct Credit {
  SourceIdentity::Holder holder;
  std::optional<uint64_t> startTime;  // the credited process's start
  bool scanned = false;               // descriptors were read to find the holders
  // Credited to the connecting process alone, whose program carries no trusted signature.
  bool unsignedProgram = false;
};
Credit creditConnect(const SocketInfo& socket, const std::optional<ConnectOwner>& owner, SocketOwners& owners,
                     SourceIdentity& identity, const ConnectIndex* index, const std::string& procRoot);

}  // namespace platform::netfilter

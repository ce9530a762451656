// The real packet path: new outgoing TCP connections reach the filter machinery through a
// netfilter queue.
//
// At start the source binds its queue and installs, with iptables-restore (and ip6tables-restore),
// one chain of its own in the filter table:
//
//     OUTPUT   -p tcp --syn -j AGFILTER            (inserted first: only a connection's first packet)
//     AGFILTER -p tcp -m mark --mark D/D -j REJECT --reject-with tcp-reset
//     AGFILTER -m mark --mark P/P -j RETURN
//     AGFILTER -p tcp -j NFQUEUE --queue-num N --queue-bypass
//
// so established traffic, UDP and everything else never enters the queue. A queued packet
// becomes a FilterFlow: its socket is found (SocketOwners) and the kernel's record of the connect
// (ConnectIndex) names the process and the program that made it; that program's signing identity,
// while the process still runs it, becomes the flow's source application identifier
// (creditConnect), and the flow is submitted to the engine. Where the kernel cannot name
// connecting processes, or did not see the connect, nobody can tell who made it: the flow is an
// unknown program's, of no process. Checking the program's signature reads files, so that is
// done off the queue's thread. A connect that its process alone holds, made while that process
// runs a program found before to carry no trusted signature (the same process and program, as the
// kernel records them at the connect: ConnectOwner), needs neither while that process runs (a
// descriptor of it kept from the first look says so): when the provider answers at
// once (FilterDataProvider::answersNewFlowsAtOnce) such a flow is put to it from the queue's
// thread itself, without the hand-off. A first packet whose headers cannot be read is not let
// through: it becomes a flow of an unknown program (no ports, no process) and is judged like any
// other.
// While the flow is paused its packet stays in the kernel's queue (a retransmitted first packet
// of the same connection joins it); the outcome is the verdict:
// allow gives the packet the pass mark and sends it through the chains again (RETURN: the
// machine's own rules after ours still apply), drop gives it the drop mark, so the kernel answers
// the connecting program with a reset at once (its connect fails with "connection refused").
// A connection decided lately keeps its outcome for its retransmissions without a new question.
//
// Bounds (no burst passes unjudged, and none is refused for being one):
// - one user may have at most maxWaitingPerUser connections waiting; the first packet of the next
//   is dropped without a verdict (logged once until the user is below the bound), so its
//   connection sends it again a moment later and it is judged then: one user's burst waits for
//   its retries, and cannot fill the kernel's queue for another user;
// - the kernel's queue holds at most maxQueueLength packets; a first packet beyond that is dropped
//   by the kernel and sent again in the same way (the queue does not fail open); the kernel's count
//   of such drops is looked at about once a second, and a burst of them logged once;
// - a waiting connection whose process has ended is dropped (looked at about once a second).
//
// Failing open, so the filter never stalls the machine's network:
// - while no process is bound to the queue (a filter that died) the rule lets packets pass (queue
//   bypass); packets the kernel held for a process that died are dropped with it, and their
//   retransmissions pass;
// - the rules are removed at stop() and when the source is destroyed; a keeper process forked at
//   start removes them when this process ends any other way (a crash, SIGKILL); it holds the
//   rules' lock until it is done, and a new run installs only once it has the lock;
// - the rules are checked every ruleCheckInterval and put back (with a log line) when missing, and
//   the jump is put first in OUTPUT again (in one transaction, with a log line) when another rule
//   was put ahead of it, where it could let connections pass before the filter sees them;
// - stop() lets every packet still held pass.
//
// Needs root (CAP_NET_ADMIN) and a kernel with the NFQUEUE target; unavailableReason() says what
// is missing. Tests run it inside a network namespace of their own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/netfilter/FilterEngine.h"
#include "platform/netfilter/SourceIdentity.h"

namespace platform::netfilter {

struct NetfilterOptions {
  uint16_t queueNumber = 4711;
  // Room for several users' waiting connections and for a burst the queue thread has not read yet.
  uint32_t maxQueueLength = 4096;
  // How many connections of one user (the owner of the sending socket, as the kernel reports it)
  // may wait for their verdict at a time; one beyond that waits for its retry, so that no user can
  // fill the kernel's queue.
  uint32_t maxWaitingPerUser = 256;
  uint32_t dropMark = 0x10000000;
  uint32_t passMark = 0x20000000;
  std::string chain = "AGFILTER";
  bool ipv6 = true;
  std::string procRoot = "/proc";
  // Where the rules' lock lives (one file per chain and network namespace, removed by whoever last
  // held it once the rules are gone); empty: the root's run folder (platform::root::runPath()).
  std::string lockDirectory;
  // How often the rules are checked, and put back when they are missing.
  std::chrono::milliseconds ruleCheckInterval{5000};
  SourceIdentity::Options identity;
  // Whether the kernel names the process that connects a socket (ConnectIndex), when it can here;
  // without, every judged flow is an unknown program's, of no process.
  bool connectIndex = true;
  // How long the outcome of a connection answers its retransmitted first packets.
  std::chrono::seconds decidedFor{30};
};

struct NetfilterCounters {
  uint64_t packets = 0;       // packets taken from the queue
  uint64_t flows = 0;         // flows submitted to the engine
  uint64_t allowed = 0, dropped = 0;
  uint64_t retransmissions = 0;  // packets that joined a waiting or decided connection
  uint64_t unreadable = 0;       // first packets whose headers could not be read (judged unread)
  uint64_t overLimit = 0;        // first packets left to their retries because their user had too many waiting
  uint64_t queueFull = 0;        // first packets the kernel dropped because its queue was full
  uint64_t orphaned = 0;         // waiting connections dropped because their process ended
  uint64_t rulesRestored = 0;    // times the rules were found missing or the jump displaced, and put back
  uint64_t indexed = 0;          // judged flows credited to the process the kernel saw connect
  uint64_t scanned = 0;          // judged flows whose socket's holders were found by descriptors
  uint64_t unseen = 0;           // judged flows whose connect the kernel did not record (nobody's)
  uint64_t atOnce = 0;           // judged flows put to the provider from the queue's thread
};

class NetfilterFlowSource {
 public:
  static Result<std::unique_ptr<NetfilterFlowSource>> start(std::shared_ptr<FilterEngine> engine,
                                                            NetfilterOptions options = {});
  ~NetfilterFlowSource();
  NetfilterFlowSource(const NetfilterFlowSource&) = delete;
  NetfilterFlowSource& operator=(const NetfilterFlowSource&) = delete;

  // Removes the rules, lets every held packet pass and unbinds the queue. Idempotent.
  void stop();
  NetfilterCounters counters() const;

  // Why this process cannot run the source here (not root, no NFQUEUE target, no iptables), or
  // none when it can.
  static std::optional<std::string> unavailableReason();
  // The iptables-restore input that installs (true) or removes (false) the rules of options.
  static std::string ruleScript(const NetfilterOptions& options, bool install, bool ipv6);

  struct Impl;

 private:
  explicit NetfilterFlowSource(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::netfilter

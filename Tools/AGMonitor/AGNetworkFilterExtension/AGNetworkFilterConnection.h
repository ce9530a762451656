// The extension's XPC side: a listener on the extension's Mach service that admits only the
// monitor, and the one registered monitor connection, through which every new flow that is not
// skipped is put to the monitor. The same class carries the monitor's half of the link
// (registerFlowFilterHandler, invalidateConnection, isEstablished), which the monitor uses and the
// extension never calls.
//
// Admission: the code signature behind the connection's audit token must satisfy
//   anchor apple generic and identifier "com.veltrano.Aegiron.monitor" and
//   certificate leaf[subject.OU] = "Q7XW2LM4PZ"
// and the peer must be root or the console user (frameworks/AGCommon/AGConsoleUser: the user of the
// seat's active graphical session), as the kernel recorded its effective user when it connected:
// another user's monitor is not this machine's judge.
// An accepted connection exports AGNetworkFilterExtensionConnectionProtocol (this object) and
// talks to AGNetworkFilterHandlerProtocol; it becomes the judge of its user, replacing an earlier
// connection of the same user.
//
// Whose judge sees a flow (the flow's user is the owner of its socket, as the kernel says): root's
// monitor judges every flow while it is registered (it takes the role back from a user's monitor
// when it registers); without it, a user's monitor judges that user's flows only. Root's flows,
// flows of no known user and other users' flows never reach an ordinary user's judge: without
// root's monitor they pass as without a judge.
//
// A judge that stops answering: each question waits for its answer for kAnswerTime (the machinery
// lets the flow pass then); a judge that has let kMissedInARow questions in a row go unanswered
// that long is asked nothing more (its flows pass as without it) until an answer of it comes, even
// a late one. Both changes are logged.
//
// The judges are read on the filter's queue and replaced on the connections' queues; both happen
// under one lock. A connection's invalidation or interruption, or a failed filter question, takes
// it away only while it is still its user's judge (a newer monitor connection stays), and a
// connection whose question failed is invalidated, so the monitor sees the break and registers
// again. The monitor's half forgets its connection in the same way when it breaks, so that it
// can register again with a restarted extension.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock/Clock.h"
#include "platform/codesign/SecTask.h"
#include "platform/netfilter/Filter.h"
#include "platform/xpc/Connection.h"
#include "platform/xpc/Listener.h"

inline constexpr const char* kAGMonitorRequirement =
    "anchor apple generic and identifier \"com.veltrano.Aegiron.monitor\" and "
    "certificate leaf[subject.OU] = \"Q7XW2LM4PZ\"";

class AGNetworkFilterConnection : public std::enable_shared_from_this<AGNetworkFilterConnection> {
 public:
  // drop: YES drop the flow, NO allow it.
  using FilterHandler = std::function<void(bool drop)>;

  static AGNetworkFilterConnection& defaultConnection();
  static std::shared_ptr<AGNetworkFilterConnection> create(std::shared_ptr<platform::codesign::CodeSigning> codeSigning);

  // Opens the listener on the service named by the bundle's Info.plist (the main bundle when
  // empty).
  void initilization(const std::string& bundlePath = {});
  static std::optional<std::string> networkExtensionMachServiceNameFromBundle(const std::string& bundlePath);
  bool listenerShouldAcceptNewConnection(platform::xpc::Listener* listener,
                                         const std::shared_ptr<platform::xpc::Connection>& connection);

  // AGNetworkFilterExtensionConnectionProtocol
  void registerWithCompletion(const std::function<void(bool)>& completion);

  // Puts flow to its judge: NO (and handler is never called) when it has none (or its judge has
  // stopped answering); otherwise YES, and handler runs once with the monitor's answer, or with NO
  // when the question fails.
  bool commitFilterFlow(const platform::netfilter::FilterFlowRef& flow, FilterHandler handler);
  // Whether commitFilterFlow, called now, returns at once: a monitor is registered and fewer than
  // kMaxUnansweredAtOnce of the questions put to each judge's connection wait for their answer.
  // The frames of so few questions always fit in a connection's outgoing buffer, so a send never
  // waits for room, however stuck the monitor is.
  bool canAskAtOnce() const;
  static constexpr size_t kMaxUnansweredAtOnce = 32;
  // How long one question waits for its answer (the machinery's time-out for a paused flow), and
  // how many questions in a row a judge may leave unanswered that long before it is asked no more.
  static constexpr platform::clock::Duration kAnswerTime = std::chrono::seconds(10);
  static constexpr size_t kMissedInARow = 3;

  // The monitor's half.
  void registerFlowFilterHandler(std::shared_ptr<platform::xpc::ExportedObject> handler,
                                 const std::string& extensionBundlePath, std::function<void(bool)> completion);
  void invalidateConnection();
  bool isEstablished() const;
  // Runs (on a connection's queue) when the registered connection breaks: invalidated or
  // interrupted by the other side (the extension ended or restarted), not by invalidateConnection.
  void setConnectionLostHandler(std::function<void()> handler);

  // The monitor's half: its connection. The extension: the judge of root's flows (root's monitor),
  // or else of some user's.
  std::shared_ptr<platform::xpc::Connection> currentConnection() const;
  std::shared_ptr<platform::xpc::Listener> listener() const;
  // A weak delegate that nothing sets or reads.
  std::weak_ptr<void> delegate;

 private:
  // One registered monitor's connection and what its questions are waiting for (shared with the
  // questions' handlers).
  struct Judge {
    std::mutex mu;
    std::shared_ptr<platform::xpc::Connection> connection;
    uid_t uid = 0;
    std::atomic<size_t> unanswered{0};
    uint64_t asked = 0;                                               // under mu: questions put
    std::deque<std::pair<uint64_t, platform::clock::TimePoint>> waiting;  // under mu: unanswered ones
    size_t missed = 0;                                                // under mu: in a row
    bool stalled = false;                                             // under mu: asked nothing more
    // Whether it may be asked now (under mu): counts the questions whose time has passed.
    bool mayAskLocked();
    void answered(uint64_t question);
  };

  explicit AGNetworkFilterConnection(std::shared_ptr<platform::codesign::CodeSigning> codeSigning);
  void setCurrentConnection(std::shared_ptr<platform::xpc::Connection> connection);
  void addJudge(uid_t uid, std::shared_ptr<platform::xpc::Connection> connection);
  // The judge a flow of uid goes to now, or none.
  std::shared_ptr<Judge> judgeFor(const std::optional<uid_t>& uid) const;
  // Clears the monitor's half's connection, or takes away the judge, when it is still connection;
  // true when it was.
  bool forget(const platform::xpc::Connection* connection);
  // The monitor's connection broke: forgets it and, when it was the current one, says so.
  void broke(const platform::xpc::Connection* connection);

  const std::shared_ptr<platform::codesign::CodeSigning> codeSigning_;
  mutable std::mutex mu_;
  std::shared_ptr<platform::xpc::Listener> listener_;
  // The monitor's half.
  std::shared_ptr<platform::xpc::Connection> currentConnection_;
  // The extension: the judge of each user whose monitor registered.
  std::map<uid_t, std::shared_ptr<Judge>> judges_;
  std::function<void()> lost_;
};

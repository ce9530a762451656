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
// talks to AGNetworkFilterHandlerProtocol; it becomes currentConnection, replacing an earlier one.
//
// currentConnection is read on the filter's queue and replaced on the connections' queues; both
// happen under one lock. A connection's invalidation or interruption, or a failed filter question,
// clears it only while it is still the current one (a newer monitor connection stays), and a
// connection whose question failed is invalidated, so the monitor sees the break and registers
// again. The monitor's half forgets its connection in the same way when it breaks, so that it
// can register again with a restarted extension.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

  // Puts flow to the monitor: NO (and handler is never called) when no monitor is registered;
  // otherwise YES, and handler runs once with the monitor's answer, or with NO when the question
  // fails.
  bool commitFilterFlow(const platform::netfilter::FilterFlowRef& flow, FilterHandler handler);
  // Whether commitFilterFlow, called now, returns at once: a monitor is registered and fewer than
  // kMaxUnansweredAtOnce of the questions put to its connection wait for their answer. The frames
  // of so few questions always fit in the connection's outgoing buffer, so a send never waits for
  // room, however stuck the monitor is.
  bool canAskAtOnce() const;
  static constexpr size_t kMaxUnansweredAtOnce = 32;

  // The monitor's half.
  void registerFlowFilterHandler(std::shared_ptr<platform::xpc::ExportedObject> handler,
                                 const std::string& extensionBundlePath, std::function<void(bool)> completion);
  void invalidateConnection();
  bool isEstablished() const;
  // Runs (on a connection's queue) when the registered connection breaks: invalidated or
  // interrupted by the other side (the extension ended or restarted), not by invalidateConnection.
  void setConnectionLostHandler(std::function<void()> handler);

  std::shared_ptr<platform::xpc::Connection> currentConnection() const;
  std::shared_ptr<platform::xpc::Listener> listener() const;
  // A weak delegate that nothing sets or reads.
  std::weak_ptr<void> delegate;

 private:
  explicit AGNetworkFilterConnection(std::shared_ptr<platform::codesign::CodeSigning> codeSigning);
  void setCurrentConnection(std::shared_ptr<platform::xpc::Connection> connection);
  // Clears currentConnection when it is still connection; true when it was.
  bool forget(const platform::xpc::Connection* connection);
  // The monitor's connection broke: forgets it and, when it was the current one, says so.
  void broke(const platform::xpc::Connection* connection);

  const std::shared_ptr<platform::codesign::CodeSigning> codeSigning_;
  mutable std::mutex mu_;
  std::shared_ptr<platform::xpc::Listener> listener_;
  std::shared_ptr<platform::xpc::Connection> currentConnection_;
  // The questions put to currentConnection_ that wait for their answer (shared with their handlers);
  // a new one with every new current connection.
  std::shared_ptr<std::atomic<size_t>> unanswered_;
  std::function<void()> lost_;
};

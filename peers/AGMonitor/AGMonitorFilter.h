// The monitor's half of the content filter: on 700 YES it activates the filter extension that
// ships in its bundle ("Contents/Library/SystemExtensions/...systemextension", made a job of the
// service supervisor) and registers with it as the judge; on 700 NO it lets go and deactivates it.
//
// While it is on, a broken link (the extension ended or restarted) is registered again, once a
// second until the extension takes it.
//
// Judging (filterFlow:filterHandler:, answered exactly once per flow): a flow is dropped when its
// remote host, or its remote address, is one of the script's risky hosts (numeric addresses, or
// names compared with the flow's host name and with the addresses they resolve to); every drop
// counts into totalFilterCount (701). The script's "filter" entry:
//   {"riskyHosts": [...], "hang": YES (never answer), "exitOnQuestion": YES (end the process when
//   asked, as a monitor that dies mid-question)}
// Each question is recorded: "filter <address>:<port> drop|allow <source app identifier>".
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "peers/AGMonitor/support/PeerSupport.h"
#include "platform/dispatch/Queue.h"
#include "platform/xpc/Connection.h"
#include "platform/value/Value.h"

class AGNetworkFilterConnection;

inline constexpr const char* kAGNetworkFilterActivationErrorDomain = "AGNetworkFilterActivationErrorDomain";
inline constexpr int64_t kAGNetworkFilterActivationFailed = 1003;

class AGMonitorFilter {
 public:
  AGMonitorFilter(peer::Recorder& recorder, platform::dispatch::Queue queue);
  ~AGMonitorFilter();

  // completion runs on the queue: none when the filter is on and registered, else the error.
  void enable(std::function<void(std::optional<platform::Error>)> completion);
  void disable();
  // Switched on and registered with the extension as its judge at this moment.
  bool isEnabled() const;
  uint64_t totalFilterCount() const { return drops_->count.load(); }
  // Called (from any thread) after every drop.
  void onDrop(std::function<void()> observer);

  // The extension bundle of the running monitor's bundle, and whether it is there.
  static std::string extensionBundlePath();
  static bool shipsExtension();

 private:
  peer::Recorder& recorder_;
  platform::dispatch::Queue queue_;
  void registerAgain();
  std::shared_ptr<AGNetworkFilterConnection> link_;
  std::shared_ptr<platform::xpc::ExportedObject> judge_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> enabled_{false};

 public:
  // The drops counted, shared with the judge the extension asks.
  struct Drops {
    std::atomic<uint64_t> count{0};
    std::mutex mu;
    std::function<void()> observer;
    void add();
  };

 private:
  std::shared_ptr<Drops> drops_ = std::make_shared<Drops>();
};

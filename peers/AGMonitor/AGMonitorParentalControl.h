// The monitor stand-in's parental-control side: the state it answers messages 700-704 from.
//
// State (kept in a property list of its own, statePath, so it outlives the process):
//   filterEnabled     switched by 700 (YES on, NO off); the filter half may refuse to switch on
//                     (setFilterActivation), and the refusal's error is the answer. While the
//                     device is bound (the shared parental-control state is enabled) 700 NO is
//                     refused (kAGMonitorFilterStaysOn): the filter goes off once the mode has
//                     been left (the guardian's unbinding disabled the shared state), or at the
//                     request of root or an administrator, as the daemon names who asked (the
//                     requester handle() is given; logged with the requester's uid)
//   totalFilterCount  risky sites blocked so far; raised by the filter half (raiseFilterCount)
//   usage             seconds of computer time per day, keyed by agdate's day key (the same key
//                     the application looks up); counted while the mode is enabled, in steps of
//                     usageTick on the platform clock, split at midnight; days before last week's
//                     start are forgotten
//   restInterval      the rest reminder's interval in seconds (0 or less: off)
//
// Answers (each to node 2 through the daemon):
//   700  "xpc_empty_message", or the error object of a refused activation
//   701  {"isSupported": the system version is 11.0 or later, "isEnabled" (switched on and, with
//        the filter half, registered with the extension at this moment), "totalFilterCount"}
//   702  the seven days of the current week (agdate's week) with their seconds, 0 for a day
//        without usage
//   703  restInterval
//   704  YES switches the bind polling on: every pollInterval the back end is asked whether the
//        device is bound. The first time it is, the shared parental-control state is enabled with
//        the guardian's binding and 704 YES is answered; polling then goes on following the
//        binding (an unbinding disables the shared state) until it is switched off. No binding
//        within pollTimeout answers 704 NO and ends the polling. NO switches it off.
// The device is the one whose GUID the script names ("bindPoll": {"guid"}), else the GUID the
// application's channel keeps in the application group's defaults. The back end is asked through
// the BindingSource; the program's asks the test back end's control interface at the script's
// "bindPoll": {"backend": "127.0.0.1:<port>"} (without it the back end cannot be reached, and
// polling answers NO at its time-out). "bindPoll" may also set "interval" and "timeout" (seconds).
//
// The script may still override: "700": {"error": {"domain", "code"}} refuses the switch; "701",
// "702", "703": {"reply": ...} answers that instead of the state; "704": {"after": s, "reply": b}
// answers b after s seconds instead of polling.
//
// Test commands (AGMonitorStandin): "usage" {"seconds", "day"?} adds seconds to a day (today when
// no day key is given); "restInterval" {"seconds"}; "filtered" {"count"?} raises the filter count.
//
// Thread-safety: handle() and the commands run on the options' queue; raiseFilterCount may be
// called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "frameworks/AGCommon/AGPCMCommonManager.h"
#include "frameworks/AGCommon/AGRelayedSender.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/value/Value.h"

inline constexpr const char* kAGMonitorParentalControlErrorDomain = "AGMonitorParentalControlErrorDomain";
// 700 NO while the device is bound to a guardian.
inline constexpr int64_t kAGMonitorFilterStaysOn = 1;

// What the back end says of a device.
struct AGMonitorBinding {
  bool bound = false;
  AGPCMBindInfo bindInfo;
};

class AGMonitorParentalControl {
 public:
  // The back end's answer for a device, or none when it cannot be asked. May block (briefly); it
  // runs on the global queue.
  using BindingSource = std::function<std::optional<AGMonitorBinding>(const std::string& backend, const std::string& guid)>;
  using Answer = std::function<void(uint64_t messageId, const platform::Value& payload)>;
  // Switches the content filter on or off and then calls done, from any thread, with nothing or the
  // error that refuses it.
  using FilterActivation =
      std::function<void(bool enable, std::function<void(std::optional<platform::Error>)> done)>;

  struct Options {
    platform::dispatch::Queue queue = platform::dispatch::Queue::serial("AGMonitorParentalControl");
    std::string statePath;                      // empty: defaultStatePath()
    Answer answer;
    BindingSource bindingSource;                // empty: askBackend
    // Where the back end is asked (off the queue, so that other messages are answered meanwhile).
    platform::dispatch::Queue askQueue = platform::dispatch::Queue::global();
    std::function<platform::Dictionary()> script;  // empty: the program's script file
    AGPCMCommonManager* sharedState = nullptr;  // none: the shared framework's
    platform::clock::Duration usageTick = platform::clock::seconds(60);
    double pollInterval = 2;                    // seconds, unless the script says otherwise
    double pollTimeout = 300;
  };

  explicit AGMonitorParentalControl(Options options);
  ~AGMonitorParentalControl();

  // "<home>/Library/Application Support/com.veltrano.Aegiron.monitor/ParentalControl.plist" (where the
  // root's table puts it: below ~/.config/aegiron) in the
  // home of the process's user (under the root).
  static std::string defaultStatePath();
  // The test back end's control interface: GET /binding?guid=<guid>&format=plist.
  static std::optional<AGMonitorBinding> askBackend(const std::string& backend, const std::string& guid);

  // Starts counting usage.
  void start();
  // 700-704; other ids are not this side's. requester: who asked, as the daemon says (only what
  // reached the monitor on the daemon's own connection; none otherwise).
  void handle(uint64_t messageId, const platform::Value& payload,
              const std::optional<AGRelayedSender>& requester = std::nullopt);
  // A test command (see above); false when the name is not one of this side's.
  bool command(const std::string& name, const platform::Dictionary& info);

  void setFilterActivation(FilterActivation activation);
  // Whether the switched-on filter is at work (701's "isEnabled" is both); none: it always is.
  void setFilterWorking(std::function<bool()> working);
  void raiseFilterCount(uint64_t count = 1);

  // The answer to 702 at that date.
  platform::Dictionary usageOfWeek(platform::Date date) const;

 private:
  void load();
  void save() const;
  void countUsage();
  void addUsage(platform::Date from, platform::Date to);
  void startPolling(const platform::Dictionary& settings);
  void poll(uint64_t generation);
  void pollAnswered(uint64_t generation, const std::optional<AGMonitorBinding>& binding);
  std::optional<std::string> deviceGUID(const platform::Dictionary& settings) const;
  platform::Dictionary script() const;
  AGPCMCommonManager& sharedState() const;

  Options options_;
  std::string statePath_;
  bool filterEnabled_ = false;
  std::atomic<uint64_t> totalFilterCount_{0};
  int64_t restInterval_ = 0;
  std::map<std::string, int64_t> usage_;
  std::optional<platform::Date> lastCount_;
  bool counting_ = false;
  FilterActivation activation_;
  std::function<bool()> working_;
  // Bind polling.
  bool polling_ = false;
  bool answeredBound_ = false;
  uint64_t pollGeneration_ = 0;
  platform::clock::TimePoint pollDeadline_{};
  std::string pollBackend_;
  std::optional<std::string> pollGUID_;
  double pollInterval_ = 2;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

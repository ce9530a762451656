// The parental-control mode's bridge to the monitor (node 4), which runs the risky-site filter,
// counts the child's computer time, keeps the rest reminder and polls the guardian's binding:
//
//   700 enableNetworkFilter                  a boolean      -> an error, or "xpc_empty_message"
//   701 fetchNetworkFilterStatusModel        -              -> {"isSupported", "isEnabled", "totalFilterCount"}
//   702 fetchTimeUsagedDataWithCompletion    -              -> {day key (agdate) -> seconds}
//   703 fetchRestRemindIntevalWithCompletion -              -> seconds (0 or less: off)
//   704 enableQRCodePolling                  a boolean      -> a boolean (YES: the guardian bound the Mac)
//
// Each operation puts its completion into the one slot of its id (an empty completion empties it)
// and sends the message from node 2; the daemon relays it to the monitor and the monitor's answer
// back. No answer is waited for with a time-out: a completion stays in its slot until its answer
// comes or the next call for the id replaces it (the replaced one is never called).
//
// Answers (other ids are ignored, the sender's node is not looked at):
//   700  "xpc_empty_message" (or nothing) is success, an error object the error; any other payload
//        is an unexpected answer (kAGPCMMainManagerUnexpectedAnswer). The completion runs on the
//        main queue, the slot being read there.
//   701  a dictionary is mapped onto a new AGPCMFilterModel for the completion; the slot is emptied
//        whatever the payload.
//   702  a dictionary, or none for no payload; 703 the number's integer value (0 for no payload);
//        704 the number's boolean value (NO for no payload). A payload of another type is ignored
//        and the completion keeps waiting.
// The 701-704 completions run on the thread that delivers the message (the daemon connection's).
//
// The manager also reports the device to the back end (command 4842) when initialize is called
// and whenever reportDeviceInfo is (the application does so when the channel registers a GUID).
//
// Thread-safety: every member may be called from any thread; the slots are guarded by a mutex that
// is never held while a completion runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "App/ParentalControlMode/Manager/AGPCMFilterModel.h"
#include "frameworks/AGCommon/AGXpcMessageHandleDelegate.h"
#include "platform/value/Value.h"

inline constexpr std::string_view kAGPCMMainManagerErrorDomain = "AGPCMMainManagerErrorDomain";
inline constexpr int64_t kAGPCMMainManagerUnexpectedAnswer = 1;

class AGPCMMainManager : public AGXpcMessageHandleDelegate, public std::enable_shared_from_this<AGPCMMainManager> {
 public:
  using Sender = std::function<void(const platform::Value& payload, uint64_t messageId, uint64_t fromClient)>;
  using NetworkFilterCompletion = std::function<void(std::optional<platform::Error> error)>;
  using FilterStatusModelCompletion = std::function<void(const AGPCMFilterModel& model)>;
  using TimeUsagedDataCompletion = std::function<void(std::optional<platform::Dictionary> usage)>;
  using RestRemindIntervalCompletion = std::function<void(int64_t seconds)>;
  using PollingCompletion = std::function<void(bool bound)>;

  // The process's manager, registered with AGXpcService's shared instance and sending through
  // AGXpcManager's shared sender.
  static AGPCMMainManager& sharedManager();

  // A manager of its own that sends through sender (empty: AGXpcManager's shared sender); whoever
  // makes it (with make_shared: a 700 answer holds it weakly) registers it for the answers.
  explicit AGPCMMainManager(Sender sender = {});

  // Reports the device (once, at the application's start).
  void initialize();
  // Command 4842 on a new request, without a completion.
  void reportDeviceInfo();

  void enableNetworkFilter(bool enable, NetworkFilterCompletion completion);
  void fetchNetworkFilterStatusModel(FilterStatusModelCompletion completion);
  void fetchTimeUsagedDataWithCompletion(TimeUsagedDataCompletion completion);
  void fetchRestRemindIntevalWithCompletion(RestRemindIntervalCompletion completion);
  void enableQRCodePolling(bool enable, PollingCompletion completion);

  void didReceiveMessageId(uint64_t messageId, const platform::Value& messageData, uint64_t from) override;

 private:
  void send(const platform::Value& payload, uint64_t messageId);
  template <class C>
  void store(C& slot, C completion);
  template <class C>
  C take(C& slot);

  Sender sender_;
  mutable std::mutex mu_;
  NetworkFilterCompletion networkFilterCompletion_;
  FilterStatusModelCompletion filterStatusModelCompletion_;
  TimeUsagedDataCompletion fetcheTimeUsagedDataCompletion_;
  RestRemindIntervalCompletion fetcheRestRemindIntervalCompletion_;
  PollingCompletion enablePollingCompletion_;
};

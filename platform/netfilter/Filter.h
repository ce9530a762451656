// The content filter's values: flows, rules, settings and verdicts.
//
// A FilterFlow is one new network flow as the filter machinery hands it to a filter-data provider:
// who opened it (the source application identifier: the verified signing identity of the process's
// executable, "<team>.<signing identifier>", empty for a process without a valid signature), where
// it goes (the remote endpoint: a numeric address and a port, and the host name when the machinery
// knows it) and its transport. Flows travel to a judge in another process as dictionaries
// (toDictionary / fromDictionary).
//
// A flow also carries associated values, so that code that reads something costly about a flow
// (a category's cache) stores it on the flow itself; they are guarded by the flow's own lock.
//
// Rules: a network rule names a remote endpoint (host name and port text; the empty host name is
// any host, the port "0" or "" any port), a protocol (any, TCP, UDP) and a direction. A filter rule
// pairs one with an action. Settings are the rules in order and the action for flows no rule
// matches; the first matching rule decides.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/Value.h"

namespace platform::netfilter {

inline constexpr const char* kFilterErrorDomain = "NEFilterErrorDomain";
enum : int64_t {
  kFilterErrorConfigurationInvalid = 1,
  kFilterErrorConfigurationDisabled = 2,
  kFilterErrorConfigurationStale = 3,
  kFilterErrorConfigurationCannotBeRemoved = 4,
  kFilterErrorConfigurationPermissionDenied = 5,
  kFilterErrorConfigurationInternalError = 6,
};

enum class FlowProtocol : int { Any = 0, TCP = 6, UDP = 17 };
enum class FlowDirection : int { Any = 0, Inbound = 1, Outbound = 2 };

const char* protocolName(FlowProtocol protocol);

struct NetworkEndpoint {
  std::string hostname;  // a host name or a numeric address
  std::string port;      // decimal text; "0" or "" is any port in a rule
  bool operator==(const NetworkEndpoint&) const = default;
};

class FilterFlow {
 public:
  FilterFlow();
  FilterFlow(const FilterFlow&) = delete;
  FilterFlow& operator=(const FilterFlow&) = delete;

  // Unique in this process (the machinery's own flows, and flows decoded from a dictionary, get a
  // new one each).
  uint64_t identifier() const { return identifier_; }

  std::string sourceAppIdentifier;
  FlowProtocol protocol = FlowProtocol::TCP;
  FlowDirection direction = FlowDirection::Outbound;
  std::string remoteHostname;      // empty when only the address is known
  NetworkEndpoint remoteEndpoint;  // numeric address and port
  NetworkEndpoint localEndpoint;
  pid_t pid = 0;                   // the process that opened it, 0 when unknown
  // The user whose socket sent it, as the kernel says (none when unknown). It says whose judge may
  // see the flow, and stays in this process: a flow's dictionary does not carry it.
  std::optional<uid_t> uid;

  // Associated values by key. Hold the lock across a read and the fill that depends on it.
  std::unique_lock<std::recursive_mutex> lockAssociatedValues() const;
  Value associatedValue(const std::string& key) const;
  void setAssociatedValue(const std::string& key, Value value);

  Dictionary toDictionary() const;
  // A flow of the same contents (a new identifier; no associated values); none when the
  // dictionary is not a flow.
  static std::shared_ptr<FilterFlow> fromDictionary(const Dictionary& dictionary);
  // "<FilterFlow 12 TCP 10.0.0.1:443 (host) from Q7XW2LM4PZ.com.example.app pid 42>"
  std::string description() const;

 private:
  uint64_t identifier_;
  mutable std::recursive_mutex mu_;
  Dictionary associated_;
};
using FilterFlowRef = std::shared_ptr<FilterFlow>;

struct NetworkRule {
  NetworkEndpoint remoteEndpoint;
  FlowProtocol protocol = FlowProtocol::Any;
  FlowDirection direction = FlowDirection::Any;
};

enum class FilterAction : int { Allow = 1, Drop = 2, FilterData = 4 };

struct FilterRule {
  NetworkRule networkRule;
  FilterAction action = FilterAction::Allow;
};

struct FilterSettings {
  std::vector<FilterRule> rules;
  FilterAction defaultAction = FilterAction::FilterData;
};

struct NewFlowVerdict {
  enum class Kind { Allow, Drop, Pause };
  Kind kind = Kind::Allow;
  static NewFlowVerdict allowVerdict() { return {Kind::Allow}; }
  static NewFlowVerdict dropVerdict() { return {Kind::Drop}; }
  static NewFlowVerdict pauseVerdict() { return {Kind::Pause}; }
  bool operator==(const NewFlowVerdict&) const = default;
};

struct DataVerdict {
  bool allow = true;
  static DataVerdict allowVerdict() { return {true}; }
  static DataVerdict dropVerdict() { return {false}; }
};

// Why a filter stops.
enum class StopReason : int { None = 0, ProviderFailed = 1, NoNetworkAvailable = 2, UnrecoverableNetworkChange = 3,
                              ProviderDisabled = 4, UserInitiated = 5, ConfigurationDisabled = 9 };

}  // namespace platform::netfilter

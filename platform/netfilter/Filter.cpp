/*
 * Gives each flow a number unique in the process, keeps its associated values under its own lock,
 * and turns its plain fields into a dictionary and back. toDictionary() and fromDictionary() share
 * their keys and must change together. Decoding makes a fresh flow, so the number written is not
 * read back.
 */
#include "platform/netfilter/Filter.h"

#include <atomic>

namespace platform::netfilter {

namespace {

std::atomic<uint64_t> gNextFlow{1};

// A value that is not a string gives empty text rather than an error, so a decoded flow may have
// these fields empty.
std::string text(const Dictionary& d, std::string_view key) {
  const std::string* s = d[key].asString();
  return s ? *s : std::string();
}

}  // namespace

const char* protocolName(FlowProtocol protocol) {
  switch (protocol) {
    case FlowProtocol::TCP: return "TCP";
    case FlowProtocol::UDP: return "UDP";
    case FlowProtocol::Any: break;
  }
  return "any";
}

FilterFlow::FilterFlow() : identifier_(gNextFlow.fetch_add(1)) {}

// The mutex is recursive so that the holder of this lock can call associatedValue() and
// setAssociatedValue() on the same thread without deadlock.
std::unique_lock<std::recursive_mutex> FilterFlow::lockAssociatedValues() const {
  return std::unique_lock<std::recursive_mutex>(mu_);
}

Value FilterFlow::associatedValue(const std::string& key) const {
  std::lock_guard lock(mu_);
  return associated_[key];
}

// A null value removes the key instead of storing a null.
void FilterFlow::setAssociatedValue(const std::string& key, Value value) {
  std::lock_guard lock(mu_);
  if (value.isNull())
    associated_.remove(Value(key));
  else
    associated_.set(Value(key), std::move(value));
}

Dictionary FilterFlow::toDictionary() const {
  return Dictionary{
      {"identifier", identifier_},
      {"sourceAppIdentifier", sourceAppIdentifier},
      {"protocol", int64_t(protocol)},
      {"direction", int64_t(direction)},
      {"remoteHostname", remoteHostname},
      {"remoteAddress", remoteEndpoint.hostname},
      {"remotePort", remoteEndpoint.port},
      {"localAddress", localEndpoint.hostname},
      {"localPort", localEndpoint.port},
      {"pid", int64_t(pid)},
  };
}

std::shared_ptr<FilterFlow> FilterFlow::fromDictionary(const Dictionary& d) {
  auto proto = d["protocol"].asInt64();
  // The protocol and the remote address are the two required entries; the others do not cause a
  // refusal.
  if (!proto || !d["remoteAddress"].isString()) return nullptr;
  auto flow = std::make_shared<FilterFlow>();
  switch (*proto) {
    case int64_t(FlowProtocol::TCP): flow->protocol = FlowProtocol::TCP; break;
    case int64_t(FlowProtocol::UDP): flow->protocol = FlowProtocol::UDP; break;
    case int64_t(FlowProtocol::Any): flow->protocol = FlowProtocol::Any; break;
    default: return nullptr;
  }
  // Unlike an unknown protocol, which rejects the dictionary, a number other than 0 and 1 here,
  // such as 7, becomes Outbound.
  switch (d["direction"].int64Value()) {
    case int64_t(FlowDirection::Inbound): flow->direction = FlowDirection::Inbound; break;
    case int64_t(FlowDirection::Any): flow->direction = FlowDirection::Any; break;
    default: flow->direction = FlowDirection::Outbound; break;
  }
  flow->sourceAppIdentifier = text(d, "sourceAppIdentifier");
  flow->remoteHostname = text(d, "remoteHostname");
  flow->remoteEndpoint = {text(d, "remoteAddress"), text(d, "remotePort")};
  flow->localEndpoint = {text(d, "localAddress"), text(d, "localPort")};
  flow->pid = pid_t(d["pid"].int64Value());
  return flow;
}

std::string FilterFlow::description() const {
  std::string s = "<FilterFlow " + std::to_string(identifier_) + " " + protocolName(protocol) + " " +
                  remoteEndpoint.hostname + ":" + remoteEndpoint.port;
  if (!remoteHostname.empty()) s += " (" + remoteHostname + ")";
  s += " from " + (sourceAppIdentifier.empty() ? std::string("(unsigned)") : sourceAppIdentifier);
  if (pid > 0) s += " pid " + std::to_string(pid);
  return s + ">";
}

}  // namespace platform::netfilter

#include "Tools/AGMonitor/AGNetworkFilterExtension/AGNetworkFilterInterfaces.h"

namespace {
// A flow's dictionary is a few hundred bytes; nothing on these connections needs more.
constexpr size_t kMaxMessage = 64 * 1024;
}  // namespace

const platform::xpc::Interface& AGNetworkFilterExtensionConnectionProtocol() {
  static const auto* i = new platform::xpc::Interface(
      "AGNetworkFilterExtensionConnectionProtocol", {{kAGRegisterWithCompletionSelector, {}, true}}, kMaxMessage);
  return *i;
}

const platform::xpc::Interface& AGNetworkFilterHandlerProtocol() {
  static const auto* i = new platform::xpc::Interface(
      "AGNetworkFilterHandlerProtocol",
      {{kAGFilterFlowSelector, {std::set<platform::Value::Kind>{platform::Value::Kind::Dictionary}}, true}}, kMaxMessage);
  return *i;
}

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

// The extension's reply block for a judged flow only hands the verdict to the packet path: it may
// run on the thread that read the answer.
const platform::xpc::Interface& AGNetworkFilterHandlerProtocol() {
  static const auto* i = new platform::xpc::Interface(
      "AGNetworkFilterHandlerProtocol",
      {{.selector = kAGFilterFlowSelector,
        .arguments = {std::set<platform::Value::Kind>{platform::Value::Kind::Dictionary}},
        .hasReply = true,
        .quickReplies = true}},
      kMaxMessage);
  return *i;
}

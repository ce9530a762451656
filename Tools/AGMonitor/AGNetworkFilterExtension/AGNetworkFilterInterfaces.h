// The content filter's two XPC protocols, as both ends (the extension and the monitor) use them,
// and the identities they rely on.
//
//   AGNetworkFilterExtensionConnectionProtocol  exported by the extension
//       registerWithCompletion:    no argument; reply (bool)
//   AGNetworkFilterHandlerProtocol              exported by the monitor
//       filterFlow:filterHandler:  the flow (a dictionary, FilterFlow::toDictionary); reply (bool:
//                                  YES drop, NO allow)
#pragma once

#include "platform/xpc/Interface.h"

inline constexpr const char* kAGNetworkFilterExtensionIdentifier = "com.veltrano.Aegiron.monitor.AGNetworkFilterExtension";
inline constexpr const char* kAGNetworkFilterMonitorIdentifier = "com.veltrano.Aegiron.monitor";
inline constexpr const char* kAGNetworkFilterTeamIdentifier = "Q7XW2LM4PZ";
// The team (leaf organisational unit) of the platform vendor's own signatures.
inline constexpr const char* kAGPlatformVendorTeamIdentifier = "PV8DK2NR6T";
inline constexpr const char* kAGNetworkFilterWhitelistResource = "AGNetworkFilterWhitelist";
// The extension's bundle inside the monitor's: "<AGMonitor.app>/Contents/Library/SystemExtensions/<this>".
inline constexpr const char* kAGNetworkFilterExtensionBundleName =
    "com.veltrano.Aegiron.monitor.AGNetworkFilterExtension.systemextension";

inline constexpr const char* kAGRegisterWithCompletionSelector = "registerWithCompletion:";
inline constexpr const char* kAGFilterFlowSelector = "filterFlow:filterHandler:";

const platform::xpc::Interface& AGNetworkFilterExtensionConnectionProtocol();
const platform::xpc::Interface& AGNetworkFilterHandlerProtocol();

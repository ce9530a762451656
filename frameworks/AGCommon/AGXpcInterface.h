// The remote protocols: AGXpcInterface (application, daemon, monitor and updater, both ends of
// every connection) and AGHelperXpcInterface (the helper). Both ends build their connections from
// these descriptions.
#pragma once

#include "platform/xpc/Interface.h"

inline constexpr const char* kAGDaemonServiceName = "com.veltrano.Aegiron.daemon";
inline constexpr const char* kAGHelperServiceName = "com.veltrano.Aegiron.helper";

// Selectors. Argument kinds and replies:
//   sendData:                                     (data)            no reply
//   testConnectionWithReply:                      ()                reply (string)
//   updateAppWithFilePath:fullVersion:callBack:   (string, string)  reply (int64)
//   updateSorvWithFilePath:callBack:              (string)          reply (int64)
//   getLaunchSystemStatusWithLabel:callBack:      (string)          reply (bool)
inline constexpr const char* kAGSelSendData = "sendData:";
inline constexpr const char* kAGSelTestConnection = "testConnectionWithReply:";
inline constexpr const char* kAGSelUpdateApp = "updateAppWithFilePath:fullVersion:callBack:";
inline constexpr const char* kAGSelUpdateSorv = "updateSorvWithFilePath:callBack:";
inline constexpr const char* kAGSelLaunchStatus = "getLaunchSystemStatusWithLabel:callBack:";

// The answer of testConnectionWithReply: from a live peer.
inline constexpr const char* kAGTestConnectionReply = "OK";

const platform::xpc::Interface& agXpcInterface();
// The helper exports testConnectionWithReply: only.
const platform::xpc::Interface& agHelperXpcInterface();

/*
 * Builds the two protocol descriptions once each, on first call, pairing every selector with its
 * argument kinds and a flag that is false only for sendData:, the one selector without a reply.
 * Callers share the same instance.
 */
#include "frameworks/AGCommon/AGXpcInterface.h"

using platform::xpc::Interface;
using platform::xpc::kDataArg;
using platform::xpc::kStringArg;

const Interface& agXpcInterface() {
  // Never destroyed: connection queues may still use it while the process exits.
  static const Interface& interface = *new Interface("AGXpcInterface", {
      {kAGSelSendData, {kDataArg}, false},
      {kAGSelTestConnection, {}, true},
      {kAGSelUpdateApp, {kStringArg, kStringArg}, true},
      {kAGSelUpdateSorv, {kStringArg}, true},
      {kAGSelLaunchStatus, {kStringArg}, true},
  });
  return interface;
}

const Interface& agHelperXpcInterface() {
  static const Interface& interface = *new Interface("AGHelperXpcInterface", {
      {kAGSelTestConnection, {}, true},
  });
  return interface;
}

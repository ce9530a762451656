/*
 * Answers the helper's connection test and brackets each invocation with callBegan and callEnded,
 * so that the activity knows a call is running.
 */
#include "Tools/AGDaemon/AGDaemon/HelperTool/AGHelperXpcService.h"

#include "frameworks/AGCommon/AGXpcInterface.h"
#include "Tools/AGDaemon/AGDaemon/HelperTool/AGHelperActivity.h"
#include "platform/log/Log.h"

void AGHelperXpcService::testConnectionWithReply(const std::function<void(const std::string&)>& reply) {
  AG_LOG("received connection...");
  reply(kAGTestConnectionReply);
}

void AGHelperXpcService::invoke(const std::string& selector, const platform::Array& args, platform::xpc::Reply reply) {
  (void)args;
  if (activity_) activity_->callBegan();
  // The exported interface lets only its one method through.
  if (selector == kAGSelTestConnection) {
    // Capturing reply by reference holds because testConnectionWithReply calls the function before
    // it returns.
    testConnectionWithReply([&](const std::string& answer) { reply({platform::Value(answer)}); });
  }
  if (activity_) activity_->callEnded();
}

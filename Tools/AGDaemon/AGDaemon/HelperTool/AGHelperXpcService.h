// The object the helper exports on every admitted connection (a new one each): the connection test
// of AGHelperXpcInterface.
#pragma once

#include <functional>
#include <string>

#include "platform/xpc/Connection.h"

class AGHelperActivity;

class AGHelperXpcService final : public platform::xpc::ExportedObject {
 public:
  // Calls are reported to activity (when given), so the helper knows it is busy.
  explicit AGHelperXpcService(AGHelperActivity* activity = nullptr) : activity_(activity) {}

  // testConnectionWithReply: logs "received connection..." and answers "OK".
  void testConnectionWithReply(const std::function<void(const std::string&)>& reply);

  void invoke(const std::string& selector, const platform::Array& args, platform::xpc::Reply reply) override;

 private:
  AGHelperActivity* activity_;
};

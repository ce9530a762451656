// The connection of a benchmark's signed client to the daemon (the application's interface, both
// ways), once the daemon answers its test message; null when it does not within 20 s.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGXpcInterface.h"
#include "platform/xpc/Connection.h"

namespace bench {

inline std::shared_ptr<platform::xpc::Connection> connectToDaemon(std::shared_ptr<platform::xpc::ExportedObject> receiver) {
  AGRegisterPayloadClasses();
  auto connection = platform::xpc::Connection::toService("com.veltrano.Aegiron.daemon", {.privileged = true});
  connection->setExportedInterface(agXpcInterface());
  connection->setRemoteInterface(agXpcInterface());
  connection->setExportedObject(std::move(receiver));
  connection->resume();
  // The daemon may still be opening its listener.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    std::string answer;
    auto proxy = connection->synchronousRemoteObjectProxy([](const platform::Error&) {});
    proxy.call(kAGSelTestConnection, {}, [&](const platform::Array& r) {
      if (!r.empty() && r[0].isString()) answer = *r[0].asString();
    });
    if (answer == kAGTestConnectionReply) return connection;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  connection->invalidate();
  return nullptr;
}

}  // namespace bench

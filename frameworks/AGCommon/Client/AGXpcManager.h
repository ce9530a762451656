// The shared framework's sender of the product's client programs (the application, the monitor,
// the updater): sendMessageData(payload, id, fromClient) sends one envelope to the daemon.
//
// The sender does not own a connection: the program's start-up installs its transport (the
// application's daemon client, Xpc/AGMainXpcBiz, so that these envelopes travel on the same
// connection and serial queue as the client's own, in call order). Without a transport the message
// is logged and dropped.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/value/Value.h"

class AGXpcManager {
 public:
  using Transport = std::function<void(const platform::Value& payload, uint64_t messageId, uint64_t fromClient)>;

  static AGXpcManager& sharedManager();

  // Installs the transport (an empty one uninstalls it).
  void setTransport(Transport transport);
  void sendMessageData(const platform::Value& payload, uint64_t messageId, uint64_t fromClient);

 private:
  mutable std::mutex mu_;
  Transport transport_;
};

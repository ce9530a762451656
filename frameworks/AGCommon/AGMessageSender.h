// What a service sends its messages through (the daemon's XPC manager; a recording fake in tests).
#pragma once

#include <cstdint>

#include "platform/value/Value.h"

class AGMessageSender {
 public:
  virtual ~AGMessageSender();
  // Sends payload as message messageId to node toClient; at most once, no reply, may be called
  // from any thread.
  virtual void sendMessageData(const platform::Value& payload, uint64_t messageId, uint64_t toClient) = 0;
};

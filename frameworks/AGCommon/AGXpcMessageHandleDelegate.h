// What a service registered with AGXpcService receives. Every method is optional: the defaults do
// nothing (didReceiveMessageId) or say "not implemented" (nullopt) for the three calls, which
// AGXpcService hands to the first registered handler that implements them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/Value.h"

class AGXpcMessageHandleDelegate {
 public:
  virtual ~AGXpcMessageHandleDelegate();

  // Every message received, with its id, payload and the sender's node ("MsgFromNodeID"). Runs on
  // the delivering connection's queue; messages of different connections arrive concurrently.
  virtual void didReceiveMessageId(uint64_t messageId, const platform::Value& messageData, uint64_t from) {
    (void)messageId, (void)messageData, (void)from;
  }
  // updateAppWithFilePath:fullVersion: -> the install result code.
  virtual std::optional<int64_t> updateAppWithFilePath(const std::string& filePath, const std::string& fullVersion) {
    (void)filePath, (void)fullVersion;
    return std::nullopt;
  }
  // updateSorvWithFilePath: -> 0 moved, -1 failed.
  virtual std::optional<int64_t> updateSorvWithFilePath(const std::string& filePath) {
    (void)filePath;
    return std::nullopt;
  }
  // getLaunchSystemStatusWithLabel: -> whether the launchd job is listed.
  virtual std::optional<bool> getLaunchSystemStatusWithLabel(const std::string& label) {
    (void)label;
    return std::nullopt;
  }
};

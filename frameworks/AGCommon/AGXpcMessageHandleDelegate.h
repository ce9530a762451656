// What a service registered with AGXpcService receives. Every method is optional: the defaults do
// nothing (didReceiveMessageId) or say "not implemented" (nullopt) for the three calls, which
// AGXpcService hands to the first registered handler that implements them.
//
// Two forms of delivery:
// - A client process (the application, the monitor) receives what the daemon sends it through the
//   three-argument didReceiveMessageId, on every registered handler.
// - The daemon receives what a client sends through the four-argument form, with the sender's
//   kernel identity, and only on the handler whose messageOwner() is the message's owner in the
//   message table (AGMessageIds.h), once the table admitted the message: its node, its payload's
//   kind (AGPayloadKind) and the sender by the row's rule. The owner takes the payload as its kind
//   (AGJudgedString, AGJudgedDictionary) and judges only its content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGPeerIdentity.h"
#include "platform/value/Value.h"

// The payload of a client's message to its owner, of a row of kind String or Dictionary: the door
// delivers none of another kind. std::logic_error when handed one the door did not judge so.
const std::string& AGJudgedString(const platform::Value& payload);
const platform::Dictionary& AGJudgedDictionary(const platform::Value& payload);

class AGXpcMessageHandleDelegate {
 public:
  virtual ~AGXpcMessageHandleDelegate();

  // The daemon's service this handler is (None: a client's handler).
  virtual AGMessageOwner messageOwner() const { return AGMessageOwner::None; }

  // Every message received, with its id, payload and the sender's node ("MsgFromNodeID"). Runs on
  // the delivering connection's queue; messages of different connections arrive concurrently.
  virtual void didReceiveMessageId(uint64_t messageId, const platform::Value& messageData, uint64_t from) {
    (void)messageId, (void)messageData, (void)from;
  }
  // A client's message to the service that owns it; sender is valid until the call returns.
  virtual void didReceiveMessageId(uint64_t messageId, const platform::Value& messageData, uint64_t from,
                                   const AGPeerIdentity& sender) {
    (void)messageId, (void)messageData, (void)from, (void)sender;
  }
  // updateAppWithFilePath:fullVersion: -> the install result code.
  virtual std::optional<int64_t> updateAppWithFilePath(const std::string& filePath, const std::string& fullVersion,
                                                       const AGPeerIdentity& caller) {
    (void)filePath, (void)fullVersion, (void)caller;
    return std::nullopt;
  }
  // updateSorvWithFilePath: -> 0 moved, -1 failed.
  virtual std::optional<int64_t> updateSorvWithFilePath(const std::string& filePath, const AGPeerIdentity& caller) {
    (void)filePath, (void)caller;
    return std::nullopt;
  }
  // getLaunchSystemStatusWithLabel: -> whether the launchd job is listed.
  virtual std::optional<bool> getLaunchSystemStatusWithLabel(const std::string& label) {
    (void)label;
    return std::nullopt;
  }
};

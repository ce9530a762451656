// Checking a message's payload before use: handlers act only on payloads of the class they expect
// and drop the others with their own log text.
#pragma once

#include <memory>

#include "platform/log/Log.h"
#include "platform/value/Value.h"

// The payload as an object of class T; null, after logging wrongText, when it is anything else.
template <class T>
std::shared_ptr<const T> AGPayloadAs(const platform::Value& messageData, const char* wrongText = "messageData is wrong") {
  auto object = messageData.objectAs<T>();
  if (!object) AG_LOG_PLAIN("%s", wrongText);
  return object;
}

// The payload as an array; none, after logging wrongText, when it is not one (its elements are the
// caller's to check).
inline const platform::Array* AGPayloadArray(const platform::Value& messageData,
                                             const char* wrongText = "messageData is wrong") {
  const platform::Array* array = messageData.asArray();
  if (!array) AG_LOG_PLAIN("%s", wrongText);
  return array;
}

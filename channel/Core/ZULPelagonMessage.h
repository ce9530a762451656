// Tagged message objects of either naming (Vell or Quarn) as request and response messages.
#pragma once

#include <optional>

#include "components/Uvex/CocoaVELL/VellClass.h"
#include "platform/value/Value.h"

// True for a message class of either naming: it answers fromData.
bool ZULPelagonIsMessageClass(const vell::ClassInfo* cls);
// The message's body; nothing when it is no message object or does not encode.
std::optional<platform::Data> ZULPelagonMessageToData(const platform::ObjectRef& message);
// A new message of the class read from the body; null for an empty body, a class that is no
// message class, or a body that does not decode.
platform::ObjectRef ZULPelagonMessageFromData(const vell::ClassInfo* cls, const platform::Data& data);

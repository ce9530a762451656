/*
 * Encodes and decodes message objects whichever of the two namings they use. The namings are
 * separate template instantiations with no shared cast, so each function tries Vell first and
 * Quarn second, and gives an empty result when neither fits.
 */
#include "channel/Core/ZULPelagonMessage.h"

#include "components/Uvex/CocoaVELL/VellObject.h"

namespace {

template <class N>
platform::ObjectRef decodeAs(const vell::ClassInfo* cls, const platform::Data& data) {
  // A class without a create function gives a null object, which the cast below passes on as null,
  // so the result is null too.
  auto object = cls->create ? cls->create() : nullptr;
  auto* message = dynamic_cast<vell::BasicObject<N>*>(object.get());
  if (!message || !message->fillFromData(data)) return nullptr;
  return object;
}

}  // namespace

bool ZULPelagonIsMessageClass(const vell::ClassInfo* cls) {
  return vell::asMessageClass<vell::VellNaming>(cls) || vell::asMessageClass<vell::QuarnNaming>(cls);
}

std::optional<platform::Data> ZULPelagonMessageToData(const platform::ObjectRef& message) {
  if (auto* v = dynamic_cast<const vell::VellObject*>(message.get())) return v->toData();
  if (auto* q = dynamic_cast<const vell::QuarnObject*>(message.get())) return q->toData();
  return std::nullopt;
}

platform::ObjectRef ZULPelagonMessageFromData(const vell::ClassInfo* cls, const platform::Data& data) {
  // Stops before any object is created, so a caller never gets a default-valued message out of an
  // empty body.
  if (data.empty()) return nullptr;
  if (vell::asMessageClass<vell::VellNaming>(cls)) return decodeAs<vell::VellNaming>(cls, data);
  if (vell::asMessageClass<vell::QuarnNaming>(cls)) return decodeAs<vell::QuarnNaming>(cls, data);
  return nullptr;
}

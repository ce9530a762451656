/*
 * Obtains a ticket, keeps it in up to two keychain items and trades it for a VID. Start-up loads
 * and compares the stored tickets. After that, fetchVID queues its completion and enters a chain:
 * updateTicketIfNeeded requests a ticket when none is held, parseVIDIfNeeded requests the VID, and
 * callbackVID hands the result or the error to the whole queue. The mutex is not recursive, so a
 * step releases it before calling the next one, and the Locked helpers expect it to be held.
 * Replies reach the certifier through weak pointers and are dropped once it is gone.
 */
#include "channel/Identity/ZULPelagonVIDCertifier.h"

#include "channel/Core/ZULPelagonCenter.h"
#include "channel/Core/ZULPelagonError.h"
#include "channel/Wire/ZULPelagonSerialize.h"
#include "channel/Wire/ZUL_MVendorIDBase.h"
#include "platform/dispatch/Queue.h"
#include "platform/keychain/Keychain.h"
#include "platform/log/Log.h"

using platform::dispatch::Queue;
using Lock = std::lock_guard<std::mutex>;

namespace {

constexpr int64_t kTicketCmd = 5010;
constexpr int64_t kVIDCmd = 5011;

platform::Error vidError(int64_t code) { return ZULPelagonMakeError(kZULPelagonVIDErrorDomain, code); }

std::optional<std::string> nonEmpty(const std::optional<std::string>& s) {
  return s && !s->empty() ? s : std::nullopt;
}

// An item whose account can be set, or none.
std::unique_ptr<ZULKeychainItemWrapper> makeItem(const std::string& identifier, std::optional<std::string> group) {
  try {
    auto item = std::make_unique<ZULKeychainItemWrapper>(identifier, std::move(group));
    // The item is usable only if this write succeeds. A refusal or an exception gives null, which
    // the loading, saving and resetting code treats as "no such item".
    if (!item->setObject(platform::Value(identifier), platform::keychain::kSecAttrAccount)) return nullptr;
    return item;
  } catch (const std::exception& e) {
    AG_LOG("keychain item %@ unavailable: %@", identifier, std::string(e.what()));
    return nullptr;
  }
}

// Accepts a value stored as text or as raw bytes and counts an empty one as absent, so a loaded
// ticket is either missing or non-empty.
std::optional<std::string> storedTicket(const std::unique_ptr<ZULKeychainItemWrapper>& item) {
  if (!item) return std::nullopt;
  platform::Value v = item->objectForKey(platform::keychain::kSecValueData);
  if (const std::string* s = v.asString(); s && !s->empty()) return *s;
  if (const platform::Data* d = v.asData(); d && !d->empty()) return std::string(d->begin(), d->end());
  return std::nullopt;
}

}  // namespace

// The centre must already be owned by a shared_ptr. Otherwise the weak pointer is empty and
// start() returns before creating the items.
ZULPelagonVIDCertifier::ZULPelagonVIDCertifier(ZULPelagonCenter& center) : center_(center.weak_from_this()) {}

std::shared_ptr<ZULPelagonVIDCertifier> ZULPelagonVIDCertifier::initWithPelagonCenter(ZULPelagonCenter& center) {
  std::shared_ptr<ZULPelagonVIDCertifier> certifier(new ZULPelagonVIDCertifier(center));
  // Kept out of the constructor because start() uses weak_from_this(), which is empty until a
  // shared_ptr owns the object.
  certifier->start();
  return certifier;
}

void ZULPelagonVIDCertifier::start() {
  auto center = center_.lock();
  if (!center) return;
  const ZULPelagonCenterConfiguration& config = center->configuration();
  privateItem_ = makeItem(kZULPelagonVIDKeychainIdentifier, std::nullopt);
  if (auto group = config.keychainAccessGroup(); group && !group->empty()) {
    std::string identifier = kZULPelagonVIDKeychainIdentifier;
    if (auto customer = config.customerID(); customer && !customer->empty()) identifier += ":" + *customer;
    sharedItem_ = makeItem(identifier, *group);
  }
  _loadTicketsInKeychain();

  bool wanted;
  {
    Lock lock(mutex_);
    if (privateTicket_ && sharedTicket_) {
      wanted = *privateTicket_ != *sharedTicket_;
    } else if (privateTicket_ || sharedTicket_) {
      // The copy is needed: saveTicketLocked takes a reference and overwrites both members, so
      // passing a member's own string would let the first write change or destroy the text that
      // the second still has to store.
      std::string only = privateTicket_ ? *privateTicket_ : *sharedTicket_;
      saveTicketLocked(only, nullptr);
      wanted = false;
    } else {
      wanted = true;
    }
  }
  if (wanted && config.requiresVID()) {
    std::weak_ptr<ZULPelagonVIDCertifier> weak = weak_from_this();
    Queue::main().async([weak] {
      if (auto self = weak.lock()) self->updateTicketIfNeeded();
    });
  }
}

std::optional<std::string> ZULPelagonVIDCertifier::ticket() const {
  Lock lock(mutex_);
  return ticketLocked();
}

std::optional<std::string> ZULPelagonVIDCertifier::ticketLocked() const {
  // With no shared ticket, a private "p" and a temporary "t", the result is "p"; the temporary one
  // counts only when neither keychain copy is held.
  if (auto t = nonEmpty(sharedTicket_)) return t;
  if (auto t = nonEmpty(privateTicket_)) return t;
  return nonEmpty(temporaryTicket_);
}

void ZULPelagonVIDCertifier::fetchVID(VIDCompletion completion) {
  {
    Lock lock(mutex_);
    // A null completion is not queued. The call can then still obtain a missing ticket, but adds
    // no reason to request a VID.
    if (completion) VIDCompletions_.push_back(std::move(completion));
  }
  updateTicketIfNeeded();
}

void ZULPelagonVIDCertifier::updateTicketIfNeeded() {
  bool requestTicket;
  {
    Lock lock(mutex_);
    // A completion queued in the meantime is not lost: the request in flight ends in
    // parseVIDIfNeeded or callbackVID, and both work on the whole list.
    if (isUpdatingTicket_) return;
    requestTicket = !ticketLocked();
    // Set under the same lock as the test above, so two threads cannot both start a ticket
    // request.
    if (requestTicket) isUpdatingTicket_ = true;
  }
  if (!requestTicket) {
    parseVIDIfNeeded();
    return;
  }
  std::weak_ptr<ZULPelagonVIDCertifier> weak = weak_from_this();
  _requestTicketWithCompletionHandler([weak](std::optional<std::string> ticket, std::optional<platform::Error> error) {
    auto self = weak.lock();
    if (!self) return;
    {
      Lock lock(self->mutex_);
      self->isUpdatingTicket_ = false;
      if (!error) {
        // Set before saving, so ticketLocked still finds the ticket if both keychain writes fail.
        // The dereference below relies on the request handler passing a ticket whenever it passes
        // no error.
        self->temporaryTicket_ = ticket;
        self->saveTicketLocked(*ticket, nullptr);  // a ticket that cannot be stored lives on in memory
      }
    }
    if (error) {
      self->callbackVID(std::nullopt, error);
      return;
    }
    self->parseVIDIfNeeded();
  });
}

void ZULPelagonVIDCertifier::parseVIDIfNeeded() {
  {
    Lock lock(mutex_);
    // Without anyone waiting, no VID is requested. Two quick calls may each send a request; the
    // first reply empties the list, and the second then finds nothing to call.
    if (VIDCompletions_.empty()) return;
  }
  std::weak_ptr<ZULPelagonVIDCertifier> weak = weak_from_this();
  _requestVIDWithCompletionHandler([weak](std::optional<std::string> VID, std::optional<platform::Error> error) {
    if (auto self = weak.lock()) self->callbackVID(VID, error);
  });
}

void ZULPelagonVIDCertifier::callbackVID(const std::optional<std::string>& VID, const std::optional<platform::Error>& error) {
  std::vector<VIDCompletion> completions;
  {
    Lock lock(mutex_);
    // The list is taken under the lock and run after its release, so a completion may call
    // fetchVID again; what it adds goes into the emptied member and waits for the next round.
    completions = std::move(VIDCompletions_);
    VIDCompletions_.clear();
  }
  for (const auto& c : completions) c(VID, error);
}

void ZULPelagonVIDCertifier::_loadTicketsInKeychain() {
  Lock lock(mutex_);
  privateTicket_ = storedTicket(privateItem_);
  sharedTicket_ = storedTicket(sharedItem_);
}

bool ZULPelagonVIDCertifier::_saveTicketToKeychain(const std::string& ticket, platform::Error* error) {
  Lock lock(mutex_);
  return saveTicketLocked(ticket, error);
}

bool ZULPelagonVIDCertifier::saveTicketLocked(const std::string& ticket, platform::Error* error) {
  auto write = [&](const std::unique_ptr<ZULKeychainItemWrapper>& item, std::optional<std::string>& property) {
    if (!item) return;
    // A failed write clears the copy in memory instead of keeping the old ticket. If the shared
    // write fails and the private one succeeds, ticketLocked therefore returns the new private
    // ticket, not a stale shared one.
    property = item->setObject(platform::Value(ticket), platform::keychain::kSecValueData) ? std::optional(ticket) : std::nullopt;
  };
  write(privateItem_, privateTicket_);
  write(sharedItem_, sharedTicket_);
  // One successful write is enough, since an empty optional does not equal any string.
  bool stored = privateTicket_ == ticket || sharedTicket_ == ticket;
  if (!stored && error) *error = vidError(kZULPelagonVIDErrorNotStored);
  return stored;
}

void ZULPelagonVIDCertifier::_resetVID() {
  Lock lock(mutex_);
  privateTicket_.reset();
  sharedTicket_.reset();
  temporaryTicket_.reset();
  if (privateItem_) privateItem_->resetKeychainItem();
  if (sharedItem_) sharedItem_->resetKeychainItem();
}

// --- the two commands ----------------------------------------------------------------------------

void ZULPelagonVIDCertifier::send(int64_t cmd, const std::vector<uint8_t>& body,
                                  std::function<void(std::optional<platform::Data>, std::optional<platform::Error>)> reply) {
  auto center = center_.lock();
  if (!center) return;
  auto settings = ZULOCPelagonCmdSettings::settings();
  settings->csSetCmdID(cmd, nullptr);
  // The reply's number is the request's plus 10000: 5010 gives 15010 and 5011 gives 15011.
  settings->scSetCmdID(cmd + 10000, nullptr);
  settings->setDataType(0);
  center->requestWithCmdSettings(
      settings, nullptr, platform::Data(body.begin(), body.end()),
      ZULOCPelagonRequest::DataCompletion([reply = std::move(reply)](std::shared_ptr<ZULPelagonResponseHeaders>,
                                                                    std::optional<platform::Data> data,
                                                                    std::optional<platform::Error> error) { reply(data, error); }));
}

void ZULPelagonVIDCertifier::failLater(const StringCompletion& completion, int64_t code) {
  // Deferred so that the completion runs after the requesting method has returned, on the main
  // queue, as it would for a reply.
  Queue::main().async([completion, code] { completion(std::nullopt, vidError(code)); });
}

void ZULPelagonVIDCertifier::_requestTicketWithCompletionHandler(StringCompletion completion) {
  ZUL_MVendorIDBase::CSVIDBaseIOSStruct inner;
  {
    Lock lock(mutex_);
    inner.sharedTicket = sharedTicket_.value_or("");
    // On the path from updateTicketIfNeeded no ticket is held, so both fields go out empty; a
    // direct call may carry stored ones.
    inner.ticket = privateTicket_ ? *privateTicket_ : temporaryTicket_.value_or("");
  }
  ZUL_MVendorIDBase::CSVIDBase outer;
  std::vector<uint8_t> body;
  // Two layers, in this order: the inner message becomes the outer one's data, and the outer one
  // becomes the body. The reply is unwrapped the opposite way, outer first.
  if (!ZULPelagonSerializeVellObject(inner, outer.data) || !ZULPelagonSerializeVellObject(outer, body)) {
    failLater(completion, kZULPelagonVIDErrorEncoding);
    return;
  }
  std::weak_ptr<ZULPelagonVIDCertifier> weak = weak_from_this();
  send(kTicketCmd, body, [weak, completion](std::optional<platform::Data> data, std::optional<platform::Error> error) {
    auto self = weak.lock();
    if (!self) return;
    if (error) return completion(std::nullopt, error);
    ZUL_MVendorIDBase::SCVIDBase outer;
    ZUL_MVendorIDBase::SCVIDBaseStruct inner;
    if (!data || !ZULPelagonDeserializeVellObject(outer, *data) || !ZULPelagonDeserializeVellObject(inner, outer.data))
      return completion(std::nullopt, vidError(kZULPelagonVIDErrorDecoding));
    // An empty ticket is reported as an error, which keeps the rule that no error means a usable
    // ticket.
    if (inner.ticket.empty()) return completion(std::nullopt, vidError(kZULPelagonVIDErrorEmptyTicket));
    completion(inner.ticket, std::nullopt);
  });
}

void ZULPelagonVIDCertifier::_requestVIDWithCompletionHandler(StringCompletion completion) {
  ZUL_MVendorIDBase::CSGetOpenidByTicket request;
  // ticket() takes the lock itself, so this method must not be called with it held. Unlike the
  // ticket request, this message is the body itself, with no outer layer.
  request.ticket = ticket().value_or("");
  std::vector<uint8_t> body;
  if (!ZULPelagonSerializeVellObject(request, body)) {
    failLater(completion, kZULPelagonVIDErrorEncoding);
    return;
  }
  std::weak_ptr<ZULPelagonVIDCertifier> weak = weak_from_this();
  send(kVIDCmd, body, [weak, completion](std::optional<platform::Data> data, std::optional<platform::Error> error) {
    auto self = weak.lock();
    if (!self) return;
    if (error) return completion(std::nullopt, error);
    ZUL_MVendorIDBase::SCGetOpenidByTicket reply;
    if (!data || !ZULPelagonDeserializeVellObject(reply, *data)) return completion(std::nullopt, vidError(kZULPelagonVIDErrorDecoding));
    if (reply.vid.empty()) return completion(std::nullopt, vidError(kZULPelagonVIDErrorEmptyVID));
    completion(reply.vid, std::nullopt);
  });
}

// --- state ---------------------------------------------------------------------------------------

bool ZULPelagonVIDCertifier::isUpdatingTicket() const {
  Lock lock(mutex_);
  return isUpdatingTicket_;
}
std::optional<std::string> ZULPelagonVIDCertifier::privateTicket() const {
  Lock lock(mutex_);
  return privateTicket_;
}
std::optional<std::string> ZULPelagonVIDCertifier::sharedTicket() const {
  Lock lock(mutex_);
  return sharedTicket_;
}
std::optional<std::string> ZULPelagonVIDCertifier::temporaryTicket() const {
  Lock lock(mutex_);
  return temporaryTicket_;
}
size_t ZULPelagonVIDCertifier::countOfVIDCompletions() const {
  Lock lock(mutex_);
  // Drops to zero as soon as callbackVID takes the list, which is before those completions have
  // run.
  return VIDCompletions_.size();
}

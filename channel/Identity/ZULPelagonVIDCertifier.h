// The VID ticket of one centre: kept in two keychain items (a private one, "ZULPelagonVID", and a
// shared one in the configured access group, "ZULPelagonVID:<customerID>"), requested from the back
// end (command 5010) and resolved into a VID (command 5011). Every envelope carries the current
// ticket when there is one.
//
// Inactive unless the configuration's requiresVID is set: at start the stored tickets are loaded
// and reconciled, and only with requiresVID on is a missing ticket requested then.
//
// Errors of "ZULPelagonVIDErrorDomain": -1002 the ticket was stored in neither item, -1011 the
// ticket reply holds no ticket, -1012 the VID reply holds no VID, -1013 a request body did not
// encode, -1014 a reply did not decode (or had no data).
//
// Thread-safety: the tickets, the flag and the completion list are guarded by the certifier's plain
// lock. It is released before a completion runs or a request is sent; replies arrive on the main
// queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channel/Core/ZULPelagonComponents.h"
#include "components/DornComponents/Foundation/ZULKeychainItemWrapper.h"

inline constexpr const char* kZULPelagonVIDKeychainIdentifier = "ZULPelagonVID";

enum ZULPelagonVIDErrorCode : int64_t {
  kZULPelagonVIDErrorNotStored = -1002,
  kZULPelagonVIDErrorEmptyTicket = -1011,
  kZULPelagonVIDErrorEmptyVID = -1012,
  kZULPelagonVIDErrorEncoding = -1013,
  kZULPelagonVIDErrorDecoding = -1014,
};

class ZULPelagonVIDCertifier final : public ZULPelagonVIDCertifying,
                                     public std::enable_shared_from_this<ZULPelagonVIDCertifier> {
 public:
  using VIDCompletion = std::function<void(std::optional<std::string> VID, std::optional<platform::Error> error)>;
  using StringCompletion = std::function<void(std::optional<std::string>, std::optional<platform::Error>)>;

  static std::shared_ptr<ZULPelagonVIDCertifier> initWithPelagonCenter(ZULPelagonCenter& center);

  // The first non-empty of the shared, the private and the temporary ticket.
  std::optional<std::string> ticket() const override;
  void fetchVID(VIDCompletion completion) override;
  void updateTicketIfNeeded();
  void parseVIDIfNeeded();
  void callbackVID(const std::optional<std::string>& VID, const std::optional<platform::Error>& error);
  void _loadTicketsInKeychain();
  bool _saveTicketToKeychain(const std::string& ticket, platform::Error* error);
  void _requestTicketWithCompletionHandler(StringCompletion completion);
  void _requestVIDWithCompletionHandler(StringCompletion completion);
  void _resetVID() override;

  bool isUpdatingTicket() const;
  std::optional<std::string> privateTicket() const;
  std::optional<std::string> sharedTicket() const;
  std::optional<std::string> temporaryTicket() const;
  bool hasPrivateKeychainItem() const { return privateItem_ != nullptr; }
  bool hasSharedKeychainItem() const { return sharedItem_ != nullptr; }
  size_t countOfVIDCompletions() const;

 private:
  // With mutex_ held.
  std::optional<std::string> ticketLocked() const;
  bool saveTicketLocked(const std::string& ticket, platform::Error* error);
  explicit ZULPelagonVIDCertifier(ZULPelagonCenter& center);
  void start();
  // 5010 / 5011 through the centre's object request API; the reply body or the error.
  void send(int64_t cmd, const std::vector<uint8_t>& body,
            std::function<void(std::optional<platform::Data>, std::optional<platform::Error>)> reply);
  void failLater(const StringCompletion& completion, int64_t code);

  mutable std::mutex mutex_;
  std::vector<VIDCompletion> VIDCompletions_;
  bool isUpdatingTicket_ = false;
  std::weak_ptr<ZULPelagonCenter> center_;
  std::unique_ptr<ZULKeychainItemWrapper> privateItem_;
  std::unique_ptr<ZULKeychainItemWrapper> sharedItem_;
  std::optional<std::string> privateTicket_;
  std::optional<std::string> sharedTicket_;
  std::optional<std::string> temporaryTicket_;
};

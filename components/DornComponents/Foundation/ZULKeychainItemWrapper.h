// One generic-password keychain item, found by its identifier (kSecAttrGeneric) and optional
// access group, with its attributes and secret held in memory.
//
// Made, it loads the item when the keychain has one (its attributes, and the secret decoded as
// UTF-8 text under kSecValueData); otherwise it starts with empty account, label, description and
// value ("") plus the identifier and the access group.
//
// setObject writes the whole item (adding it when the keychain has none, else updating it) and
// changes the copy in memory only when the keychain accepted the write, so a failed write is
// reported now and tried again by the next call with the same value. resetKeychainItem deletes the
// item and empties account, label, description and value; the identifier and access group stay,
// so later writes still reach the item this wrapper finds.
//
// The secret is never logged.
//
// Thread-safety: none; use one wrapper from one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain/Keychain.h"
#include "platform/value/Value.h"

class ZULKeychainItemWrapper {
 public:
  // initWithIdentifier:accessGroup: on the keychain of the effective user, or on the given one.
  ZULKeychainItemWrapper(std::string identifier, std::optional<std::string> accessGroup);
  ZULKeychainItemWrapper(std::string identifier, std::optional<std::string> accessGroup,
                         platform::keychain::Keychain keychain);

  // The value of one attribute (kSecValueData, kSecAttrAccount, ...); null when absent.
  platform::Value objectForKey(std::string_view key) const;
  // True when the keychain holds value under key afterwards (also when nothing had to change).
  bool setObject(platform::Value value, std::string_view key);
  // True when the item is gone from the keychain (or was never there).
  bool resetKeychainItem();

  const platform::Dictionary& genericPasswordQuery() const { return genericPasswordQuery_; }

 private:
  void resetItemData();
  platform::Dictionary dictionaryToSecItemFormat(const platform::Dictionary& item) const;
  platform::Dictionary secItemFormatToDictionary(const platform::Dictionary& attributes) const;
  bool writeToKeychain(const platform::Dictionary& item);

  platform::keychain::Keychain keychain_;
  platform::Dictionary genericPasswordQuery_;
  platform::Dictionary keychainItemData_;
};

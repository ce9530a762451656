// The keychain: generic-password items kept for one user, with the item calls of the platform's
// keychain service (copy matching, add, update, delete) and its statuses.
//
// Storage: one store per user, the binary property list
//   R/home/<user>/Library/Keychains/login.keychain.plist
// (R is the root directory, platform/root). The folder is created with mode 0700 and the store
// with mode 0600; every change is written atomically (a temporary file in the same folder, flushed,
// renamed over the store) while an exclusive lock on the folder is held, after re-reading the
// store, so processes of the user changing items at the same time never lose each other's changes.
// The store is opened without following a symbolic link and must be a regular file. A store that
// cannot be parsed is moved aside to "<store>.corrupt" by the next change; until then it holds no
// items. The protection of the secrets is the store's file mode: this platform has no login
// password to derive a key from.
//
// Items: a dictionary of attributes (string keys, property-list values) plus the secret under
// kSecValueData (data). Only the class kSecClassGenericPassword exists. An item's identity is its
// class, kSecAttrGeneric, kSecAttrAccount, kSecAttrService and kSecAttrAccessGroup (an absent
// attribute counts as ""): adding or updating into an identity that another item has is
// errSecDuplicateItem.
//
// Queries: kSecClass is required (errSecParam without it, or for another class). Every other
// attribute of the query must be equal in an item for the item to match; kSecMatchLimit (one, the
// default, or all), kSecReturnAttributes and kSecReturnData select what copyMatching returns:
//   attributes only    the item's attributes (with its class, without the secret)
//   data only          the secret (data)
//   both               the attributes with the secret under kSecValueData
//   neither            nothing (result stays null); the status still says whether an item matched
// With kSecMatchLimitAll the result is an array of those, in the order the items were added.
//
// Secrets are never logged and never part of an error's text.
//
// Thread-safety: every function may be called from any thread and from several processes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/value/Value.h"

namespace platform::keychain {

using OSStatus = int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecIO = -36;              // the store could not be read or written
inline constexpr OSStatus errSecParam = -50;           // a malformed query or attribute
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;

// Attribute and query keys.
inline constexpr std::string_view kSecClass = "class";
inline constexpr std::string_view kSecClassGenericPassword = "genericPassword";
inline constexpr std::string_view kSecAttrGeneric = "generic";
inline constexpr std::string_view kSecAttrAccessGroup = "accessGroup";
inline constexpr std::string_view kSecAttrAccount = "account";
inline constexpr std::string_view kSecAttrService = "service";
inline constexpr std::string_view kSecAttrLabel = "label";
inline constexpr std::string_view kSecAttrDescription = "description";
inline constexpr std::string_view kSecAttrComment = "comment";
inline constexpr std::string_view kSecValueData = "valueData";
inline constexpr std::string_view kSecMatchLimit = "matchLimit";
inline constexpr std::string_view kSecMatchLimitOne = "one";
inline constexpr std::string_view kSecMatchLimitAll = "all";
inline constexpr std::string_view kSecReturnAttributes = "returnAttributes";
inline constexpr std::string_view kSecReturnData = "returnData";

class Keychain {
 public:
  // The store at path (tests and tools; the system uses forUser and current).
  explicit Keychain(std::string path);
  // The store of a user under the current root. Throws std::invalid_argument for a user name that
  // is not one path component (platform/root homeOf).
  static Keychain forUser(std::string_view userName);
  // The store of the process's effective user.
  static Keychain current();

  const std::string& path() const { return path_; }

  OSStatus copyMatching(const Dictionary& query, Value* result) const;
  // attributes: kSecClass, the item's attributes and kSecValueData; kSecReturn* keys ask for the
  // new item as copyMatching would give it.
  OSStatus add(const Dictionary& attributes, Value* result);
  // Applies attributesToUpdate (attributes and/or kSecValueData; no class, match or return keys) to
  // every matching item.
  OSStatus update(const Dictionary& query, const Dictionary& attributesToUpdate);
  // Deletes every matching item.
  OSStatus remove(const Dictionary& query);

 private:
  std::string path_;
};

// The item calls on the store of the process's effective user.
OSStatus SecItemCopyMatching(const Dictionary& query, Value* result);
OSStatus SecItemAdd(const Dictionary& attributes, Value* result);
OSStatus SecItemUpdate(const Dictionary& query, const Dictionary& attributesToUpdate);
OSStatus SecItemDelete(const Dictionary& query);

}  // namespace platform::keychain

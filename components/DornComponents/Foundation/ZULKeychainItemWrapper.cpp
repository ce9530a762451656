/*
 * Mirrors one keychain item in a dictionary. genericPasswordQuery_ is filled once by the
 * constructor and finds the item; keychainItemData_ holds its attributes and the secret as text.
 * Reads use only the copy in memory, while setObject builds a changed copy, writes it through
 * writeToKeychain and then adopts it. The two format functions convert between the copy, with its
 * text secret, and the keychain's form, with a secret of bytes and a class.
 */
#include "components/DornComponents/Foundation/ZULKeychainItemWrapper.h"

#include <utility>

using platform::Data;
using platform::Dictionary;
using platform::Value;
using namespace platform::keychain;

ZULKeychainItemWrapper::ZULKeychainItemWrapper(std::string identifier, std::optional<std::string> accessGroup)
    : ZULKeychainItemWrapper(std::move(identifier), std::move(accessGroup), Keychain::current()) {}

ZULKeychainItemWrapper::ZULKeychainItemWrapper(std::string identifier, std::optional<std::string> accessGroup,
                                               Keychain keychain)
    : keychain_(std::move(keychain)) {
  // The query must be complete before the lookup and before resetItemData, which copies the
  // identifier and group from it.
  genericPasswordQuery_.set(Value(kSecClass), Value(kSecClassGenericPassword));
  genericPasswordQuery_.set(Value(kSecAttrGeneric), Value(identifier));
  if (accessGroup) genericPasswordQuery_.set(Value(kSecAttrAccessGroup), Value(*accessGroup));
  genericPasswordQuery_.set(Value(kSecMatchLimit), Value(kSecMatchLimitOne));
  // Asks for the attributes of a single match, so a hit comes back as one dictionary without the
  // secret; secItemFormatToDictionary fetches that separately.
  genericPasswordQuery_.set(Value(kSecReturnAttributes), Value(true));

  Value found;
  if (keychain_.copyMatching(genericPasswordQuery_, &found) == errSecSuccess && found.isDictionary()) {
    keychainItemData_ = secItemFormatToDictionary(*found.asDictionary());
  } else {
    resetItemData();
  }
}

void ZULKeychainItemWrapper::resetItemData() {
  keychainItemData_ = Dictionary{{Value(kSecAttrAccount), Value("")},
                                 {Value(kSecAttrLabel), Value("")},
                                 {Value(kSecAttrDescription), Value("")},
                                 {Value(kSecValueData), Value("")}};
  keychainItemData_.set(Value(kSecAttrGeneric), genericPasswordQuery_[kSecAttrGeneric]);
  if (const Value* group = std::as_const(genericPasswordQuery_).find(kSecAttrAccessGroup)) {
    keychainItemData_.set(Value(kSecAttrAccessGroup), *group);
  }
}

Value ZULKeychainItemWrapper::objectForKey(std::string_view key) const { return keychainItemData_[key]; }

bool ZULKeychainItemWrapper::setObject(Value value, std::string_view key) {
  // An absent key reads as null, so contains is needed to tell a stored null from no entry. An
  // equal value skips the keychain altogether.
  if (keychainItemData_[key] == value && keychainItemData_.contains(key)) return true;
  // Works on a copy so that a refused write leaves keychainItemData_ untouched.
  Dictionary next = keychainItemData_;
  next.set(Value(key), std::move(value));
  if (!writeToKeychain(next)) return false;
  keychainItemData_ = std::move(next);
  return true;
}

bool ZULKeychainItemWrapper::resetKeychainItem() {
  if (!keychainItemData_.empty()) {
    OSStatus status = keychain_.remove(dictionaryToSecItemFormat(keychainItemData_));
    // An item that was not there counts as deleted. Any other failure returns before the values in
    // memory are emptied.
    if (status != errSecSuccess && status != errSecItemNotFound) return false;
  }
  resetItemData();
  return true;
}

Dictionary ZULKeychainItemWrapper::dictionaryToSecItemFormat(const Dictionary& item) const {
  Dictionary out = item;
  out.set(Value(kSecClass), Value(kSecClassGenericPassword));
  // Only a text secret is turned into bytes; a value of another kind passes through unchanged.
  if (const Value* secret = item.find(kSecValueData); secret && secret->isString()) {
    const std::string& text = *secret->asString();
    out.set(Value(kSecValueData), Value(Data(text.begin(), text.end())));
  }
  return out;
}

Dictionary ZULKeychainItemWrapper::secItemFormatToDictionary(const Dictionary& attributes) const {
  Dictionary out = attributes;
  // The attributes already found serve as the second search, now asking for the secret's bytes.
  Dictionary query = attributes;
  query.set(Value(kSecClass), Value(kSecClassGenericPassword));
  query.set(Value(kSecReturnData), Value(true));
  Value secret;
  // If this lookup fails, the attributes are still returned, without a decoded secret.
  if (keychain_.copyMatching(query, &secret) == errSecSuccess) {
    if (auto bytes = secret.asData()) out.set(Value(kSecValueData), Value(std::string(bytes->begin(), bytes->end())));
  }
  return out;
}

// Looks the item up afresh on each write, since it may have been added or deleted since this
// wrapper loaded it.
bool ZULKeychainItemWrapper::writeToKeychain(const Dictionary& item) {
  Value found;
  OSStatus status = keychain_.copyMatching(genericPasswordQuery_, &found);
  if (status == errSecItemNotFound) return keychain_.add(dictionaryToSecItemFormat(item), nullptr) == errSecSuccess;
  // Only "not found" leads to an add; another error stops here, as it does not show whether the
  // item exists.
  if (status != errSecSuccess || !found.isDictionary()) return false;
  // The attributes just found select the item to update, so its old values pick it out while the
  // new ones go in attributes.
  Dictionary updateQuery = *found.asDictionary();
  updateQuery.set(Value(kSecClass), Value(genericPasswordQuery_[kSecClass]));
  Dictionary attributes = dictionaryToSecItemFormat(item);
  // The class belongs to the search in updateQuery, not to the values being changed.
  attributes.remove(Value(kSecClass));
  return keychain_.update(updateQuery, attributes) == errSecSuccess;
}

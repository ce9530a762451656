/*
 * Keeps generic-password items in a property-list file and answers queries on them. Each call
 * first checks its dictionaries, which lets the later helpers dereference keys and values without
 * testing them again. Lookups then read the file without a lock, while add, update and remove go
 * through mutate, which holds the folder lock across reading, editing in memory and writing back.
 * A Keychain object holds just the path and caches no items, so each call works on what the file
 * holds at that moment.
 */
#include "platform/keychain/Keychain.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "platform/fs/FileSystem.h"
#include "platform/fs/FolderLock.h"
#include "platform/plist/Plist.h"
#include "platform/root/Root.h"

namespace platform::keychain {

namespace {

constexpr std::string_view kItemsKey = "items";
constexpr std::string_view kVersionKey = "version";
// 16 MiB. A larger file is treated as corrupt, not as a read error, so the next change moves it
// aside.
constexpr size_t kMaxStoreBytes = size_t(16) << 20;

// These keys steer a call and describe no item: matches skips them and add leaves them out of what
// it stores.
bool isControlKey(std::string_view key) {
  return key == kSecMatchLimit || key == kSecReturnAttributes || key == kSecReturnData;
}

// The attribute values an item may carry: what a property list stores, short of collections.
bool isAttributeValue(const Value& v) {
  return v.isString() || v.isNumber() || v.isData() || v.isDate();
}

OSStatus checkClass(const Dictionary& d) {
  const Value& cls = d[kSecClass];
  // A missing class fails the string test just as a value of another type does, and the test must
  // come before the dereference.
  if (!cls.isString() || *cls.asString() != kSecClassGenericPassword) return errSecParam;
  return errSecSuccess;
}

// Must succeed before matches is called, which dereferences every key as a string.
OSStatus checkQuery(const Dictionary& query) {
  if (OSStatus s = checkClass(query)) return s;
  for (const auto& [key, value] : query) {
    auto name = key.asString();
    if (!name) return errSecParam;
    if (*name == kSecMatchLimit) {
      auto limit = value.asString();
      if (!limit || (*limit != kSecMatchLimitOne && *limit != kSecMatchLimitAll)) return errSecParam;
    } else if (*name == kSecReturnAttributes || *name == kSecReturnData) {
      // Integers are accepted as flags beside booleans; wants turns either into a bool.
      if (value.kind() != Value::Kind::Bool && !value.isInteger()) return errSecParam;
    } else if (!isAttributeValue(value)) {
      return errSecParam;
    }
  }
  return errSecSuccess;
}

// Attributes given to add or update: plain attributes and a data secret.
OSStatus checkAttributes(const Dictionary& attrs, bool forAdd) {
  for (const auto& [key, value] : attrs) {
    auto name = key.asString();
    if (!name) return errSecParam;
    if (*name == kSecClass) {
      if (!forAdd) return errSecParam;
      // The value of the class is checked once at the end, by checkClass, which also catches an
      // add that has no class at all.
      continue;
    }
    if (*name == kSecMatchLimit) return errSecParam;
    if (*name == kSecReturnAttributes || *name == kSecReturnData) {
      if (!forAdd) return errSecParam;
      continue;
    }
    // The secret must be data, so text is refused there, while any other attribute may be a
    // string, number, data or date.
    if (*name == kSecValueData ? !value.isData() : !isAttributeValue(value)) return errSecParam;
  }
  return forAdd ? checkClass(attrs) : errSecSuccess;
}

bool matches(const Dictionary& item, const Dictionary& query) {
  for (const auto& [key, value] : query) {
    std::string_view name = *key.asString();
    // A secret in the query is ignored, not compared, so it never narrows the match. A query with
    // nothing but the class selects every item of that class.
    if (isControlKey(name) || name == kSecValueData) continue;
    const Value* have = item.find(name);
    // An absent attribute does not equal "" here, unlike in sameIdentity: a query for account ""
    // passes over an item that has no account.
    if (!have || !(*have == value)) return false;
  }
  return true;
}

// An item without an account and one with account "" are the same item here. Attributes outside
// this list, such as the label, do not tell items apart.
bool sameIdentity(const Dictionary& a, const Dictionary& b) {
  static const Value empty("");
  for (std::string_view key : {kSecClass, kSecAttrGeneric, kSecAttrAccount, kSecAttrService, kSecAttrAccessGroup}) {
    const Value* x = a.find(key);
    const Value* y = b.find(key);
    if (!((x ? *x : empty) == (y ? *y : empty))) return false;
  }
  return true;
}

bool wants(const Dictionary& query, std::string_view key) { return query[key].boolValue(); }

// An item stored without a secret yields empty data when the secret is asked for, so the caller
// gets the same shape either way. With neither flag the result is a null value.
Value resultFor(const Dictionary& item, bool attributes, bool data) {
  const Value* secret = item.find(kSecValueData);
  if (attributes) {
    Dictionary d = item;
    d.remove(Value(kSecValueData));
    if (data) d.set(Value(kSecValueData), secret ? *secret : Value(Data{}));
    return Value(std::move(d));
  }
  if (data) return secret ? *secret : Value(Data{});
  return Value();
}

// Reads the items of the store. A missing store has none. corrupt is set (and no items returned)
// when the store's content is not a store; errSecIO when it cannot be read or is not a regular
// file (a link, a folder, a device).
OSStatus readStore(const std::string& path, Array& items, bool& corrupt) {
  items.clear();
  corrupt = false;
  // O_NOFOLLOW makes the open fail on a link. O_NONBLOCK keeps it from waiting for a writer when
  // the path is a FIFO, which the S_ISREG test then refuses.
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Only ENOENT means an empty store. Any other failure, such as a missing permission or a file
  // where a folder should be, must not look like "no items", or a change would go on to write a
  // new store.
  if (!fd) return errno == ENOENT ? errSecSuccess : errSecIO;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return errSecIO;
  if (size_t(st.st_size) > kMaxStoreBytes) {
    corrupt = true;
    return errSecSuccess;
  }
  std::string bytes;
  if (fs::readAll(fd.get(), bytes) != 0) return errSecIO;
  auto decoded = plist::decode(bytes);
  // list points into decoded, which therefore has to stay alive until the items are copied out.
  const Value* list = decoded ? &(*decoded)[kItemsKey] : nullptr;
  if (!list || !list->isArray()) {
    corrupt = true;
    return errSecSuccess;
  }
  // asDict dereferences without a test, so one element that is not a dictionary rejects the whole
  // store.
  for (const Value& item : *list->asArray()) {
    if (!item.isDictionary()) {
      corrupt = true;
      items.clear();
      return errSecSuccess;
    }
  }
  items = *list->asArray();
  return errSecSuccess;
}

// The folder of the store, made when missing (0700), refused when it is not a real folder.
OSStatus prepareFolder(const std::string& dir) {
  if (!fs::createDirectories(fs::deletingLastPathComponent(dir), 0755)) return errSecIO;
  // An existing entry is accepted here and judged by lstat below, which does not follow links, so
  // a link to a folder is refused too. An existing folder keeps its mode.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errSecIO;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return errSecIO;
  return errSecSuccess;
}

const Dictionary& asDict(const Value& v) { return *v.asDictionary(); }

}  // namespace

Keychain::Keychain(std::string path) : path_(std::move(path)) {}

Keychain Keychain::forUser(std::string_view userName) {
  return Keychain(root::inHome(root::homeOf(userName), "Library/Keychains/login.keychain.plist"));
}

Keychain Keychain::current() { return forUser(root::effectiveUserName()); }

namespace {

// Re-reads the store under the folder lock, lets change edit the items and writes them back when
// it returns success.
OSStatus mutate(const std::string& path, const std::function<OSStatus(Array&)>& change) {
  std::string dir = fs::deletingLastPathComponent(path);
  if (OSStatus s = prepareFolder(dir)) return s;
  // The lock is on the folder because each write replaces the store file, and a lock on the old
  // file would not hold back a process opening the new one. It lasts until this function returns,
  // and the folder must exist first.
  fs::FolderLock lock(dir);
  if (!lock.locked()) return errSecIO;
  Array items;
  bool corrupt = false;
  if (OSStatus s = readStore(path, items, corrupt)) return s;
  // This runs before change, so a damaged store is moved aside even when the change then fails,
  // for instance with errSecItemNotFound. An earlier ".corrupt" file is replaced.
  if (corrupt && ::rename(path.c_str(), (path + ".corrupt").c_str()) != 0) return errSecIO;
  // On failure the edited array is simply dropped and the file stays as it was, so a change may
  // edit first and check afterwards.
  if (OSStatus s = change(items)) return s;
  Dictionary store{{Value(kVersionKey), Value(int64_t(1))}, {Value(kItemsKey), Value(std::move(items))}};
  auto bytes = plist::encodeBinary(Value(std::move(store)));
  if (!bytes) return errSecIO;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!fs::writeFileAtomically(path, text, 0600)) return errSecIO;
  return errSecSuccess;
}

// Compares every pair, n(n-1)/2 of them: 780 for 40 items. No items or a single one is unique.
bool unique(const Array& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    for (size_t j = i + 1; j < items.size(); ++j) {
      if (sameIdentity(asDict(items[i]), asDict(items[j]))) return false;
    }
  }
  return true;
}

}  // namespace

OSStatus Keychain::copyMatching(const Dictionary& query, Value* result) const {
  if (result) *result = Value();
  if (OSStatus s = checkQuery(query)) return s;
  Array items;
  bool corrupt = false;
  if (OSStatus s = readStore(path_, items, corrupt)) return s;
  // Without a limit in the query this is false, and the loop stops at the first match in stored
  // order.
  bool all = query[kSecMatchLimit] == Value(kSecMatchLimitAll);
  bool attributes = wants(query, kSecReturnAttributes);
  bool data = wants(query, kSecReturnData);
  Array found;
  for (const Value& item : items) {
    if (!matches(asDict(item), query)) continue;
    // When neither flag is set this adds a null value, but found is then no longer empty, and that
    // is what decides the status.
    found.push_back(resultFor(asDict(item), attributes, data));
    if (!all) break;
  }
  if (found.empty()) return errSecItemNotFound;
  if (result && (attributes || data)) *result = all ? Value(std::move(found)) : std::move(found.front());
  return errSecSuccess;
}

OSStatus Keychain::add(const Dictionary& attributes, Value* result) {
  if (result) *result = Value();
  if (OSStatus s = checkAttributes(attributes, true)) return s;
  Dictionary item;
  for (const auto& [key, value] : attributes) {
    if (!isControlKey(*key.asString())) item.set(key, value);
  }
  OSStatus s = mutate(path_, [&](Array& items) {
    for (const Value& other : items) {
      if (sameIdentity(asDict(other), item)) return errSecDuplicateItem;
    }
    // A copy is stored, not a move, because item is still needed for the result after mutate
    // returns.
    items.push_back(Value(item));
    return errSecSuccess;
  });
  if (s == errSecSuccess && result) {
    *result = resultFor(item, wants(attributes, kSecReturnAttributes), wants(attributes, kSecReturnData));
  }
  return s;
}

OSStatus Keychain::update(const Dictionary& query, const Dictionary& attributesToUpdate) {
  if (OSStatus s = checkQuery(query)) return s;
  if (OSStatus s = checkAttributes(attributesToUpdate, false)) return s;
  return mutate(path_, [&](Array& items) {
    bool any = false;
    for (Value& item : items) {
      if (!matches(asDict(item), query)) continue;
      any = true;
      // Each item is tested once, before its own edit, so new values cannot make it match again.
      for (const auto& [key, value] : attributesToUpdate) item.mutableDictionary()->set(key, value);
    }
    if (!any) return errSecItemNotFound;
    // Checked after all the edits, since two matching items can collide with each other: accounts
    // "a" and "b" both set to "c" give a duplicate, and nothing is written.
    return unique(items) ? errSecSuccess : errSecDuplicateItem;
  });
}

OSStatus Keychain::remove(const Dictionary& query) {
  if (OSStatus s = checkQuery(query)) return s;
  return mutate(path_, [&](Array& items) {
    size_t before = items.size();
    std::erase_if(items, [&](const Value& item) { return matches(asDict(item), query); });
    // Reporting an error when nothing was erased also keeps mutate from rewriting an unchanged
    // store.
    return items.size() == before ? errSecItemNotFound : errSecSuccess;
  });
}

// The user is looked up again on every call, so a change of the effective user takes effect at the
// next one.
OSStatus SecItemCopyMatching(const Dictionary& query, Value* result) {
  return Keychain::current().copyMatching(query, result);
}
OSStatus SecItemAdd(const Dictionary& attributes, Value* result) { return Keychain::current().add(attributes, result); }
OSStatus SecItemUpdate(const Dictionary& query, const Dictionary& attributesToUpdate) {
  return Keychain::current().update(query, attributesToUpdate);
}
OSStatus SecItemDelete(const Dictionary& query) { return Keychain::current().remove(query); }

}  // namespace platform::keychain

/*
 * Keeps key-value entries in two layers, a memory cache and a dictionary archived to disk, and
 * stores object files in one folder per type below a private root. Entries are read in plain
 * blocks of keyValueQueue_ and changed in barrier blocks; a persistent change archives the whole
 * dictionary inside its barrier and hands the bytes to fileQueue_, then subscribers are told
 * outside the queue. Subscriptions have a queue of their own, while lock_ guards the lazily made
 * members and the record of checked folders. An object file is found again through its name, which
 * the write's completion delivers and which has to be saved under a key before the WithKey methods
 * can reach it.
 */
#include "crashreport/store/FNCDataManager.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "crashreport/codec/FNCVell.h"
#include "platform/archive/Archive.h"
#include "platform/dispatch/Queue.h"
#include "platform/fs/FileSystem.h"
#include "platform/log/Log.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/root/Root.h"

namespace fennic {

using platform::Data;
using platform::Dictionary;
using platform::Error;

namespace {

// One switch for the whole process, shared by every store; atomic because log calls come from
// several queues.
std::atomic<bool> gDebugLog{false};

template <class... Args>
void debugLog(std::string_view fmt, const Args&... args) {
  // Relaxed order is enough since the flag publishes no other data: a call that races with the
  // switch just logs or skips its line.
  if (gDebugLog.load(std::memory_order_relaxed)) AG_LOG_PLAIN(fmt, args...);
}

// Reading and deleting by path both refuse a path without this text, so changing it would leave
// files already on disk unreadable.
constexpr std::string_view kFilePrefix = "fennic-data-";
// Serves twice: as the first folder of the live root, and as the name pattern by which
// removeOldFolder picks folders to remove.
constexpr std::string_view kRootPrefix = "com.veltrano.fennic";

// Settings and key-value entries share a folder and are kept apart by their file names. Types
// without a case, such as FNCPersistenceTypeGray, give null, and their files land directly in the
// root.
const char* folderOf(int type) {
  switch (type) {
    case FNCPersistenceTypeDefault: return "Data";
    case FNCPersistenceTypeSettings: case FNCPersistenceTypeKeyValue: return "SettingData";
    case FNCPersistenceTypeCrash: return "CrashData";
    case FNCPersistenceTypeBlock: return "BlockData";
    case FNCPersistenceTypeAnalytics: return "AnalyticsData";
    case FNCPersistenceTypeHotfix: return "HotfixData";
    default: return nullptr;  // the root itself
  }
}

platform::archive::AllowedClasses allowedClasses() {
  auto names = messageClassNames();
  return platform::archive::AllowedClasses(names.begin(), names.end());
}

// A trial encoding whose result is thrown away, so that a caller can be refused before anything is
// changed or queued.
bool isArchivable(const Value& v) { return platform::archive::encodeTree(v).ok(); }

// The keyed archive of a value, as file bytes; nothing when it cannot be made.
std::optional<std::string> archiveBytes(const Value& v) {
  auto r = platform::archive::encode(v);
  if (!r.ok()) return std::nullopt;
  return std::string(r->begin(), r->end());
}

// A missing passwd entry, a null name and a name that isValidUserName rejects all end in the home
// of root, so the function always has a path to return.
std::string userApplicationSupport() {
  const passwd* pw = getpwuid(getuid());
  std::string user = pw && pw->pw_name ? pw->pw_name : "root";
  if (!platform::root::isValidUserName(user)) user = "root";
  return platform::root::inHome(platform::root::homeOf(user), "Library/Application Support");
}

}  // namespace

// Every error made here carries code 100, so callers can tell them apart by the description alone.
Error errorWithDescription(const std::string& description) {
  return Error::withDescription(std::string(FennicErrorDomain), 100,
                                description.empty() ? std::string("unknown error") : description);
}

std::string generateUUID() {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, hence the loop
    // that continues at b + got.
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) {
      got += size_t(n);
    } else if (errno != EINTR) {
      break;  // no random source: the rest stays zero rather than spinning for ever
    }
  }
  // Marks the UUID as version 4 in the high half of byte 6: 0xB7 becomes 0x47.
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);
  // Sets the two top bits of byte 8 to the standard variant, binary 10: 0xF2 becomes 0xB2.
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the groups 8-4-4-4-12, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// ---- subscriptions' model ------------------------------------------------------------------------

FNCDataManagerKVOModel::FNCDataManagerKVOModel(FNCSubscriberRef subscriber, std::string k) : key(std::move(k)) {
  if (subscriber) subscribers.push_back(std::move(subscriber));
}

// Compares addresses: two equal but separate subscriber objects count as two.
bool FNCDataManagerKVOModel::contains(const FNCDataManagerKVOProtocol* s) const {
  return std::any_of(subscribers.begin(), subscribers.end(), [s](const FNCSubscriberRef& r) { return r.get() == s; });
}

std::string FNCDataManagerKVOModel::description() const {
  std::string set = "{(\n";
  for (auto& s : subscribers) set += "    " + platform::log::format("%p", static_cast<const void*>(s.get())) + "\n";
  set += ")}";
  return "key:" + key + "\nSubscriber:\n" + set;
}

// ---- the store ---------------------------------------------------------------------------------

FNCDataManager& FNCDataManager::sharedManager() {
  // Since this instance is not destroyed, nothing drains its file queue at exit; a process that
  // needs its last writes on disk has to call waitForFileOperations() first.
  static FNCDataManager* m = new FNCDataManager(userApplicationSupport());  // lives for the process
  return *m;
}

FNCDataManager::FNCDataManager(std::string applicationSupportFolder)
    : applicationSupport_(std::move(applicationSupportFolder)) {
  namespace fs = platform::fs;
  if (!fs::exists(applicationSupport_)) {
    // A failure is logged and the object is still built; openStoreFolder tries to make the folder
    // again when a path is needed.
    auto st = fs::createDirectories(applicationSupport_, 0700);
    if (!st.ok()) {
      AG_LOG_PLAIN("[Fennic][Error] %@", st.error().localizedDescription());
    } else {
      // Nothing on this platform backs up a user's Application Support: excluding it always works.
      debugLog("[Fennic][Debug] Exclude %@ from backup",
               std::filesystem::path(applicationSupport_).filename().string());
    }
  }
}

// Queued file operations hold a bare this, so they must finish before the members go.
FNCDataManager::~FNCDataManager() { fileQueue_.waitUntilAllFinished(); }

void FNCDataManager::setDebugLogEnabled(bool on) { gDebugLog = on; }
bool FNCDataManager::isDebugLogEnabled() { return gDebugLog; }

Dictionary& FNCDataManager::cacheLocked() {
  // The lock covers just the creation, as two readers may arrive here at once. The returned
  // reference is used after it is released and depends on the caller being inside a block of the
  // key-value queue.
  std::lock_guard g(lock_);
  if (!keyValueCache_) keyValueCache_.emplace();
  return *keyValueCache_;
}

// Called inside a block of the key-value queue, which guards the dictionary itself.
Dictionary& FNCDataManager::storageLocked() {
  {
    // Released again before the load below, because fileInFolder leads to fennicRootFilePath and
    // ensureFolder, which take lock_ themselves.
    std::lock_guard g(lock_);
    if (keyValueStorage_) return *keyValueStorage_;
  }
  Dictionary loaded;
  std::string path = fileInFolder(FNCPersistenceTypeKeyValue, fileNameForPersitenceType(FNCPersistenceTypeKeyValue));
  Value v = readArchivedFile(path);
  if (auto d = v.asDictionary()) {
    loaded = *d;
    for (const auto& [k, value] : loaded)
      debugLog("[Fennic][Debug] savedKV key:%@, value:%@", k.description(), value.description());
  } else if (platform::fs::exists(path)) {
    // Tolerated: the store starts empty and the next persistent write replaces the file.
    AG_LOG_PLAIN("[Fennic][Error] stored entries unreadable, starting empty: %@", path);
  }
  std::lock_guard g(lock_);
  // Two readers can both have loaded the file. The first result stays, so a reference already
  // handed out is not replaced under its user; the second copy is dropped.
  if (!keyValueStorage_) keyValueStorage_ = std::move(loaded);
  return *keyValueStorage_;
}

// A null value removes the entry. Refused arguments and cache writes complete on the calling
// thread; a persistent write completes from the file queue once the file is written, or inside the
// barrier if the dictionary cannot be archived.
void FNCDataManager::saveValue(const Value& value, const Value& key, bool persistence, Completion completion) {
  debugLog("[Fennic][Debug] save value:%@ key:%@ persistence:%d", value.description(), key.description(), int(persistence));
  auto fail = [&](const char* text) {
    if (completion) completion(errorWithDescription(text));
  };
  if (key.isNull()) return fail("invalid arguments");
  const std::string* k = key.asString();
  if (!k) return fail("key must be type of NSString");
  if (persistence && !value.isNull() && !isArchivable(value))
    return fail("value must conforms to NSCoding Protocol if persistence required");
  const std::string name = *k;
  // The write is applied before anyone is told of it.
  keyValueQueue_.barrierSync([&] {
    if (persistence) {
      Dictionary& storage = storageLocked();
      if (value.isNull()) storage.remove(Value(name));
      else storage.set(Value(name), value);
      // The snapshot's file write is queued inside the barrier: file writes keep the order of the
      // writes that made them, so the file always ends with the newest snapshot.
      writeStorageSnapshot(storage, completion);
    } else {
      Dictionary& cache = cacheLocked();
      if (value.isNull()) cache.remove(Value(name));
      else cache.set(Value(name), value);
    }
  });
  // The persistent path has handed its completion to writeStorageSnapshot, so each call completes
  // once.
  if (!persistence && completion) completion(std::nullopt);
  // Outside the barrier, so that a subscriber can call the store again without waiting for a block
  // it is running in. A removal arrives as a null value, and a persistent entry may be announced
  // before its file is on disk.
  notifySubscribersForValue(value, name);
}

// Encodes the complete dictionary for each write, not the changed entry. The bytes are a copy, so
// later changes to the dictionary cannot reach a write that is still queued.
void FNCDataManager::writeStorageSnapshot(const Dictionary& snapshot, Completion completion) {
  auto bytes = archiveBytes(Value(snapshot));
  if (!bytes) {
    AG_LOG_PLAIN("[Fennic][Error] error while writing data : %@", "the entries cannot be archived");
    if (completion) completion(errorWithDescription("error while writing data"));
    return;
  }
  writeFile(*bytes, FNCPersistenceTypeKeyValue, false,
            [completion](const std::optional<std::string>&, bool ok) {
              if (!completion) return;
              if (ok) completion(std::nullopt);
              else completion(errorWithDescription("error while writing data"));
            });
}

Value FNCDataManager::fetchValueForKey(const Value& key) {
  const std::string* k = key.asString();
  if (!k) return Value();
  Value out;
  keyValueQueue_.sync([&] {
    // The cache hides the file layer: with 1 cached and 2 stored under the same key the answer is
    // 1, and 2 appears once the cached entry is removed.
    if (const Value* v = cacheLocked().find(Value(*k))) out = *v;
    else if (const Value* p = storageLocked().find(Value(*k))) out = *p;
  });
  return out;
}

// A missing key, a value that is no string and a stored empty string all give the same empty
// answer.
std::string FNCDataManager::fetchStringForKey(const std::string& key) {
  Value v = fetchValueForKey(key);
  const std::string* s = v.asString();
  return s ? *s : std::string();
}

void FNCDataManager::fetchValueForKey(const Value& key,
                                      std::function<void(const Value&, const std::optional<Error>&)> completion) {
  if (!completion) return;
  if (key.isNull()) return completion(Value(), errorWithDescription("invalid arguments"));
  if (!key.isString()) return completion(Value(), errorWithDescription("key must be type of NSString"));
  // Bad keys are answered on the calling thread above, while this completion runs on the key-value
  // queue. A key without an entry is no error: it yields a null value and no Error.
  keyValueQueue_.async([this, key, completion] { completion(fetchValueForKey(key), std::nullopt); });
}

// Not all or nothing. Entries are applied in the dictionary's order until one is refused: with a
// and c valid and b refused between them, a is kept, saved and announced, b is reported and c is
// not looked at.
void FNCDataManager::batchSave(const Value& dictionary, bool persistence, Completion completion) {
  const Dictionary* d = dictionary.asDictionary();
  if (!d) {
    if (completion) completion(errorWithDescription("dict must be NSDictionary"));
    return;
  }
  std::optional<Error> refused;
  // Collects what was applied, so that subscribers can be told after the barrier has ended.
  std::vector<std::pair<Value, std::string>> written;
  keyValueQueue_.barrierSync([&] {
    for (const auto& [key, value] : *d) {
      const std::string* k = key.asString();
      if (!k || (persistence && !isArchivable(value))) {
        refused = errorWithDescription(k ? "value must conforms to NSCoding Protocol if persistence required"
                                         : "key must be type of NSString");
        break;
      }
      Dictionary& target = persistence ? storageLocked() : cacheLocked();
      if (value.isNull()) target.remove(key);
      else target.set(key, value);
      written.emplace_back(value, *k);
    }
    // One snapshot for the whole batch, so ten entries cost one file write.
    if (persistence && !written.empty()) {
      // One completion: the refusal when there was one, else the result of the file write.
      writeStorageSnapshot(storageLocked(), refused ? Completion() : completion);
    }
  });
  for (const auto& [value, key] : written) notifySubscribersForValue(value, key);
  if (refused) {
    if (completion) completion(refused);
  } else if ((!persistence || written.empty()) && completion) {
    completion(std::nullopt);
  }
}

void FNCDataManager::clearKeyValueCache() {
  // A barrier, because readers use references from cacheLocked() without holding lock_; the reset
  // must not happen while one is in use. Subscribers are not told.
  keyValueQueue_.barrierAsync([this] {
    std::lock_guard g(lock_);
    keyValueCache_.reset();
  });
}

void FNCDataManager::clearKeyValueStorage() {
  std::string path = fileInFolder(FNCPersistenceTypeKeyValue, fileNameForPersitenceType(FNCPersistenceTypeKeyValue));
  keyValueQueue_.barrierAsync([this] {
    std::lock_guard g(lock_);
    // An empty dictionary, not a reset: a reset would make storageLocked() read the file again on
    // the next access and could bring the old entries back.
    keyValueStorage_ = Dictionary();
  });
  if (!path.empty()) (void)platform::fs::removeItem(path);  // nothing there is the usual case
}

// ---- subscriptions -----------------------------------------------------------------------------

bool FNCDataManager::addSubscriber(const FNCSubscriberRef& subscriber, const std::string& key) {
  if (!subscriber || key.empty()) return false;
  if (isSubscriber(subscriber, key)) return true;
  // The change is queued, so the check above can be out of date by the time the block runs;
  // contains() is asked again inside to keep a subscriber from being listed twice.
  keyValueSubscriptionQueue_.barrierAsync([this, subscriber, key] {
    auto it = std::find_if(kvoModels_.begin(), kvoModels_.end(), [&](auto& m) { return m.key == key; });
    if (it == kvoModels_.end()) kvoModels_.emplace_back(subscriber, key);
    else if (!it->contains(subscriber.get())) it->subscribers.push_back(subscriber);
  });
  return true;
}

// Without a key the subscriber is dropped from every key. The answer is false only when a given
// key has no subscriptions; a subscriber that was not listed under a known key still gives true.
bool FNCDataManager::removeSubscriber(const FNCSubscriberRef& subscriber, const std::optional<std::string>& key) {
  bool answer = true;
  keyValueSubscriptionQueue_.barrierSync([&] {
    auto drop = [&](FNCDataManagerKVOModel& m) {
      m.subscribers.erase(std::remove(m.subscribers.begin(), m.subscribers.end(), subscriber), m.subscribers.end());
    };
    if (key) {
      auto it = std::find_if(kvoModels_.begin(), kvoModels_.end(), [&](auto& m) { return m.key == *key; });
      if (it == kvoModels_.end()) {
        answer = false;
        return;
      }
      drop(*it);
      // Models without subscribers must go, as isKeySubscriped tests for nothing but the existence
      // of a model.
      if (it->subscribers.empty()) kvoModels_.erase(it);
    } else {
      for (auto& m : kvoModels_) drop(m);
      std::erase_if(kvoModels_, [](auto& m) { return m.subscribers.empty(); });
    }
  });
  debugLog("[Fennic][Info] remove subscriber");
  return answer;
}

std::optional<FNCDataManagerKVOModel> FNCDataManager::kvoModelForKey(const std::string& key) {
  std::optional<FNCDataManagerKVOModel> out;
  keyValueSubscriptionQueue_.sync([&] {
    for (auto& m : kvoModels_)
      if (m.key == key) {
        // A copy, so the caller can look at it after leaving the subscription queue.
        out = m;
        return;
      }
  });
  return out;
}

bool FNCDataManager::isSubscriber(const FNCSubscriberRef& subscriber, const std::string& key) {
  auto m = kvoModelForKey(key);
  return m && m->contains(subscriber.get());
}

bool FNCDataManager::isKeySubscriped(const std::string& key) { return kvoModelForKey(key).has_value(); }

void FNCDataManager::notifySubscribersForValue(const Value& value, const std::string& key) {
  if (key.empty()) return;
  std::vector<FNCSubscriberRef> targets;
  keyValueSubscriptionQueue_.sync([&] {
    for (auto& m : kvoModels_)
      if (m.key == key) {
        // The list is copied and the calls are made after the block, so a subscriber may add or
        // remove subscriptions from its callback. One removed in the meantime can still receive
        // this last call.
        targets = m.subscribers;
        return;
      }
  });
  for (auto& s : targets) s->dataManagerNotifyValue(value, key);
}

// ---- files -------------------------------------------------------------------------------------

void FNCDataManager::runOnFileQueueAndWait(const std::function<void()>& task) {
  // Callers pass tasks that write to their own local variables by reference, so this must not
  // return before the task has run.
  if (fileQueue_.isCurrent()) {
    task();  // waiting for the queue from one of its operations would wait for itself
    return;
  }
  fileQueue_.addOperation(task);
  // Waits for the entire queue, including operations that others have added, not just for this
  // task.
  fileQueue_.waitUntilAllFinished();
}

void FNCDataManager::waitForFileOperations() {
  // From inside a file operation this returns at once, since that operation could not finish while
  // waiting for itself.
  if (!fileQueue_.isCurrent()) fileQueue_.waitUntilAllFinished();
}

void FNCDataManager::sendDataSavedNotification(bool success) {
  auto post = [success] {
    platform::notify::NotificationCenter::defaultCenter().post(
        std::string(success ? FennicPersistenceSuccessNotification : FennicPersistenceFailNotification));
  };
  // Observers are called on the main queue: directly when already there, otherwise later, possibly
  // after the write's completion has run.
  auto main = platform::dispatch::Queue::main();
  if (main.isCurrent()) post();
  else main.async(post);
}

void FNCDataManager::persistData(const Value& data, int type, bool enableNotifications, FileCompletion completion) {
  const Data* d = data.asData();
  if (!d) {
    if (completion) {
      AG_LOG_PLAIN("[Fennic][Error] Unable to write data");
      completion(std::string(), false);
    }
    // Crash files post no notification, whatever the caller asked for; writeFile keeps the same
    // rule.
    if (enableNotifications && type != FNCPersistenceTypeCrash) sendDataSavedNotification(false);
    return;
  }
  writeFile(std::string(d->begin(), d->end()), type, enableNotifications, std::move(completion));
}

void FNCDataManager::writeFile(const std::string& bytes, int type, bool enableNotifications, FileCompletion completion) {
  // Everything is captured by value because the caller has usually returned by the time this runs.
  // The completion runs on the file queue.
  fileQueue_.addOperation([this, bytes, type, enableNotifications, completion] {
    std::string folder = folderPathForPersistenceType(type);
    // Chosen inside the operation. For types with a UUID in the name the completion is where the
    // caller learns it; types with a fixed name replace their previous file.
    std::string name = fileNameForPersitenceType(type);
    // Private to the user: crash reports hold stacks and the application's facts.
    platform::Status st = folder.empty()
                              ? platform::Status(platform::Error::withDescription("FNCDataManager", EACCES,
                                                                                 "the store's folder is refused"))
                              : platform::fs::writeFileAtomically(folder + "/" + name, bytes, 0600);
    if (!st.ok()) AG_LOG_PLAIN("[Fennic][Error] error while writing data : %@", st.error().localizedDescription());
    if (completion) completion(name, st.ok());
    if (enableNotifications && type != FNCPersistenceTypeCrash) sendDataSavedNotification(st.ok());
  });
}

// Data is written as it stands and other values as a keyed archive. The read methods decode an
// archive, so Data can be read back through them only if it already is one.
void FNCDataManager::persistObj(const Value& object, int type, bool enableNotifications, FileCompletion completion) {
  if (object.isNull() || (!object.isData() && !isArchivable(object))) {
    if (completion) completion(std::nullopt, false);
    return;
  }
  Value bytes;
  runOnFileQueueAndWait([&] {
    if (object.isData()) bytes = object;
    else if (auto a = archiveBytes(object)) bytes = Value(Data(a->begin(), a->end()));
  });
  // Should the encoding fail, bytes is still null and persistData reports the failure.
  persistData(bytes, type, enableNotifications, std::move(completion));
}

Value FNCDataManager::readArchivedFile(const std::string& path) {
  // Also turns away the empty path that fileInFolder gives for a refused folder.
  if (path.find(kFilePrefix) == std::string::npos) return Value();
  auto content = platform::fs::readFile(path);
  if (!content.ok()) return Value();
  auto v = platform::archive::decode(content->data(), content->size(), allowedClasses());
  // A missing file, a damaged one and one with a class outside the allowed list look alike to the
  // caller: null.
  return v.ok() ? *v : Value();
}

Value FNCDataManager::fetchObjFromFileWithFileName(const Value& fileName, int type) {
  const std::string* name = fileName.asString();
  if (!name || name->empty()) return Value();
  Value out;
  std::string path = fileInFolder(type, *name);
  // Goes through the file queue, behind the writes already waiting there, instead of reading on
  // the calling thread.
  runOnFileQueueAndWait([&] { out = readArchivedFile(path); });
  return out;
}

// Two steps: the key leads to a file name in the key-value layers, and that name to the file in
// the folder of the type.
Value FNCDataManager::fetchObjWithKey(const std::string& key, int type) {
  return fetchObjFromFileWithFileName(fetchValueForKey(key), type);
}

void FNCDataManager::fetchObjFromFileWithFileName(const Value& fileName, int type, bool enableNotifications,
                                                  std::function<void(const Value&, bool)> completion) {
  (void)enableNotifications;
  const std::string* name = fileName.asString();
  if (!name || name->empty()) {
    if (completion) completion(Value(), false);
    return;
  }
  std::string path = fileInFolder(type, *name);
  fileQueue_.addOperation([this, path, completion] {
    Value v = readArchivedFile(path);
    if (completion) completion(v, !v.isNull());
  });
}

void FNCDataManager::fetchObjWithKey(const std::string& key, int type, bool enableNotifications,
                                     std::function<void(const Value&, bool)> completion) {
  fetchObjFromFileWithFileName(fetchValueForKey(key), type, enableNotifications, std::move(completion));
}

void FNCDataManager::deleteFileWithKey(const std::string& key, int type, bool enableNotifications,
                                       FileCompletion completion) {
  (void)enableNotifications;
  Value name = fetchValueForKey(key);
  const std::string* n = name.asString();
  if (!n || n->empty()) {
    if (completion) completion(std::nullopt, false);
    return;
  }
  const std::string folder = folderPathForPersistenceType(type);
  if (folder.empty()) {
    if (completion) completion(std::nullopt, false);
    return;
  }
  deleteFileAtPath(folder + "/" + *n);
}

// Works on the calling thread, without the file queue. True means that nothing is left to delete,
// which includes an unknown key, a refused folder and a name without the prefix; false means that
// the removal itself failed.
bool FNCDataManager::deleteFileWithKeyNow(const std::string& key, int type) {
  Value name = fetchValueForKey(key);
  const std::string* n = name.asString();
  const std::string folder = folderPathForPersistenceType(type);
  if (!n || n->empty() || folder.empty() || n->find(kFilePrefix) == std::string::npos) return true;
  const std::string path = folder + "/" + *n;
  if (!platform::fs::exists(path)) return true;
  auto st = platform::fs::removeItem(path);
  if (!st.ok()) debugLog("[Fennic][Debug] Error when deleting file at path %@ %@", path, st.error().localizedDescription());
  return st.ok();
}

void FNCDataManager::deleteFileAtPath(const std::string& path) {
  fileQueue_.addOperation([path] {
    if (path.find(kFilePrefix) == std::string::npos) {
      debugLog("[Fennic][Debug] Empty path, so nothing can be deleted");
      return;
    }
    // A file that is already gone counts as deleted.
    if (platform::fs::exists(path)) {
      auto st = platform::fs::removeItem(path);
      if (!st.ok()) {
        debugLog("[Fennic][Debug] Error when deleting file at path %@ %@", path, st.error().localizedDescription());
        return;
      }
    }
    debugLog("[Fennic][Debug] Successfully deleted file at path %@", path);
  });
}

// Types with a fixed name have one file that each write replaces. Hotfix, Gray and default files
// get a new name on every call, so calling this again does not find an earlier file.
std::string FNCDataManager::fileNameForPersitenceType(int type) const {
  std::string suffix;
  switch (type) {
    case FNCPersistenceTypeSettings: suffix = "settings"; break;
    case FNCPersistenceTypeCrash: suffix = "CrashData"; break;
    case FNCPersistenceTypeKeyValue: suffix = "keyValueStorage"; break;
    case FNCPersistenceTypeBlock: suffix = "BlockData"; break;
    case FNCPersistenceTypeAnalytics: suffix = "AnalyticsData"; break;
    case FNCPersistenceTypeHotfix: suffix = "Hotfix-" + generateUUID(); break;
    case FNCPersistenceTypeGray: suffix = "Gray-" + generateUUID(); break;
    default: suffix = "default-" + generateUUID(); break;
  }
  return std::string(kFilePrefix) + suffix;
}

// Returns an open descriptor that the caller must close, or -1.
int FNCDataManager::openStoreFolder(const std::string& path) {
  const std::string base = applicationSupport_;
  // The path must lie strictly below the base. With base /h/AS, /h/AS/x passes, /h/ASx fails for
  // lack of the slash, and /h/AS/ is too short.
  if (path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 || path[base.size()] != '/') return -1;
  if (!platform::fs::exists(base)) {
    auto st = platform::fs::createDirectories(base, 0700);
    if (!st.ok()) {
      AG_LOG_PLAIN("[Fennic][Error] %@", st.error().localizedDescription());
      return -1;
    }
  }
  // The user's Application Support is taken as the kernel resolves it; every folder of the store
  // below it is made and opened one component at a time, never through a link, and must be the
  // user's own, private to it.
  int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  std::string walked = base;
  const uid_t user = geteuid();
  size_t at = base.size() + 1;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(at, end - at);
    at = end + 1;
    // Doubled slashes and single dots add no level: a//b is walked as a, then b.
    if (name.empty() || name == ".") continue;
    walked += "/" + name;
    // An existing entry is the normal case and passes here; the open and the checks below decide
    // whether it may be used.
    if (name == ".." || (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST)) {
      AG_LOG_PLAIN("[Fennic][Error] The store folder %@ cannot be made: %@", walked, std::string(std::strerror(errno)));
      ::close(dir);
      return -1;
    }
    // Opened relative to the parent's descriptor, so exchanging a folder higher up during the walk
    // does not redirect it. O_NOFOLLOW refuses a link in this place.
    int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved first, because close may overwrite errno.
    int error = errno;
    ::close(dir);
    struct stat st {};
    if (next < 0 || ::fstat(next, &st) != 0) {
      AG_LOG_PLAIN("[Fennic][Error] The store folder %@ is refused: %@", walked,
                   std::string(error == ELOOP || error == ENOTDIR ? "not a folder of its own (a link or a file)"
                                                                 : std::strerror(error)));
      if (next >= 0) ::close(next);
      return -1;
    }
    if (st.st_uid != user) {
      AG_LOG_PLAIN("[Fennic][Error] The store folder %@ is refused: it belongs to user %@", walked,
                   static_cast<int64_t>(st.st_uid));
      ::close(next);
      return -1;
    }
    // The mask includes the setuid, setgid and sticky bits, so 02700 is reset just as 0755 is.
    // fchmod acts on the folder that was opened, not on whatever has its name now.
    if ((st.st_mode & 07777) != 0700) {
      if (::fchmod(next, 0700) != 0) {
        AG_LOG_PLAIN("[Fennic][Error] The store folder %@ is refused: its mode %@ cannot be set to 0700", walked,
                     static_cast<int64_t>(st.st_mode & 07777));
        ::close(next);
        return -1;
      }
      AG_LOG_PLAIN("[Fennic][Warning] The store folder %@ had mode 0%@: set to 0700", walked,
                   platform::log::format("%o", static_cast<int64_t>(st.st_mode & 07777)));
    }
    // The parent is closed already, so the walk carries one descriptor from level to level and
    // returns the last.
    dir = next;
  }
  return dir;
}

bool FNCDataManager::ensureFolder(const std::string& path) {
  {
    // Checked once; only a folder that went away is made and checked again (the folders above it
    // are the user's own and private, so no one else can put anything in its place).
    std::lock_guard g(lock_);
    struct stat st {};
    // lstat does not follow links: a link found where a checked folder used to be fails S_ISDIR
    // and goes through the full walk again.
    if (trustedFolders_.count(path) && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  // Opened for its checks alone; later file access goes by path.
  int fd = openStoreFolder(path);
  if (fd < 0) return false;
  ::close(fd);
  std::lock_guard g(lock_);
  trustedFolders_.insert(path);
  return true;
}

std::string FNCDataManager::fennicRootFilePath() {
  std::unique_lock l(lock_);
  if (!root_) {
    root_ = applicationSupport_ + "/" + std::string(kRootPrefix) + "/v1/FNCDataManager/";
    debugLog("[Fennic][Debug] Fennic RootFilePath %@", *root_);
    // A missing root means that this layout has not been used here yet, the one moment when older
    // folders are looked for, at most once per store object.
    if (!platform::fs::exists(*root_) && !oldFoldersRemoved_) {
      oldFoldersRemoved_ = true;
      // Runs with lock_ held, so removeOldFolder must not call anything that takes the lock; it
      // builds the live path itself for that reason.
      removeOldFolder();
    }
  }
  std::string root = *root_;
  // ensureFolder takes lock_, so it has to be free by now.
  l.unlock();
  ensureFolder(root.substr(0, root.size() - 1));
  return root;
}

// Earlier layouts kept their folders at the top of Application Support, named after the SDK. Only
// those are removed, and never the path that leads to the live root: data of other applications
// deeper down is left alone.
void FNCDataManager::removeOldFolder() {
  namespace sfs = std::filesystem;
  debugLog("[Fennic][Debug] remove old folder");
  // The live path: "com.veltrano.fennic", "v1", "FNCDataManager".
  const std::vector<sfs::path> livePath = {sfs::path(applicationSupport_) / std::string(kRootPrefix),
                                           sfs::path(applicationSupport_) / std::string(kRootPrefix) / "v1",
                                           sfs::path(applicationSupport_) / std::string(kRootPrefix) / "v1" / "FNCDataManager"};
  std::error_code ec;
  // Collected first and removed afterwards, so that no directory is changed while it is being
  // listed.
  std::vector<sfs::path> doomed;
  // In a folder of the live path, everything but the next folder of the path goes.
  std::function<void(size_t)> prune = [&](size_t level) {
    // Level 0 keeps v1, level 1 keeps FNCDataManager, and level 2 stops here, leaving the contents
    // of the live root untouched.
    if (level + 1 >= livePath.size()) return;
    for (auto it = sfs::directory_iterator(livePath[level], ec); !ec && it != sfs::directory_iterator(); it.increment(ec)) {
      if (it->path() != livePath[level + 1]) doomed.push_back(it->path());
      else if (it->symlink_status(ec).type() == sfs::file_type::directory) prune(level + 1);
      else doomed.push_back(it->path());  // in the way of the live root
    }
  };
  for (auto it = sfs::directory_iterator(applicationSupport_, ec); !ec && it != sfs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A folder com.veltrano.fennic.old would match, com.veltrano.other would not.
    if (name.starts_with('.') || !name.starts_with(kRootPrefix)) continue;
    // The type is taken without following links, so links and plain files at the top stay even if
    // their name matches.
    if (it->symlink_status(ec).type() != sfs::file_type::directory) continue;
    if (it->path() == livePath[0]) prune(0);
    else doomed.push_back(it->path());
  }
  if (ec) debugLog("[Fennic][Debug] [Error] %@ (%@)", ec.message(), applicationSupport_);
  for (const auto& p : doomed) {
    auto st = platform::fs::removeItem(p.string());
    if (!st.ok()) debugLog("[Fennic][Debug] remove old folder error : %@", st.error().localizedDescription());
    else debugLog("[Fennic][Debug] Removed item at url: %@", p.string());
  }
  debugLog("[Fennic][Debug] remove old folder done");
}

std::string FNCDataManager::fileInFolder(int type, const std::string& name) {
  std::string folder = folderPathForPersistenceType(type);
  // An empty folder must not be joined: "/" + name would point to the top of the file system.
  return folder.empty() ? std::string() : folder + "/" + name;
}

// Asking for the path also makes the folder, so even a listing leaves an empty one behind. The
// result has no trailing slash.
std::string FNCDataManager::folderPathForPersistenceType(int type) {
  std::string root = fennicRootFilePath();
  const char* folder = folderOf(type);
  std::string path = folder ? root + folder : root.substr(0, root.size() - 1);
  // A folder that is refused is not used: nothing is written to or read from where it points.
  return ensureFolder(path) ? path : std::string();
}

namespace {
std::vector<std::string> visibleEntries(const std::string& folder) {
  std::vector<std::string> out;
  auto c = platform::fs::contents(folder);
  if (!c.ok()) return out;
  for (auto& name : *c)
    if (!name.starts_with('.')) out.push_back(folder + "/" + name);
  // Directory listings come in no set order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

std::vector<std::string> FNCDataManager::allCrashFileURL() {
  return visibleEntries(folderPathForPersistenceType(FNCPersistenceTypeCrash));
}

// Covers the Data folder of the default type; settings, block, analytics and hotfix files are not
// listed.
std::vector<std::string> FNCDataManager::allFilesExceptCrash() {
  return visibleEntries(folderPathForPersistenceType(FNCPersistenceTypeDefault));
}

// Nothing there is the usual case, and what cannot be removed is tried again at the next clean-up.
void FNCDataManager::deleteAllCrashFiles() { (void)platform::fs::removeItem(fennicRootFilePath() + "CrashData"); }
// Removes the folder itself. ensureFolder notices that it is gone and makes it again when its path
// is next asked for.
void FNCDataManager::deleteAllFilesExceptCrash() { (void)platform::fs::removeItem(fennicRootFilePath() + "Data"); }

}  // namespace fennic

// The crash reporter's one place of state: a key-value store of memory entries (this process only)
// and persistent entries (mirrored into one file and read back at the next run), with synchronous
// subscriptions by key; and the SDK's other files (the stored exception, stall and analytics
// packages), one folder and file name per persistence type below the SDK's root folder
// "<Application Support>/com.veltrano.fennic/v1/FNCDataManager/".
//
// Queues: key-value reads run side by side on "com.veltrano.fennic.keyValueQueue" and every change
// is a barrier; subscription lookups and changes on "com.veltrano.fennic.keyValueSubscriptionQueue";
// every file read, write and delete one at a time on the operation queue
// "com.veltrano.fennic.persistenceQueue". Files are written atomically (a temporary file in the
// same folder, flushed, renamed over the old one), so a crash during a write leaves the old or the
// new file. Values are stored as keyed archives through the platform archiver; a message object's
// keyed form is its tagged bytes under its class name.
//
// Where this store departs from the simplest reading of its design, for soundness:
// - a write is applied before its subscribers are told, so a subscriber that reads the key back
//   sees the new value;
// - a batch calls its completion once (with the error when an entry was refused);
// - the blocking file calls (persistObj, fetchObj...) run inline when called from the file queue
//   itself instead of waiting for themselves;
// - a failed write of the storage file is logged and reported to the write's completion;
// - the clean-up of earlier layouts looks only at the top level of Application Support and keeps
//   the path to the live root.
//
// Thread-safety: every member may be called from any thread. A subscriber's handler runs on the
// writing thread, after the lookup of the key's subscribers, so it may change subscriptions.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/value/Value.h"

namespace fennic {

using platform::Value;

// Persistence types: the folder and file name of each kind of stored data.
enum FNCPersistenceType : int {
  FNCPersistenceTypeDefault = 0,    // "Data", "default-<UUID>"
  FNCPersistenceTypeSettings = 1,   // "SettingData", "settings"
  FNCPersistenceTypeCrash = 2,      // "CrashData", "CrashData"
  FNCPersistenceTypeKeyValue = 3,   // "SettingData", "keyValueStorage"
  FNCPersistenceTypeBlock = 4,      // "BlockData", "BlockData"
  FNCPersistenceTypeAnalytics = 5,  // "AnalyticsData", "AnalyticsData"
  FNCPersistenceTypeHotfix = 6,     // "HotfixData", "Hotfix-<UUID>"
  FNCPersistenceTypeGray = 7,       // the root, "Gray-<UUID>"
};

inline constexpr std::string_view FennicPersistenceSuccessNotification = "FennicPersistenceSuccessNotification";
inline constexpr std::string_view FennicPersistenceFailNotification = "FennicPersistenceFailNotification";
inline constexpr std::string_view FennicErrorDomain = "com.veltrano.fennic.error";

// Subscribers of keys.
class FNCDataManagerKVOProtocol {
 public:
  virtual ~FNCDataManagerKVOProtocol() = default;
  // The new value (null for a removal) of the key.
  virtual void dataManagerNotifyValue(const Value& value, const std::string& key) = 0;
};
using FNCSubscriberRef = std::shared_ptr<FNCDataManagerKVOProtocol>;

// The subscribers of one key (a set: each at most once, in the order they came).
struct FNCDataManagerKVOModel {
  FNCDataManagerKVOModel(FNCSubscriberRef subscriber, std::string key);
  std::vector<FNCSubscriberRef> subscribers;
  std::string key;
  bool contains(const FNCDataManagerKVOProtocol* s) const;
  // "key:<key>\nSubscriber:\n<set>"
  std::string description() const;
};

// Every file task of the store is one operation of the file queue.
using FNCFileOperation = platform::dispatch::Operation;

class FNCDataManager {
 public:
  // An error (domain FennicErrorDomain, code 100) or nothing.
  using Completion = std::function<void(const std::optional<platform::Error>&)>;
  // The file name written (not the path) and whether it succeeded.
  using FileCompletion = std::function<void(const std::optional<std::string>& fileName, bool success)>;

  // The store of this process, rooted in the user's Application Support folder.
  static FNCDataManager& sharedManager();
  // A store rooted in the given Application Support folder (created when missing).
  explicit FNCDataManager(std::string applicationSupportFolder);
  // Waits for the file operations already queued.
  ~FNCDataManager();
  FNCDataManager(const FNCDataManager&) = delete;
  FNCDataManager& operator=(const FNCDataManager&) = delete;

  // Debug lines of the store ("[Fennic][Debug] ...") are written only while this is on.
  static void setDebugLogEnabled(bool on);
  static bool isDebugLogEnabled();

  // ---- key-value entries ----
  // Writes the entry (a null value removes it). The key must be a string; a persistent value must
  // be archivable. Errors go to the completion ("invalid arguments", "key must be type of
  // NSString", "value must conforms to NSCoding Protocol if persistence required"); a memory write
  // completes at once, a persistent one after its file write (with the write's error when it failed).
  void saveValue(const Value& value, const Value& key, bool persistence, Completion completion = {});
  void saveValue(const Value& value, const std::string& key) { saveValue(value, Value(key), false); }
  void persistValue(const Value& value, const std::string& key) { saveValue(value, Value(key), true); }
  // The memory entry, else the persistent entry, else null.
  Value fetchValueForKey(const Value& key);
  Value fetchValueForKey(const std::string& key) { return fetchValueForKey(Value(key)); }
  Value fetchValueForKey(const char* key) { return fetchValueForKey(Value(std::string(key))); }
  // The value when it is a string, else "".
  std::string fetchStringForKey(const std::string& key);
  // The same lookup on the store's queue, asynchronously.
  void fetchValueForKey(const Value& key, std::function<void(const Value&, const std::optional<platform::Error>&)> completion);
  // Several writes in one barrier, in the dictionary's order; an entry that cannot be archived
  // (when persistent) ends the walk with the error, the earlier ones stay written.
  void batchSave(const Value& dictionary, bool persistence, Completion completion = {});
  void batchFetch() {}
  void clearKeyValueCache();
  void clearKeyValueStorage();

  // ---- subscriptions ----
  bool addSubscriber(const FNCSubscriberRef& subscriber, const std::string& key);
  // With a key: the key's model loses the subscriber (NO when the key has none); without: every model.
  bool removeSubscriber(const FNCSubscriberRef& subscriber, const std::optional<std::string>& key);
  std::optional<FNCDataManagerKVOModel> kvoModelForKey(const std::string& key);
  bool isSubscriber(const FNCSubscriberRef& subscriber, const std::string& key);
  bool isKeySubscriped(const std::string& key);
  // Tells the key's subscribers, on the calling thread, before returning.
  void notifySubscribersForValue(const Value& value, const std::string& key);

  // ---- files ----
  // Writes the object (data as it is, anything else as its keyed archive) as the type's file.
  void persistObj(const Value& object, int type, bool enableNotifications, FileCompletion completion = {});
  void persistData(const Value& data, int type, bool enableNotifications, FileCompletion completion = {});
  // The object archived in the file whose name is stored under key / in the named file; null when
  // there is none or it does not decode.
  Value fetchObjWithKey(const std::string& key, int type);
  Value fetchObjFromFileWithFileName(const Value& fileName, int type);
  void fetchObjWithKey(const std::string& key, int type, bool enableNotifications,
                       std::function<void(const Value&, bool)> completion);
  void fetchObjFromFileWithFileName(const Value& fileName, int type, bool enableNotifications,
                                    std::function<void(const Value&, bool)> completion);
  // Queues the deletion of the file whose name is stored under key (the entry stays); without one
  // the completion gets nothing and NO.
  void deleteFileWithKey(const std::string& key, int type, bool enableNotifications, FileCompletion completion = {});
  // Queues the deletion of one file; paths without "fennic-data-" are left alone.
  void deleteFileAtPath(const std::string& path);
  // Deletes the file whose name is stored under key at once, on the calling thread, whatever the
  // file queue holds (a report the service accepted must be gone before the process may end);
  // true when no such file is left.
  bool deleteFileWithKeyNow(const std::string& key, int type);
  std::string folderPathForPersistenceType(int type);
  std::string fileNameForPersitenceType(int type) const;
  std::string fennicRootFilePath();
  std::vector<std::string> allCrashFileURL();
  std::vector<std::string> allFilesExceptCrash();
  std::string crashLogDirectoryPath() { return folderPathForPersistenceType(FNCPersistenceTypeCrash); }
  // The store's folder at path (its crash folder, say) opened without following any link, made
  // when missing: -1 when a folder on the way below the user's Application Support is a link, is
  // not a folder or is not the user's own (logged); one that is the user's with another mode than
  // 0700 is set to 0700 (logged). The caller closes the descriptor.
  int openStoreFolder(const std::string& path);
  void deleteAllCrashFiles();
  void deleteAllFilesExceptCrash();

  // Blocks until the file queue is empty (inline callers excepted).
  void waitForFileOperations();

 private:
  struct KeyValue;
  void writeStorageSnapshot(const platform::Dictionary& snapshot, Completion completion);
  void writeFile(const std::string& bytes, int type, bool enableNotifications, FileCompletion completion);
  Value readArchivedFile(const std::string& path);
  // Runs task on the file queue and waits for the queue to empty; inline when already on it.
  void runOnFileQueueAndWait(const std::function<void()>& task);
  void sendDataSavedNotification(bool success);
  // The folder at path (below the user's Application Support), made when missing, checked once:
  // false when it is refused (logged).
  bool ensureFolder(const std::string& path);
  // The path of a file in the type's folder, "" when the folder is refused.
  std::string fileInFolder(int type, const std::string& name);
  void removeOldFolder();
  platform::Dictionary& storageLocked();
  platform::Dictionary& cacheLocked();

  const std::string applicationSupport_;
  platform::dispatch::ConcurrentQueue keyValueQueue_{"com.veltrano.fennic.keyValueQueue"};
  platform::dispatch::ConcurrentQueue keyValueSubscriptionQueue_{"com.veltrano.fennic.keyValueSubscriptionQueue"};
  platform::dispatch::OperationQueue fileQueue_{"com.veltrano.fennic.persistenceQueue", 1};
  std::mutex lock_;  // the lazily made collections and the root
  std::optional<platform::Dictionary> keyValueCache_;
  std::optional<platform::Dictionary> keyValueStorage_;
  std::vector<FNCDataManagerKVOModel> kvoModels_;
  std::optional<std::string> root_;
  std::set<std::string> trustedFolders_;
  bool oldFoldersRemoved_ = false;
};

// The store's error: domain FennicErrorDomain, code 100, the description ("unknown error" for none).
platform::Error errorWithDescription(const std::string& description);

// A new random (version 4) UUID in its canonical upper-case text form.
std::string generateUUID();

}  // namespace fennic

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/AGQuarantineManager.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>
#include <exception>
#include <stdexcept>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/AGStoredCopyRecord.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/FileDigest.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/FileEncryptor.h"
#include "frameworks/AGCommon/AGCleanFailure.h"
#include "frameworks/AGCommon/AGInstalled.h"
#include "frameworks/AGCommon/AGFoundVirusMessage.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGQuarantineFileMessage.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "frameworks/Lodestore/Lodestore.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/fs/Fd.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/HeldItem.h"
#include "platform/fs/TrustedPlace.h"
#include "platform/fsevents/SelfChanges.h"
#include "platform/log/Log.h"
#include "platform/memory/FreeMemory.h"
#include "platform/root/Root.h"

namespace fs = platform::fs;
using platform::Value;

namespace {

constexpr const char* kTableName = "Quarantine";
constexpr const char* kDatabaseName = "AGQuarantineManager.db";
constexpr const char* kQuarantineFolder = "Quarantine";
// Encrypted copies are written as ".quarantine.new-<random>" and renamed to their digest.
constexpr const char* kNewStoredFileStem = "quarantine";
constexpr const char* kNewStoredFilePrefix = ".quarantine.new-";
// Names the temporary of the restore in progress (one at a time: restores hold the store's lock).
constexpr const char* kRestoreJournalName = ".restore-in-progress";

std::atomic<AGQuarantineManager::FaultHook> gFaultHook{nullptr};

void faultPoint(const char* point) {
  if (auto hook = gFaultHook.load()) hook(point);
}

platform::Date wallNow() {
  auto t = platform::clock::wallNow().time_since_epoch();
  return platform::Date::fromUnix(std::chrono::duration<double>(t).count());
}

std::string errnoText(int err) { return std::strerror(err); }

// Why the store's database did not open (start's answer).
platform::Status notOpened(const std::string& why) {
  return platform::Error::withDescription("AGQuarantineManager", 1, "the quarantine database did not open: " + why);
}

// A name that stays inside the store folder.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A fresh name for a temporary beside name in a folder: ".<name>.<tag>-<random hex>".
std::string temporaryName(const std::string& name, const char* tag) {
  uint8_t r[8] = {};
  if (::getrandom(r, sizeof r, 0) != ssize_t(sizeof r)) {
    static std::atomic<uint64_t> counter{0};
    uint64_t c = counter++ ^ uint64_t(::getpid()) << 32;
    std::memcpy(r, &c, sizeof r);
  }
  std::string out = "." + name + "." + tag + "-";
  static const char* digits = "0123456789abcdef";
  for (uint8_t b : r) out += digits[b >> 4], out += digits[b & 15];
  return out;
}

bool fsyncFd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Applies the recorded owner, group, permissions and dates to an open file.
platform::Status applyAttributes(int fd, const platform::Dictionary& attrs, const std::string& path) {
  const Value& uid = attrs[fs::kFileOwnerAccountID];
  const Value& gid = attrs[fs::kFileGroupOwnerAccountID];
  if (uid.isNumber() || gid.isNumber()) {
    uid_t u = uid.isNumber() ? uid_t(uid.uint64Value()) : uid_t(-1);
    gid_t g = gid.isNumber() ? gid_t(gid.uint64Value()) : gid_t(-1);
    if (::fchown(fd, u, g) != 0) return fs::posixError(errno, "chown", path);
  }
  if (const Value& perms = attrs[fs::kFilePosixPermissions]; perms.isNumber()) {
    // Never the set-user-ID or set-group-ID bit: a restore as root must not hand out privileges,
    // whatever the recorded attributes say.
    if (::fchmod(fd, mode_t(perms.uint64Value() & 01777)) != 0) return fs::posixError(errno, "chmod", path);
  }
  if (const platform::Date* mtime = attrs[fs::kFileModificationDate].asDate()) {
    double s = mtime->unixSeconds();
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(s);
    times[1].tv_nsec = long((s - double(time_t(s))) * 1e9);
    if (times[1].tv_nsec < 0) times[1].tv_nsec = 0;
    if (times[1].tv_nsec > 999999999) times[1].tv_nsec = 999999999;
    if (::futimens(fd, times) != 0) return fs::posixError(errno, "utimens", path);
  }
  return {};
}

// Copies the rest of in to out (method 0 stored files) while feeding digest.
bool copyStream(int in, int out, FileDigest& digest) {
  std::vector<uint8_t> buffer(size_t(1) << 20);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    digest.update(buffer.data(), size_t(n));
    if (fs::writeAll(out, buffer.data(), size_t(n)) != 0) return false;
  }
}

// Rolls the transaction back unless it was committed.
class TransactionGuard {
 public:
  explicit TransactionGuard(lode::Database& db) : db_(db) {}
  ~TransactionGuard() {
    if (!done_) db_.rollbackTransaction();
  }
  bool commit() {
    done_ = true;
    return db_.commitTransaction();
  }
  void rollback() {
    done_ = true;
    db_.rollbackTransaction();
  }

 private:
  lode::Database& db_;
  bool done_ = false;
};

// Why an add failed: the error's code is what the one who asked is told (AGCleanFailure), its
// description the cause, for the one log line of the failure.
constexpr const char* kAddErrorDomain = "AGQuarantineAdd";

platform::Error notAdded(int64_t failure, std::string cause) {
  return platform::Error::withDescription(kAddErrorDomain, failure, std::move(cause));
}
platform::Error storeError(std::string cause) { return notAdded(kAGCleanFailureStoreUnavailable, std::move(cause)); }

int64_t fileFailure(int err) { return err == ENOENT || err == ENOTDIR ? kAGCleanFailureGone : kAGCleanFailureUnreadable; }
int64_t storeFailure(int err) {
  return err == ENOSPC || err == EDQUOT ? kAGCleanFailureNoSpace : kAGCleanFailureStoreUnavailable;
}

}  // namespace

// --- construction and lifecycle ---------------------------------------------------------------

std::string AGQuarantineManager::defaultSupportDir() { return platform::root::path("/Library/Application Support/Aegiron"); }

AGQuarantineManager::AGQuarantineManager(AGMessageSender& sender, std::string supportDir, AGXpcService* xpcService)
    : sender_(sender), xpcService_(xpcService), supportDir_(std::move(supportDir)) {}

AGQuarantineManager::~AGQuarantineManager() {
  if (xpcService_) xpcService_->removeMessageHandlerDeleagte(this);
  std::unique_lock lock(asyncMutex_);
  asyncDone_.wait(lock, [this] { return asyncPending_ == 0; });
}

AGQuarantineManager& AGQuarantineManager::sharedManager() { return AGInstalled<AGQuarantineManager>::get(); }

void AGQuarantineManager::installShared(std::shared_ptr<AGQuarantineManager> instance) {
  AGInstalled<AGQuarantineManager>::install(std::move(instance));
}

void AGQuarantineManager::setFaultHook(FaultHook hook) { gFaultHook.store(hook); }

const std::vector<const char*>& AGQuarantineManager::faultPoints() {
  static const std::vector<const char*> points = {
      "add.opened",          // the original is open, read, and its encrypted copy written
      "add.storedWritten",   // the encrypted copy is flushed to disk under its temporary name
      "add.begun",           // the transaction has begun
      "add.storedRenamed",   // the encrypted copy has its final name
      "add.verified",        // the stored copy decrypted and matched the original byte for byte
      "add.recordWritten",   // the record of what restores the copy is on disk beside it
      "add.rowInserted",     // the row is inserted, not yet committed
      "add.committed",       // the row is committed, the original still in place
      "add.originalRemoved", // the original is gone
  };
  return points;
}

std::string AGQuarantineManager::quarantineDirPath() const { return fs::appendingPathComponent(supportDir_, kQuarantineFolder); }
std::string AGQuarantineManager::databasePath() const { return fs::appendingPathComponent(supportDir_, kDatabaseName); }

platform::Status AGQuarantineManager::start() {
  started_ = false;
  restoringCount_ = 0;
  platform::Status opened = initDataBase();
  removeStaleRestoreTemporary();
  if (xpcService_) xpcService_->addMessageHandlerDeleagte(static_cast<AGXpcMessageHandleDelegate*>(this));
  return opened;
}

platform::Status AGQuarantineManager::initDataBase() {
  std::lock_guard lock(storeLock_);
  if (started_) return platform::Status::success();
  bool fresh = false;
  if (!database_) {
    // The support folder and the database must be the daemon's own: rows name files that a
    // restore writes as root.
    if (auto trusted = fs::ensureTrustedFolder(supportDir_, ::geteuid()); !trusted.ok()) {
      AG_LOG("the support folder is refused: %@", trusted.error().localizedDescription());
      AG_LOG("database create failed.");
      return notOpened("the support folder is refused: " + trusted.error().localizedDescription());
    }
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      if (auto trusted = fs::checkTrustedFile(databasePath() + suffix, ::geteuid()); !trusted.ok()) {
        AG_LOG("the quarantine database is refused: %@", trusted.error().localizedDescription());
        AG_LOG("database create failed.");
        return notOpened("the quarantine database is refused: " + trusted.error().localizedDescription());
      }
    }
    database_ = openCheckedDatabase(fresh);
    if (!database_) {
      AG_LOG("database create failed.");
      return notOpened("the database could not be opened");
    }
  }
  const lode::Schema& schema = QuaranFileRecord::objectRelationalMappingForLodestore();
  if (!database_->createTable(kTableName, schema)) {
    AG_LOG("table create failed.");
    return notOpened("the table could not be created");
  }
  quarantineTable_ = database_->table(kTableName, schema);
  if (!quarantineTable_) {
    AG_LOG("table init failed.");
    return notOpened("the table could not be read");
  }
  if (!owners_.open(*database_, *quarantineTable_)) {
    AG_LOG("the table of the rows' owners could not be opened: %@", database_->lastError());
    quarantineTable_.reset();
    AG_LOG("table init failed.");
    return notOpened("the table of the rows' owners could not be opened");
  }
  // Whatever an earlier run left in the -wal file (and the owners given to older rows just now) goes
  // into the database file now.
  database_->checkpoint();
  struct stat st {};
  if (::stat(databasePath().c_str(), &st) != 0) {
    AG_LOG("database create failed.");
    return notOpened("the database file is gone");
  }
  databaseIdentity_ = fs::identityOf(st);
  started_ = true;
  reconcileStore(fresh);
  return platform::Status::success();
}

std::unique_ptr<lode::Database> AGQuarantineManager::openCheckedDatabase(bool& fresh) {
  const std::string path = databasePath();
  struct stat st {};
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  fresh = !existed;
  auto db = lode::Database::open(path);
  std::string damage;
  if (existed && st.st_size == 0) {
    damage = "the database file is empty";
  } else if (existed && !db) {
    damage = "it cannot be opened";
  } else if (db) {
    if (std::string check = db->quickCheck(); check != "ok") damage = check;
  }
  if (damage.empty()) return db;
  fresh = true;
  // Kept aside, never overwritten: it may still hold rows and keys that can be recovered. The
  // stored copies stay in the store folder whatever rows the new database has.
  db.reset();
  const std::string aside =
      path + ".damaged-" + std::to_string(int64_t(std::chrono::duration<double>(platform::clock::wallNow().time_since_epoch()).count()));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string from = path + suffix;
    if (::rename(from.c_str(), (aside + suffix).c_str()) != 0 && errno != ENOENT) {
      AG_LOG("the quarantine database is damaged (%@) and cannot be kept aside: %@", damage, errnoText(errno));
      return nullptr;
    }
  }
  // A new database is started only once the move aside is on disk: otherwise a power loss could
  // bring the damaged file back under the name while the new one's rows went elsewhere. The store
  // stays closed until the next try (the move is done; the next open finds no file and starts anew).
  if (auto synced = fs::syncDirectory(supportDir_); !synced) {
    AG_LOG("the quarantine database is damaged (%@): kept aside as %@, but %@ cannot be flushed (%@); the store "
           "stays closed for now",
           damage, aside, supportDir_, synced.error().localizedDescription());
    return nullptr;
  }
  AG_LOG("the quarantine database is damaged (%@): kept aside as %@; a new one is started and its rows are rebuilt "
         "from the records beside the stored copies",
         damage, aside);
  return lode::Database::open(path);
}

bool AGQuarantineManager::isCurrentDatabase() const {
  struct stat st {};
  return database_ && ::stat(databasePath().c_str(), &st) == 0 && fs::identityOf(st) == databaseIdentity_;
}

bool AGQuarantineManager::openAgainIfMoved() {
  if (isCurrentDatabase()) return true;
  if (database_) AG_LOG("the quarantine database is no longer at %@ (its folder was removed or replaced); a new one is opened", databasePath());
  owners_.close();
  quarantineTable_.reset();
  database_.reset();
  started_ = false;
  return initDataBase().ok();
}

void AGQuarantineManager::close() {
  std::lock_guard lock(storeLock_);
  if (!database_) return;
  database_->checkpoint();
  owners_.close();
  quarantineTable_.reset();
  database_.reset();
  started_ = false;
  AG_LOG("quarantine database closed");
}

std::string AGQuarantineManager::restoreJournalPath() const {
  return fs::appendingPathComponent(quarantineDirPath(), kRestoreJournalName);
}

void AGQuarantineManager::removeStaleRestoreTemporary() {
  std::lock_guard lock(storeLock_);
  const std::string journal = restoreJournalPath();
  std::string temporary;
  {
    fs::UniqueFd fd(::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return;
    char buffer[PATH_MAX + 1];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0 && size_t(n) <= PATH_MAX) temporary.assign(buffer, size_t(n));
  }
  // Only a name this store gives its restore temporaries, in a folder reached without following a
  // symbolic link, and only a regular file.
  const std::string name = fs::lastPathComponent(temporary);
  const std::string marker = ".restore-";
  auto at = name.rfind(marker);
  bool ours = !temporary.empty() && temporary[0] == '/' && isPlainName(name) && name[0] == '.' &&
              at != std::string::npos && name.size() == at + marker.size() + 16;
  if (ours) {
    auto dest = fs::openParentNoFollow(temporary);
    struct stat st {};
    if (dest.ok() && ::fstatat(dest->folder.get(), dest->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      if (::unlinkat(dest->folder.get(), dest->name.c_str(), 0) == 0) {
        AG_LOG("removed the temporary of an unfinished restore: %@", temporary);
        fsyncFd(dest->folder.get());
      }
    }
  }
  ::unlink(journal.c_str());
}

std::optional<std::string> AGQuarantineManager::getQuaranDirPath() {
  std::string dir = quarantineDirPath();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      AG_LOG_PLAIN("隔离区目录名被文件占用无法创建隔离区目录");
      return std::nullopt;
    }
  } else if (!fs::createDirectories(dir, 0700).ok()) {
    AG_LOG_PLAIN("创建隔离区目录失败");
    return std::nullopt;
  }
  if (auto trusted = fs::ensureTrustedFolder(dir, ::geteuid(), 0700); !trusted.ok()) {
    AG_LOG("the store folder is refused: %@", trusted.error().localizedDescription());
    return std::nullopt;
  }
  if (::lstat(dir.c_str(), &st) == 0 && (st.st_mode & 07777) != 0700) ::chmod(dir.c_str(), 0700);
  return dir;
}

void AGQuarantineManager::send(const Value& payload, uint64_t messageId, uint64_t toClient) {
  sender_.sendMessageData(payload, messageId, toClient);
}

void AGQuarantineManager::reply(const AGQuarantineRequester& to, const Value& payload, uint64_t messageId) {
  sender_.replyMessageData(payload, messageId, kAGNodeApp, to.connectionId);
}

void AGQuarantineManager::recordDetection(const std::string& path, const std::string& md5) {
  detections_.recordDetection(path, md5);
}

void AGQuarantineManager::runAsync(std::function<void()> work) {
  {
    std::lock_guard lock(asyncMutex_);
    ++asyncPending_;
  }
  platform::dispatch::Queue::global().async([this, work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      AG_LOG("quarantine task Exception：%@", std::string(e.what()));
    }
    noteWork();
    std::lock_guard lock(asyncMutex_);
    if (--asyncPending_ == 0) asyncDone_.notify_all();
  });
}

void AGQuarantineManager::setFreeMemoryReturner(platform::memory::FreeMemoryReturner* returner) {
  freeMemory_.store(returner);
}

void AGQuarantineManager::releaseMemory() {
  std::unique_lock lock(storeLock_, std::try_to_lock);
  if (lock && database_) database_->releaseMemory();
}

void AGQuarantineManager::noteWork() {
  if (auto* returner = freeMemory_.load()) returner->noteWork();
}

// --- quarantine one file ------------------------------------------------------------------------

bool AGQuarantineManager::moveToQuarantineWithFilePath(const std::string& path, const VirusInfo& virusInfo) {
  return quarantine(path, virusInfo, nullptr);
}

bool AGQuarantineManager::moveToQuarantineWithFilePath(const std::string& path, const VirusInfo& virusInfo,
                                                       const std::string& detectedCloudMd5, int64_t* failure) {
  return quarantine(path, virusInfo, &detectedCloudMd5, failure);
}

bool AGQuarantineManager::quarantine(const std::string& path, const VirusInfo& virusInfo,
                                     const std::string* detectedCloudMd5, int64_t* failure,
                                     const AGQuarantineScope& scope) {
  std::vector<AddRequest> one{{path, virusInfo, detectedCloudMd5, scope}};
  platform::Status added = std::move(addFiles(one).front());
  if (added) return true;
  if (failure) *failure = added.error().code;
  return false;
}

std::vector<platform::Status> AGQuarantineManager::addFiles(const std::vector<AddRequest>& requests) {
  std::lock_guard lock(storeLock_);
  struct Noted {
    AGQuarantineManager* manager;
    ~Noted() { manager->noteWork(); }
  } noted{this};
  std::vector<platform::Status> out(requests.size());
  std::vector<char> decided(requests.size(), 0);
  for (size_t from = 0; from < requests.size(); from += kAddBatch) {
    const size_t to = std::min(requests.size(), from + kAddBatch);
    try {
      addBatch(requests, from, to, out, decided);
    } catch (const std::exception& e) {
      AG_LOG("quarantine file add Exception：%@", std::string(e.what()));
      for (size_t i = from; i < to; ++i)
        if (!decided[i]) out[i] = storeError(e.what());
    }
    for (size_t i = from; i < to; ++i)
      if (!out[i].ok())
        AG_LOG("move file to quarant failed[%@]: %@", requests[i].path, out[i].error().localizedDescription());
  }
  return out;
}

void AGQuarantineManager::setDetectionVerifier(std::shared_ptr<AGDetectionVerifier> verifier) {
  std::lock_guard lock(verifierMutex_);
  verifier_ = std::move(verifier);
}

std::shared_ptr<AGDetectionVerifier> AGQuarantineManager::verifier() const {
  std::lock_guard lock(verifierMutex_);
  return verifier_;
}

namespace {

// The owner of the file at path, opened through folders none of which is a symbolic link and not
// following one itself; none when it cannot be opened so.
std::optional<uid_t> ownerNoFollow(const std::string& path) {
  auto parent = fs::openParentNoFollow(path);
  if (!parent.ok()) return std::nullopt;
  fs::UniqueFd file(::openat(parent->folder.get(), parent->name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

bool isHexDigest(const std::string& s) {
  if (s.size() != 32) return false;
  for (char ch : s)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

// A stored copy of a content that may serve the file being quarantined.
struct StoredCopy {
  std::string md5;  // the content's MD5 (the stored file's name)
  FileEncryptResult encryption;
  std::string quaranMd5;
};

// A file written under a temporary name in a folder (an add's stored copy, a restore's
// decrypted file), removed when the guard goes unless it was placed under its final name.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (folder_ >= 0) ::unlinkat(folder_, name_.c_str(), 0);
  }
  // Creates name in folder, new (mode 0600) and opened with access (O_RDWR or O_WRONLY); errno on
  // failure.
  fs::UniqueFd create(int folder, std::string name, int access) {
    fs::UniqueFd out(::openat(folder, name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out) folder_ = folder, name_ = std::move(name);
    return out;
  }
  // Renames it to name in its folder, replacing an item there only when replace is set; it is then
  // no longer removed.
  bool placeAs(const std::string& name, bool replace) {
    if (::renameat2(folder_, name_.c_str(), folder_, name.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0) return false;
    folder_ = -1;
    return true;
  }

 private:
  int folder_ = -1;
  std::string name_;
};

}  // namespace

// One add under way: the original as opened (every step refers to this very file, not to whatever
// the path names later), and the stored copy it shares or the one written for it.
struct AGQuarantineManager::Adding {
  Adding(const std::string& path, const std::string* detectedCloudMd5) : path(path), detectedCloudMd5(detectedCloudMd5) {}

  const std::string& path;
  const std::string* detectedCloudMd5;
  std::string dir;  // the store folder
  fs::HeldParent parent;
  fs::UniqueFd source;
  struct stat sourceStat {};
  platform::Dictionary attrs;
  fs::UniqueFd dirFd;
  std::string md5;                  // the content's MD5
  std::optional<StoredCopy> reuse;  // an intact stored copy that decrypts to this file
  TemporaryFile temporary;          // the copy written when there is none
  FileEncryptResult written{true, FileEncryptor::kMethodChunkedAES, {}};
  std::string writtenMd5;
  bool rekeyed = false;  // the copy was written anew under a new key for every row of the content
};

void AGQuarantineManager::addBatch(const std::vector<AddRequest>& requests, size_t from, size_t to,
                                   std::vector<platform::Status>& out, std::vector<char>& decided) {
  auto decide = [&](size_t i, platform::Status status) {
    out[i] = std::move(status);
    decided[i] = 1;
  };
  // A store whose folder was removed while the daemon runs is opened anew where the next start
  // will look, before it takes anything.
  if (!openAgainIfMoved()) {
    for (size_t i = from; i < to; ++i) decide(i, storeError("the quarantine database cannot be opened"));
    return;
  }
  // Each file is opened, encrypted and checked on its own; a failure leaves that file alone.
  std::vector<std::unique_ptr<Adding>> adds(to - from);
  for (size_t i = from; i < to; ++i) {
    auto add = std::make_unique<Adding>(requests[i].path, requests[i].detectedCloudMd5);
    platform::Status prepared = openOriginal(*add, requests[i].scope);
    if (prepared) {
      findIntactCopy(*add);
      if (!add->reuse) prepared = encryptOriginal(*add);
    }
    if (prepared) prepared = checkStillDetected(*add);
    if (!prepared) {
      decide(i, std::move(prepared));
      continue;
    }
    adds[i - from] = std::move(add);
  }
  auto failStaged = [&](const std::string& why) {
    for (size_t i = from; i < to; ++i)
      if (adds[i - from]) decide(i, storeError(why)), adds[i - from].reset();
  };
  const Adding* any = nullptr;
  for (const auto& a : adds)
    if (a && !any) any = a.get();
  if (!any) return;

  // The rows of the whole batch go in one transaction, each under a savepoint of its own, so that
  // one file that changed meanwhile leaves the others to be committed.
  if (!database_->beginTransaction()) return failStaged("no transaction can begin: " + database_->lastError());
  TransactionGuard transaction(*database_);
  faultPoint("add.begun");
  std::set<std::pair<std::string, std::string>> records;  // (copy, path) of each row written
  for (size_t i = from; i < to; ++i) {
    Adding* add = adds[i - from].get();
    if (!add) continue;
    if (!database_->savepoint("add")) {
      decide(i, storeError("no savepoint can be set: " + database_->lastError()));
      adds[i - from].reset();
      continue;
    }
    if (platform::Status staged = stageRow(*add, requests[i].virusInfo); !staged) {
      database_->rollbackToSavepoint("add");
      decide(i, std::move(staged));
      adds[i - from].reset();
      continue;
    }
    database_->releaseSavepoint("add");
    records.insert({add->md5, add->path});
    // A copy written anew for a content already stored changed the key of every row of it.
    if (add->rekeyed)
      if (auto rows = quarantineTable_->where({{"quaranName", add->md5}}))
        for (const auto& row : *rows)
          if (const std::string* p = row["origPath"].asString()) records.insert({add->md5, *p});
  }
  if (records.empty()) return;
  const int folder = any->dirFd.get();
  // What restores each row is beside its stored copy, on disk with the copies' names, before any
  // row is committed: the records then cover every row a commit can bring.
  auto resyncRecords = [&] {
    for (const auto& [name, path] : records) syncRecord(folder, name, path, true);
    fsyncFd(folder);
  };
  auto failAll = [&](int64_t failure, const std::string& why) {
    transaction.rollback();
    resyncRecords();
    for (size_t i = from; i < to; ++i)
      if (adds[i - from]) decide(i, notAdded(failure, why)), adds[i - from].reset();
  };
  for (const auto& [name, path] : records)
    if (!syncRecord(folder, name, path, true)) {
      const int err = errno;
      return failAll(storeFailure(err), "what restores the stored copy cannot be written beside it: " + errnoText(err));
    }
  if (!fsyncFd(folder)) {
    const int err = errno;
    return failAll(storeFailure(err), "the store folder cannot be flushed: " + errnoText(err));
  }
  faultPoint("add.recordWritten");
  faultPoint("add.rowInserted");
  if (!transaction.commit()) {
    const std::string why = "the commit of its row failed: " + database_->lastError();
    resyncRecords();
    return failStaged(why);
  }
  // The originals go only once their rows and keys are in the database file that the next start
  // opens, beside their stored copies.
  struct stat folderNow {}, folderUsed {};
  if (!database_->checkpoint() || !isCurrentDatabase() || ::stat(any->dir.c_str(), &folderNow) != 0 ||
      ::fstat(folder, &folderUsed) != 0 || !fs::isSameItem(folderNow, folderUsed))
    return failStaged("the quarantine is not where the next start reads it; the file stays");
  faultPoint("add.committed");
  for (size_t i = from; i < to; ++i) {
    Adding* add = adds[i - from].get();
    if (!add) continue;
    if (removeOriginal(add->parent.folder.get(), add->parent.name, add->sourceStat, add->path)) decide(i, {});
    else decide(i, notAdded(kAGCleanFailureNotRemoved, "the original could not be removed"));
  }
}

platform::Status AGQuarantineManager::openOriginal(Adding& add, const AGQuarantineScope& scope) {
  const std::string& path = add.path;
  if (path.empty()) return storeError("no path");
  if (add.detectedCloudMd5 && !isHexDigest(*add.detectedCloudMd5))
    return notAdded(kAGCleanFailureNotDetected, "its detection recorded no digest to check the file against");
  auto dir = getQuaranDirPath();
  if (!dir) return notAdded(storeFailure(errno), "the store folder is unavailable");
  add.dir = *dir;

  // Opened once, through folders none of which may be a symbolic link.
  auto parent = fs::openParentNoFollow(path);
  if (!parent.ok()) {
    struct stat st {};
    return notAdded(::lstat(path.c_str(), &st) != 0 ? fileFailure(errno) : kAGCleanFailureUnreadable,
                    "cannot open the folder of the file safely: " + parent.error().localizedDescription());
  }
  add.parent = std::move(parent.value());
  add.source.reset(::openat(add.parent.folder.get(), add.parent.name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!add.source) {
    const int err = errno;
    return notAdded(fileFailure(err), "cannot open the file: " + errnoText(err));
  }
  if (::fstat(add.source.get(), &add.sourceStat) != 0 || !S_ISREG(add.sourceStat.st_mode))
    return notAdded(kAGCleanFailureUnreadable, "not a regular file");
  // The file opened is the one judged: a sender may have only its own files quarantined.
  if (scope && add.sourceStat.st_uid != *scope)
    return notAdded(kAGCleanFailureNotPermitted, "it is not a file of user " + std::to_string(unsigned(*scope)));
  auto attrs = fs::attributes(path);
  if (!attrs.ok())
    return notAdded(kAGCleanFailureGone, "its attributes cannot be read: " + attrs.error().localizedDescription());
  add.attrs = std::move(attrs.value());
  const fs::ItemIdentity named{dev_t(add.attrs[fs::kFileSystemNumber].uint64Value()),
                               ino_t(add.attrs[fs::kFileSystemFileNumber].uint64Value())};
  if (named != fs::identityOf(add.sourceStat)) return notAdded(kAGCleanFailureChanged, "file replaced while being quarantined");
  add.dirFd.reset(::open(add.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!add.dirFd) return storeError("the store folder cannot be opened: " + errnoText(errno));
  return {};
}

void AGQuarantineManager::findIntactCopy(Adding& add) {
  // When a stored copy of this content is intact and decrypts to exactly this file, nothing is
  // encrypted again. The candidates are the digest recorded at detection and the contents already
  // quarantined from this path; of the rows of a content only the first is read (its stored copy's
  // key and digest are those of every row of the content).
  std::vector<std::string> candidates;
  if (add.detectedCloudMd5) candidates.push_back(*add.detectedCloudMd5);
  if (auto byPath = quarantineTable_->where({{"origPath", add.path}}))
    for (const auto& row : *byPath)
      if (auto r = QuaranFileRecord::fromRow(row);
          r && std::find(candidates.begin(), candidates.end(), r->origMd5) == candidates.end())
        candidates.push_back(r->origMd5);
  for (const auto& candidate : candidates) {
    if (!isPlainName(candidate)) continue;
    auto rows = quarantineTable_->where({{"origMd5", candidate}}, {}, false, 1);
    if (!rows || rows->empty()) continue;
    auto first = QuaranFileRecord::fromRow(rows->front());
    if (!first || first->encryptMethod != FileEncryptor::kMethodChunkedAES) continue;
    fs::UniqueFd stored(::openat(add.dirFd.get(), candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!stored) continue;
    auto checked = FileEncryptor::AESVerifyStored(stored.get(), add.source.get(), first->encryptParam);
    if (checked && checked->plainMd5 == candidate && checked->storedMd5 == first->quaranMd5) {
      add.reuse = StoredCopy{candidate, {true, first->encryptMethod, first->encryptParam}, first->quaranMd5};
      add.md5 = candidate;
      return;
    }
  }
}

platform::Status AGQuarantineManager::encryptOriginal(Adding& add) {
  // Into a private temporary of the store folder; the encryption reads the stored copy back and
  // compares it with the original as it goes, taking both digests, and the copy is flushed to disk.
  fs::UniqueFd out;
  for (int attempt = 0; attempt < 8 && !out; ++attempt)
    out = add.temporary.create(add.dirFd.get(), temporaryName(kNewStoredFileStem, "new"), O_RDWR);
  if (!out) {
    const int err = errno;
    return notAdded(storeFailure(err), "the stored copy cannot be created: " + errnoText(err));
  }
  add.written.encryptParam = FileEncryptor::getRandomAESKey();
  faultPoint("add.opened");
  errno = 0;
  auto verified = FileEncryptor::AESEncryptVerified(add.source.get(), out.get(), add.written.encryptParam);
  if (!verified) {
    const int err = errno;
    return notAdded(storeFailure(err),
                    "the stored copy could not be written or does not decrypt to the original: " + errnoText(err));
  }
  if (!fsyncFd(out.get())) {
    const int err = errno;
    return notAdded(storeFailure(err), "the stored copy cannot be flushed to disk: " + errnoText(err));
  }
  add.md5 = verified->plainMd5;
  add.writtenMd5 = verified->storedMd5;
  faultPoint("add.storedWritten");
  faultPoint("add.verified");
  return {};
}

platform::Status AGQuarantineManager::checkStillDetected(const Adding& add) {
  // The file opened must still be the one detected: its cloud MD5, computed from this descriptor,
  // must be the one recorded at detection.
  if (!add.detectedCloudMd5) return {};
  auto v = verifier();
  auto cloud = v ? v->cloudMd5OfOpenFile(add.source.get(), add.md5) : std::optional<std::string>(add.md5);
  if (!cloud || *cloud != *add.detectedCloudMd5)
    return notAdded(kAGCleanFailureChanged, "the file opened is not the one detected (digest " + cloud.value_or("none") +
                                                ", detected " + *add.detectedCloudMd5 + ")");
  return {};
}

platform::Status AGQuarantineManager::stageRow(Adding& add, const VirusInfo& virusInfo) {
  const std::string& path = add.path;
  const std::string& M = add.md5;

  // Of the rows of this content only the first (its stored copy) and this path's own are read,
  // both by an index: a content quarantined from many paths costs each add the same.
  auto firstRows = quarantineTable_->where({{"origMd5", M}}, {}, false, 1);
  auto ownRows = quarantineTable_->where({{"origMd5", M}, {"origPath", path}}, {}, false, 1);
  if (!firstRows || !ownRows) return storeError("the rows of its content cannot be read: " + database_->lastError());
  std::optional<QuaranFileRecord> first;
  if (!firstRows->empty()) first = QuaranFileRecord::fromRow(firstRows->front());
  std::optional<QuaranFileRecord> existingRow;
  if (!ownRows->empty()) existingRow = QuaranFileRecord::fromRow(ownRows->front());

  FileEncryptResult encryption;
  std::string storedMd5;
  bool rebuilt = false;
  if (add.reuse) {
    if (!first) return storeError("the rows of the stored copy checked are gone");
    encryption = add.reuse->encryption;
    storedMd5 = add.reuse->quaranMd5;
  } else {
    // A stored copy of this content that the candidates did not name: kept when intact and equal
    // to this file (the new temporary goes), else the new copy takes its place.
    std::optional<FileEncryptor::Verified> existing;
    if (first && first->encryptMethod == FileEncryptor::kMethodChunkedAES) {
      fs::UniqueFd stored(::openat(add.dirFd.get(), M.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (stored) existing = FileEncryptor::AESVerifyStored(stored.get(), add.source.get(), first->encryptParam);
    }
    if (first && existing && existing->storedMd5 == first->quaranMd5 && existing->plainMd5 == M) {
      encryption = FileEncryptResult{true, first->encryptMethod, first->encryptParam};
      storedMd5 = first->quaranMd5;
    } else {
      if (!add.temporary.placeAs(M, true)) return storeError("the stored copy cannot be named: " + errnoText(errno));
      faultPoint("add.storedRenamed");
      encryption = add.written;
      storedMd5 = add.writtenMd5;
      rebuilt = first.has_value();
    }
  }

  struct stat after {};
  if (::fstat(add.source.get(), &after) != 0 || after.st_size != add.sourceStat.st_size ||
      after.st_mtim.tv_sec != add.sourceStat.st_mtim.tv_sec || after.st_mtim.tv_nsec != add.sourceStat.st_mtim.tv_nsec)
    return notAdded(kAGCleanFailureChanged, "file changed while being quarantined");

  add.rekeyed = rebuilt;
  if (rebuilt) {
    QuaranFileRecord values;
    values.encryptMethod = encryption.encryptMethod;
    values.encryptParam = encryption.encryptParam;
    values.quaranMd5 = storedMd5;
    if (!quarantineTable_->update({"encryptMethod", "encryptParam", "quaranMd5"}, values.toRow(), {{"origMd5", M}}))
      return storeError("the rows of the rebuilt stored copy cannot be updated: " + database_->lastError());
  }

  const platform::Date now = wallNow();
  if (existingRow) {
    QuaranFileRecord refreshed = *existingRow;
    refreshed.addTime = now;
    refreshed.virusName = virusInfo.virusName;
    refreshed.detectEngine = virusInfo.detectEngine;
    refreshed.virusType = int64_t(virusInfo.virusType);
    refreshed.origAttrs = add.attrs;
    if (!quarantineTable_->update({"addTime", "virusName", "detectEngine", "virusType", "origAttrs"}, refreshed.toRow(),
                                  {{"origMd5", M}, {"origPath", path}}))
      return storeError("its row cannot be refreshed: " + database_->lastError());
    if (!owners_.set(path, M, add.sourceStat.st_uid)) return storeError("its owner cannot be recorded: " + database_->lastError());
    AG_LOG("重复记录: filePath = %@, FileRecord.origPath = %@", path, existingRow->origPath);
  } else {
    QuaranFileRecord record;
    record.origPath = path;
    record.origMd5 = M;
    record.quaranName = M;
    record.quaranMd5 = storedMd5;
    record.encryptMethod = encryption.encryptMethod;
    record.encryptParam = encryption.encryptParam;
    record.detectEngine = virusInfo.detectEngine;
    record.virusType = int64_t(virusInfo.virusType);
    record.virusName = virusInfo.virusName;
    record.origAttrs = add.attrs;
    record.addTime = now;
    if (!quarantineTable_->insert(record.toRow()) || !owners_.set(path, M, add.sourceStat.st_uid)) {
      AG_LOG_PLAIN("插入隔离区数据库记录失败");
      return storeError("its row cannot be inserted: " + database_->lastError());
    }
    AG_LOG("insert record success, newRecord.origPath = %@", record.origPath);
  }
  return {};
}

bool AGQuarantineManager::removeOriginal(int folderFd, const std::string& name, const struct stat& sourceStat,
                                         const std::string& path) {
  // Remove only the file that was hashed and encrypted: the name must still lead to it.
  struct stat now {};
  if (::fstatat(folderFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !fs::isSameItem(now, sourceStat)) {
    AG_LOG_PLAIN("remove file[%@] failed, error[%@]", path, std::string("the path names another file now"));
    return false;
  }
  // The daemon's own change: real-time protection is not to hear of it.
  platform::fsevents::SelfChanges::shared().expect(path, platform::fsevents::kEventFlagItemRemoved);
  if (::unlinkat(folderFd, name.c_str(), 0) != 0) {
    AG_LOG_PLAIN("remove file[%@] failed, error[%@]", path, errnoText(errno));
    return false;
  }
  fsyncFd(folderFd);
  faultPoint("add.originalRemoved");
  return true;
}

// --- delete -------------------------------------------------------------------------------------

bool AGQuarantineManager::deleteQuarantineFile(const std::string& origPath, const std::string& origMd5,
                                               const AGQuarantineScope& scope) {
  std::lock_guard lock(storeLock_);
  if (origPath.empty() || origMd5.empty() || !database_ || !quarantineTable_) return false;
  if (!owners_.inScope(scope, origPath, origMd5)) {
    AG_LOG("delete of %@ refused: the row is not user %u's", origPath, unsigned(*scope));
    return false;
  }
  if (!database_->beginTransaction()) return false;
  TransactionGuard transaction(*database_);
  std::vector<lode::Eq> key = {{"origPath", origPath}, {"origMd5", origMd5}};
  auto rows = quarantineTable_->where(key);
  if (!rows || rows->empty()) return false;
  auto first = QuaranFileRecord::fromRow(rows->front());
  if (!first) return false;
  if (!quarantineTable_->deleteWhere(key) || !owners_.remove(origPath, origMd5)) return false;
  if (!commitWithRecord(first->quaranName, origPath)) return false;
  // The stored file goes only once the rows are gone for good.
  removeStoredFileIfUnused(first->quaranName, first->quaranMd5);
  return true;
}

bool AGQuarantineManager::removeStoredFileIfUnused(const std::string& quaranName, const std::string& quaranMd5) {
  if (quaranName.empty() || quaranMd5.empty()) return false;
  auto remaining = quarantineTable_->count({{"quaranName", quaranName}, {"quaranMd5", quaranMd5}});
  if (!remaining) {
    AG_LOG("获取共享隔离区物理文件记录失败!");
    return false;
  }
  if (*remaining > 0) {
    AG_LOG("有记录共享隔离区物理文件，不能删除物理文件");
    return true;
  }
  if (!isPlainName(quaranName)) return false;
  std::string dir = quarantineDirPath();
  std::string stored = fs::appendingPathComponent(dir, quaranName);
  if (::unlink(stored.c_str()) != 0 && errno != ENOENT) {
    AG_LOG("删除隔离区物理文件失败，filepath[%@], error[%@]", stored, errnoText(errno));
    return false;
  }
  // The stored copy is gone either way; a folder not flushed may bring its name back after a
  // power loss, as a copy without a row (removed at the next start, its record naming no row).
  if (auto synced = fs::syncDirectory(dir); !synced) AG_LOG("flushing %@ failed: %@", dir, synced.error());
  return true;
}

bool AGQuarantineManager::commitWithRecord(const std::string& quaranName, const std::string& origPath) {
  // The row's record goes before the row does: a record never names a row that is gone (and one
  // the database still holds is written again at the next start).
  fs::UniqueFd folder(::open(quarantineDirPath().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const bool named = isHexDigest(quaranName);
  if (folder && named && syncRecord(folder.get(), quaranName, origPath, true)) fsyncFd(folder.get());
  if (!database_->commitTransaction()) {
    if (folder && named) syncRecord(folder.get(), quaranName, origPath, true);
    return false;
  }
  database_->checkpoint();
  return true;
}

bool AGQuarantineManager::syncRecord(int folder, const std::string& quaranName, const std::string& origPath,
                                     bool flush) {
  auto rows = quarantineTable_->where({{"quaranName", quaranName}, {"origPath", origPath}}, {}, false, 1);
  if (!rows) return false;
  std::optional<QuaranFileRecord> r;
  if (!rows->empty()) r = QuaranFileRecord::fromRow(rows->front());
  if (!r) return AGStoredCopyRecord::remove(folder, quaranName, origPath);
  const uid_t owner = owners_.ownerOf(r->origPath, r->origMd5);
  return AGStoredCopyRecord::of(quaranName, {std::move(*r), owner}).write(folder, flush);
}

namespace {

// Whether the original of a row still stands at its path with its content (opened without
// following a symbolic link anywhere).
bool originalInPlace(const QuaranFileRecord& record) {
  auto parent = fs::openParentNoFollow(record.origPath);
  if (!parent.ok()) return false;
  fs::UniqueFd file(::openat(parent->folder.get(), parent->name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto md5 = FileDigest::ofDescriptor(file.get());
  return md5 && *md5 == record.origMd5;
}

}  // namespace

void AGQuarantineManager::reconcileStore(bool fresh) {
  // Every stored copy leaves here with its rows or not at all, a record beside it for each row
  // saying what the database says: a new or damaged database gets its rows back from the records;
  // a copy without a row is re-attached when its original is gone (what restores it is in its
  // record), else removed (its original is where it was); a row without a record gets one.
  const std::string dir = quarantineDirPath();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !getQuaranDirPath()) return;
  fs::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  auto names = fs::contents(dir);
  if (!folder || !names.ok()) return;
  std::set<std::string> copies;
  std::map<std::string, std::set<std::string>> recordsByCopy;  // copy -> its records' file names
  for (const auto& name : names.value()) {
    if (name.rfind(kNewStoredFilePrefix, 0) == 0 || AGStoredCopyRecord::isTemporaryName(name)) {
      ::unlinkat(folder.get(), name.c_str(), 0);  // an add or a record killed half-way
      continue;
    }
    if (isHexDigest(name)) copies.insert(name);
    else if (auto copy = AGStoredCopyRecord::copyOfFileName(name)) recordsByCopy[*copy].insert(name);
  }
  // The paths of each copy's rows (only those two columns: a row is read whole only when its
  // record must be written).
  std::map<std::string, std::vector<std::string>> rowsByCopy;
  const bool read = quarantineTable_->each({"quaranName", "origPath"}, {}, "addTime", false, nullptr,
                                           [&](const lode::Cursor& row) {
                                             if (!row.isNull(0) && !row.isNull(1))
                                               rowsByCopy[std::string(row.text(0))].emplace_back(row.text(1));
                                             return true;
                                           });
  if (!read) {
    AG_LOG("the rows of the quarantine cannot be read to check the stored copies: %@", database_->lastError());
    return;
  }
  // A database kept aside may still hold the keys of copies that have no record.
  bool keptAside = false;
  if (auto support = fs::contents(supportDir_); support.ok())
    for (const auto& name : support.value())
      keptAside = keptAside || name.rfind(std::string(kDatabaseName) + ".damaged-", 0) == 0;

  size_t written = 0, removed = 0;
  std::vector<AGStoredCopyRecord::Row> attach;
  auto removeFile = [&](const std::string& name) {
    if (::unlinkat(folder.get(), name.c_str(), 0) == 0) ++removed;
  };
  for (const auto& name : copies) {
    const std::set<std::string>& files = recordsByCopy[name];
    // Each row the database holds has its record (written with the row, so one that is there is
    // not read again here: what a killed refresh of a row may have changed in it restores as well).
    std::set<std::string> wanted;
    auto it = rowsByCopy.find(name);
    const bool hasRows = it != rowsByCopy.end();
    if (hasRows)
      for (const auto& path : it->second) {
        const std::string file = AGStoredCopyRecord::fileName(name, path);
        wanted.insert(file);
        if (files.count(file)) continue;
        if (syncRecord(folder.get(), name, path, false)) ++written;
        else AG_LOG("the record of a row of the stored copy %@ cannot be written: %@", name, errnoText(errno));
      }
    // Each record of a row the database lacks: all of them for a new database; else a quarantine
    // that never committed, re-attached when its original is gone.
    size_t attached = 0;
    std::string inPlace;
    for (const auto& file : files) {
      if (wanted.count(file)) continue;
      auto record = AGStoredCopyRecord::read(folder.get(), file);
      if (!record || record->quaranName != name) {
        removeFile(file);
        continue;
      }
      AGStoredCopyRecord::Row& row = record->rows.front();
      if (fresh || !originalInPlace(row.record)) {
        attach.push_back(std::move(row));
        ++attached;
      } else {
        inPlace = row.record.origPath;
        removeFile(file);
      }
    }
    if (attached)
      AG_LOG(fresh ? "rebuilt %lu rows of the stored copy %@ from its records"
                   : "re-attached %lu rows of the stored copy %@ from its records: their quarantine never committed "
                     "and their originals are gone",
             (unsigned long)attached, name);
    if (hasRows || attached) continue;
    if (!inPlace.empty()) {
      AG_LOG("removed the stored copy %@ of a quarantine that never finished: its original %@ is still in place", name,
             inPlace);
      removeFile(name);
      continue;
    }
    if (fresh || keptAside) {
      AG_LOG("kept the stored copy %@: no row uses it and no record beside it tells what restores it", name);
      continue;
    }
    AG_LOG("removed the stored copy %@: no row uses it and no record beside it tells what restores it", name);
    removeFile(name);
  }
  for (const auto& [name, files] : recordsByCopy)
    if (!copies.count(name)) {
      if (!files.empty()) AG_LOG("removed %lu records of the stored copy %@, which is gone", (unsigned long)files.size(), name);
      for (const auto& file : files) removeFile(file);
    }

  if (!attach.empty()) {
    bool ok = database_->beginTransaction();
    if (ok) {
      TransactionGuard transaction(*database_);
      for (const auto& r : attach)
        ok = ok && quarantineTable_->insert(r.record.toRow()) && owners_.set(r.record.origPath, r.record.origMd5, r.owner);
      ok = ok && transaction.commit();
    }
    if (!(ok && database_->checkpoint()))
      AG_LOG("the %lu rows of the records could not be put back: %@", (unsigned long)attach.size(), database_->lastError());
  }
  if (written || removed) {
    // One flush for every record written and every name removed.
    if (::syncfs(folder.get()) != 0 || !fsyncFd(folder.get()))
      AG_LOG("flushing the store folder failed: %@", errnoText(errno));
    AG_LOG("the store folder was checked: %lu records written, %lu stored items removed", (unsigned long)written,
           (unsigned long)removed);
  }
}

// --- restore ------------------------------------------------------------------------------------

bool AGQuarantineManager::restoreQuarantineFile(const std::string& origPath, const std::string& origMd5,
                                                const AGQuarantineScope& scope) {
  std::lock_guard lock(storeLock_);
  AG_LOG("origin path  = %@", origPath);
  if (origPath.empty() || origMd5.empty() || !database_ || !quarantineTable_) return false;
  if (!owners_.inScope(scope, origPath, origMd5)) {
    AG_LOG("restore of %@ refused: the row is not user %u's", origPath, unsigned(*scope));
    return false;
  }
  if (!database_->beginTransaction()) return false;
  TransactionGuard transaction(*database_);
  std::vector<lode::Eq> key = {{"origPath", origPath}, {"origMd5", origMd5}};
  auto rows = quarantineTable_->where(key);
  if (!rows || rows->empty()) return false;
  auto first = QuaranFileRecord::fromRow(rows->front());
  if (!first) return false;
  if (platform::Status restored = restoreQuaranFile(*first); !restored) {
    AG_LOG("restore of %@ failed: %@", origPath, restored.error().localizedDescription());
    return false;
  }
  if (!quarantineTable_->deleteWhere(key) || !owners_.remove(origPath, origMd5)) return false;
  if (!commitWithRecord(first->quaranName, origPath)) return false;
  removeStoredFileIfUnused(first->quaranName, first->quaranMd5);
  return true;
}

namespace {

// Why a restore failed: the code names the step that refused, the description the cause, for the
// one log line of the failure. The fixed texts of the log lines some readers look for come first.
constexpr const char* kRestoreErrorDomain = "AGQuarantineRestore";
enum RestoreFailure : int64_t {
  kRestoreStoredCopyBad = 1,  // the stored copy is missing, unreadable or not the row's
  kRestoreDestinationUnsafe,  // the original's folder cannot be reached safely or examined
  kRestoreOccupied,           // another item stands at the original path
  kRestoreNotDecrypted,       // no temporary, or the stored copy did not decrypt into it
  kRestoreContentChanged,     // what was decrypted is not the recorded content
  kRestoreAttributes,         // the recorded attributes cannot be applied
  kRestoreNotPlaced,          // the decrypted file cannot be put at the original path
};
constexpr const char* kStoredCopyMismatchText = "隔离区文件md5与数据库记录不匹配，无法进行恢复操作!";
constexpr const char* kDecryptFailedText = "解密隔离区文件失败！";
constexpr const char* kDecryptedMismatchText = "解密后的隔离区文件md5与记录不匹配！";
constexpr const char* kPlaceFailedText = "移动解密后文件至源路径失败！";

platform::Error notRestored(RestoreFailure failure, std::string cause) {
  return platform::Error::withDescription(kRestoreErrorDomain, failure, std::move(cause));
}
platform::Error notRestored(RestoreFailure failure, const char* fixedText, const std::string& cause) {
  return notRestored(failure, std::string(fixedText) + " " + cause);
}

// The restore's temporary noted in the store, the note removed when the restore ends.
struct RestoreJournal {
  RestoreJournal() = default;
  RestoreJournal(const RestoreJournal&) = delete;
  RestoreJournal& operator=(const RestoreJournal&) = delete;
  ~RestoreJournal() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  std::string path;
};

}  // namespace

// One restore under way: the stored copy as opened and checked, the original's folder as held
// (every step refers to these, not to whatever the paths name later) and the temporary decrypted
// into. The temporary goes before its note in the journal (members end in reverse order).
struct AGQuarantineManager::Restoring {
  explicit Restoring(const QuaranFileRecord& record) : record(record) {}

  const QuaranFileRecord& record;
  fs::UniqueFd stored;
  fs::HeldParent dest;
  bool replaceExisting = false;  // the item at the original path is this very content
  RestoreJournal journal;
  TemporaryFile temporary;
  fs::UniqueFd out;
};

platform::Status AGQuarantineManager::restoreQuaranFile(const QuaranFileRecord& record) {
  Restoring restore(record);
  platform::Status status = openStoredCopy(restore);
  if (status) status = examineDestination(restore);
  if (status) status = createRestoreTemporary(restore);
  if (status) status = decryptStoredCopy(restore);
  if (status) status = placeRestored(restore);
  return status;
}

platform::Status AGQuarantineManager::openStoredCopy(Restoring& restore) {
  const QuaranFileRecord& record = restore.record;
  if (!isPlainName(record.quaranName))
    return notRestored(kRestoreStoredCopyBad, kStoredCopyMismatchText, "the row names no file of the store");
  std::string stored = fs::appendingPathComponent(quarantineDirPath(), record.quaranName);
  restore.stored.reset(::open(stored.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!restore.stored) {
    const int err = errno;
    return notRestored(kRestoreStoredCopyBad, kStoredCopyMismatchText, "the stored copy cannot be opened: " + errnoText(err));
  }
  auto storedMd5 = FileDigest::ofDescriptor(restore.stored.get());
  if (!storedMd5) return notRestored(kRestoreStoredCopyBad, kStoredCopyMismatchText, "the stored copy cannot be read");
  if (*storedMd5 != record.quaranMd5)
    return notRestored(kRestoreStoredCopyBad, kStoredCopyMismatchText,
                       "the stored copy's digest is " + *storedMd5 + ", the row's " + record.quaranMd5);
  return {};
}

platform::Status AGQuarantineManager::examineDestination(Restoring& restore) {
  const QuaranFileRecord& record = restore.record;
  auto dest = fs::openParentNoFollow(record.origPath);
  if (!dest.ok())
    return notRestored(kRestoreDestinationUnsafe,
                       "the folder of the original cannot be opened safely: " + dest.error().localizedDescription());
  restore.dest = std::move(dest.value());
  const int folder = restore.dest.folder.get();
  const std::string& name = restore.dest.name;

  // Whatever stands at the original path now is replaced only when it is the same content.
  struct stat existing {};
  if (::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    return notRestored(kRestoreDestinationUnsafe, "the original path cannot be examined: " + errnoText(err));
  }
  if (!S_ISREG(existing.st_mode)) return notRestored(kRestoreOccupied, "another item, not a file, now stands at the original path");
  fs::UniqueFd cur(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  auto md5 = cur ? FileDigest::ofDescriptor(cur.get()) : std::nullopt;
  if (!md5 || *md5 != record.origMd5) return notRestored(kRestoreOccupied, "another file now stands at the original path");
  restore.replaceExisting = true;
  return {};
}

platform::Status AGQuarantineManager::createRestoreTemporary(Restoring& restore) {
  const std::string tempName = temporaryName(restore.dest.name, "restore");
  const std::string tempPath = fs::appendingPathComponent(restore.dest.parent, tempName);
  // The temporary's place is noted in the store before it exists, so that one left by a restore
  // that never finished (the daemon was killed) is removed at the next start.
  const std::string journal = restoreJournalPath();
  if (auto noted = fs::writeFileAtomically(journal, tempPath, 0600); !noted)
    return notRestored(kRestoreNotDecrypted, kDecryptFailedText,
                       "the temporary cannot be noted in the store: " + noted.error().localizedDescription());
  restore.journal.path = journal;
  // The temporary and the file placed are the daemon's own changes: real-time protection must not
  // scan and quarantine the restored file again. The file placed is named by its identity, so a
  // change someone else makes there afterwards is still seen.
  platform::fsevents::SelfChanges::shared().expect(tempPath, platform::fsevents::kEventChangeFlags);
  restore.out = restore.temporary.create(restore.dest.folder.get(), tempName, O_WRONLY);
  if (!restore.out) {
    const int err = errno;
    return notRestored(kRestoreNotDecrypted, kDecryptFailedText, "the temporary cannot be created: " + errnoText(err));
  }
  faultPoint("restore.temporaryCreated");
  return {};
}

platform::Status AGQuarantineManager::decryptStoredCopy(Restoring& restore) {
  const QuaranFileRecord& record = restore.record;
  if (::lseek(restore.stored.get(), 0, SEEK_SET) != 0) {
    const int err = errno;
    return notRestored(kRestoreNotDecrypted, kDecryptFailedText, "the stored copy cannot be read again: " + errnoText(err));
  }
  FileDigest plain;
  bool decrypted = false;
  if (record.encryptMethod == FileEncryptor::kMethodChunkedAES)
    decrypted = FileEncryptor::AESDecryptReadStream(restore.stored.get(), restore.out.get(), record.encryptParam, &plain);
  else if (record.encryptMethod == FileEncryptor::kMethodPlainCopy)
    decrypted = copyStream(restore.stored.get(), restore.out.get(), plain);
  else
    return notRestored(kRestoreNotDecrypted, kDecryptFailedText,
                       "the row names no known encryption (" + std::to_string(record.encryptMethod) + ")");
  if (!decrypted)
    return notRestored(kRestoreNotDecrypted, kDecryptFailedText, "the stored copy did not decrypt into the temporary");
  if (std::string md5 = plain.hexFinal(); md5 != record.origMd5)
    return notRestored(kRestoreContentChanged, kDecryptedMismatchText,
                       "the decrypted digest is " + md5 + ", the row's " + record.origMd5);
  return {};
}

platform::Status AGQuarantineManager::placeRestored(Restoring& restore) {
  const QuaranFileRecord& record = restore.record;
  if (!record.origAttrs) return notRestored(kRestoreAttributes, "设置隔离区源文件属性失败， error[no recorded attributes]");
  if (auto st = applyAttributes(restore.out.get(), *record.origAttrs, record.origPath); !st.ok())
    return notRestored(kRestoreAttributes, "设置隔离区源文件属性失败， error[" + st.error().localizedDescription() + "]");
  if (!fsyncFd(restore.out.get())) {
    const int err = errno;
    return notRestored(kRestoreNotPlaced, kPlaceFailedText, "the decrypted file cannot be flushed to disk: " + errnoText(err));
  }
  using platform::fsevents::SelfChanges;
  SelfChanges::shared().expect(record.origPath, platform::fsevents::kEventChangeFlags,
                               SelfChanges::identityOf(restore.out.get()));
  if (!restore.temporary.placeAs(restore.dest.name, restore.replaceExisting)) {
    const int err = errno;
    return notRestored(kRestoreNotPlaced, kPlaceFailedText, "it cannot take the original name: " + errnoText(err));
  }
  fsyncFd(restore.dest.folder.get());
  return {};
}

void AGQuarantineManager::restoreAllQuarantineFilesNow(const AGQuarantineScope& scope) {
  ++restoringCount_;
  try {
    auto records = allRecords(scope);
    size_t n = records ? records->size() : 0;
    AG_LOG("record count = %lu", (unsigned long)n);
    size_t restored = 0;
    if (records)
      for (const auto& r : *records) {
        try {
          if (restoreQuarantineFile(r.origPath, r.origMd5, scope)) ++restored;
        } catch (const std::exception& e) {
          AG_LOG("quarantine file restore Exception：%@", std::string(e.what()));
        }
      }
    AG_LOG("restore all finished: %lu of %lu restored", (unsigned long)restored, (unsigned long)n);
  } catch (...) {
    --restoringCount_;
    throw;
  }
  --restoringCount_;
}

void AGQuarantineManager::restoreAllQuarantineFiles(const AGQuarantineScope& scope) {
  // The flag is up from the receipt of the message, not from when the queue runs the work.
  ++restoringCount_;
  runAsync([this, scope] {
    restoreAllQuarantineFilesNow(scope);
    --restoringCount_;
  });
}

// --- queries ------------------------------------------------------------------------------------

std::optional<uint64_t> AGQuarantineManager::countOfRecords() {
  if (!started_) (void)initDataBase();
  std::lock_guard lock(storeLock_);
  if (!quarantineTable_) return std::nullopt;
  auto n = quarantineTable_->count();
  if (!n) return std::nullopt;
  return uint64_t(*n);
}

void AGQuarantineManager::asyncGetCountOfAllRecordsWithCompleteBlock(std::function<void(uint64_t)> block) {
  runAsync([this, block = std::move(block)] {
    std::optional<int64_t> n;
    {
      std::lock_guard lock(storeLock_);
      if (quarantineTable_) n = quarantineTable_->count();
    }
    if (block) block(n ? uint64_t(*n) : 0);
  });
}

std::optional<std::vector<QuaranFileRecord>> AGQuarantineManager::allRecords(const AGQuarantineScope& scope) {
  std::lock_guard lock(storeLock_);
  if (!quarantineTable_) return std::nullopt;
  auto rows = quarantineTable_->orderBy("addTime", true);
  if (!rows) return std::nullopt;
  std::map<std::pair<std::string, std::string>, uid_t> owners;
  if (scope) owners = owners_.all();
  std::vector<QuaranFileRecord> out;
  for (const auto& row : *rows) {
    auto r = QuaranFileRecord::fromRow(row);
    if (!r) continue;
    if (scope) {
      auto it = owners.find({r->origPath, r->origMd5});
      if ((it == owners.end() ? uid_t(0) : it->second) != *scope) continue;
    }
    out.push_back(std::move(*r));
  }
  return out;
}

uid_t AGQuarantineManager::ownerOfRecord(const std::string& origPath, const std::string& origMd5) {
  std::lock_guard lock(storeLock_);
  return owners_.ownerOf(origPath, origMd5);
}

AGQuarantineScope AGQuarantineManager::scopeOf(const AGPeerIdentity& sender) const {
  if (sender.isAdministrator()) return std::nullopt;
  return sender.uid();
}

void AGQuarantineManager::asyncGetAllRecordsWithCompleteBlock(std::function<void(std::vector<QuaranFileRecord>)> block) {
  runAsync([this, block = std::move(block)] {
    auto records = allRecords();
    if (block) block(records ? std::move(*records) : std::vector<QuaranFileRecord>{});
  });
}

// --- messages -----------------------------------------------------------------------------------

void AGQuarantineManager::didReceiveMessageId(uint64_t messageId, const Value& messageData, uint64_t from,
                                              const AGPeerIdentity& sender) {
  (void)from;  // replies always go to the application (2) and the monitor (4)
  switch (messageId) {
    case kAGMsgCleanVirus: didReceiveVirusCleanMessage(messageData, {scopeOf(sender), sender.connectionId}); break;
    case kAGMsgQuarantineList: queryQuarantineFileList({scopeOf(sender), sender.connectionId}); break;
    case kAGMsgQuarantineDelete:
      didReceiveDeleteFileMessage(messageData, {scopeOf(sender), sender.connectionId});
      break;
    case kAGMsgQuarantineRestore:
      didReceiveRestoreFileMessage(messageData, {scopeOf(sender), sender.connectionId});
      break;
    case kAGMsgQuarantineRestoreAll: restoreAllQuarantineFiles(scopeOf(sender)); break;
    default: break;
  }
  noteWork();
}

void AGQuarantineManager::cleanWindow(const platform::Array& elements, size_t begin, size_t end,
                                      const AGQuarantineRequester& from, platform::Array& quarantined,
                                      const std::function<void(const std::string&, int64_t)>& notMoved) {
  // What each element asks for: a detection this daemon recorded, with the digest recorded then,
  // or a path it knows nothing of, which the engine judges again (all of the window's in one pass).
  struct Item {
    std::shared_ptr<const AGFoundVirusMessage> found;
    std::optional<std::string> digest;
    VirusInfo info;
    bool notPermitted = false;
  };
  std::vector<Item> items(end - begin);
  std::vector<size_t> unknown;
  for (size_t k = 0; k < items.size(); ++k) {
    Item& item = items[k];
    item.found = elements[begin + k].objectAs<AGFoundVirusMessage>();
    if (!item.found) continue;
    // Another user's file is neither judged again nor quarantined for this sender (checked once
    // more on the file the quarantine opens).
    if (from.scope) {
      auto owner = ownerNoFollow(item.found->virusFilePath);
      if (owner && *owner != *from.scope) {
        AG_LOG("refused to quarantine %@: it is not a file of user %u", item.found->virusFilePath,
               unsigned(*from.scope));
        item.notPermitted = true;
        continue;
      }
    }
    if (item.found->virusInfo) item.info = *item.found->virusInfo;
    if (detections_.isDetection(item.found->virusFilePath, item.found->virusFileMd5)) {
      item.digest = detections_.recordedMd5(item.found->virusFilePath);
    } else {
      unknown.push_back(k);
    }
  }
  if (!unknown.empty()) {
    auto v = verifier();
    std::vector<std::optional<AGDetectionVerifier::Detection>> verdicts;
    if (v) {
      std::vector<std::string> paths;
      for (size_t k : unknown) paths.push_back(items[k].found->virusFilePath);
      verdicts = v->rescan(paths);
    }
    for (size_t i = 0; i < unknown.size(); ++i) {
      Item& item = items[unknown[i]];
      if (i < verdicts.size() && verdicts[i]) {
        AG_LOG("%@ is no detection of this daemon, the engine found it again: %@", item.found->virusFilePath,
               verdicts[i]->virusInfo.virusName);
        item.info = verdicts[i]->virusInfo;
        item.digest = verdicts[i]->cloudMd5;
      } else {
        AG_LOG("refused to quarantine a path that is not a detection of this daemon: %@", item.found->virusFilePath);
      }
    }
  }

  // The files asked for are quarantined in batches (see addFiles); the answers keep their order.
  std::vector<AddRequest> requests;
  std::vector<size_t> requested(items.size(), SIZE_MAX);
  for (size_t k = 0; k < items.size(); ++k) {
    const Item& item = items[k];
    if (!item.found || item.notPermitted || !item.digest) continue;
    requested[k] = requests.size();
    requests.push_back({item.found->virusFilePath, item.info, &*item.digest, from.scope});
  }
  const std::vector<platform::Status> added = addFiles(requests);
  for (size_t k = 0; k < items.size(); ++k) {
    const Item& item = items[k];
    if (!item.found) {
      AG_LOG("data is wrong");
      continue;
    }
    if (item.notPermitted || !item.digest) {
      notMoved(item.found->virusFilePath, item.notPermitted ? kAGCleanFailureNotPermitted : kAGCleanFailureNotDetected);
      continue;
    }
    if (const platform::Status& result = added[requested[k]]; !result) {
      notMoved(item.found->virusFilePath, result.error().code);
      continue;
    }
    detections_.forget(item.found->virusFilePath);
    quarantined.push_back(elements[begin + k]);
    platform::Dictionary progress;
    progress.set("filePath", item.found->virusFilePath);
    progress.set("progressValue", float(double(begin + k + 1) / double(elements.size())));
    reply(from, Value(std::move(progress)), kAGMsgCleanProgress);
  }
}

void AGQuarantineManager::didReceiveVirusCleanMessage(const Value& messageData, const AGQuarantineRequester& from) {
  const platform::Array* elements = messageData.asArray();
  if (!elements) {
    AG_LOG("messageData is wrong");
    return;
  }
  const size_t n = elements->size();
  AG_LOG("virusMsgArray.count = %lu", (unsigned long)n);

  // Only what was quarantined is reported: its progress to the application, the list to the
  // monitor.
  // The files that stay where they are go back to the application with the reason.
  platform::Array quarantined;
  platform::Array notCleaned;
  auto notMoved = [&notCleaned](const std::string& path, int64_t code) {
    platform::Dictionary failed;
    failed.set(kAGCleanFailurePathKey, path);
    failed.set(kAGCleanFailureCodeKey, code);
    notCleaned.emplace_back(std::move(failed));
  };
  // The elements are taken a window at a time (judged again where needed, then quarantined), so
  // that what a large clean holds at once does not grow with it.
  for (size_t w = 0; w < n; w += kCleanWindow) {
    const size_t end = std::min(n, w + kCleanWindow);
    cleanWindow(*elements, w, end, from, quarantined, notMoved);
  }
  if (!notCleaned.empty()) AG_LOG("clean finished, %lu files not cleaned", (unsigned long)notCleaned.size());
  reply(from, notCleaned.empty() ? Value(std::string(kAGEmptyMessage)) : Value(std::move(notCleaned)), kAGMsgCleanFinished);
  send(Value(std::move(quarantined)), kAGMsgVirusQuarantined, kAGNodeMonitor);
}

void AGQuarantineManager::queryQuarantineFileList(const AGQuarantineRequester& from) {
  runAsync([this, from] {
    // One query of the listed columns only (the scope's owners joined in it), each row straight
    // into its message; the rows' log lines are written together after it.
    platform::Array list;
    std::vector<std::string> lines;
    const bool logging = platform::log::enabled();
    // Each row's line is this prefix and its path (formatted once, not once a row).
    const std::string linePrefix = logging ? platform::log::format("Line[%d] %s origin path = ", __LINE__, __func__) : "";
    {
      std::lock_guard lock(storeLock_);
      if (quarantineTable_) {
        lode::SideMatch owner;
        if (from.scope)
          owner = {owners_.table(), {"origPath", "origMd5"}, "ownerUid", Value(int64_t(*from.scope)), Value(int64_t(0))};
        const bool ok = quarantineTable_->each(
            {"origPath", "origMd5", "addTime", "detectEngine", "virusType", "virusName"}, {}, "addTime", true,
            from.scope ? &owner : nullptr, [&](const lode::Cursor& row) {
              if (row.isNull(0) || row.isNull(1)) return true;  // not a record (see QuaranFileRecord::fromRow)
              auto m = std::make_shared<AGQuarantineFileMessage>();
              m->origPath = row.text(0);
              m->origMd5 = row.text(1);
              m->addTime = platform::Date::fromUnix(row.real(2));
              m->detectEngine = row.int64(3);
              m->virusType = row.int64(4);
              m->virusName = row.text(5);
              if (logging) lines.push_back(linePrefix + m->origPath);
              list.push_back(Value(std::shared_ptr<const AGQuarantineFileMessage>(std::move(m))));
              return true;
            });
        if (!ok) {
          list.clear();
          lines.clear();
        }
      }
    }
    platform::log::writeLines(lines);
    AG_LOG("record count = %lu", (unsigned long)list.size());
    reply(from, Value(std::move(list)), kAGMsgQuarantineListReply);
  });
}

namespace {

// The answer for one file of a delete or restore request.
std::shared_ptr<const AGHandleQuarantineFileMessage> handleReply(std::shared_ptr<const AGQuarantineFileMessage> file,
                                                                 bool ok) {
  auto reply = std::make_shared<AGHandleQuarantineFileMessage>();
  reply->quarantineFile = std::move(file);
  reply->errorCode = ok ? AGHandleQuarantineFileMessage::kSuccess : AGHandleQuarantineFileMessage::kFailure;
  return reply;
}

}  // namespace

void AGQuarantineManager::handleFileDeleteWithMessage(const Value& element, const AGQuarantineRequester& from) {
  auto file = element.objectAs<AGQuarantineFileMessage>();
  if (!file) {
    AG_LOG("data is wrong");
    return;
  }
  bool ok = false;
  try {
    ok = deleteQuarantineFile(file->origPath, file->origMd5, from.scope);
  } catch (const std::exception& e) {
    AG_LOG("quarantine file delete Exception：%@", std::string(e.what()));
  }
  reply(from, Value(handleReply(file, ok)), kAGMsgQuarantineDeleteResult);
}

void AGQuarantineManager::didReceiveDeleteFileMessage(const Value& messageData, const AGQuarantineRequester& from) {
  const platform::Array* elements = messageData.asArray();
  if (!elements) {
    AG_LOG("messageData is wrong");
    return;
  }
  for (const auto& e : *elements) handleFileDeleteWithMessage(e, from);
  reply(from, Value(std::string(kAGEmptyMessage)), kAGMsgQuarantineDeleteFinished);
}

std::shared_ptr<const AGHandleQuarantineFileMessage> AGQuarantineManager::handleFileRestoreWithMessageData(
    const Value& element, const AGQuarantineScope& scope) {
  auto file = element.objectAs<AGQuarantineFileMessage>();
  if (!file) {
    AG_LOG("data is wrong, data = %@", element);
    return nullptr;
  }
  bool ok = false;
  try {
    ok = restoreQuarantineFile(file->origPath, file->origMd5, scope);
  } catch (const std::exception& e) {
    AG_LOG("quarantine file restore Exception：%@", std::string(e.what()));
  }
  return handleReply(file, ok);
}

void AGQuarantineManager::didReceiveRestoreFileMessage(const Value& messageData, const AGQuarantineRequester& from) {
  const platform::Array* elements = messageData.asArray();
  if (!elements) {
    AG_LOG("messageData is wrong");
    return;
  }
  for (const auto& e : *elements)
    if (auto answer = handleFileRestoreWithMessageData(e, from.scope))
      reply(from, Value(answer), kAGMsgQuarantineRestoreResult);
  reply(from, Value(std::string(kAGEmptyMessage)), kAGMsgQuarantineRestoreFinished);
}

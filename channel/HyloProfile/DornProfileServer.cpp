/*
 * Reports the application's profile items to the back end and records the accepted ones in a
 * database, so that later reports can carry just the differences. Entry points put their work on a
 * serial queue, where stratRequests sends the front request. The delegate callbacks return to that
 * queue, and answered or failed settles the front request and starts the next. The request list,
 * the in-flight flag and the database handle have no lock here, so the helpers that touch them
 * belong on that queue. Result code, key code and the reported flag persist in the user defaults.
 */
#include "channel/HyloProfile/DornProfileServer.h"

#include <algorithm>
#include <mutex>

#include "channel/Core/ZULPelagonCenter.h"
#include "channel/Core/ZULPelagonPaths.h"
#include "platform/log/Log.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/root/Root.h"

using platform::dispatch::Queue;

std::string DornProfileServer::defaultFolder(const std::string& bundleIdentifier) {
  return platform::root::inHome(ZULPelagonHomeDirectory(), "Library/Application Support/" + bundleIdentifier + "/Profile");
}

// Members are initialised in their declaration order, so userDefaults_ has to be declared before
// folder_, whose initialiser moves the path away.
DornProfileServer::DornProfileServer(std::shared_ptr<ZULPelagonCenter> center, std::string folder)
    : userDefaults_(std::make_unique<DornUserDefaults>(folder + "/.profile.plist")),
      queue_(Queue::serial(std::string(kDornProfileServerQueueLabel))),
      center_(std::move(center)),
      folder_(std::move(folder)) {
  // Restores the flag from an earlier run, so a restart does not by itself force another full
  // report.
  hasReported_ = userDefaults_->boolForKey(kDornProfilePlistHasReported);
}

// The entry points call shared_from_this, which works only when a shared_ptr owns the object.
std::shared_ptr<DornProfileServer> DornProfileServer::create(std::shared_ptr<ZULPelagonCenter> center, std::string folder) {
  return std::shared_ptr<DornProfileServer>(new DornProfileServer(std::move(center), std::move(folder)));
}

std::shared_ptr<DornProfileServer> DornProfileServer::defaultServer() {
  static std::shared_ptr<DornProfileServer> server = create(
      ZULPelagonCenter::masterCenter(), defaultFolder(ZULPelagonCenterConfiguration::masterConfiguration().bundleIdentifier()));
  return server;
}

// Queued tasks hold a shared_ptr to the server, so none can still be waiting when this runs; what
// remains is to detach and cancel the requests.
DornProfileServer::~DornProfileServer() { cancelAllRequests(); }

// --- entry points ------------------------------------------------------------------------------------

void DornProfileServer::reportProfileWithBlock(std::function<void()> block) {
  auto self = shared_from_this();
  // The block runs in the same task and before stratRequests, so requests it queues are sent
  // straight away unless one is already in flight.
  queue_.async([self, block = std::move(block)] {
    if (block) block();
    self->stratRequests();
    self->hasChecked_ = true;
  });
}

void DornProfileServer::profileItemDidUpdate(DornKVProfileItem item) {
  auto self = shared_from_this();
  queue_.async([self, item = std::move(item)] {
    // The request in flight stays in the list until it is answered, so this check covers it too.
    // An item with the same key but another value passes and is queued.
    for (const auto& request : self->requestQueue_)
      for (const auto& queued : request->items)
        if (queued == item) return;
    auto stored = self->database().profileItemForKeyID(item.keyID);
    self->closeDatabase();
    if (stored && *stored == item) return;
    // No row for the key means a new item; a row with a different value means a changed one.
    self->queueRequest({item}, stored ? DornProfileActionChangedItems : DornProfileActionNewItems, 0);
    self->stratRequests();
  });
}

void DornProfileServer::addProfileItems(std::vector<DornKVProfileItem> items, int64_t actionType) {
  int64_t lastResult = userDefaults_->integerForKey(kDornProfilePlistLastResultCode);
  // The requested action is kept only after a full report has been accepted and while the last
  // result is not below kDornProfileRetCodeServerFail. Otherwise the action becomes a full report,
  // with reportType 2 if the last result was exactly that code.
  if (hasReported_ && lastResult >= kDornProfileRetCodeServerFail) {
    queueRequest(std::move(items), actionType, 0);
  } else {
    queueRequest(std::move(items), DornProfileActionReportAll, lastResult == kDornProfileRetCodeServerFail ? 2 : 0);
  }
}

void DornProfileServer::queueRequest(std::vector<DornKVProfileItem> items, int64_t actionType, int64_t reportType) {
  auto request = std::make_shared<DornReportProfileRequest>(center_);
  request->items = std::move(items);
  request->actionType = actionType;
  request->reportType = reportType;
  requestQueue_.push_back(std::move(request));
}

bool DornProfileServer::shouldAllReported() {
  // This is the exact negation of the condition in addProfileItems. The two must change together,
  // because reportProfile uses this one to decide whether to gather the complete set of items.
  return userDefaults_->integerForKey(kDornProfilePlistLastResultCode) < kDornProfileRetCodeServerFail || !hasReported_;
}

std::vector<DornKVProfileItem> DornProfileServer::getProfileItemsWithKeyIDs(const std::vector<int64_t>& keyIDs) {
  auto items = database().getProfileItemsWithKeyIDs(keyIDs);
  closeDatabase();
  return items.value_or(std::vector<DornKVProfileItem>());
}

// Opens the database on first use. The reference is valid only until closeDatabase, which the
// users of this method call as soon as they are done.
DBOProfileOp& DornProfileServer::database() {
  if (!db_) db_ = std::make_unique<DBOProfileOp>(folder_ + "/.profile.db");
  return *db_;
}

void DornProfileServer::closeDatabase() { db_.reset(); }

// --- the application's items ---------------------------------------------------------------------

const std::vector<int64_t>& DornProfileServer::allKeyIDs() {
  static const std::vector<int64_t> ids = {10002, 10003, 10004, 10013, 10016, 10018};
  return ids;
}

std::vector<DornKVProfileItem> DornProfileServer::currentProfileItemsWithKeyIDs(const std::vector<int64_t>& keyIDs) const {
  const ZULPelagonCenterConfiguration& config =
      center_ ? center_->configuration() : ZULPelagonCenterConfiguration::masterConfiguration();
  std::vector<DornKVProfileItem> items;
  auto number = [&](int64_t keyID, int64_t value) {
    items.push_back(DornKVProfileItem::itemWithKeyID(keyID, platform::Value(value), DornKVProfileValueTypeInt));
  };
  auto text = [&](int64_t keyID, const std::string& value) {
    // An empty text is left out instead of being reported as blank. If key 10013 was stored
    // earlier and is now empty, reportProfile finds it in the table but not here and reports it as
    // gone.
    if (!value.empty()) items.push_back(DornKVProfileItem::itemWithKeyID(keyID, value));
  };
  for (int64_t keyID : keyIDs) {
    switch (keyID) {
      case 10002: number(keyID, config.platform()); break;
      case 10003: number(keyID, config.subplatform()); break;
      case 10004: number(keyID, config.productID()); break;
      case 10013: text(keyID, config.LCString().value_or("")); break;
      case 10016: text(keyID, config.buildVersion()); break;
      case 10018: text(keyID, config.buildNumber()); break;
      default: break;
    }
  }
  return items;
}

std::optional<DornKVProfileItem> DornProfileServer::itemInArray(const std::vector<DornKVProfileItem>& items, int64_t keyID) {
  for (const DornKVProfileItem& item : items)
    if (item.keyID == keyID) return item;
  return std::nullopt;
}

void DornProfileServer::reportProfile() {
  std::weak_ptr<DornProfileServer> weak = weak_from_this();
  reportProfileWithBlock([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->shouldAllReported()) {
      self->addProfileItems(self->currentProfileItemsWithKeyIDs(allKeyIDs()), DornProfileActionReportAll);
      return;
    }
    if (!self->firstReported()) return;
    std::vector<DornKVProfileItem> stored = self->getProfileItemsWithKeyIDs(allKeyIDs());
    std::vector<DornKVProfileItem> added, changed;
    for (const DornKVProfileItem& current : self->currentProfileItemsWithKeyIDs(allKeyIDs())) {
      // Each match is removed from stored, so what is left at the end are the gone items. With
      // 10002=1 and 10013=a stored, and 10002=2 and 10016=b current, 10016 is added, 10002 changed
      // and 10013 gone.
      auto it = std::find_if(stored.begin(), stored.end(), [&](const DornKVProfileItem& s) { return s.keyID == current.keyID; });
      if (it == stored.end()) {
        added.push_back(current);
        continue;
      }
      if (!(*it == current)) changed.push_back(current);
      stored.erase(it);
    }
    // Up to three requests are queued, one for each kind of difference, and they are sent one
    // after another in this order.
    if (!added.empty()) self->addProfileItems(std::move(added), DornProfileActionNewItems);
    if (!stored.empty()) self->addProfileItems(std::move(stored), DornProfileActionGoneItems);
    if (!changed.empty()) self->addProfileItems(std::move(changed), DornProfileActionChangedItems);
  });
}

// --- requests ------------------------------------------------------------------------------------------

void DornProfileServer::stratRequests() {
  // One request is in flight at a time. A call made meanwhile can return at once, because answered
  // and failed call this again after clearing the flag.
  if (isRequesting_) return;
  if (requestQueue_.empty()) {
    isRequesting_ = false;
    _endBackgroundTaskIfNeeded();
    return;
  }
  isRequesting_ = true;
  _beginBackgroundTaskIfNeeded();
  // The request is not taken off the list here; isHead recognises its answer by its place at the
  // front.
  auto request = requestQueue_.front();
  request->setDelegate(std::static_pointer_cast<ZULPelagonRequestDelegate>(shared_from_this()));
  // Key codes are read when sending, not when queueing, because each answer advances the stored
  // code. With 7 stored, this request carries 7 and 8; once it is answered, the next carries 8 and
  // 9.
  request->lastKeyCode = userDefaults_->integerForKey(kDornProfilePlistLastVerifyKey);
  request->currKeyCode = request->lastKeyCode + 1;
  request->reportProfile();
}

void DornProfileServer::cancelAllRequests() {
  // An answer whose task is already waiting on the queue is dropped later, since isHead finds the
  // list empty.
  for (const auto& request : requestQueue_) request->clearDelegateAndCancel();
  requestQueue_.clear();
  isRequesting_ = false;
}

bool DornProfileServer::isHead(const ZULPelagonBaseRequest& request) const {
  // Compares addresses, so a late answer to a request that was cancelled or replaced cannot settle
  // the one now in front.
  return !requestQueue_.empty() && requestQueue_.front().get() == &request;
}

void DornProfileServer::pelagonRequestDidFinish(ZULPelagonBaseRequest& request, const platform::Value& info) {
  (void)info;
  // The shared pointer keeps the request alive until the queued task has run, even if the list
  // lets go of it first.
  auto report = std::dynamic_pointer_cast<DornReportProfileRequest>(request.shared_from_this());
  if (!report) return;
  auto self = shared_from_this();
  queue_.async([self, report] {
    if (self->isHead(*report)) self->answered(report);
  });
}

void DornProfileServer::pelagonRequestDidFail(ZULPelagonBaseRequest& request) {
  auto report = std::dynamic_pointer_cast<DornReportProfileRequest>(request.shared_from_this());
  if (!report) return;
  auto self = shared_from_this();
  queue_.async([self, report] {
    if (self->isHead(*report)) self->failed();
  });
}

void DornProfileServer::answered(const std::shared_ptr<DornReportProfileRequest>& request) {
  // The key code advances for every answer, including one that carries a profile error, so a
  // resend goes out with fresh codes.
  userDefaults_->setInteger(request->currKeyCode, kDornProfilePlistLastVerifyKey);
  // Codes below kDornProfileRetCodeServerFail lead to a resend while the count is still 0; after
  // that the request is dropped. The copy takes the front place, so it goes out before anything
  // queued behind it.
  if (request->profileError && request->profileError->code < kDornProfileRetCodeServerFail) {
    userDefaults_->setInteger(kDornProfileRetCodeDataVerifyFail, kDornProfilePlistLastResultCode);
    if (errorToReportAllCount_ < 1) {
      ++errorToReportAllCount_;
      // A request is used once: the same items go again in a new one, with the next key codes.
      requestQueue_.front() = request->copyForResend();
    } else {
      requestQueue_.erase(requestQueue_.begin());
    }
  } else if (request->profileError) {
    userDefaults_->setInteger(kDornProfileRetCodeServerFail, kDornProfilePlistLastResultCode);
    requestQueue_.erase(requestQueue_.begin());
  } else {
    userDefaults_->setInteger(kDornProfileRetCodeSuccess, kDornProfilePlistLastResultCode);
    bool stored;
    if (request->actionType == DornProfileActionGoneItems) {
      // Items the back end took as gone leave the table, so that they are not reported again.
      std::vector<int64_t> keyIDs;
      for (const auto& item : request->items) keyIDs.push_back(item.keyID);
      stored = database().deleteProfileItemsWithKeyIDs(keyIDs);
    } else {
      // The accepted items become the base that the next reportProfile compares with.
      stored = database().insertProfileItems(request->items);
    }
    // A failed write is only logged and the request still counts as accepted. The table keeps its
    // old state, so a later comparison finds the same difference again.
    if (!stored) AG_LOG("the accepted profile items could not be stored in %@", folder_);
    closeDatabase();
    // The parameter refers to the pointer captured by the queued task, not to the list element, so
    // request stays usable after the erase.
    requestQueue_.erase(requestQueue_.begin());
    if (request->actionType == DornProfileActionReportAll) {
      hasReported_ = true;
      userDefaults_->setBool(true, kDornProfilePlistHasReported);
    }
    // Posted through the main queue, so observers are not called on the server's serial queue.
    Queue::main().async([] { platform::notify::NotificationCenter::defaultCenter().post(std::string(DornProfileDidReportedNotification)); });
  }
  userDefaults_->synchronize();
  // The flag has to be cleared first, or stratRequests would return without sending the next
  // request.
  isRequesting_ = false;
  stratRequests();
}

void DornProfileServer::failed() {
  // The request is dropped without a retry, and the stored key code and result code stay as they
  // were. Its items never reached the table, so a later reportProfile can pick them up again.
  requestQueue_.erase(requestQueue_.begin());
  isRequesting_ = false;
  stratRequests();
  hasChecked_ = false;
}

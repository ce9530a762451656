// The device profile reporter: keeps the back end informed of a few key/value facts about the
// installation, in full until a full report was accepted, then by changes only.
//
// State (the folder "<home>/Library/Application Support/<bundle id>/Profile"): the items last
// accepted in ".profile.db" (table kv_profile) and ".profile.plist" with
// "DornProfilePlistHasReported", "DornProfilePlistLastResultCode" (0, -1 or -2) and
// "DornProfilePlistLastVerifyKey" (the key code of the last answered report; each report sends it as
// its last code and it + 1 as its current one).
//
// Requests (command 1053) go one at a time in queue order. An accepted report stores its items (the
// items of a report of gone items are removed) and posts "DornProfileDidReportedNotification" on the
// main queue; a result below -1 (a verify failure) is sent once more per run as a new request with
// the same items and the next key codes, then dropped; any other non-zero result drops the request.
// A failed request leaves the state file as it was and makes the next pass compare again.
//
// Thread-safety: every member may be called from any thread; the server's state is confined to its
// serial queue (kDornProfileServerQueueLabel): the entry points move their work there, and the
// members that read or change state (addProfileItems, shouldAllReported, firstReported,
// getProfileItemsWithKeyIDs, stratRequests and the accessors) are meant for blocks running on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/Core/ZULPelagonBaseRequest.h"
#include "channel/HyloProfile/DBOProfileOp.h"
#include "channel/HyloProfile/DornReportProfileRequest.h"
#include "components/DornComponents/Foundation/DornUserDefaults.h"
#include "platform/dispatch/Queue.h"

inline constexpr std::string_view kDornProfileServerQueueLabel = "com.veltrano.dornsecure.profile";
inline constexpr std::string_view DornProfileDidReportedNotification = "DornProfileDidReportedNotification";
inline constexpr std::string_view kDornProfilePlistHasReported = "DornProfilePlistHasReported";
inline constexpr std::string_view kDornProfilePlistLastResultCode = "DornProfilePlistLastResultCode";
inline constexpr std::string_view kDornProfilePlistLastVerifyKey = "DornProfilePlistLastVerifyKey";

inline constexpr int64_t kDornProfileRetCodeSuccess = 0;
inline constexpr int64_t kDornProfileRetCodeServerFail = -1;
inline constexpr int64_t kDornProfileRetCodeDataVerifyFail = -2;
inline constexpr int64_t kDornProfileRetCodeDataNotFound = -3;
inline constexpr int64_t kDornProfileRetCodeReportDataError = -4;

class DornProfileServer final : public ZULPelagonRequestDelegate, public std::enable_shared_from_this<DornProfileServer> {
 public:
  // "<home>/Library/Application Support/<bundle id>/Profile".
  static std::string defaultFolder(const std::string& bundleIdentifier);
  // A server on the centre (its requests go there) keeping its files in folder.
  static std::shared_ptr<DornProfileServer> create(std::shared_ptr<ZULPelagonCenter> center, std::string folder);
  // The process-wide server: the master centre, the master configuration's bundle identifier.
  static std::shared_ptr<DornProfileServer> defaultServer();
  ~DornProfileServer() override;

  // On the queue: the block, then stratRequests, then hasChecked is set.
  void reportProfileWithBlock(std::function<void()> block);
  // On the queue: a request for one item that is new or differs from the stored one.
  void profileItemDidUpdate(DornKVProfileItem item);

  // (On the queue.) Appends one request for the items: of the given action once a full report
  // was accepted and the last result is -1 or above, else a full report.
  void addProfileItems(std::vector<DornKVProfileItem> items, int64_t actionType);
  bool shouldAllReported();
  bool firstReported() const { return !hasChecked_; }
  std::vector<DornKVProfileItem> getProfileItemsWithKeyIDs(const std::vector<int64_t>& keyIDs);
  DBOProfileOp& database();
  void closeDatabase();

  // (Data) The application's own items: 10002 platform, 10003 subplatform, 10004 product id (type 1),
  // 10013 LC, 10016 build version, 10018 build number (type 3, only when non-empty), from the
  // centre's configuration.
  static const std::vector<int64_t>& allKeyIDs();
  // The current items of these key ids, in that order; ids outside the table are ignored.
  std::vector<DornKVProfileItem> currentProfileItemsWithKeyIDs(const std::vector<int64_t>& keyIDs) const;
  static std::optional<DornKVProfileItem> itemInArray(const std::vector<DornKVProfileItem>& items, int64_t keyID);
  // Once a launch: in full until a full report was accepted (or after a verify failure), else the
  // new, gone and changed items, each kind in its own request.
  void reportProfile();

  // (Network, on the queue.)
  void stratRequests();
  void cancelAllRequests();
  void pelagonRequestDidFinish(ZULPelagonBaseRequest& request, const platform::Value& info) override;
  void pelagonRequestDidFail(ZULPelagonBaseRequest& request) override;
  void _beginBackgroundTaskIfNeeded() {}
  void _endBackgroundTaskIfNeeded() {}

  // State, for blocks on the queue.
  bool hasReported() const { return hasReported_; }
  bool isRequesting() const { return isRequesting_; }
  bool hasChecked() const { return hasChecked_; }
  int64_t errorToReportAllCount() const { return errorToReportAllCount_; }
  const std::vector<std::shared_ptr<DornReportProfileRequest>>& requestQueue() const { return requestQueue_; }
  DornUserDefaults& userDefaults() { return *userDefaults_; }
  const platform::dispatch::Queue& queue() const { return queue_; }
  const std::string& folder() const { return folder_; }
  const std::shared_ptr<ZULPelagonCenter>& pelagonCenter() const { return center_; }

 private:
  DornProfileServer(std::shared_ptr<ZULPelagonCenter> center, std::string folder);
  void queueRequest(std::vector<DornKVProfileItem> items, int64_t actionType, int64_t reportType);
  bool isHead(const ZULPelagonBaseRequest& request) const;
  void answered(const std::shared_ptr<DornReportProfileRequest>& request);
  void failed();

  bool hasReported_ = false;
  bool isRequesting_ = false;
  bool hasChecked_ = false;
  std::vector<std::shared_ptr<DornReportProfileRequest>> requestQueue_;
  int64_t errorToReportAllCount_ = 0;
  std::unique_ptr<DornUserDefaults> userDefaults_;
  platform::dispatch::Queue queue_;
  std::unique_ptr<DBOProfileOp> db_;
  std::shared_ptr<ZULPelagonCenter> center_;
  std::string folder_;
};

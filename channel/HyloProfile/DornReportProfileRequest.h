// One batch of profile items to the back end: command 1053 with CSReportProfile. The answer's
// non-zero result becomes profileError ("DornProfileErrorDomain", the result, the back end's
// message); the request then finishes all the same. An empty answer fails it with -104, one that
// does not decode with -103.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "channel/Core/ZULPelagonBaseRequest.h"
#include "channel/HyloProfile/DornKVProfileItem.h"

inline constexpr std::string_view DornProfileErrorDomain = "DornProfileErrorDomain";

enum DornProfileActionType : int64_t {
  DornProfileActionReportAll = 0,
  DornProfileActionNewItems = 1,
  DornProfileActionGoneItems = 2,
  DornProfileActionChangedItems = 3,
};

class DornReportProfileRequest final : public ZULPelagonBaseRequest {
 public:
  explicit DornReportProfileRequest(std::shared_ptr<ZULPelagonCenter> center = nullptr)
      : ZULPelagonBaseRequest(std::move(center)) {}

  // A new request with the same items, action and report type (a request is used once).
  std::shared_ptr<DornReportProfileRequest> copyForResend() const;

  void reportProfile() { startRequest(); }
  bool getCmdId(int32_t* cmdID, Bytes* requestData) override;
  void didPelagonDataFinish(const Bytes& body) override;

  int64_t actionType = DornProfileActionReportAll;
  int64_t reportType = 0;
  int64_t lastKeyCode = 0;
  int64_t currKeyCode = 0;
  std::optional<platform::Error> profileError;
  std::vector<DornKVProfileItem> items;
};

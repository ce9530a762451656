// The acknowledgement of a push: a command item with the push's own command id, an empty body and
// the push id in its ClientPush field. It travels like any byte-level command; nobody looks at its
// outcome.
#pragma once

#include <cstdint>
#include <memory>

#include "channel/Core/ZULPelagonBaseRequest.h"
#include "channel/Wire/MZULPelagon.h"

class ZULPelagonPushReportRequest final : public ZULPelagonBaseRequest {
 public:
  explicit ZULPelagonPushReportRequest(std::shared_ptr<ZULPelagonCenter> center = nullptr)
      : ZULPelagonBaseRequest(std::move(center)) {}

  // A push id below 1 ends the request with -99 and sends nothing; otherwise starts it.
  void reportWithServerTessik(const MZULPelagon::SCTessik& item);
  bool getCmdId(int32_t* cmdID, Bytes* requestData) override;
  bool preparePelagonData() override;

  int32_t cmdId() const { return cmdId_; }
  int64_t pushId() const { return pushId_; }

 private:
  int32_t cmdId_ = 0;
  int64_t pushId_ = 0;
};

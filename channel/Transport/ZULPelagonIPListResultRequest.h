// The acknowledgement of a received IP list: command 156 (a "hipl" list) or 151 (an "ipl" list),
// whose body is one integer field at tag 0 holding the low 32 bits of the list's hash. It travels
// like any byte-level command; nobody looks at its outcome.
#pragma once

#include <cstdint>
#include <memory>

#include "channel/Core/ZULPelagonBaseRequest.h"

class ZULPelagonIPListResultRequest final : public ZULPelagonBaseRequest {
 public:
  explicit ZULPelagonIPListResultRequest(std::shared_ptr<ZULPelagonCenter> center = nullptr)
      : ZULPelagonBaseRequest(std::move(center)) {}

  // Keeps both and starts the request.
  void sendAsynchronousWithIPListHash(int64_t hash, bool isHIPList);
  bool getCmdId(int32_t* cmdID, Bytes* requestData) override;

  bool isHIPList() const { return isHIPList_; }
  int64_t IPListHash() const { return IPListHash_; }

 private:
  bool isHIPList_ = false;
  int64_t IPListHash_ = 0;
};

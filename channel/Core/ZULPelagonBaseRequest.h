// The base of byte-level commands: a subclass supplies the command id and body (getCmdId); the
// base makes the exchange, queues it on the centre and reports success or a return code to its
// delegate on the main queue. A request is used once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "channel/Core/ZULPelagonData.h"
#include "platform/value/Value.h"

class ZULPelagonCenter;
class ZULPelagonBaseRequest;

class ZULPelagonRequestDelegate {
 public:
  virtual ~ZULPelagonRequestDelegate() = default;
  virtual void pelagonRequestDidFinish(ZULPelagonBaseRequest& request, const platform::Value& info) {
    (void)request, (void)info;
  }
  virtual void pelagonRequestDidFail(ZULPelagonBaseRequest& request) { (void)request; }
};

class ZULPelagonBaseRequest : public ZULPelagonDataDelegate, public std::enable_shared_from_this<ZULPelagonBaseRequest> {
 public:
  using Bytes = std::vector<uint8_t>;
  enum State : int64_t { kNew = 0, kStarted = 1, kEnded = 2 };

  // On the given centre, or the master centre.
  explicit ZULPelagonBaseRequest(std::shared_ptr<ZULPelagonCenter> center = nullptr);
  ~ZULPelagonBaseRequest() override;
  // A new request of the class on the master centre.
  template <class T = ZULPelagonBaseRequest>
  static std::shared_ptr<T> masterRequest() {
    return std::make_shared<T>();
  }

  // The subclass hook: the command id and body; false (the base) ends the request with -100.
  virtual bool getCmdId(int32_t* cmdID, Bytes* requestData);
  // On the main queue: the exchange (once), then a flush of the centre.
  void startRequest();
  // Only from state 0: asks getCmdId and queues the exchange. True when an exchange exists.
  virtual bool preparePelagonData();
  // On the main queue: ended, no delegate, the exchange withdrawn; no callback follows.
  void clearDelegateAndCancel();

  void didFinishWithInfo(platform::Value info);
  void didFailWithError(platform::Error error);
  void didFailWithErrorCode(int64_t code);
  void didFail();

  // The exchange's outcome (the older protocol).
  void didPelagonDataFinish(const Bytes& body) override;
  void didPelagonDataFail(const Bytes& body, int64_t errCode) override;
  void didPelagonDataFailInAccessLayer() override;

  int64_t state() const { return state_; }
  const std::shared_ptr<ZULPelagonCenter>& pelagonCenter() const { return center_; }
  std::shared_ptr<ZULPelagonRequestDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<ZULPelagonRequestDelegate> d) { delegate_ = std::move(d); }
  const std::optional<platform::Error>& error() const { return error_; }
  void setError(std::optional<platform::Error> e) { error_ = std::move(e); }
  int64_t retCode() const { return retCode_; }
  void setRetCode(int64_t c) { retCode_ = c; }
  int64_t cmdID() const { return cmdID_; }
  const std::shared_ptr<ZULPelagonData>& pelagonData() const { return pelagonData_; }
  void setPelagonData(std::shared_ptr<ZULPelagonData> d) { pelagonData_ = std::move(d); }

 private:
  int64_t state_ = kNew;
  std::shared_ptr<ZULPelagonCenter> center_;
  std::weak_ptr<ZULPelagonRequestDelegate> delegate_;
  std::optional<platform::Error> error_;
  int64_t retCode_;
  int64_t cmdID_ = 0;
  std::shared_ptr<ZULPelagonData> pelagonData_;
};

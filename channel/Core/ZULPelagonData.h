// One command exchange: the command item that goes out and, once answered, a copy of the answer
// item with its body and headers; it tells its delegate how the exchange ended. Used on the main
// queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/Config/ZULOCPelagonCmdSettings.h"
#include "channel/Core/ZULPelagonHeaders.h"
#include "channel/Wire/MZULPelagon.h"
#include "platform/value/Value.h"

class ZULPelagonData;
class ZULPelagonCenter;
class ZULPelagonBaseTask;

// The owner's side (every method optional: the defaults do nothing).
class ZULPelagonDataDelegate {
 public:
  virtual ~ZULPelagonDataDelegate() = default;
  // Answered with access code 0 and business code 0.
  virtual void pelagonDataDidFinish(ZULPelagonData& data) { (void)data; }
  // Any failure.
  virtual void pelagonDataDidFail(ZULPelagonData& data, const platform::Error& error) { (void)data, (void)error; }
  // The older protocol: success with the body; a business code; every other failure.
  virtual void didPelagonDataFinish(const std::vector<uint8_t>& body) { (void)body; }
  virtual void didPelagonDataFail(const std::vector<uint8_t>& body, int64_t errCode) { (void)body, (void)errCode; }
  virtual void didPelagonDataFailInAccessLayer() {}
};

class ZULPelagonData : public platform::Object, public std::enable_shared_from_this<ZULPelagonData> {
 public:
  using Bytes = std::vector<uint8_t>;

  ZULPelagonData(int32_t cmdID, const Bytes& requestData, std::weak_ptr<ZULPelagonDataDelegate> delegate);
  ZULPelagonData(int32_t cmdID, const Bytes& requestHeaders, const Bytes& requestData, int32_t requestDataType,
                 std::weak_ptr<ZULPelagonDataDelegate> delegate);
  // An object-level command: id and data type from the settings; the item header carries the
  // headers and the settings' command name.
  ZULPelagonData(std::shared_ptr<ZULOCPelagonCmdSettings> cmdSettings,
                 std::shared_ptr<ZULPelagonRequestHeaders> requestHeaders, const platform::Data& requestData,
                 std::weak_ptr<ZULPelagonDataDelegate> delegate);

  std::string className() const override { return "ZULPelagonData"; }

  // Writes seqNo into the item; true.
  bool generateCS();
  const MZULPelagon::CSTessik& clientTessik() const { return clientTessik_; }
  MZULPelagon::CSTessik& mutableClientTessik() { return clientTessik_; }
  const std::optional<MZULPelagon::SCTessik>& serverTessik() const { return serverTessik_; }
  const std::optional<Bytes>& responseData() const { return rspData_; }
  const std::optional<Bytes>& responseHeadersData() const { return rspHeaders_; }
  int32_t responseDataType() const { return serverTessik_ ? serverTessik_->dataType : 0; }
  int64_t pushID() const { return serverTessik_ ? serverTessik_->push.pushID : 0; }

  // Keeps a copy of the answer, its body, header bytes and decoded response headers.
  void handleSS(const MZULPelagon::SCTessik& item);
  void didFinish();
  void didFailWithError(const platform::Error& error);

  int32_t seqNo() const { return seqNo_; }
  void setSeqNo(int32_t seqNo) { seqNo_ = seqNo; }
  std::shared_ptr<ZULPelagonDataDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<ZULPelagonDataDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::shared_ptr<ZULOCPelagonCmdSettings>& cmdSettings() const { return cmdSettings_; }
  void setCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> s) { cmdSettings_ = std::move(s); }
  const std::shared_ptr<ZULPelagonRequestHeaders>& requestHeaders() const { return requestHeaders_; }
  void setRequestHeaders(std::shared_ptr<ZULPelagonRequestHeaders> h) { requestHeaders_ = std::move(h); }
  const std::shared_ptr<ZULPelagonResponseHeaders>& responseHeaders() const { return responseHeaders_; }
  void setResponseHeaders(std::shared_ptr<ZULPelagonResponseHeaders> h) { responseHeaders_ = std::move(h); }
  std::shared_ptr<ZULPelagonCenter> pelagonCenter() const { return pelagonCenter_.lock(); }
  void setPelagonCenter(std::weak_ptr<ZULPelagonCenter> c) { pelagonCenter_ = std::move(c); }
  std::shared_ptr<ZULPelagonBaseTask> pelagonTask() const { return pelagonTask_.lock(); }
  void setPelagonTask(std::weak_ptr<ZULPelagonBaseTask> t) { pelagonTask_ = std::move(t); }

 private:
  MZULPelagon::CSTessik clientTessik_;
  std::weak_ptr<ZULPelagonDataDelegate> delegate_;
  int32_t seqNo_ = 0;
  std::optional<MZULPelagon::SCTessik> serverTessik_;
  std::optional<Bytes> rspHeaders_;
  std::optional<Bytes> rspData_;
  std::shared_ptr<ZULOCPelagonCmdSettings> cmdSettings_;
  std::shared_ptr<ZULPelagonRequestHeaders> requestHeaders_;
  std::shared_ptr<ZULPelagonResponseHeaders> responseHeaders_;
  std::weak_ptr<ZULPelagonCenter> pelagonCenter_;
  std::weak_ptr<ZULPelagonBaseTask> pelagonTask_;
};

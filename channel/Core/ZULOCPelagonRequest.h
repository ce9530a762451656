// One object-level command: a tagged message object (either naming) or raw bytes goes out, and
// the completion gets the decoded answer on the main queue, once, unless the request is
// cancelled. A request carries one command at a time; a second one while it is busy fails at once
// (kZULPelagonRetCodeRequestBusy). The request keeps itself alive while a command is in flight.
// An answer of more than kDecodeOnMainQueueBytes is decoded on the global queue (the completion
// still runs on the main queue), so that a large answer does not stop the main queue's drawing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "channel/Config/ZULOCPelagonCmdSettings.h"
#include "channel/Core/ZULPelagonData.h"
#include "channel/Core/ZULPelagonHeaders.h"
#include "platform/value/Value.h"

class ZULPelagonCenter;

class ZULOCPelagonRequest : public ZULPelagonDataDelegate, public std::enable_shared_from_this<ZULOCPelagonRequest> {
 public:
  using DataCompletion = std::function<void(std::shared_ptr<ZULPelagonResponseHeaders>, std::optional<platform::Data>,
                                            std::optional<platform::Error>)>;
  using ObjectCompletion = std::function<void(std::shared_ptr<ZULPelagonResponseHeaders>, platform::ObjectRef,
                                              std::optional<platform::Error>)>;
  using MessageCompletion = std::function<void(platform::ObjectRef, std::optional<platform::Error>)>;

  static constexpr size_t kDecodeOnMainQueueBytes = 64u << 10;

  explicit ZULOCPelagonRequest(std::shared_ptr<ZULPelagonCenter> center);
  // A new request on the master centre.
  static std::shared_ptr<ZULOCPelagonRequest> masterRequest();
  ~ZULOCPelagonRequest() override;

  // The base form: the body as it is.
  void requestWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                              std::shared_ptr<ZULPelagonRequestHeaders> requestHeaders, const platform::Data& requestData,
                              DataCompletion completion);
  // The message form: the message's body out, the answer decoded with the settings' response class.
  void requestWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                              std::shared_ptr<ZULPelagonRequestHeaders> requestHeaders, platform::ObjectRef csObject,
                              ObjectCompletion completion);
  void requestWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings, platform::ObjectRef csObject,
                              MessageCompletion completion);
  // (Vell): the form the parental-control commands use; the same as the previous one.
  void requestWithCmdSettingsCsVellObject(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                          platform::ObjectRef csVellObject, MessageCompletion completion) {
    requestWithCmdSettings(std::move(settings), std::move(csVellObject), std::move(completion));
  }
  // Withdraws the command: no completion follows.
  void cancel();

  void pelagonDataDidFinish(ZULPelagonData& data) override;
  void pelagonDataDidFail(ZULPelagonData& data, const platform::Error& error) override;

  bool isRequesting() const { return requesting_; }
  const std::shared_ptr<ZULPelagonCenter>& pelagonCenter() const { return center_; }
  const std::shared_ptr<ZULOCPelagonCmdSettings>& cmdSettings() const { return cmdSettings_; }
  const std::shared_ptr<ZULPelagonResponseHeaders>& responseHeaders() const { return responseHeaders_; }
  const platform::ObjectRef& csObject() const { return csObject_; }
  const platform::ObjectRef& scObject() const { return scObject_; }
  const std::optional<platform::Data>& responseData() const { return responseData_; }
  const std::optional<platform::Error>& error() const { return error_; }
  const std::shared_ptr<ZULPelagonData>& pelagonData() const { return pelagonData_; }

 private:
  void _didCompleteWithResponseData(std::optional<platform::Data> data,
                                    std::shared_ptr<ZULPelagonResponseHeaders> headers,
                                    std::optional<platform::Error> error);
  void _checkTimeoutIfNeeded();
  void _cancelCheckTimeout();
  void _timeout();
  void withdrawExchange();

  bool requesting_ = false;
  std::shared_ptr<ZULPelagonCenter> center_;
  std::shared_ptr<ZULOCPelagonCmdSettings> cmdSettings_;
  std::shared_ptr<ZULPelagonRequestHeaders> requestHeaders_;
  std::shared_ptr<ZULPelagonResponseHeaders> responseHeaders_;
  platform::ObjectRef csObject_;
  platform::ObjectRef scObject_;
  platform::Data requestData_;
  std::optional<platform::Data> responseData_;
  std::optional<platform::Error> error_;
  DataCompletion completionHandler_;
  std::shared_ptr<ZULPelagonData> pelagonData_;
  std::shared_ptr<ZULOCPelagonRequest> selfHold_;
  uint64_t timeoutGeneration_ = 0;
};

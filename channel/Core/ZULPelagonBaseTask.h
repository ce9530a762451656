// One HTTP request: carries one or more exchanges in one request envelope, interprets the
// response envelope, hands each answer item to its exchange (a push to the push manager), makes
// the one re-send a task may make, and fails what stays unanswered. Used on the main queue only:
// the task holds no lock, and an exchange's completion may add, withdraw or cancel exchanges (the
// list is walked over copies).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "channel/Core/ZULPelagonComponents.h"
#include "channel/Core/ZULPelagonData.h"
#include "channel/Envelope/ZULCSPelagonSkin.h"
#include "platform/dispatch/Queue.h"

inline constexpr std::string_view kZULPelagonTaskQueueLabel = "com.veltrano.dornsecure.pelagontask";

// The task's side, called by the centre.
class ZULPelagonCenterDelegate {
 public:
  virtual ~ZULPelagonCenterDelegate() = default;
  // The transport's body; *shouldRetry (false on entry) asks the centre to send the task again.
  virtual void didPelagonCenterFinish(ZULPelagonCenter& center, const std::optional<std::vector<uint8_t>>& response,
                                      bool* shouldRetry) = 0;
  virtual void didPelagonCenterFail(ZULPelagonCenter& center, const platform::Error& error) = 0;
};

class ZULPelagonBaseTask : public ZULPelagonCenterDelegate, public std::enable_shared_from_this<ZULPelagonBaseTask> {
 public:
  using Bytes = std::vector<uint8_t>;

  explicit ZULPelagonBaseTask(std::weak_ptr<ZULPelagonCenter> center);
  ~ZULPelagonBaseTask() override;

  void addPelagonData(const std::shared_ptr<ZULPelagonData>& data);
  // Detaches and removes the exchange; a task left empty tells the centre it drained.
  void removePelagonData(const std::shared_ptr<ZULPelagonData>& data);
  size_t countOfPelagonDataArray() const;
  std::vector<std::shared_ptr<ZULPelagonData>> pelagonDataArray() const;

  // On the main queue: a new envelope, a transport from the host list for the last exchange's
  // settings, and the send. An envelope that cannot be built fails the task.
  void startRequest(ZULPelagonCenter& center);
  void cancelRequest();
  // The new envelope's bytes (new envelope and item numbers); nothing with the reason in *error.
  std::optional<Bytes> requestData(platform::Error* error = nullptr);
  // The key the response is opened with.
  Bytes encodeKey() const;
  bool canRetry() const { return retryCount_ <= 0; }

  void didPelagonCenterFinish(ZULPelagonCenter& center, const std::optional<Bytes>& response,
                              bool* shouldRetry) override;
  void handleServerTessik(const MZULPelagon::SCTessik& item);
  void didPelagonCenterFail(ZULPelagonCenter& center, const platform::Error& error) override;

  // The exchange's outcome, then it leaves the task (no drain is reported).
  void pelagonDataDidFinish(const std::shared_ptr<ZULPelagonData>& data);
  void pelagonDataDidFail(const std::shared_ptr<ZULPelagonData>& data, const platform::Error& error);

  std::shared_ptr<ZULPelagonCenter> pelagonCenter() const { return center_.lock(); }
  const std::shared_ptr<ZULPelagonNetworkRequesting>& networkRequest() const { return networkRequest_; }
  void setNetworkRequest(std::shared_ptr<ZULPelagonNetworkRequesting> r) { networkRequest_ = std::move(r); }
  const std::unique_ptr<ZULCSPelagonSkin>& csPelagonSkin() const { return csPelagonSkin_; }
  int64_t retryCount() const { return retryCount_; }

  // A serial queue with the label kZULPelagonTaskQueueLabel, made once; nothing uses it.
  static platform::dispatch::Queue taskQueue();

 private:
  void failAll(const platform::Error& error);
  void detach(const std::shared_ptr<ZULPelagonData>& data);

  std::shared_ptr<ZULPelagonNetworkRequesting> networkRequest_;
  std::string failedEndpoint_;  // a task failed by its centre before it was sent: where it was for
  std::vector<std::shared_ptr<ZULPelagonData>> pelagonDataArray_;
  int64_t retryCount_ = -1;
  std::weak_ptr<ZULPelagonCenter> center_;
  std::unique_ptr<ZULCSPelagonSkin> csPelagonSkin_;
};

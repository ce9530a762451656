// The parts of a channel centre that live outside the exchange core, as the centre sees them:
// the transport and its endpoint manager, the push manager, and the two identity certifiers.
// The centre is built with a factory for each (ZULPelagonCenterComponents), so a test hands it
// fakes that speak the real wire format.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/Wire/MZULPelagon.h"
#include "platform/value/Value.h"

class ZULPelagonCenter;
class ZULPelagonBaseTask;
class ZULOCPelagonCmdSettings;
class ZULPelagonNetworkRequesting;

// Told when a transport ends; always on the main queue.
class ZULPelagonNetworkRequestDelegate {
 public:
  virtual ~ZULPelagonNetworkRequestDelegate() = default;
  virtual void pelagonNetworkRequestFinished(ZULPelagonNetworkRequesting& request) = 0;
  virtual void pelagonNetworkRequestFailed(ZULPelagonNetworkRequesting& request) = 0;
};

// One HTTP POST of one request envelope. A subclass sends and ends with finishWithResponse or
// failWithError (on the main queue), which tell the delegate unless it was cleared.
class ZULPelagonNetworkRequesting {
 public:
  using Bytes = std::vector<uint8_t>;
  virtual ~ZULPelagonNetworkRequesting() = default;

  // The body is the transport's from here on.
  virtual void sendAsynchronousRequest(Bytes body) = 0;
  // Clears the delegate and stops the request: no callback follows.
  virtual void clearDelegatesAndCancel() { delegate_.reset(); }

  void setDelegate(std::weak_ptr<ZULPelagonNetworkRequestDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<ZULPelagonNetworkRequestDelegate> delegate() const { return delegate_.lock(); }
  const std::optional<Bytes>& responseData() const { return responseData_; }
  const std::optional<platform::Error>& error() const { return error_; }
  // The endpoint's host[:port], for the log; "" when unknown.
  virtual std::string endpointHost() const { return {}; }

 protected:
  // Stores the body (or the error), then tells the delegate.
  void finishWithResponse(Bytes body);
  void failWithError(platform::Error error);
  // The two halves, for a transport that tells others in between.
  void setResponseData(std::optional<Bytes> body) { responseData_ = std::move(body); }
  void setError(std::optional<platform::Error> error) { error_ = std::move(error); }
  void tellDelegateFinished();
  void tellDelegateFailed();

 private:
  std::weak_ptr<ZULPelagonNetworkRequestDelegate> delegate_;
  std::optional<Bytes> responseData_;
  std::optional<platform::Error> error_;
};

// The endpoint manager: a transport for the command settings of a task's last exchange (none for
// byte-level exchanges).
class ZULPelagonHostListManaging {
 public:
  virtual ~ZULPelagonHostListManaging() = default;
  virtual std::shared_ptr<ZULPelagonNetworkRequesting> generateNetworkRequestWithCmdSettings(
      const ZULOCPelagonCmdSettings* settings) = 0;
  virtual void _reloadHostList() {}
  // "host[:port]" of the endpoint ordinary traffic goes to now (for log lines), empty when none.
  virtual std::string currentEndpointHost() const { return {}; }
};

// The push manager: gets every answer item numbered 0.
class ZULPelagonPushReceiving {
 public:
  virtual ~ZULPelagonPushReceiving() = default;
  virtual void pelagonTaskDidReceivePushTessik(ZULPelagonBaseTask& task, const MZULPelagon::SCTessik& item) = 0;
};

class ZULPelagonGUIDCertifying;

// Told the outcome of each registration, always on the main queue.
class ZULPelagonGUIDCertifierDelegate {
 public:
  virtual ~ZULPelagonGUIDCertifierDelegate() = default;
  virtual void GUIDCertifierDidRegister(ZULPelagonGUIDCertifying& certifier,
                                        const std::optional<platform::Error>& error) = 0;
};

// The device identity: the stored GUID (none before the first registration; an empty string
// counts as present) and the registration (commands 3 and 4).
class ZULPelagonGUIDCertifying {
 public:
  virtual ~ZULPelagonGUIDCertifying() = default;
  // Any thread.
  virtual std::optional<std::string> GUID() const = 0;
  // True when no GUID is stored or the device information changed since the last registration.
  virtual bool shouldRegisterGUID() = 0;
  virtual void registerGUID() = 0;
  virtual void _saveGUID(const std::string& guid) = 0;
  virtual void _resetGUID() = 0;

  void setDelegate(std::weak_ptr<ZULPelagonGUIDCertifierDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<ZULPelagonGUIDCertifierDelegate> delegate() const { return delegate_.lock(); }

 private:
  std::weak_ptr<ZULPelagonGUIDCertifierDelegate> delegate_;
};

// The VID ticket.
class ZULPelagonVIDCertifying {
 public:
  virtual ~ZULPelagonVIDCertifying() = default;
  virtual std::optional<std::string> ticket() const = 0;
  virtual void fetchVID(std::function<void(std::optional<std::string>, std::optional<platform::Error>)> completion) = 0;
  virtual void _resetVID() = 0;
};

struct ZULPelagonCenterComponents {
  std::function<std::shared_ptr<ZULPelagonGUIDCertifying>(ZULPelagonCenter&)> GUIDCertifier;
  std::function<std::shared_ptr<ZULPelagonVIDCertifying>(ZULPelagonCenter&)> VIDCertifier;
  std::function<std::shared_ptr<ZULPelagonHostListManaging>(ZULPelagonCenter&)> hostListManager;
  std::function<std::shared_ptr<ZULPelagonPushReceiving>(ZULPelagonCenter&)> pushManager;
};

// One platform URL session shared by the requests made from it: DornURLSession.
//
// The platform session's delegate is this object and its delegate queue the main queue; each
// callback goes to the live request whose task it is (an unclaimed redirect is followed as
// proposed). An unavailable session has no platform session: its requests take the connection
// path. The platform session keeps this object until it is invalidated.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "components/DornComponents/Http/DornHttpRequest.h"
#include "platform/net/UrlSession/UrlSession.h"

class DornURLSession : public platform::net::UrlSessionDelegate, public std::enable_shared_from_this<DornURLSession> {
 public:
  using UrlSession = platform::net::UrlSession;
  using UrlSessionTaskRef = platform::net::UrlSessionTaskRef;
  using Configuration = platform::net::UrlSessionConfiguration;

  // Whether the platform's URL session exists (it does here).
  static bool supportsNSURLSession();
  // Made once: a session on the default configuration with a request time-out of 3.0 s (an
  // unavailable session without URL-session support).
  static std::shared_ptr<DornURLSession> sharedSession();
  static std::shared_ptr<DornURLSession> sessionWithConfiguration(Configuration configuration);  // initWithConfiguration:
  static std::shared_ptr<DornURLSession> unavailableSession();                              // initUnavailableSession

  ~DornURLSession() override;

  // The platform session's configuration (nothing for an unavailable session).
  std::optional<Configuration> configuration() const;
  bool isUnavailable() const { return !urlSession_; }
  const std::shared_ptr<UrlSession>& urlSession() const { return urlSession_; }

  std::shared_ptr<DornHttpRequest> requestWithURL(platform::net::Url url);
  void requestDidStop(DornHttpRequest* request);
  std::shared_ptr<DornHttpRequest> requestFromSessionTask(const UrlSessionTaskRef& task) const;
  void invalidateAndCancel();
  size_t requestCount() const;

  void setBackgroundURLSessionCompletionHandler(std::function<void()> handler);

  // Platform session delegate methods.
  void didReceiveResponse(UrlSession&, const UrlSessionTaskRef&, const platform::net::HttpUrlResponse&,
                          std::function<void(ResponseDisposition)> completion) override;
  void didReceiveData(UrlSession&, const UrlSessionTaskRef&, const platform::Data&) override;
  void didReceiveDataToKeep(UrlSession&, const UrlSessionTaskRef&, platform::Data&&) override;
  void willPerformHttpRedirection(UrlSession&, const UrlSessionTaskRef&, const platform::net::HttpUrlResponse&,
                                  platform::net::UrlRequest newRequest,
                                  std::function<void(std::optional<platform::net::UrlRequest>)> completion) override;
  void didWriteData(UrlSession&, const UrlSessionTaskRef&, int64_t, int64_t, int64_t) override;
  void didFinishDownloadingTo(UrlSession&, const UrlSessionTaskRef&, const std::string& location) override;
  void didCompleteWithError(UrlSession&, const UrlSessionTaskRef&, const std::optional<platform::Error>&) override;
  void didFinishEventsForBackgroundUrlSession(UrlSession&) override;

 private:
  DornURLSession() = default;

  std::shared_ptr<UrlSession> urlSession_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<DornHttpRequest>> requestArray_;
  std::function<void()> backgroundURLSessionCompletionHandler_;
};

// A background session configuration (the platform's constructor for one).
platform::net::UrlSessionConfiguration dornBackgroundSessionConfigurationWithIdentifier(std::string identifier);

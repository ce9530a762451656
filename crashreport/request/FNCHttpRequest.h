// One POST to the report service, answered through one completion call.
//
// The request: the address (the SDK's HTTPS report address when none is given), method POST, an
// idle time-out of 120 s, no cached answer, the header "tls" "1" when the address begins with
// "https:" in any letter case, every given header field form-encoded, the body.
//
// start() sends it once: the exchange runs on the URL layer's loader thread (it goes on while the
// main thread is blocked), and the answer comes back as an operation of the operation queue that
// was current when start() was called, or of a queue of this class of its own when there was none;
// that answer holds the request weakly, so a request let go before it calls nothing.
//
// send() sends it once from the calling thread, which carries the exchange itself on the SDK's own
// transfer engine (its connections kept between exchanges) and gets the answer as the exchange
// ends, before send() returns: no other thread takes part. While that engine carries another
// thread's exchange, the loader thread carries this one and the caller waits for its answer. The
// upload jobs send theirs this way from the job's own thread.
//
// Either way the completion gets (data, response, error) once and is then dropped. A second start()
// or send() while loading, or after the completion was used, sends nothing. The body goes with the
// exchange: once sent, request() keeps the rest of the request without it. cancel() drops the
// completion of a request in flight (the exchange goes on), from any thread; such a request sends
// nothing again.
//
// Form encoding keeps the letters, marks and digits of every script, "*", "-", "." and "_", turns
// blanks into "+" and percent-encodes every other character's UTF-8 bytes; a text that is not UTF-8
// gives the empty text.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/UrlSession/HttpTypes.h"
#include "platform/net/UrlSession/UrlError.h"
#include "platform/value/Value.h"

namespace fennic {

inline constexpr double FNCHttpRequestTimeout = 120.0;

class FNCHttpRequest : public std::enable_shared_from_this<FNCHttpRequest> {
 public:
  using CompletionBlock = std::function<void(const std::optional<platform::Data>& data,
                                             const std::optional<platform::net::HttpUrlResponse>& response,
                                             const std::optional<platform::Error>& error)>;

  // address: nothing (or not a text) takes the default HTTPS report address; headerInfo: a
  // dictionary of texts, or null.
  static std::shared_ptr<FNCHttpRequest> initWithUrlString(const platform::Value& address,
                                                           std::optional<platform::Data> requestData,
                                                           const platform::Value& headerInfo, CompletionBlock completion);
  // Wraps a prepared request unchanged.
  static std::shared_ptr<FNCHttpRequest> initWithUrlRequest(platform::net::UrlRequest request, CompletionBlock completion);

  void start();
  void send();
  void cancel();

  static std::string stringByAddingPercentEncodingForFormData(std::string_view text);

  // The prepared request (without its body once sent); nothing when the address is not a URL
  // (start() then answers NSURLErrorBadURL). Read it before sending: sending takes the body under
  // the request's lock.
  const std::optional<platform::net::UrlRequest>& request() const { return request_; }
  const std::string& address() const { return address_; }
  bool isLoading() const;
  CompletionBlock completionBlock() const;

  struct Key {};
  FNCHttpRequest(Key, std::string address, std::optional<platform::net::UrlRequest> request, CompletionBlock completion);

 private:
  // Marks the request loading and hands over what to send (nothing for a request that is not a
  // URL); false, sending nothing, when it is loading or has no completion.
  bool beginLoading(std::optional<platform::net::UrlRequest>& outgoing);
  platform::Error badUrlError() const;
  void answer(platform::Data data, std::optional<platform::net::HttpUrlResponse> response,
              std::optional<platform::Error> error);

  const std::string address_;
  std::optional<platform::net::UrlRequest> request_;  // its body guarded by mutex_
  mutable std::mutex mutex_;
  CompletionBlock completion_;
  bool loading_ = false;
};

}  // namespace fennic

#include "crashreport/request/FNCHttpRequest.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <atomic>
#include <cctype>
#include <future>
#include <map>
#include <thread>
#include <utility>

#include "crashreport/core/FNCConstants.h"
#include "crashreport/env/FNCDiagnostics.h"
#include "crashreport/env/FNCSettings.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/net/TlsTrust/TlsTrust.h"
#include "platform/net/UrlSession/CurlEngine.h"
#include "platform/net/UrlSession/UrlConnection.h"
#include "platform/runloop/RunLoop.h"

namespace fennic {

using platform::Data;
using platform::Error;
using platform::Value;
using platform::net::HttpUrlResponse;
using platform::net::UrlRequest;

namespace {

bool startsWithHttps(std::string_view address) {
  constexpr std::string_view https = "https:";
  if (address.size() < https.size()) return false;
  for (size_t i = 0; i < https.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(address[i])) != https[i]) return false;
  return true;
}

// The SDK's requests go to a few report addresses, each with a query of its own per request (the
// upload jobs' "?aid=" and a new identifier): each address is parsed once, and a request's URL is
// that one with its query added. What cannot be added that way is parsed whole.
std::optional<platform::net::Url> urlForAddress(const std::string& address) {
  constexpr size_t kKeptAddresses = 16;
  static std::mutex mutex;
  static std::map<std::string, platform::net::Url, std::less<>> parsed;
  const size_t mark = address.find('?');
  const std::string_view base = std::string_view(address).substr(0, mark);
  std::optional<platform::net::Url> url;
  {
    std::lock_guard g(mutex);
    if (auto it = parsed.find(base); it != parsed.end()) url = it->second;
  }
  if (!url) {
    url = platform::net::Url::parse(base);
    if (!url) return platform::net::Url::parse(address);
    std::lock_guard g(mutex);
    if (parsed.size() < kKeptAddresses) parsed.emplace(std::string(base), *url);
  }
  if (mark == std::string::npos) return url;
  if (auto withQuery = url->withQuery(std::string_view(address).substr(mark + 1))) return withQuery;
  return platform::net::Url::parse(address);
}

// The exchanges that their callers carry themselves (send()): one run loop, run by the thread
// whose exchange it carries until that exchange ends, and one transfer engine on it that keeps its
// connections between exchanges. One exchange at a time: another one meanwhile goes the way of the
// loader thread.
class DrivenEngine {
 public:
  static DrivenEngine& shared() {
    static auto* e = new DrivenEngine();  // lives for the process, like the loader's engine
    return *e;
  }

  struct Result {
    Data data;
    std::optional<HttpUrlResponse> response;
    std::optional<Error> error;
  };

  // Nothing, and the request left as it was, when the engine is taken by another exchange or
  // could not be made.
  std::optional<Result> exchange(UrlRequest& request) {
    std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock() || !engine_) return std::nullopt;
    auto sink = std::make_shared<Sink>();
    platform::net::detail::TransferOptions options;
    options.timeout = request.timeoutInterval && *request.timeoutInterval > 0 ? *request.timeoutInterval : 60.0;
    options.caFile =
        std::make_shared<const std::string>(request.tlsCaFile ? *request.tlsCaFile : platform::net::tls::defaultCaFile());
    options.firstStepInStart = true;  // this thread runs the loop next: no turn of it to wait for
    driver_.store(std::this_thread::get_id(), std::memory_order_release);
    auto transfer = engine_->makeTransfer(std::move(request), std::move(options), sink);
    // Started from within the loop's run, where the timers it sets wake nothing.
    bool started = false;
    loop_.runUntil([&] {
      if (!std::exchange(started, true)) transfer->start();
      return sink->done;
    });
    transfer.reset();
    driver_.store(std::thread::id(), std::memory_order_release);
    if (sink->result.error) sink->result.response.reset();
    return std::move(sink->result);
  }

 private:
  DrivenEngine() {
    engine_ = platform::net::detail::CurlEngine::create(
        loop_, [this] { return driver_.load(std::memory_order_acquire) == std::this_thread::get_id(); }, 6);
  }

  // Collects the answer on the driving thread; every redirect is followed.
  using Sink = platform::net::detail::CollectingSink<Result>;


  std::mutex busy_;
  platform::runloop::RunLoop loop_;
  std::atomic<std::thread::id> driver_{};
  std::shared_ptr<platform::net::detail::CurlEngine> engine_;
};

// Answers of requests started outside every operation queue.
platform::dispatch::OperationQueue& ownAnswerQueue() {
  static auto* q = new platform::dispatch::OperationQueue("com.veltrano.fennic.httpRequest", 1);
  return *q;
}

}  // namespace

FNCHttpRequest::FNCHttpRequest(Key, std::string address, std::optional<UrlRequest> request, CompletionBlock completion)
    : address_(std::move(address)), request_(std::move(request)), completion_(std::move(completion)) {}

std::shared_ptr<FNCHttpRequest> FNCHttpRequest::initWithUrlString(const Value& addressValue, std::optional<Data> body,
                                                                  const Value& headerInfo, CompletionBlock completion) {
  const std::string* given = addressValue.asString();
  std::string address = given ? *given : FNCConstants::defaultTLSRequestUrl();
  FNC_LOG_DEBUG("[Fennic][Debug] Requesting with url %@", address);
  std::optional<UrlRequest> request;
  if (auto url = urlForAddress(address)) {
    UrlRequest r(std::move(*url));
    r.cachePolicy = platform::net::CachePolicy::ReloadIgnoringLocalCacheData;
    r.timeoutInterval = FNCHttpRequestTimeout;
    if (startsWithHttps(address)) r.headers.set("tls", "1");
    if (std::string ca = FNCSettings::current().caFile; !ca.empty()) r.tlsCaFile = std::move(ca);
    r.httpMethod = "POST";
    if (const platform::Dictionary* fields = headerInfo.asDictionary()) {
      for (const auto& [k, v] : *fields) {
        const std::string* name = k.asString();
        const std::string* text = v.asString();
        if (name && text) r.headers.set(*name, stringByAddingPercentEncodingForFormData(*text));
      }
    }
    if (body) r.httpBody = std::move(*body);
    request = std::move(r);
  }
  return std::make_shared<FNCHttpRequest>(Key{}, std::move(address), std::move(request), std::move(completion));
}

std::shared_ptr<FNCHttpRequest> FNCHttpRequest::initWithUrlRequest(UrlRequest request, CompletionBlock completion) {
  std::string address = request.url.absoluteString();
  return std::make_shared<FNCHttpRequest>(Key{}, std::move(address), std::move(request), std::move(completion));
}

bool FNCHttpRequest::isLoading() const {
  std::lock_guard g(mutex_);
  return loading_;
}

FNCHttpRequest::CompletionBlock FNCHttpRequest::completionBlock() const {
  std::lock_guard g(mutex_);
  return completion_;
}

bool FNCHttpRequest::beginLoading(std::optional<UrlRequest>& outgoing) {
  FNC_LOG_DEBUG("[Fennic][Debug] start request!");
  {
    std::lock_guard g(mutex_);
    if (loading_ || !completion_) {
      FNC_LOG_DEBUG("[Fennic][Debug] isLoading = %@, completionBlock = %@!", loading_ ? "YES" : "NO",
                    completion_ ? "YES" : "NO");
      return false;
    }
    loading_ = true;
    // The body goes with the exchange (a request is sent once); the rest of the request stays.
    if (request_) {
      std::optional<Data> body = std::move(request_->httpBody);
      request_->httpBody.reset();
      outgoing = *request_;
      outgoing->httpBody = std::move(body);
    }
  }
  FNC_LOG_DEBUG("[Fennic][Debug] send UrlConnection request!");
  return true;
}

Error FNCHttpRequest::badUrlError() const {
  return platform::net::urlError(platform::net::kUrlErrorBadURL, nullptr, "bad URL: " + address_);
}

void FNCHttpRequest::start() {
  std::optional<UrlRequest> outgoing;
  if (!beginLoading(outgoing)) return;
  auto queue = platform::dispatch::OperationQueue::current();
  if (!queue) queue = ownAnswerQueue().ref();
  std::weak_ptr<FNCHttpRequest> weak = weak_from_this();
  auto deliver = [weak](Data data, std::optional<HttpUrlResponse> response, std::optional<Error> error) {
    FNC_LOG_DEBUG("[Fennic][Debug] sendAsynchronousRequest complete!");
    if (auto self = weak.lock()) self->answer(std::move(data), std::move(response), std::move(error));
  };
  if (!outgoing) {
    queue.addOperation([deliver, error = badUrlError()] { deliver({}, std::nullopt, error); });
    return;
  }
  platform::net::UrlConnection::sendAsynchronousRequest(std::move(*outgoing), queue, deliver);
}

void FNCHttpRequest::send() {
  std::optional<UrlRequest> outgoing;
  if (!beginLoading(outgoing)) return;
  if (!outgoing) {
    answer({}, std::nullopt, badUrlError());
    return;
  }
  if (auto result = DrivenEngine::shared().exchange(*outgoing)) {
    answer(std::move(result->data), std::move(result->response), std::move(result->error));
    return;
  }
  // The engine carries another exchange: the loader thread carries this one, and this thread waits
  // for its answer.
  auto answered = std::make_shared<std::promise<DrivenEngine::Result>>();
  auto result = answered->get_future();
  platform::net::UrlConnection::sendAsynchronousRequest(
      std::move(*outgoing), ownAnswerQueue().ref(),
      [answered](Data data, std::optional<HttpUrlResponse> response, std::optional<Error> error) {
        answered->set_value({std::move(data), std::move(response), std::move(error)});
      });
  DrivenEngine::Result r = result.get();
  answer(std::move(r.data), std::move(r.response), std::move(r.error));
}

void FNCHttpRequest::answer(Data data, std::optional<HttpUrlResponse> response, std::optional<Error> error) {
  CompletionBlock completion;
  {
    std::lock_guard g(mutex_);
    if (loading_) completion = std::move(completion_);
    completion_ = nullptr;
    loading_ = false;
  }
  if (!completion) return;
  // The platform hands no data object over when the exchange failed.
  std::optional<Data> body;
  if (!error) body = std::move(data);
  completion(body, response, error);
}

void FNCHttpRequest::cancel() {
  FNC_LOG_DEBUG("[Fennic][Debug] cancel request!");
  std::lock_guard g(mutex_);
  if (!loading_) return;
  // Its body went with the exchange: a cancelled request is done and sends nothing again.
  loading_ = false;
  completion_ = nullptr;
}

std::string FNCHttpRequest::stringByAddingPercentEncodingForFormData(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size()), i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return std::string();  // not UTF-8
    bool kept = c == '*' || c == '-' || c == '.' || c == '_' ||
                (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
    if (c == ' ') {
      out += '+';
    } else if (kept) {
      out.append(text.substr(size_t(start), size_t(i - start)));
    } else {
      for (int32_t j = start; j < i; ++j) {
        out += '%';
        out += hex[s[j] >> 4];
        out += hex[s[j] & 15];
      }
    }
  }
  return out;
}

}  // namespace fennic

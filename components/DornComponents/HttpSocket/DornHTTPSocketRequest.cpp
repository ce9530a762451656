/*
 * Drives one request over an asynchronous socket as a chain of callbacks. requestWithHost clears
 * the last exchange and connects; the connect callback starts TLS if wanted and writes
 * requestText; arriving bytes go through parser_, whose results are copied into the response
 * fields. An exchange finishes through end, onTimeout, the malformed-response branch or
 * socketDidDisconnect, and these stop the timer and let go of the socket before they tell the
 * delegate. Socket callbacks first compare their socket with socket_, so a late one from a
 * replaced or dropped socket changes nothing.
 */
#include "components/DornComponents/HttpSocket/DornHTTPSocketRequest.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>

#include "platform/net/UrlSession/UrlError.h"

using platform::Data;

namespace {

// Passed with each read and write; the callbacks ignore the tag they get back.
constexpr long kTag = 1000;

// The system's version as major, minor and patch numbers (the kernel's release).
void systemVersion(long& major, long& minor, long& patch) {
  // Parts that cannot be read stay 0, as do all three when uname fails.
  major = minor = patch = 0;
  utsname u{};
  if (uname(&u) != 0) return;
  char* p = u.release;
  long* parts[] = {&major, &minor, &patch};
  for (long* part : parts) {
    char* end = nullptr;
    *part = std::strtol(p, &end, 10);
    // "5.15.0-91-generic" gives 5, 15, 0; "6.1-rc2" stops at the dash after 1 and leaves patch at
    // 0.
    if (end == p || *end != '.') break;
    p = end + 1;
  }
}

}  // namespace

std::shared_ptr<DornHTTPSocketRequest> DornHTTPSocketRequest::create() {
  return std::shared_ptr<DornHTTPSocketRequest>(new DornHTTPSocketRequest);
}

DornHTTPSocketRequest::~DornHTTPSocketRequest() {
  // The block queued by requestWithHost may still hold the socket, so dropping our reference would
  // not be sure to close it.
  exchangeTimer_.invalidate();
  if (socket_) {
    socket_->setDelegate({});
    socket_->disconnect();
  }
}

const std::string& DornHTTPSocketRequest::userAgent() {
  // Built on the first call and shared from then on, so callers can keep the reference.
  static const std::string agent = [] {
    long major, minor, patch;
    systemVersion(major, minor, patch);
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "Mozilla/5.0 (%s; U; CPU %s OS %ld_%ld_%ld like Mac OS X) AppleWebKit/%s (KHTML, like Gecko) Mobile/%s",
                  "iPhone", "iPhone", major, minor, patch, "Unknown", "Unknown");
    return std::string(buf);
  }();
  return agent;
}

std::optional<platform::Dictionary> DornHTTPSocketRequest::fetchInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  platform::Dictionary out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs also lists interfaces that have no address, with a null ifa_addr.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[INET6_ADDRSTRLEN] = {};
    // The address bytes sit at a different offset in each family's structure, hence the two casts.
    const void* addr = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
                                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    if (!inet_ntop(family, addr, text, sizeof text)) continue;
    out.set(std::string(i->ifa_name) + "/" + (family == AF_INET ? "ipv4" : "ipv6"), std::string(text));
  }
  // Names and addresses have been copied into strings by now; nothing in out points into the list.
  freeifaddrs(list);
  if (out.empty()) return std::nullopt;
  return out;
}

std::string DornHTTPSocketRequest::viaInterfaceAddressWithInterface(const std::string& name, bool preferIPv4) {
  // For "lo" with preferIPv4 the order tried is "lo/ipv4", then "lo/ipv6"; the other family still
  // serves when the preferred one is absent.
  std::string keys[2] = {name + "/ipv4", name + "/ipv6"};
  if (!preferIPv4) std::swap(keys[0], keys[1]);
  if (auto addresses = fetchInterfaceAddresses())
    for (auto& k : keys)
      if (auto* v = addresses->find(k); v && v->asString()) return *v->asString();
  return name;
}

void DornHTTPSocketRequest::httpChunkedData() {
  static const char blank[] = "\r\n\r\n";
  auto it = std::search(responseData_.begin(), responseData_.end(), blank, blank + 4);
  // Continues after the four bytes of the blank line; without one, decoding starts at the first
  // byte.
  size_t from = it == responseData_.end() ? 0 : size_t(it - responseData_.begin()) + 4;
  if (auto decoded = DornHTTPResponseParser::decodeChunked(responseData_.data() + from, responseData_.size() - from))
    responseData_ = std::move(*decoded);
}

std::string DornHTTPSocketRequest::requestText() const {
  // Any method other than exactly "POST", the unset one included, is sent as GET.
  bool post = HTTPMethod_ == "POST";
  std::string target = HTTPPath_.empty() ? "/" : HTTPPath_;
  if (!HTTPQuery_.empty()) target += "?" + HTTPQuery_;
  std::string text = std::string(post ? "POST " : "GET ") + target + " HTTP/1.1\r\n";
  // A colon in the host means an IPv6 literal, which needs brackets to keep its colons apart from
  // the port's: "::1" with port 8080 becomes "[::1]:8080".
  std::string host = requestHost_.find(':') != std::string::npos ? "[" + requestHost_ + "]" : requestHost_;
  uint16_t defaultPort = requestMethod_ == 1 ? 443 : 80;
  if (requestPort_ != defaultPort) host += ":" + std::to_string(requestPort_);
  text += "Host: " + host + "\r\n";
  // Tells whether the caller supplied a field, in which case the default below is left out and no
  // second copy is sent.
  auto has = [&](std::string_view name) { return requestHeaders_ && requestHeaders_->contains(name); };
  if (requestHeaders_)
    for (auto& [k, v] : *requestHeaders_) text += k + ": " + v + "\r\n";
  size_t bodySize = HTTPBody_ ? HTTPBody_->size() : 0;
  // An empty POST still announces Content-Length: 0, so the server does not wait for a body.
  if (post) {
    if (!has("Content-Type")) text += "Content-Type: application/x-www-form-urlencoded\r\n";
    if (!has("Content-Length")) text += "Content-Length: " + std::to_string(bodySize) + "\r\n";
  }
  if (!has("User-Agent")) text += "User-Agent: " + userAgent() + "\r\n";
  if (!has("Connection")) text += "Connection: Keep-Alive\r\n";
  text += "\r\n";
  if (post && bodySize) text.append(HTTPBody_->begin(), HTTPBody_->end());
  return text;
}

void DornHTTPSocketRequest::requestWithHost(const std::string& host, uint16_t port, int method, const std::string& viaInterface) {
  // Must come first: it stops the old timer and socket before the fields they report on are reset.
  cancelRequest();
  requestHost_ = host;
  requestPort_ = port;
  requestMethod_ = method;
  responseHeaders_ = {};
  responseData_.clear();
  responseCode_ = 0;
  error_.reset();
  parser_ = DornHTTPResponseParser();
  outstandingReads_ = 0;
  std::string via = viaInterface;
  if (optimizedInterface_ && !via.empty()) via = viaInterfaceAddressWithInterface(via, true);
  // weak_from_this needs an owning shared_ptr, which create() provides.
  socket_ = platform::net::AsyncSocket::create(weak_from_this(), platform::dispatch::Queue::main());
  std::weak_ptr<DornHTTPSocketRequest> weak = weak_from_this();
  // Runs from before the connection until the exchange ends and is not restarted by arriving data:
  // with the default of 15 s it fires after 16 s. The weak pointer keeps the timer from prolonging
  // this object's life.
  exchangeTimer_ = platform::runloop::RunLoop::main().addTimer(
      platform::clock::seconds(timeoutIntervalForRequest_ + 1.0), false, [weak](const platform::runloop::Timer&) {
        if (auto self = weak.lock()) self->onTimeout();
      });
  auto status = socket_->connect(host, port, via, timeoutIntervalForRequest_);
  if (!status) {
    auto error = status.error();
    // An immediate failure is reported from the queue, so the delegate is not called while
    // requestWithHost is still running. If the request was cancelled or restarted meanwhile,
    // socket_ no longer matches and the block does nothing.
    platform::dispatch::Queue::main().async([weak, socket = socket_, error] {
      if (auto self = weak.lock(); self && self->socket_ == socket) self->socketDidDisconnect(*socket, error);
    });
  }
}

void DornHTTPSocketRequest::cancelRequest() {
  exchangeTimer_.invalidate();
  detach();
}

void DornHTTPSocketRequest::detach() {
  if (!socket_) return;
  // The delegate is removed before closing so that our own disconnect is not reported as a lost
  // connection.
  socket_->setDelegate({});
  socket_->disconnect();
  socket_.reset();
}

void DornHTTPSocketRequest::socketDidConnect(platform::net::AsyncSocket& s, const std::string& host, uint16_t) {
  if (!current(s)) return;
  if (requestMethod_ == 1) {
    platform::net::TlsSettings tls;
    // The certificate is checked against the host asked for.
    tls.peerName = requestHost_;
    s.startTLS(tls);
  }
  std::string text = requestText();
  if (!text.empty()) {
    s.write(Data(text.begin(), text.end()), timeoutIntervalForRequest_, kTag);
    // The first read stops at the blank line that ends the head and is limited to kMaxHead bytes.
    s.readToData(Data{'\r', '\n', '\r', '\n'}, 0, kTag, DornHTTPResponseParser::kMaxHead);
    ++outstandingReads_;
  }
  if (auto d = delegate_.lock()) d->requestDidConnectToHost(*this, host);
}

void DornHTTPSocketRequest::socketDidWrite(platform::net::AsyncSocket& s, long) {
  if (!current(s)) return;
  // This read joins the head read queued on connecting, so two can be pending; read() adds another
  // after both have been answered.
  s.readData(0, kTag);
  ++outstandingReads_;
}

void DornHTTPSocketRequest::read() {
  if (outstandingReads_ > 0 || !socket_) return;
  socket_->readData(0, kTag);
  ++outstandingReads_;
}

void DornHTTPSocketRequest::socketDidRead(platform::net::AsyncSocket& s, const Data& data, long) {
  if (!current(s)) return;
  --outstandingReads_;
  parser_.feed(data);
  if (parser_.headDone()) {
    // Copied after each piece, so a time-out can hand over the part of the body received so far.
    responseCode_ = parser_.statusCode();
    responseHeaders_ = parser_.headers();
    responseData_ = parser_.body();
    // A status other than success ends the exchange with what was read.
    if (responseCode_ < 200 || responseCode_ > 206) return end(true);
    if (parser_.done()) return end(false);
  }
  if (parser_.failed()) {
    // The delegate may drop the last outside reference during its callback; self keeps the object
    // alive until the return.
    auto self = shared_from_this();
    exchangeTimer_.invalidate();
    detach();
    error_ = platform::net::urlError(platform::net::kUrlErrorBadServerResponse, nullptr, "malformed HTTP response");
    if (auto d = delegate_.lock()) d->requestDidDisconnectWithError(*this, error_);
    return;
  }
  read();
}

void DornHTTPSocketRequest::end(bool) {
  auto self = shared_from_this();
  exchangeTimer_.invalidate();
  // With the old socket gone first, the delegate may start a new request from its callback. That
  // empties responseData_, which it was given by reference.
  detach();
  if (responseCode_ == 0) responseCode_ = 408;  // no status line recognised
  if (auto d = delegate_.lock()) d->requestDidReceiveData(*this, responseData_);
}

void DornHTTPSocketRequest::onTimeout() {
  auto self = shared_from_this();
  cancelRequest();
  // Replaces even a 200 already received, since the body is incomplete.
  responseCode_ = 408;
  if (auto d = delegate_.lock()) d->requestDidReceiveData(*this, responseData_);
}

void DornHTTPSocketRequest::socketDidDisconnect(platform::net::AsyncSocket& s, const std::optional<platform::Error>& error) {
  if (!current(s)) return;
  auto self = shared_from_this();
  // Without a length or chunks, closing is what marks the end of the body. For the other framings
  // a close at this point means a truncated response and is reported as a disconnect.
  if (parser_.headDone() && parser_.framing() == DornHTTPResponseParser::Framing::Close) {
    parser_.finishAtClose();  // the body ran until the server closed
    responseData_ = parser_.body();
    return end(false);
  }
  exchangeTimer_.invalidate();
  socket_->setDelegate({});
  socket_.reset();
  error_ = error;
  if (auto d = delegate_.lock()) d->requestDidDisconnectWithError(*this, error_);
}

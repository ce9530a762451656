// One HTTP/1.1 exchange written and read directly on a TCP socket (plain or TLS), so that it can go
// through a chosen network interface: DornHTTPSocketRequest.
//
// requestWithHost connects (through the interface, or its address with optimizedInterface), sends
// the request text, reads the response (DornHTTPResponseParser: Content-Length, chunked or
// close-delimited bodies) and tells its delegate: requestDidReceiveData when the exchange ended
// (a complete response, a status outside 200-206 as soon as its head arrived, or the time-out of
// timeoutIntervalForRequest + 1 s with status 408), requestDidDisconnectWithError when the
// connection failed or dropped before the response was complete. TLS verifies the server's
// certificate chain and its name (the host) against tls::defaultCaFile().
//
// Everything runs on the main queue. cancelRequest() (also while connecting) detaches from the
// socket and closes it: nothing is reported after it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "components/DornComponents/HttpSocket/DornHTTPResponseParser.h"
#include "platform/net/AsyncSocket/AsyncSocket.h"
#include "platform/net/UrlSession/HttpTypes.h"
#include "platform/runloop/RunLoop.h"

class DornHTTPSocketRequest;

class DornHTTPSocketRequestDelegate {
 public:
  virtual ~DornHTTPSocketRequestDelegate() = default;
  virtual void requestDidConnectToHost(DornHTTPSocketRequest&, const std::string& /*host*/) {}
  virtual void requestDidReceiveData(DornHTTPSocketRequest&, const platform::Data&) {}
  virtual void requestDidDisconnectWithError(DornHTTPSocketRequest&, const std::optional<platform::Error>&) {}
};

class DornHTTPSocketRequest : public platform::net::AsyncSocketDelegate,
                              public std::enable_shared_from_this<DornHTTPSocketRequest> {
 public:
  using Data = platform::Data;
  using HttpHeaders = platform::net::HttpHeaders;

  static std::shared_ptr<DornHTTPSocketRequest> create();
  ~DornHTTPSocketRequest() override;

  void requestWithHost(const std::string& host, uint16_t port, int method, const std::string& viaInterface = {});
  void cancelRequest();

  // "Mozilla/5.0 (iPhone; U; CPU iPhone OS <major>_<minor>_<patch> like Mac OS X) ..." with the
  // system's version.
  static const std::string& userAgent();
  // The address of the interface (keys "<name>/ipv4", "<name>/ipv6", the preferred family first),
  // or the name itself.
  static std::string viaInterfaceAddressWithInterface(const std::string& name, bool preferIPv4);
  // "<name>/ipv4" and "<name>/ipv6" to the numeric address of every interface that is up; nothing
  // when there is none.
  static std::optional<platform::Dictionary> fetchInterfaceAddresses();
  // Decodes a chunked body held in responseData in place (anything up to the first blank line
  // skipped); a malformed one is left as it is.
  void httpChunkedData();

  // The request text this exchange sends (empty when there is nothing to send).
  std::string requestText() const;

  const std::string& requestHost() const { return requestHost_; }
  uint16_t requestPort() const { return requestPort_; }
  int requestMethod() const { return requestMethod_; }
  const std::string& HTTPMethod() const { return HTTPMethod_; }
  void setHTTPMethod(std::string m) { HTTPMethod_ = std::move(m); }
  const std::string& HTTPPath() const { return HTTPPath_; }
  void setHTTPPath(std::string p) { HTTPPath_ = std::move(p); }
  const std::string& HTTPQuery() const { return HTTPQuery_; }
  void setHTTPQuery(std::string q) { HTTPQuery_ = std::move(q); }
  const std::optional<Data>& HTTPBody() const { return HTTPBody_; }
  void setHTTPBody(std::optional<Data> b) { HTTPBody_ = std::move(b); }
  const std::optional<HttpHeaders>& requestHeaders() const { return requestHeaders_; }
  void setRequestHeaders(std::optional<HttpHeaders> h) { requestHeaders_ = std::move(h); }
  double timeoutIntervalForRequest() const { return timeoutIntervalForRequest_; }
  void setTimeoutIntervalForRequest(double t) { timeoutIntervalForRequest_ = t; }
  bool optimizedInterface() const { return optimizedInterface_; }
  void setOptimizedInterface(bool b) { optimizedInterface_ = b; }
  int responseCode() const { return responseCode_; }
  const HttpHeaders& responseHeaders() const { return responseHeaders_; }
  const Data& responseData() const { return responseData_; }
  void setResponseData(Data d) { responseData_ = std::move(d); }
  const std::optional<platform::Error>& error() const { return error_; }
  void setDelegate(std::weak_ptr<DornHTTPSocketRequestDelegate> d) { delegate_ = std::move(d); }

  // Socket callbacks.
  void socketDidConnect(platform::net::AsyncSocket&, const std::string& host, uint16_t port) override;
  void socketDidRead(platform::net::AsyncSocket&, const Data& data, long tag) override;
  void socketDidWrite(platform::net::AsyncSocket&, long tag) override;
  void socketDidDisconnect(platform::net::AsyncSocket&, const std::optional<platform::Error>& error) override;

 private:
  DornHTTPSocketRequest() = default;
  void read();
  void end(bool atOnce);
  void onTimeout();
  void detach();
  bool current(platform::net::AsyncSocket& s) const { return socket_.get() == &s; }

  std::string requestHost_;
  uint16_t requestPort_ = 0;
  int requestMethod_ = 0;
  std::string HTTPMethod_;
  std::string HTTPPath_, HTTPQuery_;
  std::optional<Data> HTTPBody_;
  std::optional<HttpHeaders> requestHeaders_;
  double timeoutIntervalForRequest_ = 15.0;
  bool optimizedInterface_ = false;
  int responseCode_ = 0;
  HttpHeaders responseHeaders_;
  Data responseData_;
  std::optional<platform::Error> error_;
  std::weak_ptr<DornHTTPSocketRequestDelegate> delegate_;

  std::shared_ptr<platform::net::AsyncSocket> socket_;
  DornHTTPResponseParser parser_;
  int outstandingReads_ = 0;
  platform::runloop::Timer exchangeTimer_;
};

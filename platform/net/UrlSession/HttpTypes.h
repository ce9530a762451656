// Requests and responses of the URL-loading system.
//
// HttpHeaders keeps header fields in the order they were set; names compare without regard to
// case, as HTTP says ("content-length" finds "Content-Length"). A response's fields that arrive
// more than once are joined with ", " (Set-Cookie included, as the platform's responses do).
//
// Thread-safety: plain value types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/UrlSession/Url.h"
#include "platform/value/Value.h"

namespace platform::net {

bool equalsIgnoringCase(std::string_view a, std::string_view b);

class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields);

  // Replaces the field of that name (keeping its place) or appends it.
  void set(std::string_view name, std::string_view value);
  // Appends ", value" to an existing field, or adds it.
  void add(std::string_view name, std::string_view value);
  bool remove(std::string_view name);
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The value or "" when absent.
  std::string value(std::string_view name) const;

  void reserve(size_t fields) { fields_.reserve(fields); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  bool operator==(const HttpHeaders& o) const { return fields_ == o.fields_; }

 private:
  std::vector<Field> fields_;
};

enum class CachePolicy { UseProtocolCachePolicy, ReloadIgnoringLocalCacheData };

struct UrlRequest {
  explicit UrlRequest(Url u) : url(std::move(u)) {}

  Url url;
  std::string httpMethod = "GET";
  HttpHeaders headers;
  std::optional<Data> httpBody;
  // Seconds without any progress after which the request fails with a time-out; unset takes the
  // session configuration's (a connection's default is 60).
  std::optional<double> timeoutInterval;
  CachePolicy cachePolicy = CachePolicy::UseProtocolCachePolicy;
  bool allowsCellularAccess = true;  // every interface counts as non-cellular here
  // The PEM file of the anchors this request's server is verified against; unset takes the
  // session's (a connection's: tls::defaultCaFile()).
  std::optional<std::string> tlsCaFile;
};

class HttpUrlResponse {
 public:
  HttpUrlResponse(Url url, int statusCode, std::string httpVersion, HttpHeaders headers)
      : url_(std::move(url)), status_(statusCode), version_(std::move(httpVersion)), headers_(std::move(headers)) {}

  const Url& url() const { return url_; }
  int statusCode() const { return status_; }
  const std::string& httpVersion() const { return version_; }  // "HTTP/1.1"
  const HttpHeaders& allHeaderFields() const { return headers_; }
  std::string value(std::string_view field) const { return headers_.value(field); }
  // The Content-Length, or -1 when the response does not give one.
  int64_t expectedContentLength() const;

 private:
  Url url_;
  int status_;
  std::string version_;
  HttpHeaders headers_;
};

}  // namespace platform::net

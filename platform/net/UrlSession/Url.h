// URLs of the URL-loading system: parsed once into their parts, printed back in a normal form, and
// resolved against each other as RFC 3986 says (a redirect's relative Location, for instance).
//
// path() and query() are the percent-encoded text as it goes on the wire (an empty path of an
// "http" URL stays empty; a request line writes "/" for it).
//
// Thread-safety: a plain value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

class Url {
 public:
  // Nothing when text is not an absolute URL with a scheme and, for http and https, a host.
  static std::optional<Url> parse(std::string_view text);

  // reference (absolute, or relative to this URL) as an absolute URL; nothing when it is malformed.
  std::optional<Url> resolve(std::string_view reference) const;
  // This URL with the given query, the same URL as parse() gives for the whole text, without
  // parsing again: for a URL that has no query and no fragment and a query of plain characters
  // (letters, digits and "-._~/=&+,"); nothing otherwise, and the whole text is parse()d instead.
  std::optional<Url> withQuery(std::string_view query) const;

  const std::string& absoluteString() const { return text_; }
  const std::string& scheme() const { return scheme_; }  // lower case
  const std::string& host() const { return host_; }      // without brackets for IPv6 literals
  std::optional<uint16_t> port() const { return port_; }  // only when the URL names one
  // The port the URL names, else the scheme's default (80, 443, else 0).
  uint16_t effectivePort() const;
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // "user[:password]" or empty.
  const std::string& userInfo() const { return userInfo_; }
  // "host" or "host:port" as an HTTP Host header writes it (the port only when the URL names one
  // that is not the scheme's default; IPv6 literals in brackets).
  std::string hostHeader() const;

  bool operator==(const Url& o) const { return text_ == o.text_; }

 private:
  static std::optional<Url> parseNormalForm(std::string_view text);

  std::string text_, scheme_, host_, path_, userInfo_;
  std::optional<uint16_t> port_;
  std::optional<std::string> query_, fragment_;
};

}  // namespace platform::net

// URLs of the URL-loading system: parsed once into their parts, printed back in a normal form, and
// resolved against each other as RFC 3986 says (a redirect's relative Location, for instance).
//
// path() and query() are the percent-encoded text as it goes on the wire (an empty path of an
// "http" URL stays empty; a request line writes "/" for it).
//
// Thread-safety: a plain value type.
#pragma once

#include <cstdint>
#include <memory>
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
  // The text before the path ("scheme://host[:port]") when the path and the query are of plain
  // characters (as withQuery says; a path that begins with "/" and has no dot segment) and the URL
  // has no user and no fragment; nothing otherwise. Two such URLs with the same text before the
  // path differ in their path and query alone, for curl's parser as well.
  std::optional<std::string_view> plainOrigin() const;

  const std::string& absoluteString() const { return parts().text; }
  const std::string& scheme() const { return parts().scheme; }  // lower case
  const std::string& host() const { return parts().host; }      // without brackets for IPv6 literals
  std::optional<uint16_t> port() const { return parts().port; }  // only when the URL names one
  // The port the URL names, else the scheme's default (80, 443, else 0).
  uint16_t effectivePort() const;
  const std::string& path() const { return parts().path; }
  const std::optional<std::string>& query() const { return parts().query; }
  const std::optional<std::string>& fragment() const { return parts().fragment; }
  // "user[:password]" or empty.
  const std::string& userInfo() const { return parts().userInfo; }
  // "host" or "host:port" as an HTTP Host header writes it (the port only when the URL names one
  // that is not the scheme's default; IPv6 literals in brackets).
  std::string hostHeader() const;

  bool operator==(const Url& o) const { return parts_ == o.parts_ || parts().text == o.parts().text; }

 private:
  // A URL's parts, which never change once it is parsed: its copies share them (a request, its
  // response and each layer that keeps the URL hold one copy each, without copying the text).
  struct Parts {
    std::string text, scheme, host, path, userInfo;
    std::optional<uint16_t> port;
    std::optional<std::string> query, fragment;
  };
  explicit Url(Parts&& parts) : parts_(std::make_shared<const Parts>(std::move(parts))) {}
  explicit Url(std::shared_ptr<const Parts> parts) : parts_(std::move(parts)) {}
  // A URL moved from reads as one with every part empty.
  const Parts& parts() const { return parts_ ? *parts_ : none(); }
  static const Parts& none();
  static std::optional<Url> parseNormalForm(std::string_view text);

  std::shared_ptr<const Parts> parts_;
};

}  // namespace platform::net

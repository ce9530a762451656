#include "platform/net/UrlSession/Url.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "platform/net/UrlSession/CurlLibrary.h"

namespace platform::net {
namespace {

// A libcurl URL handle; none (h null) when the library cannot be loaded.
struct UrlHandle {
  const curl::Api* lib = curl::api();
  CURLU* h = lib ? lib->url() : nullptr;
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() {
    if (h) lib->url_cleanup(h);
  }
  CURLUcode set(const char* text) { return lib->url_set(h, CURLUPART_URL, text, CURLU_NON_SUPPORT_SCHEME); }
};

std::optional<std::string> part(const UrlHandle& u, CURLUPart which) {
  char* out = nullptr;
  if (u.lib->url_get(u.h, which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  u.lib->free(out);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || isDigit(c); }
bool isPlainPathChar(char c) {
  return isLowerAlnum(c) || (c >= 'A' && c <= 'Z') || c == '/' || c == '-' || c == '_' || c == '~' || c == '.';
}
bool isPlainQueryChar(char c) { return isPlainPathChar(c) || c == '=' || c == '&' || c == '+' || c == ','; }

// A dotted quad of decimal octets without leading zeros: the one form of a numeric host that curl
// prints as it was written.
bool isPlainDottedQuad(std::string_view host) {
  int parts = 0;
  while (true) {
    size_t end = host.find('.');
    std::string_view octet = host.substr(0, end);
    if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) return false;
    int value = 0;
    for (char c : octet) {
      if (!isDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || ++parts > 4) return false;
    if (end == std::string_view::npos) break;
    host.remove_prefix(end + 1);
  }
  return parts == 4;
}

// The URLs the system itself makes (a scheme of http or https, a host name in lower case or a
// dotted quad, a port that is not the scheme's default, a path and a query of plain characters, no
// user and no fragment) are already in the form curl would print them in: they are taken apart
// here without a round through curl. Anything else is left to curl (nothing returned).
}  // namespace

std::optional<Url> Url::parseNormalForm(std::string_view s) {
  std::string_view scheme;
  if (s.starts_with("https://"))
    scheme = "https";
  else if (s.starts_with("http://"))
    scheme = "http";
  else
    return std::nullopt;
  std::string_view rest = s.substr(scheme.size() + 3);
  size_t hostEnd = 0;
  while (hostEnd < rest.size() && (isLowerAlnum(rest[hostEnd]) || rest[hostEnd] == '.' || rest[hostEnd] == '-')) ++hostEnd;
  std::string_view host = rest.substr(0, hostEnd);
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) return std::nullopt;
  // A host whose every label begins with a digit is a number to curl (which rewrites "127.1", octal
  // and hex forms): only a plain dotted quad passes.
  bool numeric = true;
  for (size_t at = 0; at != std::string_view::npos && at < host.size();) {
    if (!isDigit(host[at])) numeric = false;
    size_t dot = host.find('.', at);
    at = dot == std::string_view::npos ? dot : dot + 1;
  }
  if (numeric && !isPlainDottedQuad(host)) return std::nullopt;
  rest.remove_prefix(hostEnd);
  std::optional<uint16_t> port;
  if (!rest.empty() && rest.front() == ':') {
    size_t digits = 1;
    while (digits < rest.size() && isDigit(rest[digits])) ++digits;
    std::string_view number = rest.substr(1, digits - 1);
    if (number.empty() || number.size() > 5 || number[0] == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : number) value = value * 10 + unsigned(c - '0');
    if (value > 65535 || value == (scheme == "http" ? 80u : 443u)) return std::nullopt;
    port = uint16_t(value);
    rest.remove_prefix(digits);
  }
  if (rest.empty() || rest.front() != '/') return std::nullopt;  // curl adds the "/" itself
  size_t queryAt = rest.find('?');
  std::string_view path = rest.substr(0, queryAt);
  for (char c : path)
    if (!isPlainPathChar(c)) return std::nullopt;
  if (path.find("/.") != std::string_view::npos) return std::nullopt;  // dot segments, which curl removes
  std::optional<std::string_view> query;
  if (queryAt != std::string_view::npos) {
    query = rest.substr(queryAt + 1);
    if (query->empty()) return std::nullopt;
    for (char c : *query)
      if (!isPlainQueryChar(c)) return std::nullopt;
  }
  // Written where the URL keeps them.
  auto url = std::make_shared<Parts>();
  url->text.assign(s);
  url->scheme.assign(scheme);
  url->host.assign(host);
  url->port = port;
  url->path.assign(path);
  if (query) url->query.emplace(*query);
  return Url(std::shared_ptr<const Parts>(std::move(url)));
}

namespace {
bool hasLineOrNul(std::string_view text) {
  for (char c : text)
    if (c == '\0' || c == '\r' || c == '\n') return true;
  return false;
}
}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty() || hasLineOrNul(text)) return std::nullopt;
  if (auto plain = parseNormalForm(text)) return plain;
  UrlHandle u;
  if (!u.h) return std::nullopt;
  std::string s(text);
  if (u.set(s.c_str()) != CURLUE_OK) return std::nullopt;
  auto whole = part(u, CURLUPART_URL);
  auto scheme = part(u, CURLUPART_SCHEME);
  if (!whole || !scheme) return std::nullopt;
  Parts url;
  url.text = *whole;
  url.scheme = *scheme;
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (auto host = part(u, CURLUPART_HOST)) {
    url.host = *host;
    if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']')
      url.host = url.host.substr(1, url.host.size() - 2);
  }
  if ((url.scheme == "http" || url.scheme == "https") && url.host.empty()) return std::nullopt;
  if (auto port = part(u, CURLUPART_PORT)) {
    long p = std::strtol(port->c_str(), nullptr, 10);
    if (p <= 0 || p > 65535) return std::nullopt;
    url.port = uint16_t(p);
  }
  // curl fills in "/" for a missing path; the original text tells whether there was one.
  if (auto path = part(u, CURLUPART_PATH)) url.path = *path;
  {
    auto afterScheme = s.find("://");
    if (afterScheme != std::string::npos) {
      auto rest = std::string_view(s).substr(afterScheme + 3);
      auto end = rest.find_first_of("/?#");
      if (end == std::string_view::npos || rest[end] != '/') url.path.clear();
    }
  }
  // Parts whose mark is nowhere in the text are absent: each question to curl costs a copy.
  if (s.find('?') != std::string::npos) url.query = part(u, CURLUPART_QUERY);
  if (s.find('#') != std::string::npos) url.fragment = part(u, CURLUPART_FRAGMENT);
  if (s.find('@') != std::string::npos) {
    auto user = part(u, CURLUPART_USER);
    auto password = part(u, CURLUPART_PASSWORD);
    if (user) url.userInfo = *user + (password ? ":" + *password : "");
  }
  return Url(std::move(url));
}

std::optional<Url> Url::resolve(std::string_view reference) const {
  if (hasLineOrNul(reference)) return std::nullopt;
  UrlHandle u;
  if (!u.h) return std::nullopt;
  if (u.set(parts().text.c_str()) != CURLUE_OK) return std::nullopt;
  std::string ref(reference);
  if (u.set(ref.c_str()) != CURLUE_OK) return std::nullopt;
  auto text = part(u, CURLUPART_URL);
  if (!text) return std::nullopt;
  return parse(*text);
}

std::optional<Url> Url::withQuery(std::string_view query) const {
  const Parts& p = parts();
  if (p.query || p.fragment || query.empty()) return std::nullopt;
  for (char c : query)
    if (!isPlainQueryChar(c)) return std::nullopt;
  Parts url = p;
  url.text.reserve(p.text.size() + 1 + query.size());
  url.text += '?';
  url.text += query;
  url.query = std::string(query);
  return Url(std::move(url));
}

std::optional<std::string_view> Url::plainOrigin() const {
  const Parts& p = parts();
  if (!p.userInfo.empty() || p.fragment) return std::nullopt;
  if (p.path.empty() || p.path.front() != '/' || p.path.find("/.") != std::string::npos) return std::nullopt;
  for (char c : p.path)
    if (!isPlainPathChar(c)) return std::nullopt;
  std::string_view text = p.text;
  if (p.query) {
    if (p.query->empty()) return std::nullopt;
    for (char c : *p.query)
      if (!isPlainQueryChar(c)) return std::nullopt;
    if (!text.ends_with(*p.query)) return std::nullopt;
    text.remove_suffix(p.query->size());
    if (!text.ends_with('?')) return std::nullopt;
    text.remove_suffix(1);
  }
  // The text writes the parts as they are kept.
  if (!text.ends_with(p.path) || text.size() == p.path.size()) return std::nullopt;
  text.remove_suffix(p.path.size());
  return text;
}

const Url::Parts& Url::none() {
  static const Parts empty;
  return empty;
}

uint16_t Url::effectivePort() const {
  const Parts& p = parts();
  if (p.port) return *p.port;
  if (p.scheme == "http") return 80;
  if (p.scheme == "https") return 443;
  return 0;
}

std::string Url::hostHeader() const {
  const Parts& p = parts();
  std::string h = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
  uint16_t defaultPort = p.scheme == "http" ? 80 : p.scheme == "https" ? 443 : 0;
  if (p.port && *p.port != defaultPort) h += ":" + std::to_string(*p.port);
  return h;
}

}  // namespace platform::net

#include "platform/net/UrlSession/Url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace platform::net {
namespace {

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

std::optional<std::string> part(CURLU* h, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(h, which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty() || text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return std::nullopt;
  UrlHandle u;
  if (!u.h) return std::nullopt;
  std::string s(text);
  if (curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  auto text_ = part(u.h, CURLUPART_URL);
  auto scheme = part(u.h, CURLUPART_SCHEME);
  if (!text_ || !scheme) return std::nullopt;
  Url url;
  url.text_ = *text_;
  url.scheme_ = *scheme;
  std::transform(url.scheme_.begin(), url.scheme_.end(), url.scheme_.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (auto host = part(u.h, CURLUPART_HOST)) {
    url.host_ = *host;
    if (url.host_.size() >= 2 && url.host_.front() == '[' && url.host_.back() == ']')
      url.host_ = url.host_.substr(1, url.host_.size() - 2);
  }
  if ((url.scheme_ == "http" || url.scheme_ == "https") && url.host_.empty()) return std::nullopt;
  if (auto port = part(u.h, CURLUPART_PORT)) {
    long p = std::strtol(port->c_str(), nullptr, 10);
    if (p <= 0 || p > 65535) return std::nullopt;
    url.port_ = uint16_t(p);
  }
  // curl fills in "/" for a missing path; the original text tells whether there was one.
  if (auto path = part(u.h, CURLUPART_PATH)) url.path_ = *path;
  {
    auto afterScheme = s.find("://");
    if (afterScheme != std::string::npos) {
      auto rest = std::string_view(s).substr(afterScheme + 3);
      auto end = rest.find_first_of("/?#");
      if (end == std::string_view::npos || rest[end] != '/') url.path_.clear();
    }
  }
  // Parts whose mark is nowhere in the text are absent: each question to curl costs a copy.
  if (s.find('?') != std::string::npos) url.query_ = part(u.h, CURLUPART_QUERY);
  if (s.find('#') != std::string::npos) url.fragment_ = part(u.h, CURLUPART_FRAGMENT);
  if (s.find('@') != std::string::npos) {
    auto user = part(u.h, CURLUPART_USER);
    auto password = part(u.h, CURLUPART_PASSWORD);
    if (user) url.userInfo_ = *user + (password ? ":" + *password : "");
  }
  return url;
}

std::optional<Url> Url::resolve(std::string_view reference) const {
  if (reference.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return std::nullopt;
  UrlHandle u;
  if (!u.h) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, text_.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  std::string ref(reference);
  if (curl_url_set(u.h, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  auto text = part(u.h, CURLUPART_URL);
  if (!text) return std::nullopt;
  return parse(*text);
}

uint16_t Url::effectivePort() const {
  if (port_) return *port_;
  if (scheme_ == "http") return 80;
  if (scheme_ == "https") return 443;
  return 0;
}

std::string Url::hostHeader() const {
  std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  uint16_t defaultPort = scheme_ == "http" ? 80 : scheme_ == "https" ? 443 : 0;
  if (port_ && *port_ != defaultPort) h += ":" + std::to_string(*port_);
  return h;
}

}  // namespace platform::net

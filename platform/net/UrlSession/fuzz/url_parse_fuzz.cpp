// Any text as a URL: the parser refuses it or takes it apart exactly as curl reads it, whichever
// way the text goes through the parser.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/net/UrlSession/Url.h"

namespace {

std::string curlPart(CURLU* h, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(h, which, &out, 0) != CURLUE_OK || !out) return "<none>";
  std::string s(out);
  curl_free(out);
  return s;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto url = platform::net::Url::parse(text);
  if (!url) return 0;
  (void)url->hostHeader();
  (void)url->resolve("../x?y");
  std::unique_ptr<CURLU, void (*)(CURLU*)> h(curl_url(), curl_url_cleanup);
  check(curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK);
  check(url->absoluteString() == curlPart(h.get(), CURLUPART_URL));
  std::string host = curlPart(h.get(), CURLUPART_HOST);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  check(url->host() == host || (host == "<none>" && url->host().empty()));
  check((url->port() ? std::to_string(*url->port()) : "<none>") == curlPart(h.get(), CURLUPART_PORT));
  // Whether a path was written is read from the text after its first "://", which is the
  // scheme's only in the forms the system makes.
  if (text.starts_with("http://") || text.starts_with("https://"))
    check((url->path().empty() ? "/" : url->path()) == curlPart(h.get(), CURLUPART_PATH));
  if (text.find('?') != std::string::npos) check(url->query().value_or("<none>") == curlPart(h.get(), CURLUPART_QUERY));
  return 0;
}

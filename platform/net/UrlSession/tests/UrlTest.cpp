#include "platform/net/UrlSession/Url.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>

namespace platform::net {
namespace {

// Every part, present or absent: a part is only looked for when its mark is in the text, so a mark
// elsewhere (a '?' in the fragment, an '@' in the path) must not make one up.
TEST(UrlTest, ParsesEachPartWhenItIsThereAndNoneWhenItIsNot) {
  struct Case {
    const char* text;
    const char* host;
    std::optional<uint16_t> port;
    const char* path;
    std::optional<std::string> query, fragment;
    const char* userInfo;
  } cases[] = {
      {"https://127.0.0.1:8443/p0", "127.0.0.1", 8443, "/p0", std::nullopt, std::nullopt, ""},
      {"http://example.com", "example.com", std::nullopt, "", std::nullopt, std::nullopt, ""},
      {"http://example.com/a?x=1&y=2", "example.com", std::nullopt, "/a", "x=1&y=2", std::nullopt, ""},
      {"http://example.com/a#top", "example.com", std::nullopt, "/a", std::nullopt, "top", ""},
      {"http://example.com/a#top?no", "example.com", std::nullopt, "/a", std::nullopt, "top?no", ""},
      {"http://example.com/a?q#f", "example.com", std::nullopt, "/a", "q", "f", ""},
      {"http://user:secret@example.com:81/", "example.com", 81, "/", std::nullopt, std::nullopt, "user:secret"},
      {"http://user@example.com/", "example.com", std::nullopt, "/", std::nullopt, std::nullopt, "user"},
      {"http://example.com/mail@home", "example.com", std::nullopt, "/mail@home", std::nullopt, std::nullopt, ""},
      {"http://[::1]:8080/x", "::1", 8080, "/x", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
    EXPECT_EQ(url->userInfo(), c.userInfo);
  }
  for (const char* bad : {"", "no scheme", "http://", "http://host:99999/", "http://a/\r\nX: y"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Url::parse(bad));
  }
}

std::string curlPart(CURLU* h, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(h, which, &out, 0) != CURLUE_OK || !out) return "<none>";
  std::string s(out);
  curl_free(out);
  return s;
}

// Whatever way a URL takes through the parser, its parts are the ones curl reads in it: URLs of
// the plain form the system makes and near misses of that form (which curl normalises: numeric
// hosts, default ports, dot segments, a missing path, case, escapes).
TEST(UrlTest, PartsAgreeWithCurlForPlainAndNearlyPlainUrls) {
  const char* texts[] = {
      "https://127.0.0.1:8443/p0",
      "https://127.0.0.1:8443/",
      "http://example.com/a/b-c_d~e.f",
      "https://api.example-1.com:1/x?id=1&b=2+3,4",
      "http://h/A/B//c",
      "https://10.0.0.255:65535/p",
      "http://127.1/",
      "http://0x7f.0.0.1/",
      "http://0177.0.0.1/",
      "http://127.0.0.01/",
      "http://1.2.3.4.5/",
      "http://4294967295/",
      "http://Example.COM/",
      "HTTP://example.com/",
      "https://example.com:443/",
      "http://example.com:80/",
      "http://example.com:080/",
      "http://example.com/a/../b",
      "http://example.com/./b",
      "http://example.com/a/.",
      "http://example.com",
      "http://example.com?q=1",
      "http://example.com/p?",
      "http://example.com/%7Euser",
      "http://example.com/a b",
      "http://example.com/p?q=%41",
      "http://exa_mple.com/",
      "http://.example.com/",
      "http://example..com/",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::unique_ptr<CURLU, void (*)(CURLU*)> h(curl_url(), curl_url_cleanup);
    bool curlTakes = curl_url_set(h.get(), CURLUPART_URL, text, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    auto url = Url::parse(text);
    ASSERT_EQ(bool(url), curlTakes);
    if (!url) continue;
    EXPECT_EQ(url->absoluteString(), curlPart(h.get(), CURLUPART_URL));
    EXPECT_EQ(url->scheme(), curlPart(h.get(), CURLUPART_SCHEME));
    EXPECT_EQ(url->host(), curlPart(h.get(), CURLUPART_HOST));
    std::string port = curlPart(h.get(), CURLUPART_PORT);
    EXPECT_EQ(url->port() ? std::to_string(*url->port()) : "<none>", port);
    std::string query = curlPart(h.get(), CURLUPART_QUERY);
    EXPECT_EQ(url->query().value_or("<none>"), query);
    // A path is the text's own: "" when the text has none (curl shows "/").
    std::string path = curlPart(h.get(), CURLUPART_PATH);
    EXPECT_EQ(url->path().empty() ? "/" : url->path(), path);
  }
}

// A query added to a parsed URL gives the URL that parsing the whole text gives, part for part;
// what it cannot add that way (a URL with a query or fragment already, a query that is not plain)
// it leaves to the parser.
TEST(UrlTest, WithQueryGivesWhatParsingTheWholeTextGives) {
  struct Case {
    const char* base;
    const char* query;
    bool added;
  };
  const Case cases[] = {
      {"https://127.0.0.1:8443/analytics/wexosync", "aid=3F2504E0-4F89-11D3-9A0C-0305E82C3301", true},
      {"https://api.example.com/p", "a=1&b=2+3,4", true},
      {"http://example.com", "q=1", true},       // curl's form adds the "/"
      {"HTTP://Example.COM/x", "q=1", true},     // a base that went through curl
      {"http://example.com:80/x", "q=1", true},  // its default port dropped
      {"http://example.com/p?a=1", "b=2", false},
      {"http://example.com/p#f", "b=2", false},
      {"http://example.com/p", "", false},
      {"http://example.com/p", "a b", false},
      {"http://example.com/p", "a=%41", false},
      {"http://example.com/p", "a#b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.query);
    auto base = Url::parse(c.base);
    ASSERT_TRUE(base);
    auto added = base->withQuery(c.query);
    ASSERT_EQ(bool(added), c.added);
    if (!added) continue;
    auto whole = Url::parse(std::string(c.base) + "?" + c.query);
    ASSERT_TRUE(whole);
    EXPECT_EQ(added->absoluteString(), whole->absoluteString());
    EXPECT_EQ(added->scheme(), whole->scheme());
    EXPECT_EQ(added->host(), whole->host());
    EXPECT_EQ(added->port(), whole->port());
    EXPECT_EQ(added->path(), whole->path());
    EXPECT_EQ(added->query(), whole->query());
    EXPECT_EQ(added->fragment(), whole->fragment());
    EXPECT_EQ(added->userInfo(), whole->userInfo());
  }
}

// The text before the path, for URLs whose path and query curl keeps as they are written; none
// where curl's parser would rewrite or drop something of them.
TEST(UrlTest, PlainOriginOnlyForAPlainPathAndQuery) {
  struct Case {
    const char* text;
    const char* origin;  // nullptr: none
  } cases[] = {
      {"https://example.com/a", "https://example.com"},
      {"http://127.0.0.1:8080/a/B.c~_-?x=1&y=2,3+4", "http://127.0.0.1:8080"},
      {"https://example.com/", "https://example.com"},
      {"https://Example.COM/a", "https://Example.COM"},
      {"https://example.com", nullptr},                  // no path
      {"https://example.com/a%20b", nullptr},
      {"https://example.com/a/./b", "https://example.com"},  // parsed: the dot segment is gone
      {"https://example.com/.well-known/a", nullptr},       // one that curl keeps is left to it
      {"https://example.com/a?q=%41", nullptr},
      {"https://example.com/a?", nullptr},
      {"https://example.com/a#top", nullptr},
      {"https://user:pw@example.com/a", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url);
    auto origin = url->plainOrigin();
    ASSERT_EQ(bool(origin), c.origin != nullptr);
    if (origin) { EXPECT_EQ(*origin, c.origin); }
  }
}

}  // namespace
}  // namespace platform::net

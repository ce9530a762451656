#include "platform/net/UrlSession/Url.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform::net

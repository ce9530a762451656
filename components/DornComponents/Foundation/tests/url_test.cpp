/*
 * Tests the URL query helpers: reading a query as components, a dictionary or items, appending to
 * it, deleting names from it and replacing it. The reading helpers return text as it stands in the
 * URL, while the appending ones percent-encode names and values. Throughout, the fragment has to
 * stay behind the query and a "?" must not be left without one.
 */
#include "components/DornComponents/Foundation/DornURL.h"

#include <gtest/gtest.h>

namespace {

using platform::Dictionary;
using platform::Value;
using Strings = std::vector<std::string>;

TEST(DornURL, QueryComponentsAndDictionary) {
  // Pieces are split at "&" only, so a name without "=" is kept here as a component of its own.
  EXPECT_EQ(dornQueryComponents("https://h/p?a=1&b&c=x=y#frag"), (Strings{"a=1", "b", "c=x=y"}));
  EXPECT_EQ(dornQueryComponents("https://h/p"), std::nullopt);
  EXPECT_EQ(dornQueryComponents("https://h/p#a?b"), std::nullopt);  // a "?" in the fragment is no query
  auto dict = dornQueryDictionary("https://h/p?a=1&b&c=x=y&d=%41");
  ASSERT_TRUE(dict);
  // "b" has no "=" and is left out; "c=x=y" is split at its first "=", so the value keeps the
  // second.
  EXPECT_EQ(*dict, (Dictionary{{"a", "1"}, {"c", "x=y"}, {"d", "%41"}}));  // no decoding
  EXPECT_EQ(dornQueryDictionary("https://h/p"), std::nullopt);
}

TEST(DornURL, AppendedNamesAndValuesAreEncoded) {
  // The query form splits its argument at "&", while the component form takes each string as one
  // pair. That is why "q=a&b=c" becomes q=a%26b%3Dc there and does not turn into two parameters.
  // An existing empty query gets no leading "&", a name without a value gains "=", and appending
  // nothing leaves the URL as it was.
  struct Case {
    std::string got, expected;
  } cases[] = {
      {dornURLByAppendingQuery("https://h/p", "a=1&b=two words"), "https://h/p?a=1&b=two%20words"},
      {dornURLByAppendingQuery("https://h/p?x=0#top", "k=v"), "https://h/p?x=0&k=v#top"},
      {dornURLByAppendingQuery("https://h/p?", "k"), "https://h/p?k="},
      {dornURLByAppendingQueryComponents("https://h/p", {"q=a&b=c", "n#=1"}), "https://h/p?q=a%26b%3Dc&n%23=1"},
      {dornURLByAppendingQueryComponentDictionary("https://h/p?x=0", Dictionary{{"名", "值"}, {"n", 5}}),
       "https://h/p?x=0&%E5%90%8D=%E5%80%BC&n=5"},
      {dornURLByAppendingQueryComponentDictionary("https://h/p?x=0", Dictionary{}), "https://h/p?x=0"},
      {dornURLByAppendingQueryComponents("https://h/p", {}), "https://h/p"},
      {dornURLByAppendingQuery("https://h/p", "a=+/?"), "https://h/p?a=%2B%2F%3F"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(DornURL, DeletingQueryNames) {
  // Both "a" entries go, while the bare "c" stays as it is without gaining "=".
  EXPECT_EQ(dornURLByDeletingQueryNames("https://h/p?a=1&b=2&a=3&c#f", {"a"}), "https://h/p?b=2&c#f");
  // With the last name deleted, the "?" goes as well.
  EXPECT_EQ(dornURLByDeletingQueryNames("https://h/p?a=1&b=2", {"a", "b"}), "https://h/p");
  // What the appending helpers encoded is deleted by its plain name.
  std::string url = dornURLByAppendingQuery("https://h/p", "two words=1&k=2");
  EXPECT_EQ(dornURLByDeletingQueryNames(url, {"two words"}), "https://h/p?k=2");
  EXPECT_EQ(dornURLByDeletingQueryNames("https://h/p", {"a"}), "https://h/p");
}

TEST(DornURL, PercentEncodedQueryItems) {
  auto items = dornPercentEncodedQueryItems("https://h/p?a=1&b&c=%20x=y");
  ASSERT_TRUE(items);
  // As in the dictionary, the bare "b" is left out; the escape in the value of "c" is not decoded.
  EXPECT_EQ(*items, (std::vector<DornQueryItem>{{"a", "1"}, {"c", "%20x=y"}}));
  EXPECT_FALSE(dornPercentEncodedQueryItems("https://h/p"));

  // An item without a value is written as "b=". A "%" followed by two hexadecimal digits counts as
  // an escape and is kept, as in "%7E", whereas the lone one in "100%" becomes "%25". No items at
  // all removes the query, and the fragment stays.
  struct Case {
    std::optional<std::vector<DornQueryItem>> items;
    const char* expected;
  } cases[] = {
      {std::vector<DornQueryItem>{{"a", "1"}, {"b", std::nullopt}}, "https://h/p?a=1&b=#f"},
      {std::vector<DornQueryItem>{{"a%20b", "%7E"}}, "https://h/p?a%20b=%7E#f"},  // escapes kept
      // Characters that would change how the query splits, or that a query cannot hold, are encoded.
      {std::vector<DornQueryItem>{{"a&b=c", "x&y#z+ w"}}, "https://h/p?a%26b%3Dc=x%26y%23z%2B%20w#f"},
      {std::vector<DornQueryItem>{{"n", "100%"}}, "https://h/p?n=100%25#f"},
      {std::nullopt, "https://h/p#f"},
  };
  for (const auto& c : cases) EXPECT_EQ(setDornPercentEncodedQueryItems("https://h/p?old=1#f", c.items), c.expected);
}

TEST(DornURL, PercentDecode) {
  // The last three escapes are the UTF-8 bytes of a single character.
  EXPECT_EQ(dornPercentDecode("a%20b%E5%90%8D"), "a b名");
  // An escape cut short or with a digit that is not hexadecimal fails the whole decode.
  for (const char* bad : {"%", "%2", "%zz", "a%g0"}) EXPECT_FALSE(dornPercentDecode(bad)) << bad;
}

}  // namespace

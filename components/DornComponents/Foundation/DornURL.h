// Query helpers for URLs given as text (the URL and URL-components categories DornExtended).
//
// A URL's query is the text between its first "?" and the fragment ("#..."), which always stays at
// the end. Query components are separated by "&"; a component's name is what stands before its
// first "=" and its value what follows.
//
// Reading:
// - dornQueryComponents: the query split at "&"; nothing when the URL has no "?".
// - dornQueryDictionary: name to value for each component that has an "=" (a later name wins); the
//   text is taken as it stands (no percent-decoding); nothing when the URL has no query.
// - dornPercentEncodedQueryItems: the same components as name/value items in order; nothing
//   without a query.
//
// Writing (names and values are plain text and are percent-encoded: every byte other than the
// unreserved characters A-Z a-z 0-9 - . _ ~ becomes %XX):
// - dornURLByAppendingQuery: query is "name=value" pairs joined by "&" (a pair without "=" is a
//   name with an empty value); each name and value is encoded and the pairs go after the URL's
//   existing query items.
// - dornURLByAppendingQueryComponents: the same for a list of "name=value" components.
// - dornURLByAppendingQueryComponentDictionary: the same for names and values of a dictionary (a
//   value that is not a string is written as its description); an empty dictionary leaves the URL
//   unchanged.
// - dornURLByDeletingQueryNames: the URL without the components whose name, percent-decoded, is
//   listed; a query left empty is removed with its "?".
// - setDornPercentEncodedQueryItems: replaces the query with the items as "name=value" joined by
//   "&" (a missing value counts as empty); nothing removes the query. The items are meant to be
//   percent-encoded already: "%XX" escapes are kept, and any byte that is not allowed in a query,
//   or that would change how it splits ("&", "#", "+", and "=" in a name), is encoded.
//
// Thread-safety: every function is reentrant.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/Value.h"

struct DornQueryItem {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const DornQueryItem&) const = default;
};

std::optional<std::vector<std::string>> dornQueryComponents(std::string_view url);
std::optional<platform::Dictionary> dornQueryDictionary(std::string_view url);
std::string dornURLByAppendingQuery(std::string_view url, std::string_view query);
std::string dornURLByAppendingQueryComponents(std::string_view url, const std::vector<std::string>& components);
std::string dornURLByAppendingQueryComponentDictionary(std::string_view url, const platform::Dictionary& pairs);
std::string dornURLByDeletingQueryNames(std::string_view url, const std::vector<std::string>& names);

std::optional<std::vector<DornQueryItem>> dornPercentEncodedQueryItems(std::string_view url);
std::string setDornPercentEncodedQueryItems(std::string_view url, const std::optional<std::vector<DornQueryItem>>& items);

// Percent-encoding of one name or value (every byte but the unreserved characters), and its
// inverse (nothing for a "%" not followed by two hexadecimal digits).
std::string dornPercentEncode(std::string_view text);
std::optional<std::string> dornPercentDecode(std::string_view text);

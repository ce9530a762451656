/*
 * Cuts a URL into the text before the query, the query and the fragment, works on the query alone,
 * and joins the pieces again. The readers return query text undecoded. The appending functions
 * encode every name and value and meet in appendPairs, while setDornPercentEncodedQueryItems keeps
 * escapes already present. The pieces are views into the caller's text, so results are copied into
 * strings before they are returned.
 */
#include "components/DornComponents/Foundation/DornURL.h"

#include <algorithm>

#include "components/DornComponents/Foundation/DornDataEncoding.h"

using platform::Dictionary;
using platform::Value;

namespace {

// A URL cut around its query: before + "?" + query + fragment (fragment keeps its "#").
struct Parts {
  std::string_view before;
  // Absent means the URL has no "?"; present but empty means a bare "?". join writes the two
  // differently.
  std::optional<std::string_view> query;
  std::string_view fragment;
};

// The fragment is cut off first, so a "?" inside it does not start a query: "p#a?b" has none.
// "p?x=1#f" gives before "p", query "x=1" and fragment "#f".
Parts split(std::string_view url) {
  Parts p;
  size_t hash = url.find('#');
  std::string_view head = url.substr(0, hash);
  if (hash != std::string_view::npos) p.fragment = url.substr(hash);
  size_t mark = head.find('?');
  p.before = head.substr(0, mark);
  if (mark != std::string_view::npos) p.query = head.substr(mark + 1);
  return p;
}

// An empty query still writes its "?"; only an absent one leaves it out.
std::string join(const Parts& p, const std::optional<std::string>& query) {
  std::string out(p.before);
  if (query) out += "?" + *query;
  out += p.fragment;
  return out;
}

// Gives at least one component, and keeps empty ones: "" gives one empty view, "a&&b" gives "a",
// "" and "b".
std::vector<std::string_view> components(std::string_view query) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t amp = query.find('&', start);
    // For the last component amp is npos, so the count is huge and substr cuts it at the end of
    // the query.
    out.push_back(query.substr(start, amp - start));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The high four bits come first: byte 0x2F becomes "%2F".
void appendEscape(std::string& out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += '%';
  out += kDigits[c >> 4];
  out += kDigits[c & 15];
}

// Keeps "%XX" escapes and the characters a query may hold, encodes the rest; forbidden holds the
// characters that would change how the query splits.
std::string encodeKeepingEscapes(std::string_view text, std::string_view forbidden) {
  // Of the forbidden characters passed in this file only "=" is also listed here, so "=" stays as
  // it is in a value and becomes "%3D" in a name.
  static constexpr std::string_view kQueryExtras = "!$'()*,;:@/?=";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    // Both digits must lie inside the text. A "%" that starts no full escape is itself encoded, so
    // "%4" becomes "%254".
    if (c == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])) {
      out += text.substr(i, 3);
      // The loop's own increment passes the third character of the escape.
      i += 2;
    } else if ((isUnreserved(c) || kQueryExtras.find(char(c)) != std::string_view::npos) &&
               forbidden.find(char(c)) == std::string_view::npos) {
      out += char(c);
    } else {
      appendEscape(out, c);
    }
  }
  return out;
}

// The result holds at least "=", so a pair is never empty; appendPairs counts on this when it
// places the "&".
std::string encodedPair(std::string_view name, std::string_view value) {
  return dornPercentEncode(name) + "=" + dornPercentEncode(value);
}

// Appends already-encoded pairs after the URL's existing query items.
std::string appendPairs(std::string_view url, const std::vector<std::string>& pairs) {
  if (pairs.empty()) return std::string(url);
  Parts p = split(url);
  std::string query = p.query ? std::string(*p.query) : std::string();
  for (const std::string& pair : pairs) {
    // No separator goes after a bare "?": adding "a=1" to "p?" gives "p?a=1", and to "p?x=1#f"
    // gives "p?x=1&a=1#f".
    if (!query.empty()) query += '&';
    query += pair;
  }
  return join(p, query);
}

std::vector<std::string> encodedComponents(const std::vector<std::string_view>& raw) {
  std::vector<std::string> out;
  for (std::string_view c : raw) {
    size_t eq = c.find('=');
    // Only the first "=" separates; later ones belong to the value and are encoded. "a=b=c"
    // becomes "a=b%3Dc", and "a" becomes "a=".
    out.push_back(eq == std::string_view::npos ? encodedPair(c, "") : encodedPair(c.substr(0, eq), c.substr(eq + 1)));
  }
  return out;
}

}  // namespace

std::string dornPercentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Taken as unsigned char so that bytes from 0x80 up stay positive and index the digit table
  // correctly in appendEscape.
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out += char(c);
    } else {
      appendEscape(out, c);
    }
  }
  return out;
}

// A "+" is copied as it stands, not turned into a space. One bad escape refuses the whole text.
std::optional<std::string> dornPercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // This test also lets the decoded byte below be used without checking the optional.
    if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return std::nullopt;
    auto byte = dornDataWithHexString(text.substr(i + 1, 2));
    out += char((*byte)[0]);
    i += 2;
  }
  return out;
}

std::optional<std::vector<std::string>> dornQueryComponents(std::string_view url) {
  Parts p = split(url);
  if (!p.query) return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view c : components(*p.query)) out.emplace_back(c);
  return out;
}

std::optional<Dictionary> dornQueryDictionary(std::string_view url) {
  auto items = dornPercentEncodedQueryItems(url);
  if (!items) return std::nullopt;
  Dictionary out;
  // The value can be dereferenced because dornPercentEncodedQueryItems fills it for each item it
  // returns, if only with "".
  for (const DornQueryItem& item : *items) out.set(Value(item.name), Value(*item.value));
  return out;
}

std::string dornURLByAppendingQuery(std::string_view url, std::string_view query) {
  // Without this exit the empty query would count as one empty component and append "=".
  if (query.empty()) return std::string(url);
  return appendPairs(url, encodedComponents(components(query)));
}

std::string dornURLByAppendingQueryComponents(std::string_view url, const std::vector<std::string>& list) {
  // These views borrow the strings in list, which outlive the call.
  std::vector<std::string_view> raw(list.begin(), list.end());
  return appendPairs(url, encodedComponents(raw));
}

std::string dornURLByAppendingQueryComponentDictionary(std::string_view url, const Dictionary& pairs) {
  std::vector<std::string> encoded;
  for (const auto& [key, value] : pairs) {
    const std::string name = key.isString() ? *key.asString() : key.description();
    const std::string text = value.isString() ? *value.asString() : value.description();
    encoded.push_back(encodedPair(name, text));
  }
  return appendPairs(url, encoded);
}

std::string dornURLByDeletingQueryNames(std::string_view url, const std::vector<std::string>& names) {
  Parts p = split(url);
  if (!p.query) return std::string(url);
  std::string query;
  for (std::string_view c : components(*p.query)) {
    std::string_view rawName = c.substr(0, c.find('='));
    // A name that cannot be decoded is compared as written, so it can still be deleted by its raw
    // text.
    std::string name = dornPercentDecode(rawName).value_or(std::string(rawName));
    // Every component with a listed name goes, duplicates included. Those kept are copied
    // undecoded, so their escapes do not change.
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    if (!query.empty()) query += '&';
    query += c;
  }
  return join(p, query.empty() ? std::nullopt : std::optional<std::string>(query));
}

std::optional<std::vector<DornQueryItem>> dornPercentEncodedQueryItems(std::string_view url) {
  Parts p = split(url);
  if (!p.query) return std::nullopt;
  std::vector<DornQueryItem> out;
  for (std::string_view c : components(*p.query)) {
    size_t eq = c.find('=');
    // A component without "=" is left out: "a&b=&c=1" gives b with "" and c with "1".
    if (eq == std::string_view::npos) continue;
    out.push_back({std::string(c.substr(0, eq)), std::string(c.substr(eq + 1))});
  }
  return out;
}

std::string setDornPercentEncodedQueryItems(std::string_view url, const std::optional<std::vector<DornQueryItem>>& items) {
  Parts p = split(url);
  // No items at all removes the "?" too, whereas an empty list falls through to an empty query and
  // leaves a bare "?".
  if (!items) return join(p, std::nullopt);
  std::string query;
  for (const DornQueryItem& item : *items) {
    if (!query.empty()) query += '&';
    query += encodeKeepingEscapes(item.name, "&#+=");
    query += '=';
    query += encodeKeepingEscapes(item.value.value_or(""), "&#+");
  }
  return join(p, query);
}

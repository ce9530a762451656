/*
 * Keeps header fields in a vector searched from the front, and reads a response's body length out
 * of it. set() and add() look for the name before appending, so each name has one field at most
 * and remove() and find() can stop at the first match.
 */
#include "platform/net/UrlSession/HttpTypes.h"

#include <algorithm>
#include <charconv>

namespace platform::net {

namespace {
// Field names are ASCII tokens: their case folds without the locale.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Sizes go first: std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

HttpHeaders::HttpHeaders(std::initializer_list<Field> fields) {
  // Through set(), a repeated name keeps its first place and takes the last value.
  for (auto& [k, v] : fields) set(k, v);
}

void HttpHeaders::set(std::string_view name, std::string_view value) {
  for (auto& [k, v] : fields_)
    if (equalsIgnoringCase(k, name)) {
      v = std::string(value);
      return;
    }
  fields_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::add(std::string_view name, std::string_view value) {
  for (auto& [k, v] : fields_)
    if (equalsIgnoringCase(k, name)) {
      v += ", ";
      v += value;
      return;
    }
  fields_.emplace_back(std::string(name), std::string(value));
}

bool HttpHeaders::remove(std::string_view name) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
  if (it == fields_.end()) return false;
  fields_.erase(it);
  return true;
}

// The pointer goes into fields_, so a later set(), add() or remove() can invalidate it.
const std::string* HttpHeaders::find(std::string_view name) const {
  for (auto& [k, v] : fields_)
    if (equalsIgnoringCase(k, name)) return &v;
  return nullptr;
}

std::string HttpHeaders::value(std::string_view name) const {
  auto* v = find(name);
  return v ? *v : std::string();
}

int64_t HttpUrlResponse::expectedContentLength() const {
  auto* v = headers_.find("Content-Length");
  if (!v || v->empty()) return -1;
  int64_t n = -1;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole text must be one number: "12, 12", as add() joins two fields, stops at the comma and
  // gives -1, as do "-5" and an overflow.
  if (ec != std::errc() || p != v->data() + v->size() || n < 0) return -1;
  return n;
}

}  // namespace platform::net

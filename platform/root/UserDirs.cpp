/*
 * Turns the text of a user-dirs.dirs file into up to three folder values, without touching the
 * file system. The text is cut into lines, each line is tried against a small key table, and what
 * follows the '=' goes through quoted(), which undoes the quoting, and valueOf(), which sorts the
 * path into home-relative or absolute. The helpers trim string_views from the front, so nothing is
 * copied before a quoted value is read.
 */
#include "platform/root/UserDirs.h"

namespace platform::root {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

void skipBlanks(std::string_view& s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
}

bool consume(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// The quoted value at the start of s ("..."), escapes removed; nullopt when it is not closed or too long.
std::optional<std::string> quoted(std::string_view s) {
  if (!consume(s, "\"")) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return out;
    if (c == '\\') {
      if (++i == s.size()) return std::nullopt;
      c = s[i];
    }
    // Checked before the append, so a value of exactly kMaxUserDirValue bytes passes. Escapes are
    // already removed here, but "$HOME/" still counts.
    if (out.size() == kMaxUserDirValue) return std::nullopt;
    out += c;
  }
  return std::nullopt;
}

std::optional<UserDir> valueOf(std::string_view s) {
  auto text = quoted(s);
  if (!text) return std::nullopt;
  std::string_view v = *text;
  // "$HOME/a/b" gives {true, "a/b"}, 6 being the length of "$HOME/"; "$HOMEx/a" fits none of the
  // three forms.
  if (v.starts_with("$HOME/")) return UserDir{true, std::string(v.substr(6))};
  if (v == "$HOME") return UserDir{true, ""};
  if (v.starts_with("/")) return UserDir{false, std::string(v)};
  return std::nullopt;
}

}  // namespace

UserDirs parseUserDirs(std::string_view text) {
  static constexpr struct {
    std::string_view key;
    std::optional<UserDir> UserDirs::*field;
  } kKeys[] = {
      {"XDG_DOCUMENTS_DIR", &UserDirs::documents},
      {"XDG_DOWNLOAD_DIR", &UserDirs::download},
      {"XDG_DESKTOP_DIR", &UserDirs::desktop},
  };
  UserDirs dirs;
  text = text.substr(0, kMaxUserDirsBytes);
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    skipBlanks(line);
    for (const auto& k : kKeys) {
      std::string_view rest = line;
      if (!consume(rest, k.key)) continue;
      skipBlanks(rest);
      // XDG_DESKTOP_DIRS passes the prefix test above and ends here, at its 'S'.
      if (!consume(rest, "=")) break;
      skipBlanks(rest);
      if (auto v = valueOf(rest)) dirs.*k.field = std::move(*v);
      break;
    }
  }
  return dirs;
}

}  // namespace platform::root

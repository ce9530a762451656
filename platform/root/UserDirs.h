// The user-dirs.dirs file of the desktop ("~/.config/user-dirs.dirs"): where a user's desktop keeps
// her Documents, Downloads and Desktop folders, under names of her language ("文档", "下载", "桌面").
//
// The file is lines of shell assignments the desktop writes:
//   XDG_DOWNLOAD_DIR="$HOME/下载"
//   XDG_DESKTOP_DIR="/home/ann/桌面"
// parseUserDirs() reads the three keys the system uses and nothing else: a value is "$HOME" followed
// by "/" and a path (relative to the home), or an absolute path; inside the quotes a backslash takes
// the next character as it is. Leading blanks and blanks around '=' are allowed; comments ('#'),
// other keys and lines of any other shape are passed over; the last assignment of a key wins. The
// parser is pure and bounded: it reads at most kMaxUserDirsBytes of the text and keeps no value
// longer than kMaxUserDirValue bytes (such a value counts as absent). The file is written by the
// user and read by root: nothing in it is trusted beyond the text of the names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::root {

inline constexpr size_t kMaxUserDirsBytes = 64 * 1024;
inline constexpr size_t kMaxUserDirValue = 4096;

struct UserDir {
  bool inHome = false;  // the value was "$HOME/<path>": path is relative to the home
  std::string path;     // relative (inHome) or absolute, as written (escapes removed)
  bool operator==(const UserDir&) const = default;
};

struct UserDirs {
  std::optional<UserDir> documents;  // XDG_DOCUMENTS_DIR
  std::optional<UserDir> download;   // XDG_DOWNLOAD_DIR
  std::optional<UserDir> desktop;    // XDG_DESKTOP_DIR
};

UserDirs parseUserDirs(std::string_view text);

}  // namespace platform::root

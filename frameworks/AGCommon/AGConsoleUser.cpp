/*
 * Finds the user at the machine's graphical seat or the owner of a home folder, and builds an
 * environment for such a user. AGActiveConsoleUser gets the uid from AGActiveConsoleUid, fills in
 * the rest from the user database, then checks the stored folder through AGConsoleUserOfHome. No
 * result is kept between calls, so a change of session shows at the next call.
 */
#include "frameworks/AGCommon/AGConsoleUser.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "platform/root/Root.h"

extern char** environ;

std::optional<AGConsoleUser> AGConsoleUserOfHome(const std::optional<std::string>& home) {
  if (!home || home->empty()) return std::nullopt;
  struct stat st {};
  // stat follows links, so the owner is that of the folder finally reached; a root-owned folder
  // yields no user.
  if (::stat(home->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == 0) return std::nullopt;
  AGConsoleUser user;
  user.uid = st.st_uid;
  user.gid = st.st_gid;
  user.home = *home;
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found) {
    user.name = found->pw_name;
  } else {
    user.name = std::to_string(st.st_uid);
  }
  return user;
}

std::vector<std::string> AGEnvironmentForUser(const AGConsoleUser& user) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    // The '=' is part of each prefix, so a variable such as HOMEPAGE stays.
    if (entry.rfind("HOME=", 0) == 0 || entry.rfind("USER=", 0) == 0 || entry.rfind("LOGNAME=", 0) == 0) continue;
    env.push_back(std::move(entry));
  }
  env.push_back("HOME=" + user.home);
  env.push_back("USER=" + user.name);
  env.push_back("LOGNAME=" + user.name);
  return env;
}

std::optional<uid_t> AGActiveConsoleUid() {
  const std::string path = platform::root::path("/run/systemd/seats/seat0");
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  // Checked on the open descriptor, so the file judged is the very one read below.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    char buf[4096];
    ssize_t n;
    while (text.size() < 65536 && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  }
  ::close(fd);
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    constexpr std::string_view key = "ACTIVE_UID=";
    if (line.substr(0, key.size()) != key) continue;
    std::string_view digits = line.substr(key.size());
    unsigned long uid = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
    // The whole value must be a number: "1000" passes, "1000x" and an empty value do not.
    // 0xffffffff is excluded because uid_t(-1) means "no user".
    if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty() || uid == 0 || uid >= 0xffffffffUL)
      return std::nullopt;
    return uid_t(uid);
  }
  return std::nullopt;
}

std::optional<AGConsoleUser> AGActiveConsoleUser(const std::optional<std::string>& storedHome) {
  auto uid = AGActiveConsoleUid();
  if (!uid) return std::nullopt;
  AGConsoleUser user;
  user.uid = *uid;
  user.gid = gid_t(*uid);
  user.name = std::to_string(*uid);
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(*uid, &pw, buf, sizeof buf, &found) == 0 && found) {
    user.name = found->pw_name;
    user.gid = found->pw_gid;
    user.home = platform::root::path(found->pw_dir);
  }
  // A stored folder owned by this uid replaces the database's home; with neither, home stays
  // empty.
  if (auto owner = AGConsoleUserOfHome(storedHome); owner && owner->uid == *uid) {
    user.home = owner->home;
    if (!found) user.gid = owner->gid;
  }
  return user;
}

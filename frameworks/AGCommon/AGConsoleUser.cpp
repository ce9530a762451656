#include "frameworks/AGCommon/AGConsoleUser.h"

#include <pwd.h>
#include <sys/stat.h>

extern char** environ;

std::optional<AGConsoleUser> AGConsoleUserOfHome(const std::optional<std::string>& home) {
  if (!home || home->empty()) return std::nullopt;
  struct stat st {};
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
    if (entry.rfind("HOME=", 0) == 0 || entry.rfind("USER=", 0) == 0 || entry.rfind("LOGNAME=", 0) == 0) continue;
    env.push_back(std::move(entry));
  }
  env.push_back("HOME=" + user.home);
  env.push_back("USER=" + user.name);
  env.push_back("LOGNAME=" + user.name);
  return env;
}

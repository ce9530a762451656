/*
 * Answers the access status from three sources in turn: the override set in process, the
 * environment, and a probe of the console user's folders. The address that is opened comes from
 * the same probe, so both rest on one rule, but each call looks at the disk afresh and may find it
 * changed. The override is guarded by the mutex and the count of openings is atomic; no probe
 * result is kept between calls.
 */
#include "frameworks/JXCoreFunction/JXFullDiskAccessManager.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/app/AppWorkspace.h"
#include "platform/app/ConsoleUser.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"

namespace {

std::mutex mu;
std::optional<int64_t> overridden;
std::atomic<int> opened{0};

// getpwuid_r writes into the buffer given to it, so threads do not overwrite each other's entry.
// Any failure, a buffer too small included, counts as a name not known.
std::optional<std::string> userName(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd pw {}, *found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name) return std::nullopt;
  return std::string(found->pw_name);
}

// A user's access judged from owner, group and mode bits (the kernel's order: owner, then group,
// then others).
struct UserAccess {
  uid_t uid;
  // The primary group comes first and may turn up again in the database's list; only membership is
  // asked, so duplicates do no harm.
  std::vector<gid_t> groups;

  UserAccess(uid_t u, gid_t primary) : uid(u), groups{primary} {
    std::vector<char> buffer(16384);
    struct passwd pw {}, *found = nullptr;
    // A uid without an entry in the user database is judged by the primary group alone.
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return;
    int n = 64;
    std::vector<gid_t> list(static_cast<size_t>(n));
    // When the list is too short the call returns -1 and leaves the needed count in n: for 70
    // groups the first call fails, the list grows to 70 and the second call fills it.
    if (::getgrouplist(found->pw_name, found->pw_gid, list.data(), &n) < 0 && n > 0) {
      list.resize(size_t(n));
      ::getgrouplist(found->pw_name, found->pw_gid, list.data(), &n);
    }
    // Cuts off the unused slots. Left in, their zeros would make the user a member of group 0.
    list.resize(size_t(std::max(n, 0)));
    groups.insert(groups.end(), list.begin(), list.end());
  }
  bool allows(const struct stat& st, mode_t ownerBit, mode_t groupBit, mode_t otherBit) const {
    // The first class that fits decides alone: the owner of a folder with mode 0055 is refused
    // although everybody else may read it.
    if (st.st_uid == uid) return (st.st_mode & ownerBit) != 0;
    if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end()) return (st.st_mode & groupBit) != 0;
    return (st.st_mode & otherBit) != 0;
  }
};

}  // namespace

int64_t JXFullDiskAccessManager::getFullDiskAuthorationStatus() {
  {
    // The lock ends with this block, so a slow probe of the disk does not hold up setStatus.
    std::lock_guard lock(mu);
    if (overridden) return *overridden;
  }
  const char* value = std::getenv("AEGIRON_FULL_DISK_ACCESS");
  // Just one digit from 0 to 2 counts; "3", "12" or an empty value falls through to the probe.
  // value[1] is looked at only after a digit was found, so the read stays within the string.
  if (value && *value >= '0' && *value <= '2' && value[1] == 0) return *value - '0';
  return unreadableProtectedFolder() ? 0 : kJXFullDiskAccessGranted;
}

std::optional<JXUnreadableFolder> JXFullDiskAccessManager::unreadableProtectedFolder() {
  std::string home = platform::app::consoleUserHome();
  struct stat homeSt {};
  if (::lstat(home.c_str(), &homeSt) != 0 || !S_ISDIR(homeSt.st_mode)) return std::nullopt;
  // Root reads everything: the user whose access counts is then the home's owner.
  std::optional<UserAccess> judged;
  uid_t user = ::geteuid();
  if (user == 0) {
    if (homeSt.st_uid == 0) return std::nullopt;
    user = homeSt.st_uid;
    judged.emplace(homeSt.st_uid, homeSt.st_gid);
  }
  for (auto which : platform::root::kUserFolders) {
    std::string path = platform::root::userFolder(home, which);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // a link is not watched
    bool readable;
    if (judged) {
      // Reading a folder takes search permission on the home as well as read permission on the
      // folder itself.
      readable = judged->allows(homeSt, S_IXUSR, S_IXGRP, S_IXOTH) && judged->allows(st, S_IRUSR, S_IRGRP, S_IROTH);
    } else {
      int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      readable = fd >= 0 || (errno != EACCES && errno != EPERM);  // gone or replaced meanwhile: not refused
      if (fd >= 0) ::close(fd);
    }
    if (readable) continue;
    JXUnreadableFolder folder;
    folder.path = path;
    folder.systemPath = platform::root::systemPath(path);
    folder.ownedByUser = st.st_uid == user;
    auto name = userName(st.st_uid);
    // A user of the root's own (no entry in the user database) is known by the home it owns.
    folder.owner = name ? *name : folder.ownedByUser && st.st_uid == homeSt.st_uid ? platform::app::consoleUserName()
                                                                                    : std::to_string(st.st_uid);
    folder.mode = st.st_mode & 07777;
    return folder;
  }
  return std::nullopt;
}

std::string JXFullDiskAccessManager::fileAddress(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned, because a negative char would index hex out of range. Byte 0xC3 gives %C3 and a
  // space gives %20.
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string JXFullDiskAccessManager::settingsAddress() {
  std::string folder = platform::app::consoleUserHome();
  // Cuts at the last slash: /home/demo/Downloads gives /home/demo.
  if (auto unreadable = unreadableProtectedFolder()) folder = unreadable->path.substr(0, unreadable->path.rfind('/'));
  return fileAddress(folder);
}

void JXFullDiskAccessManager::openFullDiskAuthPrefreence() {
  // Counted before the attempt, so an opening that fails is counted too.
  ++opened;
  if (auto status = platform::app::AppWorkspace::shared().openURL(settingsAddress()); !status)
    AG_LOG("open full disk access settings error = %@", status.error());
}

void JXFullDiskAccessManager::setStatus(std::optional<int64_t> status) {
  std::lock_guard lock(mu);
  overridden = status;
}

int JXFullDiskAccessManager::openedSettingsCount() { return opened.load(); }
void JXFullDiskAccessManager::resetOpenedSettingsCount() { opened = 0; }

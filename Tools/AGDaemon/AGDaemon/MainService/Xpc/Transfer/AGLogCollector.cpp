/*
 * Gathers the product's logs, preference files and system facts into one fresh folder inside a
 * user's home. It first proves that the path names a home and takes the user's identity from the
 * opened folder, because ownership and both copy filters hang on it. It then recreates the
 * collection folder, and from there on everything is copied or written relative to open folder
 * descriptors. System places pass a check of what that user could read herself, unless the
 * environment lifts it, while items of the home need only be hers. Failures up to the creation of
 * the folder end the run with an error; later ones cost only the item concerned.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/AGLogCollector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "Tools/AGDaemon/AGDaemon/Common/AGRequiredCollaborators.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/AGProductPlaces.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/AGSafeFiles.h"
#include "platform/fs/FileSystem.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"

using platform::Error;
using platform::Status;
using platform::fs::UniqueFd;

namespace {

struct Owner {
  uid_t uid;
  gid_t gid;
};

// What a user of these groups could do with an item by its mode.
struct Reader {
  uid_t uid;
  std::vector<gid_t> groups;

  // bits: the "others" bits asked for (S_IROTH, S_IXOTH), moved to the class that applies.
  bool allows(const struct stat& st, mode_t bits) const {
    // Uid 0 is not bound by mode bits, so no class is examined.
    if (uid == 0) return true;
    bool member = std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
    // Exactly one class decides, as in the kernel: owner before group before others. With mode
    // 0604 a group member who is not the owner is refused, since S_IROTH moved by 3 is 0040 and
    // that bit is unset, although others may read.
    int shift = st.st_uid == uid ? 6 : member ? 3 : 0;
    return (st.st_mode & (bits << shift)) == (bits << shift);
  }
  // Read a file; read and enter a folder. A link is copied as a link, never followed.
  bool mayRead(const struct stat& st) const {
    if (S_ISLNK(st.st_mode)) return true;
    return allows(st, S_ISDIR(st.st_mode) ? (S_IROTH | S_IXOTH) : S_IROTH);
  }
  // List root's folder relative, every folder on the way entered.
  bool mayList(const std::string& root, const std::string& relative) const {
    // Tries each prefix in turn. For "var/log/aegiron", "var" and "var/log" need only the execute
    // bit, while the last folder needs read and execute. The root itself is not examined.
    for (size_t end = relative.find('/');; end = relative.find('/', end + 1)) {
      bool last = end == std::string::npos;
      auto fd = ag_safe::openFolder(root, last ? relative : relative.substr(0, end));
      struct stat st {};
      // A folder that cannot be opened counts as one she may not list. The mode comes from the
      // open descriptor, so it belongs to the folder actually reached.
      if (!fd || ::fstat(fd->get(), &st) != 0) return false;
      if (!allows(st, last ? (S_IROTH | S_IXOTH) : S_IXOTH)) return false;
      if (last) return true;
    }
  }
};

// Keeps the lines of text that contain word, case-sensitively, and ends each with a newline even
// if the last one had none. Empty text gives an empty result.
std::string lines(const std::string& text, const std::string& word) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(word) != std::string::npos) out += line + "\n";
    start = end + 1;
  }
  return out;
}

}  // namespace

AGLogCollector::AGLogCollector(AGLogCollectorEnvironment environment) : env_(std::move(environment)) {
  // Every collaborator is required: a forgotten one fails here, not as a quietly empty report.
  const auto require = AGRequiredCollaborators("AGLogCollector");
  require(!env_.root.empty(), "root");
  require(bool(env_.swVers), "swVers");
  require(bool(env_.hardwareProfileXml), "hardwareProfileXml");
  require(bool(env_.launchctlList), "launchctlList");
}

// Matches the words anywhere in the name and case-sensitively, so "com.veltrano.Aegiron.plist"
// counts and "aegiron.log" does not.
bool AGLogCollector::isProductLogName(const std::string& name) {
  for (const char* word : {"Aegiron", "AGMonitor", "AGUpdate"})
    if (name.find(word) != std::string::npos) return true;
  return false;
}

namespace {

// Where a system place lives below the root (the root's table), relative: "var/log/aegiron".
std::string placeBelowRoot(const std::string& systemPlace) { return platform::root::under("/", systemPlace).substr(1); }

}  // namespace

Status AGLogCollector::collect(const std::string& home) {
  const std::string& root = env_.root;
  // The home: "<R>/home/<name>" (the root's place of "/Users/<name>"), written plainly.
  const std::string homes = placeBelowRoot("/Users");
  auto parts = AGProductPlaces::components(home);
  auto rootParts = AGProductPlaces::components(root);
  // The length is compared first, which keeps the prefix comparison and the index within range.
  // With root "/R" of one component, "/R/home/ann" has the required three: the root's own, then
  // the homes folder, then a valid user name.
  bool isUserFolder = parts && rootParts && parts->size() == rootParts->size() + 2 &&
                      std::equal(rootParts->begin(), rootParts->end(), parts->begin()) &&
                      (*parts)[rootParts->size()] == homes && platform::root::isValidUserName(parts->back());
  if (!isUserFolder) {
    AG_LOG("%@ is not a user's home folder: nothing is collected", home);
    return Error::withDescription("AGLogCollector", 1, home + " is not a user's home folder");
  }
  auto homeFd = ag_safe::openFolder(root, homes + "/" + parts->back());
  if (!homeFd) {
    AG_LOG("error = %@", homeFd.error());
    return homeFd.error();
  }
  struct stat homeSt {};
  ::fstat(homeFd->get(), &homeSt);
  // The identity comes from the opened folder, not from the name in the path, and is used for
  // everything created below.
  const Owner user{homeSt.st_uid, homeSt.st_gid};
  const uid_t daemonUid = env_.daemonUid;

  Reader reader{user.uid, env_.ownerGroups};
  reader.groups.push_back(user.gid);
  const bool everything = env_.ownerReadsEverything;

  ag_safe::CopyOptions fromHome{user.uid, user.gid, [user](const struct stat& st) { return st.st_uid == user.uid; }};
  // Readability is asked first, then ownership: another user's file is refused even when its mode
  // lets everybody read it.
  ag_safe::CopyOptions fromSystem{user.uid, user.gid, [user, daemonUid, reader, everything](const struct stat& st) {
                                    if (!everything && !reader.mayRead(st)) return false;
                                    if (st.st_uid == user.uid) return true;
                                    // Folders are exempt from the link count because subfolders
                                    // commonly raise it above one.
                                    bool system = st.st_uid == 0 || st.st_uid == daemonUid;
                                    // A file of root's with another link may be any of root's files.
                                    return system && (S_ISDIR(st.st_mode) || st.st_nlink <= 1);
                                  }};
  // A system folder she could not list herself gives her nothing.
  auto systemFolder = [&](const std::string& relative) -> platform::Result<UniqueFd> {
    if (!everything && !reader.mayList(root, relative))
      return Error::withDescription("AGLogCollector", 4, relative + " is not the user's to read");
    return ag_safe::openFolder(root, relative);
  };

  const std::string cacheFolder = platform::root::belowHome(kCacheFolder);  // where the table puts it
  const std::string folderPath = home + "/" + cacheFolder + "/" + kFolderName;
  AG_LOG("logFolderpath = %@", folderPath);
  auto parent = ag_safe::makeFolders(homeFd->get(), cacheFolder, user.uid, user.gid);
  // The earlier collection must go first, since mkdirat below fails on an existing name. A failed
  // removal is stored in parent, so the creation is skipped and the common error return is
  // reached.
  if (parent && ag_safe::statIn(parent->get(), kFolderName)) {
    if (Status removed = ag_safe::removeIn(parent->get(), kFolderName, folderPath); !removed) {
      AG_LOG("error = %@", removed.error());
      parent = removed.error();
    }
  }
  UniqueFd folder;
  if (parent && ::mkdirat(parent->get(), kFolderName, 0700) == 0) {
    // O_NOFOLLOW makes the open fail if the name has become a link. A folder that cannot be handed
    // to the user is treated as not created.
    folder.reset(::openat(parent->get(), kFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder && ::fchown(folder.get(), user.uid, user.gid) != 0) folder.reset();
  }
  if (!folder) {
    AG_LOG("create support path fail");
    return Error::withDescription("AGLogCollector", 2, "cannot create " + folderPath);
  }

  // The installed version and the preference files (failures are of no concern).
  if (auto support = systemFolder(placeBelowRoot("/Library/Application Support/Aegiron")))
    (void)ag_safe::copyIn(support->get(), "Version.log", folder.get(), "install_version.log", fromSystem);
  if (auto prefs = ag_safe::openFolderIn(homeFd->get(), platform::root::belowHome("Library/Preferences"))) {
    for (const char* name : {"com.veltrano.Aegiron.plist", "com.veltrano.Aegiron.monitor.plist"})
      (void)ag_safe::copyIn(prefs->get(), name, folder.get(), name, fromHome);
  }

  // Made up front, so it is there even when no system log qualifies. A failure is only logged.
  if (::mkdirat(folder.get(), "library_logs", 0700) != 0 ||
      ::fchownat(folder.get(), "library_logs", user.uid, user.gid, AT_SYMLINK_NOFOLLOW) != 0)
    AG_LOG("create library_logs path fail");

  struct Source {
    platform::Result<UniqueFd> fd;
    // Used for log lines only; the entries are reached through fd.
    std::string path;
    std::string destination;  // below the collection folder
    const ag_safe::CopyOptions* options;
  };
  // The DiagnosticReports folders need entries of their own: their name contains none of the
  // product words, so the passes over the Library/Logs folders skip them. An empty destination
  // means the collection folder itself.
  Source sources[] = {
      {systemFolder(placeBelowRoot("/Library/Logs")), platform::root::path("/Library/Logs"), "library_logs", &fromSystem},
      {ag_safe::openFolderIn(homeFd->get(), platform::root::belowHome("Library/Logs")),
       platform::root::inHome(home, "Library/Logs"), "", &fromHome},
      {ag_safe::openFolderIn(homeFd->get(), platform::root::belowHome("Library/Logs/DiagnosticReports")),
       platform::root::inHome(home, "Library/Logs/DiagnosticReports"),
       "DiagnosticReports/userland", &fromHome},
      {systemFolder(placeBelowRoot("/Library/Logs/DiagnosticReports")),
       platform::root::path("/Library/Logs/DiagnosticReports"), "DiagnosticReports/root", &fromSystem},
  };
  for (auto& source : sources) {
    // A folder that is missing, or that she may not list, is passed over and the other sources
    // still run.
    if (!source.fd) continue;
    auto names = ag_safe::namesIn(source.fd->get());
    if (!names) continue;
    std::string destPath = folderPath + (source.destination.empty() ? "" : "/" + source.destination);
    UniqueFd dest;
    for (const auto& name : *names) {
      if (!isProductLogName(name)) continue;
      std::string srcPath = source.path + "/" + name;
      auto st = ag_safe::statIn(source.fd->get(), name);
      if (!st) continue;
      // Asked here as well as handed to copyIn, so that a refused entry is logged with its owner
      // and mode.
      if (!source.options->accept(*st)) {
        AG_LOG("%@ is left out: it belongs to user %u, mode %o", srcPath, unsigned(st->st_uid),
               unsigned(st->st_mode & 07777));
        continue;
      }
      // The destination is made once per source, at the first accepted entry, so a source without
      // any leaves no empty folder. If it cannot be made, only this source is given up.
      if (!dest) {
        auto made = ag_safe::makeFolders(folder.get(), source.destination, user.uid, user.gid, 0700);
        if (!made) {
          AG_LOG("create  path: %@ fail, stop execute, error:%@", destPath, made.error());
          break;
        }
        dest = std::move(made.value());
      }
      if (Status copied = ag_safe::copyIn(source.fd->get(), name, dest.get(), name, *source.options); !copied)
        AG_LOG("%s copyItemAtPath error:%@, srcPath:%@, toPath:%@", __func__, copied.error(), srcPath,
               destPath + "/" + name);
    }
  }

  // The system and the product's jobs; the hardware; the bundle's information.
  std::string runEnv = "sw_vers .....\n";
  runEnv += env_.swVers();
  runEnv += "launchctl list as root .....\n";
  // Other programs' jobs are dropped from the list. Without a list the heading stands alone.
  if (auto list = env_.launchctlList()) runEnv += lines(*list, "Aegiron");
  if (Status s = ag_safe::writeNewFile(folder.get(), "run_env.log", runEnv, user.uid, user.gid); !s)
    AG_LOG("error = %@", s.error());
  std::string hardware = env_.hardwareProfileXml();
  if (Status s = ag_safe::writeNewFile(folder.get(), "system_info.xml", hardware, user.uid, user.gid); !s)
    AG_LOG("error = %@", s.error());
  // This error stands when the bundle's folder cannot be opened or listed; otherwise the result of
  // the copy replaces it.
  Status info = Error::withDescription("AGLogCollector", 3, "no bundle");
  if (auto contents = systemFolder(placeBelowRoot("/Applications/Aegiron.app/Contents")))
    info = ag_safe::copyIn(contents->get(), "Info.plist", folder.get(), "app_info.plist", fromSystem);
  if (!info) AG_LOG("error = %@", info.error());
  // Success means that the folder was created, not that every item was obtained.
  return {};
}

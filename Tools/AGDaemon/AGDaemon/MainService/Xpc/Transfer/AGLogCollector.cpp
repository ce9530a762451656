#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/AGLogCollector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

AGLogCollector::AGLogCollector(AGLogCollectorEnvironment environment) : env_(std::move(environment)) {}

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
  const std::string root = env_.root.empty() ? std::string("/") : env_.root;
  // The home: "<R>/home/<name>" (the root's place of "/Users/<name>"), written plainly.
  const std::string homes = placeBelowRoot("/Users");
  auto parts = AGProductPlaces::components(home);
  auto rootParts = AGProductPlaces::components(root);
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
  const Owner user{homeSt.st_uid, homeSt.st_gid};
  const uid_t daemonUid = env_.daemonUid;

  ag_safe::CopyOptions fromHome{user.uid, user.gid, [user](const struct stat& st) { return st.st_uid == user.uid; }};
  ag_safe::CopyOptions fromSystem{user.uid, user.gid, [user, daemonUid](const struct stat& st) {
                                    if (st.st_uid == user.uid) return true;
                                    bool system = st.st_uid == 0 || st.st_uid == daemonUid;
                                    // A file of root's with another link may be any of root's files.
                                    return system && (S_ISDIR(st.st_mode) || st.st_nlink <= 1);
                                  }};

  const std::string cacheFolder = platform::root::belowHome(kCacheFolder);  // where the table puts it
  const std::string folderPath = home + "/" + cacheFolder + "/" + kFolderName;
  AG_LOG("logFolderpath = %@", folderPath);
  auto parent = ag_safe::makeFolders(homeFd->get(), cacheFolder, user.uid, user.gid);
  if (parent && ag_safe::statIn(parent->get(), kFolderName)) {
    if (Status removed = ag_safe::removeIn(parent->get(), kFolderName, folderPath); !removed) {
      AG_LOG("error = %@", removed.error());
      parent = removed.error();
    }
  }
  UniqueFd folder;
  if (parent && ::mkdirat(parent->get(), kFolderName, 0700) == 0) {
    folder.reset(::openat(parent->get(), kFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder && ::fchown(folder.get(), user.uid, user.gid) != 0) folder.reset();
  }
  if (!folder) {
    AG_LOG("create support path fail");
    return Error::withDescription("AGLogCollector", 2, "cannot create " + folderPath);
  }

  // The installed version and the preference files (failures are of no concern).
  if (auto support = ag_safe::openFolder(root, placeBelowRoot("/Library/Application Support/Aegiron")))
    (void)ag_safe::copyIn(support->get(), "Version.log", folder.get(), "install_version.log", fromSystem);
  if (auto prefs = ag_safe::openFolderIn(homeFd->get(), platform::root::belowHome("Library/Preferences"))) {
    for (const char* name : {"com.veltrano.Aegiron.plist", "com.veltrano.Aegiron.monitor.plist"})
      (void)ag_safe::copyIn(prefs->get(), name, folder.get(), name, fromHome);
  }

  if (::mkdirat(folder.get(), "library_logs", 0700) != 0 ||
      ::fchownat(folder.get(), "library_logs", user.uid, user.gid, AT_SYMLINK_NOFOLLOW) != 0)
    AG_LOG("create library_logs path fail");

  struct Source {
    platform::Result<UniqueFd> fd;
    std::string path;
    std::string destination;  // below the collection folder
    const ag_safe::CopyOptions* options;
  };
  Source sources[] = {
      {ag_safe::openFolder(root, placeBelowRoot("/Library/Logs")), platform::root::path("/Library/Logs"), "library_logs", &fromSystem},
      {ag_safe::openFolderIn(homeFd->get(), platform::root::belowHome("Library/Logs")),
       platform::root::inHome(home, "Library/Logs"), "", &fromHome},
      {ag_safe::openFolderIn(homeFd->get(), platform::root::belowHome("Library/Logs/DiagnosticReports")),
       platform::root::inHome(home, "Library/Logs/DiagnosticReports"),
       "DiagnosticReports/userland", &fromHome},
      {ag_safe::openFolder(root, placeBelowRoot("/Library/Logs/DiagnosticReports")),
       platform::root::path("/Library/Logs/DiagnosticReports"), "DiagnosticReports/root", &fromSystem},
  };
  for (auto& source : sources) {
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
      if (!source.options->accept(*st)) {
        AG_LOG("%@ is left out: it belongs to user %u", srcPath, unsigned(st->st_uid));
        continue;
      }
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
  if (env_.swVers) runEnv += env_.swVers();
  runEnv += "launchctl list as root .....\n";
  if (env_.launchctlList)
    if (auto list = env_.launchctlList()) runEnv += lines(*list, "Aegiron");
  if (Status s = ag_safe::writeNewFile(folder.get(), "run_env.log", runEnv, user.uid, user.gid); !s)
    AG_LOG("error = %@", s.error());
  std::string hardware = env_.hardwareProfileXml ? env_.hardwareProfileXml() : std::string();
  if (Status s = ag_safe::writeNewFile(folder.get(), "system_info.xml", hardware, user.uid, user.gid); !s)
    AG_LOG("error = %@", s.error());
  Status info = Error::withDescription("AGLogCollector", 3, "no bundle");
  if (auto contents = ag_safe::openFolder(root, placeBelowRoot("/Applications/Aegiron.app/Contents")))
    info = ag_safe::copyIn(contents->get(), "Info.plist", folder.get(), "app_info.plist", fromSystem);
  if (!info) AG_LOG("error = %@", info.error());
  return {};
}

/*
 * Gives two sources of loaded-extension information the same dictionary shape: a property-list
 * file that can be edited, and the running kernel's module list. The file registry reads its file
 * anew for every request and keeps nothing in memory. The kernel registry joins two texts, taking
 * state and use count from the module list and file paths from modules.dep, with the normalized
 * module name as the key between them.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/Kext/KextRegistry.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/fs/FileSystem.h"
#include "platform/plist/Plist.h"
#include "platform/root/Root.h"

using platform::Dictionary;
using platform::Value;

std::shared_ptr<KextRegistry> KextRegistry::system() {
  // Both conditions are needed: under another root, or without root rights, the kernel's real
  // modules are left alone.
  if (platform::root::directory() == "/" && ::geteuid() == 0) return std::make_shared<ProcModulesRegistry>();
  return std::make_shared<FileKextRegistry>();
}

// --- the registry file --------------------------------------------------------------------------

FileKextRegistry::FileKextRegistry(std::string path) : path_(std::move(path)) {}

std::string FileKextRegistry::defaultPath() { return platform::root::path("/var/db/aegiron/kext-registry.plist"); }

Dictionary FileKextRegistry::loadedKextInfo() {
  std::lock_guard lock(mu_);
  auto value = platform::plist::readFile(path_);
  if (!value || !value->isDictionary()) return {};
  return *value->asDictionary();
}

int FileKextRegistry::unload(const std::string& bundleId) {
  // Held from the read to the write, so that two unloads through this object cannot overwrite each
  // other's result.
  std::lock_guard lock(mu_);
  auto value = platform::plist::readFile(path_);
  if (!value || !value->isDictionary()) return ENOENT;
  Dictionary all = *value->asDictionary();
  const Value* info = all.find(bundleId);
  if (!info) return ENOENT;
  // An entry with a count of 1 is refused here, before the file is touched.
  if ((*info)[kOSBundleRetainCountKey].int64Value() > 0) return EBUSY;
  all.remove(Value(bundleId));
  auto written = platform::plist::writeFile(path_, Value(std::move(all)), platform::plist::Format::Xml);
  return written ? 0 : EIO;
}

// --- the kernel's modules -----------------------------------------------------------------------

namespace {

// Module names treat '-' and '_' alike; the kernel reports '_'.
std::string moduleName(std::string name) {
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

std::string runningKernelModules() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return std::string("/lib/modules/") + u.release;
}

}  // namespace

// An empty directory argument is replaced once, at construction; if uname fails, the directory
// stays empty.
ProcModulesRegistry::ProcModulesRegistry(std::string procModules, std::string modulesDir)
    : procModules_(std::move(procModules)), modulesDir_(modulesDir.empty() ? runningKernelModules() : std::move(modulesDir)) {}

Dictionary ProcModulesRegistry::loadedKextInfo() {
  // "modules.dep": "<relative path>: <dependencies>", one module file per line.
  Dictionary paths;
  if (std::ifstream dep(modulesDir_ + "/modules.dep"); dep) {
    std::string line;
    while (std::getline(dep, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string rel = line.substr(0, colon);
      // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole name is kept.
      std::string file = rel.substr(rel.rfind('/') + 1);
      auto dot = file.find(".ko");
      if (dot == std::string::npos) continue;
      // For "kernel/net/foo-bar.ko.xz: ..." the file is "foo-bar.ko.xz", the name is cut at ".ko",
      // and the key becomes "foo_bar", the spelling the kernel reports.
      paths.set(Value(moduleName(file.substr(0, dot))), Value(modulesDir_ + "/" + rel));
    }
  }
  // "/proc/modules": "<name> <size> <refcount> <deps> <state> <address>".
  Dictionary out;
  std::ifstream in(procModules_);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, size, refs, deps, state;
    // A line with fewer than five fields is skipped.
    if (!(fields >> name >> size >> refs >> deps >> state)) continue;
    Dictionary info;
    const Value* path = paths.find(name);
    // A module not listed in modules.dep still appears, with an empty path.
    info.set(Value(kOSBundlePathKey), path ? *path : Value(std::string()));
    info.set(Value(kOSBundleStartedKey), Value(state == "Live"));
    info.set(Value(kOSBundleRetainCountKey), Value(int64_t(std::atoll(refs.c_str()))));
    out.set(Value(name), Value(std::move(info)));
  }
  return out;
}

int ProcModulesRegistry::unload(const std::string& bundleId) {
  std::string name = moduleName(bundleId);
  if (::syscall(SYS_delete_module, name.c_str(), O_NONBLOCK) == 0) return 0;
  // Read straight after the failed call, before another call can change it.
  return errno;
}

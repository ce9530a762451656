/*
 * Reads application bundles from disk and finds, starts and signals the processes that run from
 * them. Listing goes from an executable's path to its enclosing bundle folder and then to the
 * identifier in that folder's Info.plist, which is cached by path under the mutex. Launching goes
 * the other way, from a folder to its executable and on to a spawned process.
 */
#include "platform/workspace/Workspace.h"

#include <signal.h>

#include "platform/plist/Plist.h"

namespace platform::workspace {

namespace {

Error notABundle(const std::string& path, const std::string& why) {
  return Error::withDescription("NSCocoaErrorDomain", 260, path + " is not a bundle: " + why);
}

// A missing key and a value that is not a string both give an empty string, so callers need to
// test only for empty.
std::string stringKey(const Dictionary& d, std::string_view key) {
  auto s = d[key].asString();
  return s ? *s : std::string();
}

}  // namespace

Result<Bundle> Bundle::atPath(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto info = plist::readFile(p + "/Contents/Info.plist");
  if (!info) return notABundle(p, info.error().localizedDescription());
  auto d = info->asDictionary();
  if (!d) return notABundle(p, "Info.plist is not a dictionary");
  Bundle b;
  b.path_ = p;
  b.info_ = *d;
  return b;
}

std::optional<std::string> Bundle::bundlePathOfExecutable(const std::string& exe) {
  static const std::string marker = "/Contents/MacOS/";
  // The last marker counts, so an executable of a bundle nested in another belongs to the inner
  // one. A match at 0 would leave an empty bundle path.
  auto pos = exe.rfind(marker);
  if (pos == std::string::npos || pos == 0) return std::nullopt;
  if (exe.find('/', pos + marker.size()) != std::string::npos) return std::nullopt;
  return exe.substr(0, pos);
}

std::string Bundle::bundleIdentifier() const { return stringKey(info_, "CFBundleIdentifier"); }
std::string Bundle::executableName() const { return stringKey(info_, "CFBundleExecutable"); }
std::string Bundle::shortVersion() const { return stringKey(info_, "CFBundleShortVersionString"); }
std::string Bundle::executablePath() const {
  std::string name = executableName();
  // A name such as "sub/x" is refused too: bundlePathOfExecutable() could not trace its process
  // back to this bundle.
  if (name.empty() || name.find('/') != std::string::npos) return {};
  return path_ + "/Contents/MacOS/" + name;
}

Workspace::Workspace(std::shared_ptr<proc::Processes> processes) : processes_(std::move(processes)) {}

Workspace& Workspace::shared() {
  // Never deleted, so it stays usable while other static objects are being destroyed at exit.
  static Workspace* w = new Workspace(std::make_shared<proc::SystemProcesses>());
  return *w;
}

std::optional<std::string> Workspace::identifierOfBundle(const std::string& bundlePath) const {
  {
    // The lock is dropped before the plist is read, so slow disk access does not hold up other
    // threads. Two threads may then read the same bundle, and the later one simply stores its
    // result over the first.
    std::lock_guard lock(mu_);
    auto it = identifiers_.find(bundlePath);
    if (it != identifiers_.end()) return it->second;
  }
  auto b = Bundle::atPath(bundlePath);
  if (!b) return std::nullopt;
  std::string id = b->bundleIdentifier();
  std::lock_guard lock(mu_);
  // An empty identifier is cached as well, but a failed read is not, so that path is tried again
  // next time.
  identifiers_[bundlePath] = id;
  return id;
}

std::vector<RunningApplication> Workspace::runningApplications() const {
  std::vector<RunningApplication> apps;
  // Only what identifies an application: each process's executable, and the identifier of the
  // bundle that holds it.
  for (auto& rec : processes_->executables()) {
    auto bundle = Bundle::bundlePathOfExecutable(rec.path);
    if (!bundle) continue;
    auto id = identifierOfBundle(*bundle);
    if (!id || id->empty()) continue;
    apps.push_back({rec.pid, *id, *bundle, rec.path});
  }
  return apps;
}

std::vector<RunningApplication> Workspace::runningApplicationsWithBundleIdentifier(const std::string& bundleId) const {
  std::vector<RunningApplication> out;
  for (auto& a : runningApplications())
    if (a.bundleIdentifier == bundleId) out.push_back(a);
  return out;
}

Result<pid_t> Workspace::launchApplication(const std::string& bundlePath, const LaunchOptions& options) {
  auto b = Bundle::atPath(bundlePath);
  if (!b) return b.error();
  std::string exe = b->executablePath();
  if (exe.empty()) return notABundle(bundlePath, "no CFBundleExecutable");
  proc::SpawnOptions so;
  so.path = exe;
  so.argv.push_back(exe);
  for (auto& a : options.arguments) so.argv.push_back(a);
  so.environment = options.environment;
  so.stdinMode = so.stdoutMode = proc::Stdio::Null;
  so.stderrMode = proc::Stdio::Inherit;
  so.newSession = true;
  so.uid = options.uid;
  so.gid = options.gid;
  auto child = processes_->spawn(std::move(so));
  if (!child) return child.error();
  return (*child)->pid();
}

// A process can catch or ignore SIGTERM, but not the SIGKILL that forceTerminate() sends.
Status Workspace::terminate(pid_t pid) { return processes_->kill(pid, SIGTERM); }
Status Workspace::forceTerminate(pid_t pid) { return processes_->kill(pid, SIGKILL); }

}  // namespace platform::workspace

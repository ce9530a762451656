/*
 * Stands in for the desktop with in-memory tables: setters script the answers, the overridden
 * calls record what was asked, and getters hand the records back. A successful launch can feed the
 * running set that later queries read. One mutex guards all of it, so tests and the code they
 * exercise may use different threads.
 */
#include "platform/app/RecordingWorkspace.h"

namespace platform::app {

void RecordingWorkspace::setRunning(const std::string& bundleId, bool running) {
  std::lock_guard lock(mu_);
  if (running) running_.insert(bundleId);
  else running_.erase(bundleId);
}

void RecordingWorkspace::setBundleIdentifier(const std::string& bundlePath, const std::string& bundleId) {
  std::lock_guard lock(mu_);
  identifiers_[bundlePath] = bundleId;
}

void RecordingWorkspace::setLaunchError(const std::string& bundlePath, std::optional<Error> error) {
  std::lock_guard lock(mu_);
  if (error) launchErrors_[bundlePath] = *error;
  else launchErrors_.erase(bundlePath);
}

void RecordingWorkspace::setOpenURLError(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  openURLError_ = std::move(error);
}

std::vector<RecordingWorkspace::Launch> RecordingWorkspace::launches() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, a snapshot that later launches do not change.
  return launches_;
}

std::vector<RecordingWorkspace::Open> RecordingWorkspace::opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

size_t RecordingWorkspace::runningQueries(const std::string& bundleId) const {
  std::lock_guard lock(mu_);
  auto it = queries_.find(bundleId);
  return it == queries_.end() ? 0 : it->second;
}

std::vector<RunningApplication> RecordingWorkspace::runningApplicationsWithBundleIdentifier(const std::string& bundleId) {
  std::lock_guard lock(mu_);
  // Counted before the lookup, so queries that find nothing count as well, as do those made
  // through isRunning().
  ++queries_[bundleId];
  if (!running_.count(bundleId)) return {};
  RunningApplication app;
  // A fixed pid, unrelated to the one a launch returned; tests cannot match the two.
  app.pid = 1;
  app.bundleIdentifier = bundleId;
  return {app};
}

Result<pid_t> RecordingWorkspace::launchApplicationAtPath(const std::string& bundlePath,
                                                          const LaunchConfiguration& configuration) {
  std::lock_guard lock(mu_);
  // Recorded before the error check, so failed launches appear in launches() too.
  launches_.push_back({bundlePath, configuration});
  if (auto it = launchErrors_.find(bundlePath); it != launchErrors_.end()) return it->second;
  // Without an identifier for this path the launch still succeeds, but the running set stays as it
  // was.
  if (auto it = identifiers_.find(bundlePath); it != identifiers_.end()) running_.insert(it->second);
  // Successful launches get 4000, 4001 and so on; a failed one returns earlier and uses up no
  // number.
  return nextPid_++;
}

Status RecordingWorkspace::openURL(const std::string& url) {
  std::lock_guard lock(mu_);
  opens_.push_back({"url", url, {}});
  if (openURLError_) return *openURLError_;
  return {};
}

Status RecordingWorkspace::openFile(const std::string& path, const std::string& application) {
  std::lock_guard lock(mu_);
  opens_.push_back({"file", path, application});
  return {};
}

Status RecordingWorkspace::selectFile(const std::string& path, const std::string& rootedAt) {
  std::lock_guard lock(mu_);
  // The folder is stored as passed, so an empty rootedAt stays empty instead of being replaced by
  // the file's folder.
  opens_.push_back({"select", path, rootedAt});
  return {};
}

}  // namespace platform::app

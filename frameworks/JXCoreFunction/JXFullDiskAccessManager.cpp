#include "frameworks/JXCoreFunction/JXFullDiskAccessManager.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/app/AppWorkspace.h"
#include "platform/log/Log.h"

namespace {

std::mutex mu;
std::optional<int64_t> overridden;
std::atomic<int> opened{0};

}  // namespace

int64_t JXFullDiskAccessManager::getFullDiskAuthorationStatus() {
  {
    std::lock_guard lock(mu);
    if (overridden) return *overridden;
  }
  const char* value = std::getenv("AEGIRON_FULL_DISK_ACCESS");
  if (value && *value >= '0' && *value <= '2' && value[1] == 0) return *value - '0';
  return kJXFullDiskAccessGranted;
}

void JXFullDiskAccessManager::openFullDiskAuthPrefreence() {
  ++opened;
  if (auto status = platform::app::AppWorkspace::shared().openURL(kJXFullDiskAccessSettingsURL); !status)
    AG_LOG("open full disk access settings error = %@", status.error());
}

void JXFullDiskAccessManager::setStatus(std::optional<int64_t> status) {
  std::lock_guard lock(mu);
  overridden = status;
}

int JXFullDiskAccessManager::openedSettingsCount() { return opened.load(); }
void JXFullDiskAccessManager::resetOpenedSettingsCount() { opened = 0; }

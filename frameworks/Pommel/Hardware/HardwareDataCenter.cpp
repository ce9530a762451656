/*
 * Gathers the machine's model and system version through platform::sysinfo and hands them out,
 * either directly or through a block on the global queue.
 */
#include "frameworks/Pommel/Hardware/HardwareDataCenter.h"

#include <limits.h>
#include <unistd.h>

#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/sysinfo/SystemInfo.h"

namespace {

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte of the zeroed buffer is held back, so a name that is cut short still ends in a null.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

HardwareDataCenter& HardwareDataCenter::shareInstance() {
  static HardwareDataCenter* center = new HardwareDataCenter();
  return *center;
}

platform::Dictionary HardwareDataCenter::hardwareInfo() {
  platform::Dictionary info;
  std::string model = platform::sysinfo::hardwareProfile().machineName;
  info.set("name", model.empty() ? hostName() : model);
  if (auto version = platform::sysinfo::osVersion()) {
    std::string text = version->productName;
    if (!version->productVersion.empty()) text += " " + version->productVersion;
    info.set("systemversion", text);
  }
  return info;
}

void HardwareDataCenter::getAllHardwareInfoWithBlock(InfoBlock block) {
  // An empty block would throw std::bad_function_call once the queue ran it.
  if (!block) return;
  platform::dispatch::Queue::global().async([block = std::move(block)] { block(platform::Array{}, hardwareInfo()); });
}

// The sibling product's hardware-information component, as far as the device report uses it:
// getAllHardwareInfoWithBlock hands a list of per-device items and a dictionary of the machine's
// facts to the block, on a thread of the global queue.
//
//   "name"           the machine's model as its firmware names it (the product name of the DMI
//                    data under the root), else the host name
//   "systemversion"  the operating system's name and version from os-release under the root
//                    ("Debian GNU/Linux 12"); left out when there is no os-release file
// The list is empty: this stand-in knows no per-device items.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <functional>

#include "platform/value/Value.h"

class HardwareDataCenter {
 public:
  using InfoBlock = std::function<void(const platform::Array& items, const platform::Dictionary& info)>;

  static HardwareDataCenter& shareInstance();

  void getAllHardwareInfoWithBlock(InfoBlock block);
  // The dictionary the block receives, read now on the calling thread.
  static platform::Dictionary hardwareInfo();
};

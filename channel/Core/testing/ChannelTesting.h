// What the tests of the channel's components share: a root directory of their own (homes,
// defaults, the notification folder), the network the process's network information sees, and
// turns of the main run loop until something happened.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "components/DornComponents/Network/DornNetworkInfo.h"
#include "components/DornComponents/Network/tests/NetworkTestSupport.h"
#include "platform/fs/FileSystem.h"
#include "platform/testing/TempFolder.h"
#include "platform/net/Reachability/NetworkProvider.h"
#include "platform/net/testserver/Spin.h"
#include "platform/root/Root.h"

namespace channeltest {

using platform::net::testing::spinBriefly;
using platform::net::testing::spinUntil;

// A temporary root directory for one test.
struct TestRoot {
  platform::testing::TempDir dir;
  platform::root::ScopedRoot root{dir.path()};
  std::string path(std::string_view absolute) const { return platform::root::path(absolute); }
};

// The network the process's network information reads: installed as the process's provider before
// DornNetworkInfo::sharedInfo() is first made (every test binary of the channel does this first).
inline std::shared_ptr<platform::reachability::FakeNetworkProvider>& network() {
  static auto provider = [] {
    auto p = std::make_shared<platform::reachability::FakeNetworkProvider>(dorn_network_test::online());
    platform::reachability::setDefaultProvider(p);
    return p;
  }();
  return provider;
}

inline void setOnline(bool online) {
  network()->setState(online ? dorn_network_test::online() : dorn_network_test::offline());
}

}  // namespace channeltest

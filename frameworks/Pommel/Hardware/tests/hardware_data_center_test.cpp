// What the hardware component hands to the device report, from a fixture under the root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "frameworks/Pommel/Hardware/HardwareDataCenter.h"
#include "platform/dispatch/Queue.h"
#include "platform/testing/TempFolder.h"
#include "platform/root/Root.h"
#include "platform/sysinfo/SystemInfo.h"

namespace {

// Members are built in order and torn down in reverse: the root needs the folder's path, and it is
// released before the folder goes.
struct Fixture {
  platform::testing::TempDir dir;
  platform::root::ScopedRoot root{dir.path()};
  void write(const std::string& systemPath, const std::string& text) {
    // Joined as strings because systemPath starts with a slash, and the path operator / would drop
    // the folder in front of an absolute path.
    std::filesystem::path p = dir.path() + systemPath;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
};

std::string hostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

}  // namespace

TEST(HardwareDataCenter, NamesTheModelAndTheSystemOfTheRoot) {
  Fixture fx;
  fx.write("/sys/class/dmi/id/product_name", "ThinkBook 14 G2\n");
  fx.write("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");

  std::mutex mu;
  std::condition_variable cv;
  std::optional<platform::Dictionary> got;
  // Starts as true so that the check below passes only if the block ran and found itself off the
  // main queue.
  bool onMain = true;
  HardwareDataCenter::shareInstance().getAllHardwareInfoWithBlock(
      [&](const platform::Array& items, const platform::Dictionary& info) {
        std::lock_guard lock(mu);
        EXPECT_TRUE(items.empty());
        onMain = platform::dispatch::Queue::main().isCurrent();
        // Set under the lock, because the waiting thread reads it as the sign that the block has
        // run.
        got = info;
        cv.notify_all();
      });
  std::unique_lock lock(mu);
  // The predicate also covers a block that finished before the wait began, when its notification
  // would have been missed.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.has_value(); }));
  EXPECT_FALSE(onMain);
  // The newline that ends the fixture's file is not part of the expected name.
  EXPECT_EQ((*got)["name"], platform::Value("ThinkBook 14 G2"));
  EXPECT_EQ((*got)["systemversion"], platform::Value("Debian GNU/Linux 12"));
}

TEST(HardwareDataCenter, WithoutFirmwareDataTheHostNameAndWithoutOsReleaseTheMachinesVersion) {
  Fixture fx;
  platform::Dictionary info = HardwareDataCenter::hardwareInfo();
  EXPECT_EQ(info["name"], platform::Value(hostName()));
  // A root without os-release gives the machine's own (as the system version does everywhere).
  auto machine = platform::sysinfo::osVersion();
  // The machine running the test may have no version information either, so both outcomes are
  // accepted.
  if (!machine) {
    EXPECT_FALSE(info.contains("systemversion"));
  } else {
    std::string text = machine->productName;
    if (!machine->productVersion.empty()) text += " " + machine->productVersion;
    EXPECT_EQ(info["systemversion"], platform::Value(text));
  }
}

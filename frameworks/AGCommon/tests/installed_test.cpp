// AGInstalled: a service is reached by its class only once the composition root installed it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "frameworks/AGCommon/AGInstalled.h"

namespace {

struct InstalledProbe {
  static constexpr const char* kInstalledName = "InstalledProbe";
  int id = 0;
};

TEST(Installed, OnlyWhatTheRootInstalledIsReturned) {
  // Nothing is built for a caller that asks too early: the fault names the class.
  try {
    (void)AGInstalled<InstalledProbe>::get();
    FAIL() << "no instance was installed";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "InstalledProbe: no instance installed");
  }
  EXPECT_EQ(AGInstalled<InstalledProbe>::ifInstalled(), nullptr);

  auto owned = std::make_shared<InstalledProbe>();
  owned->id = 1;
  AGInstalled<InstalledProbe>::install(owned);
  EXPECT_EQ(&AGInstalled<InstalledProbe>::get(), owned.get());

  // Another install replaces it; null uninstalls, and the fault is back.
  auto next = std::make_shared<InstalledProbe>();
  next->id = 2;
  AGInstalled<InstalledProbe>::install(next);
  EXPECT_EQ(AGInstalled<InstalledProbe>::get().id, 2);
  AGInstalled<InstalledProbe>::install(nullptr);
  EXPECT_EQ(AGInstalled<InstalledProbe>::ifInstalled(), nullptr);
  EXPECT_THROW(AGInstalled<InstalledProbe>::get(), std::logic_error);
}

}  // namespace

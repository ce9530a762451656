/*
 * Checks which scan engine SorvLibMgr selects, using throwaway files under a redirected filesystem
 * root. The fixture builds the engine folder inside a temporary directory, and each test adds
 * files or changes modes, then asks for the newest path again. Lookups are expected to follow the
 * disk state at the time of each call, so the order of steps within a test matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/tests/TestSupport.h"
#include "frameworks/AGCommon/SorvLibMgr.h"
#include "platform/root/Root.h"

namespace {

using scantest::TempDir;

class SorvLibMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = platform::root::under(dir.path(), "/Library/Application Support/Aegiron/sorv");
    std::filesystem::create_directories(folder);
    // Modes are set explicitly because the umask affects what create_directories produces, and a
    // directory left too open would make lookups return nullopt.
    for (std::string d : {platform::root::under(dir.path(), "/Library/Application Support/Aegiron"), folder}) chmod(d.c_str(), 0755);
  }
  std::string put(const std::string& name, mode_t mode) {
    // Strips the temp directory and its slash, since dir.file is given a path relative to that
    // directory.
    std::string p = dir.file(folder.substr(dir.path().size() + 1) + "/" + name, "#!/bin/sh\n");
    chmod(p.c_str(), mode);
    return p;
  }
  TempDir dir;
  // Declared after dir because members initialize in declaration order and this one needs dir's
  // path.
  platform::root::ScopedRoot root{dir.path()};
  std::string folder;
};

TEST_F(SorvLibMgrTest, PicksTheNewestUsableEngine) {
  EXPECT_EQ(SorvLibMgr::sorvFolder(), folder);
  EXPECT_EQ(SorvLibMgr::getNewestSorvExecutablePath(), std::nullopt);
  std::string plain = put("Sorv", 0755);
  put("Sorv.txt", 0755);
  put("Sorv-x", 0755);
  EXPECT_EQ(SorvLibMgr::getNewestSorvExecutablePath(), plain);
  put("Sorv-1.2", 0755);
  // Compared as text, 1.10 would sort below 1.2; as numbers, 10 beats 2.
  std::string v110 = put("Sorv-1.10", 0755);
  EXPECT_EQ(SorvLibMgr::getNewestSorvExecutablePath(), v110);  // versions compare as numbers

  // A newer engine moved in without execute bits is passed over until it is deployed.
  std::string v2 = put("Sorv-2.0", 0644);
  EXPECT_EQ(SorvLibMgr::getNewestSorvExecutablePath(), v110);
  EXPECT_TRUE(SorvLibMgr::deployNewSorv());
  EXPECT_EQ(SorvLibMgr::getNewestSorvExecutablePath(), v2);
}

TEST_F(SorvLibMgrTest, RefusesEnginesOthersCanChange) {
  std::string plain = put("Sorv", 0757);  // writable by everyone
  EXPECT_EQ(SorvLibMgr::getNewestSorvExecutablePath(), std::nullopt);
  chmod(plain.c_str(), 0755);
  EXPECT_EQ(SorvLibMgr::getNewestSorvExecutablePath(), plain);

  chmod(folder.c_str(), 0777);
  EXPECT_EQ(SorvLibMgr::getNewestSorvExecutablePath(), std::nullopt);
  chmod(folder.c_str(), 0755);
  std::string support = platform::root::under(dir.path(), "/Library/Application Support/Aegiron");
  chmod(support.c_str(), 0777);
  EXPECT_EQ(SorvLibMgr::getNewestSorvExecutablePath(), std::nullopt);
  // Restored so that the link is the only remaining reason for refusal below.
  chmod(support.c_str(), 0755);

  // A link could point anywhere a user can write.
  std::string target = dir.file("elsewhere", "x");
  chmod(target.c_str(), 0755);
  // symlink fails if the name already exists.
  std::filesystem::remove(plain);
  ASSERT_EQ(symlink(target.c_str(), plain.c_str()), 0);
  EXPECT_EQ(SorvLibMgr::getNewestSorvExecutablePath(), std::nullopt);
}

}  // namespace

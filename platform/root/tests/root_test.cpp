#include "platform/root/Root.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace platform;

TEST(Root, MapsAbsolutePathsUnderTheRoot) {
  root::ScopedRoot scoped("/tmp/agroot/");
  struct Case { const char* in; const char* out; };
  Case cases[] = {
      {"/Library/Application Support/Aegiron", "/tmp/agroot/Library/Application Support/Aegiron"},
      {"/", "/tmp/agroot"},
      {"//var//run/", "/tmp/agroot/var/run"},
      {"relative/file", "relative/file"},  // relative paths are not system paths: unchanged
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(root::path(c.in), c.out) << c.in;
  EXPECT_EQ(root::directory(), "/tmp/agroot");
}

TEST(Root, PathsUnderTheRootAreShownAsTheSystemNamesThem) {
  root::ScopedRoot scoped("/tmp/agroot");
  struct Case { const char* in; const char* out; };
  Case cases[] = {
      {"/tmp/agroot/Users/demo/Downloads/a.com", "/Users/demo/Downloads/a.com"},
      {"/tmp/agroot", "/"},
      {"/tmp/agroot/", "/"},
      {"/tmp/agrootless/a.com", "/tmp/agrootless/a.com"},  // a neighbour of the root, not below it
      {"/home/demo/a.com", "/home/demo/a.com"},
      {"其它文件", "其它文件"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(root::systemPath(c.in), c.out) << c.in;
  for (const char* system : {"/Users/demo/a.txt", "/Library/Logs"}) EXPECT_EQ(root::systemPath(root::path(system)), system);
  root::ScopedRoot slash("");
  EXPECT_EQ(root::systemPath("/Users/demo/a.txt"), "/Users/demo/a.txt");
}

TEST(Root, SlashRootLeavesPathsAlone) {
  root::ScopedRoot scoped("");
  EXPECT_EQ(root::directory(), "/");
  EXPECT_EQ(root::path("/Library/Logs"), "/Library/Logs");
  EXPECT_EQ(root::path("/"), "/");
}

TEST(Root, ScopedRootRestoresThePreviousRoot) {
  root::ScopedRoot outer("/a");
  {
    root::ScopedRoot inner("/b");
    EXPECT_EQ(root::directory(), "/b");
  }
  EXPECT_EQ(root::directory(), "/a");
}

TEST(Root, RelativeRootBecomesAbsolute) {
  root::ScopedRoot scoped("some/dir");
  EXPECT_EQ(root::directory().front(), '/');
  EXPECT_TRUE(root::directory().ends_with("/some/dir"));
}

TEST(Root, HomesAndRuntimePaths) {
  root::ScopedRoot scoped("/r");
  EXPECT_EQ(root::homeOf("alice"), "/r/Users/alice");
  EXPECT_EQ(root::runPath("distnote"), "/r/var/run/distnote");
  EXPECT_EQ(root::runPath("xpc/x.sock"), "/r/var/run/xpc/x.sock");
  EXPECT_EQ(root::runPath(), "/r/var/run");
  for (const char* bad : {"", ".", "..", "../etc", "a/b"}) {
    EXPECT_FALSE(root::isValidUserName(bad)) << bad;
    EXPECT_THROW(root::homeOf(bad), std::invalid_argument) << bad;
  }
  EXPECT_THROW(root::homeOf(std::string_view("a\0b", 3)), std::invalid_argument);
}

/*
 * Checks the file helpers against real files in a TempDir, both the round trip and the failures
 * they report. EXPECT_NONFATAL_FAILURE catches the expected failure, so the surrounding test still
 * passes.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/testing/TempFolder.h"
#include "platform/testing/Testing.h"

namespace platform::testing {
namespace {

TEST(FileHelpers, WriteMakesTheFoldersAndReadGivesTheContentBack) {
  TempDir tmp;
  const std::string path = tmp / "a/b/file";
  // The explicit length 14 keeps the NUL and what follows it; a plain literal would stop after
  // "bytes".
  EXPECT_TRUE(writeFile(path, std::string("bytes\0and more", 14), 0600));
  EXPECT_EQ(readFile(path), std::string("bytes\0and more", 14));
  EXPECT_EQ(modeOf(path), mode_t(0600));
  EXPECT_TRUE(writeFile(path, "shorter"));
  EXPECT_EQ(readFile(path), "shorter");
  EXPECT_EQ(modeOf(path), mode_t(0600));  // rewritten in place, its mode kept
}

TEST(FileHelpers, AFailedReadFailsTheTestWithThePathAndTheError) {
  TempDir tmp;
  const std::string missing = tmp / "missing";
  std::string content = "unset";
  EXPECT_NONFATAL_FAILURE(content = readFile(missing), missing + ": No such file or directory (errno 2)");
  EXPECT_EQ(content, "");
}

TEST(FileHelpers, AFailedWriteFailsTheTestWithThePathAndTheError) {
  TempDir tmp;
  ASSERT_TRUE(writeFile(tmp / "plain", "a file where a folder should be"));
  const std::string blocked = tmp / "plain/inside";
  bool written = true;
  // makeFolders finds "plain" to be a file and returns ENOTDIR before any open; written starts
  // true so that the false must come from the call.
  EXPECT_NONFATAL_FAILURE(written = writeFile(blocked, "x"), "Not a directory (errno 20)");
  EXPECT_FALSE(written);
}

}  // namespace
}  // namespace platform::testing

/*
 * Checks that the path selfExecutable() gives names the very file this process runs, compared by
 * device and inode, and that execSelf() can start that file again in a forked child.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/proc/ProcFs.h"
#include "platform/proc/self/SelfExecutable.h"

namespace platform::proc {
namespace {

TEST(ProcSelf, TheExecutableIsTheFileThisProcessRunsAndRunsAgain) {
  auto exe = selfExecutable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->front(), '/');
  struct stat st {};
  ASSERT_EQ(::stat(exe->c_str(), &st), 0) << *exe;
  auto running = ProcFs().executableIdentity(::getpid());
  ASSERT_TRUE(running);
  EXPECT_EQ((FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)}), *running);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    // Listing the tests makes the new image exit with 0 without running any, so this test never
    // starts itself again.
    std::string list = "--gtest_list_tests";
    char* argv[] = {exe->data(), list.data(), nullptr};
    execSelf(argv);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace platform::proc

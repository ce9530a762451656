// Who may post the updater's notifications: root, and of the other senders only the product's
// signed updater; a program of the same user that is not it, or a process of another user, is not.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "App/Xpc/AGUpdaterSender.h"

TEST(UpdaterSender, RootAndNoOtherProgramUnlessItIsTheSignedUpdater) {
  AGUpdaterSender check;
  EXPECT_TRUE(check.accepts(1, 0)) << "root";
  EXPECT_FALSE(check.accepts(::getpid(), ::geteuid() == 0 ? 12345 : ::geteuid() + 1)) << "another user's process";
  EXPECT_FALSE(check.accepts(0, 65534)) << "no sender";
  // This unsigned test program, asking as itself: when the test runs as root, from a child that has
  // become the user nobody (the check of a same-user sender is only made for senders other than root).
  if (::geteuid() != 0) {
    EXPECT_FALSE(check.accepts(::getpid(), ::geteuid())) << "an unsigned program of the same user";
    return;
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    ::_exit(AGUpdaterSender().accepts(::getpid(), 65534) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "an unsigned program of the same user is not the updater";
}

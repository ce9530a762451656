// The start of a signed program: a loader variable refuses it, otherwise it becomes non-dumpable.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc/Protect.h"

namespace platform::proc {
namespace {

std::vector<char*> environmentOf(std::vector<std::string>& entries) {
  std::vector<char*> out;
  for (auto& e : entries) out.push_back(e.data());
  out.push_back(nullptr);
  return out;
}

TEST(Protect, LoaderVariablesAreFoundByTheirNames) {
  struct Case {
    std::vector<std::string> environment;
    std::optional<std::string> found;
  } cases[] = {
      {{"PATH=/usr/bin", "HOME=/root"}, std::nullopt},
      {{"PATH=/usr/bin", "LD_PRELOAD=/tmp/x.so"}, "LD_PRELOAD"},
      {{"LD_LIBRARY_PATH=", "LD_PRELOAD=/tmp/x.so"}, "LD_LIBRARY_PATH"},  // the first one, even when empty
      {{"GCONV_PATH=/tmp/g"}, "GCONV_PATH"},
      {{"OLD_PRELOAD=/tmp/x.so", "XLD_PRELOAD=1"}, std::nullopt},  // only at the start of the name
      {{"GCONV_PATHS=1"}, std::nullopt},
  };
  for (auto& c : cases) {
    auto env = environmentOf(c.environment);
    EXPECT_EQ(loaderVariableIn(env.data()), c.found) << c.environment.back();
  }
  EXPECT_FALSE(loaderVariableIn(nullptr));
}

// In a child, so this test's own process stays as it is.
int inChild(std::vector<std::string> entries) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto env = environmentOf(entries);
    Status s = startProtected(env.data());
    if (!s) _exit(s.error().code == EPERM && s.error().localizedDescription().find("LD_BIND_NOW") != std::string::npos ? 3 : 4);
    _exit(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 5);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Protect, AStartWithALoaderVariableIsRefusedAndAnyOtherMadeNonDumpable) {
  EXPECT_EQ(inChild({"PATH=/usr/bin", "LD_BIND_NOW=1"}), 3) << "refused, naming the variable";
  EXPECT_EQ(inChild({"PATH=/usr/bin"}), 0) << "non-dumpable";
}

}  // namespace
}  // namespace platform::proc

// The start of a signed program: the loader variables (and libraries' code variables) it refuses
// to run with, and becoming non-dumpable.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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
      {{"PATH=/usr/bin", "LD_PRELOAD=/tmp/x.so"}, "LD_PRELOAD=/tmp/x.so"},
      {{"LD_LIBRARY_PATH=", "LD_PRELOAD=/tmp/x.so"}, "LD_LIBRARY_PATH="},  // the first one, even when empty
      {{"GCONV_PATH=/tmp/g"}, "GCONV_PATH=/tmp/g"},
      {{"OLD_PRELOAD=/tmp/x.so", "XLD_PRELOAD=1"}, std::nullopt},  // only at the start of the name
      {{"GCONV_PATHS=1"}, std::nullopt},
      // A library's configuration of code modules, taken from the environment.
      {{"HOME=/root", "OPENSSL_CONF=/home/a/evil.cnf"}, "OPENSSL_CONF=/home/a/evil.cnf"},
      {{"OPENSSL_MODULES=/home/a"}, "OPENSSL_MODULES=/home/a"},
      {{"OPENSSL_ENGINES=/home/a"}, "OPENSSL_ENGINES=/home/a"},
      {{"QT_PLUGIN_PATH=/home/a/plugins"}, "QT_PLUGIN_PATH=/home/a/plugins"},
      {{"SASL_PATH=/home/a"}, "SASL_PATH=/home/a"},
      // A variable that only tunes a library, or a longer name, is not one.
      {{"OPENSSL_ia32cap=0", "QT_QPA_PLATFORM=offscreen", "OPENSSL_CONFX=1", "SSL_CERT_FILE=/x"}, std::nullopt},
  };
  for (auto& c : cases) {
    auto env = environmentOf(c.environment);
    EXPECT_EQ(loaderVariableIn(env.data()), c.found) << c.environment.back();
  }
}

TEST(Protect, AProtectedProcessIsNotDumpable) {
  // In a child, so this test's own process stays as it is.
  pid_t pid = ::fork();
  if (pid == 0) _exit(protectProcess() && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace platform::proc

// The URL-loading system loads libcurl on first need: a program built on it starts without the
// library, and its sessions and requests then fail with an error instead of crashing it.
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "aegiron_build_paths.h"

namespace platform::net {
namespace {

struct ProbeRun {
  int status = -1;
  std::string output;
};

constexpr int kNoNamespace = 77;  // the child could not hide the library (no privilege)

// Runs the probe program, with libcurl's file covered by an empty one in a mount namespace of the
// probe's own when `hidden`.
ProbeRun runProbe(bool hidden, const std::string& libraryFile) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    if (hidden) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("/dev/null", libraryFile.c_str(), nullptr, MS_BIND, nullptr) != 0)
        ::_exit(kNoNamespace);
    }
    ::dup2(out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(TRANSFER_PROBE), nullptr};
    ::execv(TRANSFER_PROBE, argv);
    ::_exit(127);
  }
  ::close(out[1]);
  ProbeRun run;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) run.output.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

TEST(TransferLibraryTest, AProgramStartsWithoutTheLibraryAndItsRequestsFailWithAnError) {
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::curl_version), &info), 0);
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(info.dli_fname, resolved), nullptr);

  struct Case {
    bool hidden;
    std::string expected;
  };
  const Case cases[] = {
      {false, "session: made\nlibrary: loaded\nrequest: failed -1004 "},
      {true, "session: none\nlibrary: not loaded\nrequest: failed -1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hidden ? "library hidden" : "library there");
    ProbeRun run = runProbe(c.hidden, resolved);
    if (run.status == kNoNamespace) GTEST_SKIP() << "hiding a file needs a mount namespace of one's own (root)";
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.substr(0, c.expected.size()), c.expected) << run.output;
  }
}

}  // namespace
}  // namespace platform::net

// Attacks of an ordinary user on the admission of the genuine signed client: the client is kept
// dumpable, so that any other process of the user could take its connected socket with
// pidfd_getfd and speak as it, with nothing written into its code and nothing of the user's left
// mapped in it. The daemon believes what the kernel says of the process, not the client's call.
#include "aegiron_build_paths.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/proc/ProcFs.h"
#include "platform/root/Root.h"
#include "tests/integration/DaemonFixture.h"

namespace integration {
namespace {

constexpr uid_t kUser = 1234;

// Whether another process of user may take a descriptor of pid with pidfd_getfd (its standard
// input here; its connection to the daemon the same way).
bool userCanTakeADescriptorOf(pid_t pid, uid_t user = kUser) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
      _exit(2);
    int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) _exit(3);
    _exit(::syscall(SYS_pidfd_getfd, pidfd, 0, 0) >= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A folder of the user's with a file of hers in it.
std::string userFile(const std::string& folder, const std::string& name, const std::string& text) {
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/" + name;
  std::ofstream(file) << text;
  EXPECT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
  EXPECT_EQ(::chown(file.c_str(), kUser, kUser), 0);
  return file;
}

TEST(Admission, ASignedClientThatDidNotProtectItselfIsRefused) {
  DaemonFixture fx;
  ASSERT_TRUE(fx.startDaemon());
  const std::string folder = platform::root::path("/Users/alice/ssl");
  std::filesystem::create_directories(folder);
  const std::string module = folder + "/undo.so";
  std::filesystem::copy_file(AG_UNDOING_PROVIDER, module);
  ASSERT_EQ(::chown(module.c_str(), kUser, kUser), 0);
  const std::string undoing = userFile(folder, "undo.cnf",
                                       "openssl_conf = init\n[init]\nproviders = providers\n[providers]\n"
                                       "undo = undo\ndefault = default\n[default]\nactivate = 1\n"
                                       "[undo]\nmodule = " + module + "\nactivate = 1\n");
  const std::string harmless = userFile(folder, "plain.cnf", "openssl_conf = init\n[init]\n");
  const std::string patcher = AG_TRACE_PATCHER;
  struct Case {
    const char* what;
    std::vector<std::string> launcher;
    std::vector<std::string> environment;
    bool dumpable;        // the premise: the attack left it dumpable
    const char* refusal;  // what the daemon finds; null: admitted
  } cases[] = {
      {"a seccomp filter answers its protection calls without making them",
       {patcher, "--filter", "dumpable", "--"}, {}, true, "it is dumpable"},
      {"traced from its exec, its protection calls skipped by changing registers only",
       {patcher, "--skip-dumpable", "--"}, {}, true, "it is dumpable"},
      {"OPENSSL_CONF names a provider that undoes the protection, hides the variable and is unloaded",
       {}, {"OPENSSL_CONF=" + undoing, "AG_TESTCLIENT_OPENSSL=1"}, true, "it is dumpable"},
      // Protected, but the filter could answer any of its later calls.
      {"a seccomp filter that lets every call through", {patcher, "--filter", "nothing", "--"}, {}, false,
       "it runs under a seccomp filter it did not install"},
      {"OPENSSL_CONF shown, naming no module", {}, {"OPENSSL_CONF=" + harmless, "AG_TESTCLIENT_OPENSSL=1"}, false,
       "it was started with a loader variable"},
      {"OpenSSL initialised from the system's configuration", {}, {"AG_TESTCLIENT_OPENSSL=1"}, false, nullptr},
  };
  auto& log = fx.daemonLog();
  // Each attack by a user of its own: the daemon logs one user's refusals once a minute.
  uid_t user = kUser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientSpec spec = ClientSpec::app();
    spec.uid = user;
    spec.launcher = c.launcher;
    spec.environment = c.environment;
    auto client = fx.startClient(spec);
    pid_t pid = client->pid();
    if (!c.launcher.empty()) {
      auto traced = client->waitForLine("traced ");
      ASSERT_TRUE(traced);
      pid = pid_t(std::stol(traced->substr(7)));
    }
    // The premise: no tracer, no code of the user's mapped, no variable shown; and, for the
    // attacks, a process of the user could take the client's descriptors.
    EXPECT_EQ(platform::proc::ProcFs().tracerPid(pid), 0);
    const std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_EQ(readAll(proc + "/maps").find(folder), std::string::npos);
    if (c.environment.size() > 1 && c.dumpable) {
      EXPECT_EQ(readAll(proc + "/environ").find("OPENSSL_CONF="), std::string::npos);
    }
    struct stat st {};
    ASSERT_EQ(::stat((proc + "/status").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.dumpable ? user : 0u);
    EXPECT_EQ(userCanTakeADescriptorOf(pid, user), c.dumpable);
    ++user;
    if (!c.refusal) {
      EXPECT_EQ(client->test(), "OK");
      continue;
    }
    EXPECT_NE(client->test(), "OK");
    EXPECT_TRUE(log.waitForLine("codesign: pid " + std::to_string(pid) + " refused: " + c.refusal));
  }
}

// A client admitted while it could not be taken over, that can be later (code that ran in it after
// its admission undid its protection), is no longer believed: its next call is not made and its
// connection ends; a fresh client of the same user is admitted.
TEST(Admission, AClientThatCanBeTakenOverSinceItsAdmissionIsNoLongerBelieved) {
  DaemonFixture fx;
  ASSERT_TRUE(fx.startDaemon());
  auto& log = fx.daemonLog();
  for (ClientSpec spec : {ClientSpec::app(), ClientSpec::updater()}) {
    SCOPED_TRACE(spec.identifier);
    spec.uid = kUser;
    auto client = fx.startClient(spec);
    ASSERT_EQ(client->test(), "OK");
    EXPECT_FALSE(userCanTakeADescriptorOf(client->pid()));
    ASSERT_TRUE(client->ask("unprotect", "unprotected"));
    EXPECT_TRUE(userCanTakeADescriptorOf(client->pid()));
    EXPECT_NE(client->test(), "OK");
    EXPECT_TRUE(log.waitForLine("codesign: pid " + std::to_string(client->pid()) +
                                " may no longer be believed: it is dumpable"));
    EXPECT_TRUE(log.waitForLine("its process can no longer be believed"));
    auto fresh = fx.startClient(spec);
    EXPECT_EQ(fresh->test(), "OK");
  }
}

}  // namespace
}  // namespace integration

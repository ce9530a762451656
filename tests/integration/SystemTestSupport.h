// Helpers of the integration tests of the relay, the system actions and the watchdog: files given
// to users, programs signed with the test PKI, the probe program and the service supervisor.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/codesign/CodeSignature.h"
#include "platform/proc/Child.h"
#include "platform/testing/Testing.h"
#include "tests/integration/DaemonFixture.h"

extern char** environ;

namespace integration::system {

namespace stdfs = std::filesystem;

inline constexpr uid_t kAlice = 1234;
inline constexpr uid_t kBob = 1235;

inline std::string binDir() { return stdfs::path(DaemonFixture::daemonExecutable()).parent_path().string(); }
inline std::string probeExecutable() { return binDir() + "/integration_probe"; }
inline std::string launchdExecutable() { return binDir() + "/aglaunchd"; }
inline std::string monitorStandin() { return binDir() + "/AGMonitor"; }

inline void mkdirAs(const std::string& path, uid_t owner = 0, mode_t mode = 0755) {
  stdfs::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline void writeAs(const std::string& path, const std::string& text, uid_t owner = 0, mode_t mode = 0644) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Makes uid the user of the active graphical session, as the login manager records it for the seat.
inline void setConsoleUser(const DaemonFixture& fx, uid_t uid) {
  writeAs(fx.path("/run/systemd/seats/seat0"), "ACTIVE=c1\nACTIVE_UID=" + std::to_string(uid) + "\n");
}

using platform::testing::readFile;

inline uid_t ownerOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
}

// Signs the file with a test certificate ("maker", "foreign", ...) and identifier.
inline void signAs(const std::string& signer, const std::string& path, const std::string& identifier) {
  const std::string pki = DaemonFixture::pkiDir();
  platform::codesign::SigningIdentity identity{pki + "/" + signer + ".pem", pki + "/" + signer + ".key",
                                               pki + "/" + signer + "-chain.pem"};
  auto s = platform::codesign::signProgram(path, identifier, identity);
  ASSERT_TRUE(s.ok()) << s.error().description();
}

// Signs the file with the maker's test certificate and identifier.
inline void signAsMaker(const std::string& path, const std::string& identifier) { signAs("maker", path, identifier); }

inline void copyProgram(const std::string& from, const std::string& to) {
  stdfs::create_directories(stdfs::path(to).parent_path());
  stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing);
  stdfs::permissions(to, stdfs::perms(0755));
}

inline std::vector<std::string> environmentFor(const std::string& root) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("AEGIRON_ROOT=", 0) != 0) env.push_back(std::move(entry));
  }
  env.push_back("AEGIRON_ROOT=" + root);
  return env;
}

// Starts program with args under the root, as uid when given, with pipes for its input and output.
inline std::shared_ptr<platform::proc::Child> spawn(const std::string& root, const std::string& program,
                                                   std::vector<std::string> args, std::optional<uid_t> uid = {}) {
  platform::proc::SpawnOptions options;
  options.path = program;
  options.argv = {program};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.environment = environmentFor(root);
  options.stdinMode = platform::proc::Stdio::Pipe;
  options.stdoutMode = platform::proc::Stdio::Pipe;
  if (uid) {
    options.uid = *uid;
    options.gid = *uid;
  }
  auto child = platform::proc::Child::spawn(std::move(options));
  EXPECT_TRUE(child.ok()) << program;
  return child ? child.value() : nullptr;
}

// The first line the child prints.
inline std::string firstLine(platform::proc::Child& child) {
  std::string line;
  char c;
  while (::read(child.stdoutFd(), &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The shared wait with the fixture's time-out: pred polled until it holds (true) or timeout passed.
template <class Pred>
bool waitUntil(Pred&& pred, std::chrono::milliseconds timeout = kWait) {
  return platform::testing::eventually(std::forward<Pred>(pred), timeout);
}

}  // namespace integration::system

// Every program of the system answers "--help" with its usage and ends, doing nothing else: no log,
// socket or state of its own under the root, whoever runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "aegiron_build_paths.h"
#include "platform/proc/Command.h"
#include "platform/testing/TempFolder.h"

namespace {

TEST(ProgramUsage, EveryProgramPrintsItsUsageOnHelpAndStartsNothing) {
  const std::string bin = std::string(AEGIRON_BINARY_DIR) + "/bin/";
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"AGDaemon", {"--help"}},     {"AGDaemonHelper", {"--help"}},
      {"Aegiron", {"--help"}},      {"AGMonitor", {"-h"}},
      {"AGUpdate", {"--help"}},     {"AGNetworkFilterExtension", {"--help"}},
      {"aglaunchd", {"--help"}},    {"agtestclient", {"--help"}},
      {"launchctl", {"help"}},
  };
  for (const auto& [program, args] : cases) {
    SCOPED_TRACE(program);
    if (!std::filesystem::exists(bin + program)) continue;  // a module left out of this build
    platform::testing::TempDir root;
    platform::testing::TempDir home;
    std::vector<std::string> argv = {bin + program};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::proc::CommandOptions options;
    options.timeout = std::chrono::seconds(60);
    options.environment = platform::proc::environmentWith("AEGIRON_ROOT", root.path());
    for (auto& entry : *options.environment)
      if (entry.rfind("HOME=", 0) == 0) entry = "HOME=" + home.path();
    auto run = platform::proc::runCommand(argv, options);
    ASSERT_TRUE(run) << run.error().description();
    EXPECT_TRUE(run->succeeded()) << run->standardError;
    EXPECT_EQ(run->standardOutput.rfind("usage: " + program, 0), 0u) << run->standardOutput;
    EXPECT_TRUE(std::filesystem::is_empty(root.path())) << "wrote under its root";
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "wrote into its home";
  }
}

}  // namespace

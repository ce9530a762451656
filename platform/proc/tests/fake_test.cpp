/*
 * Drives FakeProcesses, a process table in memory, through the calls a service would make. Records
 * are added first; signals then remove them and are logged, while commands and spawns are recorded
 * without running anything. The checks build on one another, so their order matters: later lookups
 * and counts depend on the earlier kills and runs.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "platform/proc/FakeProcesses.h"

namespace platform::proc {
namespace {

// What a service does with the facade: find processes by name and kill them, sparing itself.
int killByName(Processes& processes, const std::vector<std::string>& names) {
  int killed = 0;
  for (const auto& r : processes.list()) {
    // Skipped by pid, since another process may carry the same name.
    if (r.pid == processes.currentPid()) continue;
    if (std::find(names.begin(), names.end(), r.name) == names.end()) continue;
    if (processes.kill(r.pid, SIGKILL).ok()) ++killed;
  }
  return killed;
}

TEST(ProcFake, TableSignalsCommandsAndSpawns) {
  FakeProcesses fake(100);
  fake.add({.pid = 100, .ppid = 1, .uid = 0, .name = "Aegiron", .path = "/A/Aegiron"});
  fake.add({.pid = 200, .ppid = 1, .uid = 501, .name = "Aegiron", .path = "/B/Aegiron"});
  fake.add({.pid = 300, .ppid = 200, .uid = 501, .name = "AGMonitor", .path = ""});
  fake.add({.pid = 400, .ppid = 1, .uid = 501, .name = "other", .path = ""});

  // Pids 200 and 300 go; 100 matches by name but is the caller, and 400 has another name.
  EXPECT_EQ(killByName(fake, {"Aegiron", "AGMonitor"}), 2);
  EXPECT_EQ(fake.signalsSent(), (std::vector<FakeProcesses::Signal>{{200, SIGKILL}, {300, SIGKILL}}));
  EXPECT_EQ(fake.list().size(), 2u);
  EXPECT_EQ(fake.name(200), std::nullopt);
  EXPECT_EQ(fake.path(100), "/A/Aegiron");
  EXPECT_EQ(fake.path(300), std::nullopt);
  // The single uid of a record serves as the effective one.
  EXPECT_EQ(fake.identity(400)->effectiveUid, 501u);
  EXPECT_EQ(fake.identity(400)->parentPid, 1);
  Status gone = fake.kill(200, SIGKILL);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, ESRCH);

  // Without a handler a command still gets a result.
  EXPECT_TRUE(fake.run({"launchctl", "list"}).ok());
  fake.setCommandHandler([](const std::vector<std::string>& argv, const CommandOptions&) -> Result<CommandResult> {
    CommandResult r;
    r.standardOutput = "123\t0\tcom.veltrano.Aegiron.daemon\n";
    if (argv.size() > 1 && argv[1] == "load") r.termination = {Termination::Reason::Exit, 1};
    return r;
  });
  auto listed = fake.run({"launchctl", "list"});
  ASSERT_TRUE(listed.ok());
  EXPECT_NE(listed->standardOutput.find("Aegiron"), std::string::npos);
  EXPECT_FALSE(fake.run({"launchctl", "load", "/x.plist"})->succeeded());
  // The run made before the handler was set counts too: 1 + 2 = 3.
  EXPECT_EQ(fake.commandsRun().size(), 3u);
  EXPECT_EQ(fake.commandsRun()[2], (std::vector<std::string>{"launchctl", "load", "/x.plist"}));

  SpawnOptions spawn;
  spawn.argv = {"/A/daemon", "AGDaemonRuningInstallApp", "1.0"};
  // No spawn was prepared, so it fails, yet the request is kept for inspection.
  auto refused = fake.spawn(spawn);
  ASSERT_FALSE(refused.ok());
  ASSERT_EQ(fake.spawnsRequested().size(), 1u);
  EXPECT_EQ(fake.spawnsRequested()[0].argv, spawn.argv);
}

}  // namespace
}  // namespace platform::proc

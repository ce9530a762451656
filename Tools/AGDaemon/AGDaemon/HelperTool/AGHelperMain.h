// The helper tool's entry: log "main, entry...", redirect the log, listen on
// "com.veltrano.Aegiron.helper", finish an upgrade that its install mode left unfinished
// (AGUpgradeJournal.h; one still in progress is awaited up to kAGHelperUpgradeWait), load the
// daemon's launchd job, answer the connections already waiting (AGHelperActivity), log
// "main, exit..." and return 0.
#pragma once

#include <chrono>

inline constexpr std::chrono::milliseconds kAGHelperUpgradeWait{30000};

int AGHelperMain(int argc, char** argv);

// The helper tool's entry: log "main, entry...", redirect the log, listen on
// "com.veltrano.Aegiron.helper", load the daemon's launchd job, answer the connections already
// waiting (AGHelperActivity), log "main, exit..." and return 0.
#pragma once

int AGHelperMain(int argc, char** argv);

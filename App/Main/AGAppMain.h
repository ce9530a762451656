// The application's process entry (main), in this order:
//   0. a signed program's start, as the daemon's: the process is made non-dumpable, and the start
//      is refused (kAGRefusedToStart, said on standard error, in the log and, with a display, in a
//      message box) when a loader variable (LD_*, GCONV_PATH) is set;
//   1. the log goes to the product's log file (the user's "Library/Logs/Aegiron" when the
//      system's log folder cannot be written);
//   1b. one application per user (AGSingleInstance, in XDG_RUNTIME_DIR): a later start asks the
//      first to bring its main window forward and ends with 0;
//   2. the language: the texts are the Chinese ones already (nothing to switch);
//   2b. the secure channel's configuration from the bundle's "channel.plist" (ZULPelagonInitialize,
//      in the environment the development menu chose when it shows); without a valid one the
//      channel stays off and the log says why. The usage events (AGReport) become the channel's
//      feature records, reported as they come;
//   3. the daemon link, built once and installed (AGAppLink): the manager (which connects to the
//      daemon), a test connection to the helper (which brings the daemon's job up), then a new
//      daemon connection; the shared sender AGXpcManager is given the link's transport, and the
//      running utility the console user's home; an unreachable daemon is tried again in the
//      background (AGDaemonLink);
//   4. every argument logged as "args[%d] %s";
//   5. the start parameter from the launch word;
//   6. the application object (light look, the main queue on its event loop, the lifecycle
//      notifications), the delegate's two launch callbacks in order, and the event loop; a build
//      for tests (never a release) started with the word "-AGCrashForTest" crashes once the launch
//      has finished (the steps after the first paint included), with "-AGCrashAtFirstWindow" right
//      after the main window is shown.
// Returns the event loop's result.
#pragma once

#include <memory>

class AGAppServices;

// The exit status of a start refused for a loader variable.
inline constexpr int kAGRefusedToStart = 78;

int AGAppMain(int argc, char** argv, std::shared_ptr<AGAppServices> services = nullptr);

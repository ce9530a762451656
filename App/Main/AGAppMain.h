// The application's process entry (main), in this order:
//   1. the log goes to the product's log file (the user's "Library/Logs/Aegiron" when the
//      system's log folder cannot be written);
//   2. the language: the texts are the Chinese ones already (nothing to switch);
//   3. the daemon link: the manager (which connects to the daemon), a test connection to the
//      helper (which brings the daemon's job up), then a new daemon connection; the shared sender
//      AGXpcManager is given the link's transport, and the running utility the console user's home;
//   4. every argument logged as "args[%d] %s";
//   5. the start parameter from the launch word;
//   6. the application object (light look, the main queue on its event loop, the lifecycle
//      notifications), the delegate's two launch callbacks in order, and the event loop.
// Returns the event loop's result.
#pragma once

#include <memory>

class AGAppServices;

int AGAppMain(int argc, char** argv, std::shared_ptr<AGAppServices> services = nullptr);

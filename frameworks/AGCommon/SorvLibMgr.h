// The engine folder and the engine executable the daemon starts.
//
// The engine folder is "<R>/Library/Application Support/Aegiron/sorv". Its executables are "Sorv"
// and, after engine updates, "Sorv-<version>" (version: dot-separated numbers); the newest is the
// one with the highest version, plain "Sorv" counting as the oldest.
//
// The daemon runs the engine as root, so an executable is only used when neither it nor the
// engine folder (nor the support folder holding it) can be changed by other users: owned by root
// or by the daemon's own user, and not writable by group or others. Anything else is refused (and
// logged) as if it were missing; so is an executable that is a symbolic link.
#pragma once

#include <optional>
#include <string>

class SorvLibMgr {
 public:
  static constexpr const char* kExecutableName = "Sorv";

  // "<R>/Library/Application Support/Aegiron/sorv".
  static std::string sorvFolder();
  // The newest usable engine executable (an unusable newer one is passed over), or none.
  static std::optional<std::string> getNewestSorvExecutablePath();
  // Puts the newest engine in place after an update: makes it executable (mode 0755) when it was
  // moved in without the execute bits. True when it is then the engine to start.
  static bool deployNewSorv();
};

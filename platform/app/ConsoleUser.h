// The console user: the user whose session the application runs in, and that user's home folder
// under the root directory ("<R>/home/<name>").
//
// The name is AEGIRON_CONSOLE_USER when it is set and a valid user-folder name (the demo and the
// tests run every program as one user of their own root), else the name of the effective user.
// Tests may replace it in process (ScopedConsoleUser), which wins over the variable.
#pragma once

#include <optional>
#include <string>

namespace platform::app {

inline constexpr const char* kConsoleUserVariable = "AEGIRON_CONSOLE_USER";

std::string consoleUserName();
// platform::root::homeOf(consoleUserName()): "<R>/home/<name>".
std::string consoleUserHome();

class ScopedConsoleUser {
 public:
  explicit ScopedConsoleUser(const std::string& name);
  ~ScopedConsoleUser();
  ScopedConsoleUser(const ScopedConsoleUser&) = delete;
  ScopedConsoleUser& operator=(const ScopedConsoleUser&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace platform::app

// A display of its own for a test or a bench that shows windows: Xvfb on a free display number,
// with or without a window manager.
//
//   integration::XDisplay x(fx.path("/var/display"), true);   // Xvfb and openbox, ended with x
//   if (x.display().empty()) FAIL() << x.error();            // else "DISPLAY=" + x.display()
//
// Waiting: for the server's display number on its output and for the window manager's start-up
// file, each with a deadline; nothing sleeps.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/proc/Child.h"
#include "tests/integration/DaemonFixture.h"

namespace integration {

// A display of its own, as a desktop has it: Xvfb on a free display number (it names it on its
// standard output) with a window manager (openbox, which stacks, focuses and frames the windows),
// both ended with the test; or the bare server without one. folder: where the window manager keeps
// its files.
class XDisplay {
 public:
  XDisplay(const std::string& folder, bool windowManager) {
    platform::proc::SpawnOptions options;
    options.path = "/usr/bin/Xvfb";
    options.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"};
    options.stdinMode = platform::proc::Stdio::Null;
    options.stdoutMode = platform::proc::Stdio::Pipe;
    options.stderrMode = platform::proc::Stdio::Null;
    auto child = platform::proc::Child::spawn(std::move(options));
    if (!child) {
      error_ = child.error().description();
      return;
    }
    server_ = child.value();
    // The number, then a line end, once the server listens.
    std::string number;
    pollfd p{server_->stdoutFd(), POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[16];
      ssize_t n = ::read(server_->stdoutFd(), buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, size_t(n));
    }
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
    if (number.empty()) {
      error_ = "Xvfb named no display";
      return;
    }
    if (!windowManager) {
      display_ = ":" + number;
      return;
    }
    // The window manager; it runs its start-up command once it manages the screen.
    std::filesystem::create_directories(folder);
    std::string started = folder + "/wm-started";
    platform::proc::SpawnOptions wm;
    wm.path = "/usr/bin/openbox";
    wm.argv = {"openbox", "--sm-disable", "--startup", "/usr/bin/touch " + started};
    wm.environment = std::vector<std::string>{"DISPLAY=:" + number, "HOME=" + folder, "PATH=/usr/bin:/bin",
                                              "XDG_CONFIG_HOME=" + folder + "/config", "XDG_CACHE_HOME=" + folder + "/cache"};
    wm.stdinMode = wm.stdoutMode = wm.stderrMode = platform::proc::Stdio::Null;
    auto manager = platform::proc::Child::spawn(std::move(wm));
    if (!manager) {
      error_ = "no window manager: " + manager.error().description();
      return;
    }
    manager_ = manager.value();
    // The file's arrival in its folder ends the wait.
    integration::LogWatcher arrival(started);
    if (!arrival.waitFor([&](const std::vector<std::string>&) { return std::filesystem::exists(started); }, std::chrono::seconds(20))) {
      error_ = "the window manager did not start";
      return;
    }
    display_ = ":" + number;
  }
  ~XDisplay() {
    for (auto* child : {&manager_, &server_})
      if (*child && (*child)->isRunning()) {
        (*child)->terminate();
        (*child)->waitForExit();
      }
  }
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }

 private:
  std::shared_ptr<platform::proc::Child> server_, manager_;
  std::string display_, error_;
};

}  // namespace integration

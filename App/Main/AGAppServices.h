// What the application delegate calls out to: each member is one call site of start-up, the menu
// or termination, and the default implementation is the real one (the shared framework, the
// channel, the crash SDK, the desktop, the daemon link). Tests override members to record the
// calls and script the answers, so the launch sequence runs without those collaborators.
//
// Threads: runConnectionTest() is called on a global queue; everything else on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/AppWorkspace.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/value/Value.h"

class AGMainWindowController;

class AGAppServices {
 public:
  virtual ~AGAppServices();

  // Has the transfer library (libcurl) loaded on a thread of its own, ahead of the first request.
  virtual void loadNetworking();

  // Crash, usage and profile reporting.
  virtual void installCrashCapture();                          // Fennic installCrashCapture
  virtual void startCrashReporting(const std::string& appId);  // Fennic startWithAppId:
  virtual void reportProfile();                                // DornProfileServer reportProfile
  virtual void reportInitialize();                             // AGReport initialize
  virtual void reportUninitialize();                           // AGReport uninitialize
  virtual void reportButtonClick(int64_t eventId);             // AGReport reportButtonClick:

  // The daemon link.
  virtual void sendMessage(const platform::Value& payload, uint64_t messageId, uint64_t fromClient);  // AGXpcManager
  // One connection test: a new daemon connection, then testConnectionWithReply:; true for "OK".
  virtual bool runConnectionTest();
  // Waits (bounded) for the envelopes already handed to the daemon link to leave.
  virtual void flushDaemonLink();

  // The shared framework's state.
  virtual std::string homeDirectory();                 // "~" expanded (getUserHomePath)
  virtual std::optional<std::string> userHomeDir();    // AGAppRunningUtil userHomeDir
  virtual void loadLocalConfig();                      // AGLocalConfig getInstance
  virtual void setPinCode(const std::string& code);    // AGLocalConfig pinCodeStr
  virtual std::shared_ptr<platform::defaults::UserDefaults> userDefaults();
  virtual bool launchAppWithBundleId(const std::string& bundleId, const std::string& path,
                                     const std::vector<std::string>& configuration);  // AGAppRunningUtil

  // The desktop.
  virtual void applyLightAppearance();  // the light look for every window (NSAppearanceNameAqua)
  virtual platform::app::AppWorkspace& workspace();
  virtual void activateApplication();  // ignoring other applications
  virtual void terminate();            // ends the application's event loop

  // The channel and the parental-control manager.
  virtual std::string channelGUID();
  virtual bool channelIsReleaseEnv();
  // The development menu: whether it shows (AGDevelopSettings), the channel environments it
  // offers and the one in use (by name), and a switch to another one, remembered for the next start.
  virtual bool developMenuEnabled();
  virtual std::vector<std::string> channelEnvironments();
  virtual std::string currentChannelEnvironment();
  virtual platform::Status switchChannelEnvironment(const std::string& name);
  virtual void pcmInitialize();
  virtual void pcmReportDeviceInfo();

  // Notification centres.
  virtual platform::notify::DistributedNotificationCenter& distributedCenter();
  virtual platform::notify::NotificationCenter& localCenter();

  // The main window: the font configuration is read ahead on a global queue from the start of the
  // process's main on (while the channel, the daemon link and the application are made), and the
  // window, whose texts are measured as it is built, is made once that read is over.
  virtual void prepareFonts();
  virtual std::unique_ptr<AGMainWindowController> createMainWindowController();
};

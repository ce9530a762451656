// The monitor watchdog: while a team user is registered, every 10 s on the main run loop, the
// monitor login item is launched when it does not run.
//
// - start (at the daemon's start and on message 606): when no timer exists and a team user is
//   registered, logs "start monitor app" and adds the repeating 10-s timer; the first check runs
//   10 s later. With a timer it logs "timer has started..." and keeps the one it has.
// - stop (message 605): the timer is invalidated and dropped.
// - deleteDevice (message 621 or the distributed notification "DeleteDeviceNotify"): forgets the team
//   user, stops the watch and removes the enrolment file "<home>/Library/Application
//   Support/Aegiron/code.txt" of the stored home folder (reached without following links).
// - The check: with a team user and no running application "com.veltrano.Aegiron.monitor", logs
//   "monitor not running" and launches "<R>/Applications/Aegiron.app/Contents/Library/LoginItems/
//   AGMonitor.app" with no arguments, without activating it, as the console user (the user of the
//   active graphical session, AGConsoleUser.h; without one no monitor is started); then logs
//   "open monitor". 605, 606 and 621 reach the watchdog only from root or an administrator
//   (message table): the watch keeps the team's monitor running for the whole machine, so no
//   ordinary user may stop it, nor start it against an administrator's stop.
//
// One timer: the test for an existing timer and its creation both run on the main queue (as do
// stop and the timer's callbacks), so messages arriving together on other threads can never make
// two timers.
//
// "DeleteDeviceNotify" is a broadcast anybody on the machine can post: it is obeyed only when the
// kernel says it came from a process running as root; any other is ignored, logged at most once a
// minute for each user (then with the count left out).
//
// Thread-safety: every member may be called from any thread; the work is done on the main queue.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Tools/AGDaemon/AGDaemon/Common/AGDaemonCollaborators.h"
#include "frameworks/AGCommon/AGUserInfoManager.h"
#include "frameworks/AGCommon/AGXpcMessageHandleDelegate.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/runloop/RunLoop.h"

class AGXpcService;

inline constexpr const char* kAGMonitorBundleIdentifier = "com.veltrano.Aegiron.monitor";

// Every collaborator is required: the task refuses an environment that lacks one
// (std::invalid_argument naming it).
struct AGTimingTaskEnvironment {
  std::function<bool()> isUserInfoExist;
  std::function<void()> deleteUserInfo;
  std::function<std::optional<std::string>()> userHomeDir;
  std::function<bool()> isMonitorRunning;
  // Starts the monitor; the error when it could not.
  std::function<platform::Status()> launchMonitor;
  // Whether a notification posted by pid running as uid may make the daemon forget the team user.
  std::function<bool(pid_t pid, uid_t uid)> mayDeleteDevice;
  platform::dispatch::Queue mainQueue = platform::dispatch::Queue::main();
  platform::runloop::RunLoop* runLoop = nullptr;  // where the timer runs (the daemon's: the main run loop)
  // Where "DeleteDeviceNotify" is observed.
  platform::notify::DistributedNotificationCenter* notificationCenter = nullptr;
};

class AGTimingTask : public AGXpcMessageHandleDelegate {
 public:
  static constexpr platform::clock::Duration kInterval = std::chrono::seconds(10);

  static constexpr const char* kInstalledName = "AGTimingTask";
  // The instance the composition root installed (std::logic_error when none is).
  static AGTimingTask& sharedInstance();
  static void installShared(std::shared_ptr<AGTimingTask> instance);
  // The daemon's: team user of AGUserInfoManager, the root's user-home state and workspace (running
  // applications, launches as the console user), the default notification centre.
  static AGTimingTaskEnvironment daemonEnvironment(const AGDaemonCollaborators& collaborators);

  // Registers with service (when given) and observes the notification.
  AGTimingTask(AGTimingTaskEnvironment environment, AGXpcService* service);
  ~AGTimingTask() override;
  AGTimingTask(const AGTimingTask&) = delete;
  AGTimingTask& operator=(const AGTimingTask&) = delete;

  void start();
  void stop();
  void deleteDevice();
  void checkMonitorAppExist();
  void launchMonitor();

  AGMessageOwner messageOwner() const override { return AGMessageOwner::Watchdog; }
  void didReceiveMessageId(uint64_t messageId, const platform::Value& messageData, uint64_t from,
                           const AGPeerIdentity& sender) override;
  void onDeleteDeviceNotification(const platform::notify::DistributedNotification& notification);

  bool isStarted() const;
  bool hasTimer() const;

 private:
  void onMain(std::function<void()> fn);
  void startOnMain();
  void stopOnMain();
  void removeEnrolmentFile();

  AGTimingTaskEnvironment env_;
  AGXpcService* service_ = nullptr;
  std::optional<platform::notify::ObserverToken> observer_;
  platform::log::RateLimit ignored_{std::chrono::minutes(1)};
  mutable std::mutex mu_;
  platform::runloop::Timer timer_;
  bool isStarted_ = false;
  // Blocks posted to the main queue check it, so none runs after the destructor.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

/*
 * Keeps the monitor app running while user info is stored: a repeating timer checks for the app
 * and launches it when it is missing. Messages from the service and a distributed notification
 * start the watch, stop it, or delete the device, which also removes the stored user info and the
 * enrolment file. Timer changes are made on the main queue, and a mutex lets other threads read
 * the state. What the task needs from the system comes in as an environment of callbacks, with the
 * daemon's own set built here.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/Task/AGTimingTask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "Tools/AGDaemon/AGDaemon/Common/AGRequiredCollaborators.h"
#include "frameworks/AGCommon/AGAppRunningUtil.h"
#include "frameworks/AGCommon/AGConsoleUser.h"
#include "frameworks/AGCommon/AGInstalled.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGUserInfoManager.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/clock/Clock.h"
#include "platform/fs/FileSystem.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"
#include "platform/workspace/Workspace.h"

namespace {

// Below the home, where the root's table puts the home's "Library/Application Support/Aegiron".
const std::string kEnrolmentFolder = platform::root::belowHome("Library/Application Support/Aegiron");
constexpr const char* kEnrolmentFile = "code.txt";

}  // namespace

AGTimingTask& AGTimingTask::sharedInstance() { return AGInstalled<AGTimingTask>::get(); }

void AGTimingTask::installShared(std::shared_ptr<AGTimingTask> instance) {
  AGInstalled<AGTimingTask>::install(std::move(instance));
}

// Checks the collaborators up front, so a missing one throws at setup instead of failing in a
// later timer tick.
AGTimingTaskEnvironment AGTimingTask::daemonEnvironment(const AGDaemonCollaborators& c) {
  if (!c.userHome) throw std::invalid_argument("AGTimingTask::daemonEnvironment: userHome is not set");
  if (!c.workspace) throw std::invalid_argument("AGTimingTask::daemonEnvironment: workspace is not set");
  if (!c.processes) throw std::invalid_argument("AGTimingTask::daemonEnvironment: processes is not set");
  AGTimingTaskEnvironment env;
  // The home and workspace pointers are captured raw by the callbacks below, so both objects must
  // outlive the environment.
  AGAppRunningUtil* home = c.userHome;
  platform::workspace::Workspace* workspace = c.workspace;
  // Asked at each use, so a home folder that changes later is picked up.
  auto homeDir = [home]() -> std::optional<std::string> { return home->userHomeDir(); };
  env.isUserInfoExist = [] { return AGUserInfoManager::isUserInfoExist(); };
  env.deleteUserInfo = [] { AGUserInfoManager::sharedManager().deleteUserInfo(); };
  env.userHomeDir = homeDir;
  // The product's own monitor: a copy of its bundle elsewhere (another install's, one left in a
  // download folder) is not the login item this watchdog keeps running, and neither is one that
  // another user than the console user runs.
  env.isMonitorRunning = [workspace, processes = c.processes] {
    const std::string bundle = platform::root::path(kAGMonitorBundlePath);
    auto console = AGActiveConsoleUid();
    for (const auto& app : workspace->runningApplicationsWithBundleIdentifier(kAGMonitorBundleIdentifier)) {
      if (app.bundlePath != bundle) continue;
      // With no console user there is no owner to compare, so a running copy at the right path is
      // enough.
      if (!console) return true;
      // A process whose identity cannot be read is passed over and the search goes on with the
      // next one.
      auto identity = processes->identity(app.pid);
      if (identity && identity->effectiveUid == *console) return true;
    }
    return false;
  };
  env.launchMonitor = [workspace, homeDir]() -> platform::Status {
    platform::workspace::LaunchOptions options;
    // When not root, the options keep their defaults and the monitor starts without a change of
    // user.
    if (::geteuid() == 0) {
      // Only as the user of the active graphical session: the stored home folder names whoever sent
      // it last, and the monitor of the machine is the console user's.
      auto user = AGActiveConsoleUser(homeDir());
      if (!user)
        return platform::Error::withDescription("AGTimingTask", 1,
                                                "no graphical session is active: the monitor is not started as root");
      // User, group and environment are set together, so the app does not start under the user's
      // id with root's group or variables.
      options.uid = user->uid;
      options.gid = user->gid;
      options.environment = AGEnvironmentForUser(*user);
    }
    auto pid = workspace->launchApplication(platform::root::path(kAGMonitorBundlePath), options);
    if (!pid) return pid.error();
    return {};
  };
  // Forgetting the team user stops the watch for the whole machine: root's word only, as for 621
  // from an ordinary user. The uid is the kernel's word on the datagram.
  env.mayDeleteDevice = [](pid_t, uid_t uid) { return uid == 0; };
  env.runLoop = &platform::runloop::RunLoop::main();
  env.notificationCenter = &platform::notify::DistributedNotificationCenter::defaultCenter();
  return env;
}

namespace {

// Runs before the constructor registers anything, and hands over each member's name with the
// check.
void requireComplete(const AGTimingTaskEnvironment& env) {
  const auto require = AGRequiredCollaborators("AGTimingTaskEnvironment");
  require(bool(env.isUserInfoExist), "isUserInfoExist");
  require(bool(env.deleteUserInfo), "deleteUserInfo");
  require(bool(env.userHomeDir), "userHomeDir");
  require(bool(env.isMonitorRunning), "isMonitorRunning");
  require(bool(env.launchMonitor), "launchMonitor");
  require(bool(env.mayDeleteDevice), "mayDeleteDevice");
  require(bool(env.runLoop), "runLoop");
  require(bool(env.notificationCenter), "notificationCenter");
}

}  // namespace

// The service may be null; the task then hears the notification and direct calls. A service that
// is given must outlive the task, because the destructor uses it again.
AGTimingTask::AGTimingTask(AGTimingTaskEnvironment environment, AGXpcService* service)
    : env_(std::move(environment)), service_(service) {
  requireComplete(env_);
  if (service_) service_->addMessageHandlerDeleagte(static_cast<AGXpcMessageHandleDelegate*>(this));
  platform::notify::DistributedNotificationCenter::ObserverOptions options;
  // Delivers the notification on the main queue, where the timer is handled too.
  options.queue = env_.mainQueue;
  // Callbacks hold a weak token beside the raw this, so one that arrives after the destructor has
  // reset alive_ does nothing.
  std::weak_ptr<bool> alive = alive_;
  auto token = env_.notificationCenter->addObserver(
      kAGDeleteDeviceNotify,
      [this, alive](const platform::notify::DistributedNotification& n) {
        if (alive.lock()) onDeleteDeviceNotification(n);
      },
      options);
  if (token) {
    observer_ = token.value();
  } else {
    // Not fatal: the watch and the service messages work without the observer, and observer_ stays
    // empty so the destructor has nothing to remove.
    AG_LOG("cannot observe %s: %@", kAGDeleteDeviceNotify, token.error());
  }
}

// The order matters: first the sources of new calls are unregistered, then the token is reset so
// blocks already queued do nothing, and last the timer is stopped.
AGTimingTask::~AGTimingTask() {
  if (observer_) env_.notificationCenter->removeObserver(*observer_);
  if (service_) service_->removeMessageHandlerDeleagte(this);
  alive_.reset();
  std::lock_guard lock(mu_);
  timer_.invalidate();
}

// On the main queue the work is done before this returns; from another thread it is only queued.
// After stop() on another thread, isStarted() may therefore still be true for a moment.
void AGTimingTask::onMain(std::function<void()> fn) {
  if (env_.mainQueue.isCurrent()) {
    fn();
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  env_.mainQueue.async([alive, fn = std::move(fn)] {
    if (alive.lock()) fn();
  });
}

void AGTimingTask::start() {
  onMain([this] { startOnMain(); });
}

void AGTimingTask::startOnMain() {
  {
    // Held just for the check, so the environment callbacks below run without the mutex.
    std::lock_guard lock(mu_);
    // A second start keeps the running timer instead of adding another one.
    if (timer_.isValid()) {
      AG_LOG("timer has started...");
      return;
    }
  }
  // Without user info no timer is made, and nothing here tries again: start has to be called once
  // the info exists.
  if (!env_.isUserInfoExist()) return;
  AG_LOG("start monitor app");
  std::weak_ptr<bool> alive = alive_;
  // The start does not check the monitor itself; that is left to the timer, which repeats every
  // kInterval.
  auto timer = env_.runLoop->addTimer(kInterval, true, [this, alive](const platform::runloop::Timer&) {
    if (alive.lock()) checkMonitorAppExist();
  });
  std::lock_guard lock(mu_);
  timer_ = timer;
  isStarted_ = true;
}

void AGTimingTask::stop() {
  onMain([this] { stopOnMain(); });
}

// May be called when nothing is running. Clearing the timer lets a later start create a new one.
void AGTimingTask::stopOnMain() {
  std::lock_guard lock(mu_);
  timer_.invalidate();
  timer_ = {};
  isStarted_ = false;
}

// User info goes first: stop may only be queued, and a tick that comes before it finds no user and
// launches nothing.
void AGTimingTask::deleteDevice() {
  AG_LOG("received delete device notification");
  env_.deleteUserInfo();
  stop();
  removeEnrolmentFile();
}

void AGTimingTask::removeEnrolmentFile() {
  auto home = env_.userHomeDir();
  if (!home || home->empty()) return;
  // Used for the log and the error text; the removal itself goes through the opened folder.
  std::string path = *home + "/" + kEnrolmentFolder + "/" + kEnrolmentFile;
  // The home is the user's: a link anywhere on the way must not lead the removal elsewhere.
  auto folder = platform::fs::openBeneath(*home, kEnrolmentFolder, O_RDONLY | O_DIRECTORY);
  if (!folder) {
    // A missing folder just means there is no enrolment file, so it is not logged.
    if (folder.error().code != ENOENT) AG_LOG("error = %@", folder.error());
    return;
  }
  struct stat st {};
  // Looks at the entry itself and not at a link's target. If it cannot be read, most simply
  // because it is absent, there is nothing to remove.
  if (::fstatat(folder->get(), kEnrolmentFile, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  AG_LOG("remove code txt: %@", path);
  // unlinkat needs AT_REMOVEDIR for a directory, and removes one only when it is empty.
  if (::unlinkat(folder->get(), kEnrolmentFile, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
    AG_LOG("error = %@", platform::fs::posixError(errno, "remove", path));
}

// Runs on each tick. If the user info is gone the tick does nothing, but the timer goes on, so the
// watch resumes if the info comes back.
void AGTimingTask::checkMonitorAppExist() {
  if (!env_.isUserInfoExist()) return;
  if (env_.isMonitorRunning()) return;
  AG_LOG("monitor not running");
  launchMonitor();
}

void AGTimingTask::launchMonitor() {
  platform::Status launched = env_.launchMonitor();
  // A failed launch is just logged; the next tick finds the monitor still missing and tries again.
  if (!launched) AG_LOG("error = %@", launched.error());
  AG_LOG("open monitor");
}

// May arrive off the main queue, since start and stop move there themselves. For a deleted device,
// the info and the file are removed on the calling thread.
void AGTimingTask::didReceiveMessageId(uint64_t messageId, const platform::Value&, uint64_t, const AGPeerIdentity&) {
  switch (messageId) {
    case kAGMsgStopWatchMonitor:
      AG_LOG_PLAIN("recevied msg, stop monitor app");
      stop();
      break;
    case kAGMsgStartWatchMonitor:
      AG_LOG_PLAIN("recevied msg, start monitor app");
      start();
      break;
    case kAGMsgDeviceDeleted:
      AG_LOG_PLAIN("recevied msg, device delete");
      deleteDevice();
      break;
    default:
      break;
  }
}

// Acts on the notification when the environment accepts its sender, and otherwise just logs it.
void AGTimingTask::onDeleteDeviceNotification(const platform::notify::DistributedNotification& n) {
  if (!env_.mayDeleteDevice(n.senderPid, n.senderUid)) {
    // Limits the log per user id, so repeated notifications from one user do not flood it. The
    // notification is ignored whether or not a line is written.
    auto decision = ignored_.decide(n.senderUid, platform::clock::now());
    if (!decision.write) return;
    // Reports the skipped ones first: with 4 left out, one line gives that count and the next
    // describes the current sender.
    if (decision.leftOut)
      AG_LOG("%llu more of user %u were ignored since the last one logged", (unsigned long long)decision.leftOut,
             unsigned(n.senderUid));
    AG_LOG("%s from pid %d (uid %u) is not root's: ignored", kAGDeleteDeviceNotify,
           int(n.senderPid), unsigned(n.senderUid));
    return;
  }
  deleteDevice();
}

bool AGTimingTask::isStarted() const {
  std::lock_guard lock(mu_);
  return isStarted_;
}

// Asks the timer itself, while isStarted returns the flag set by start and stop.
bool AGTimingTask::hasTimer() const {
  std::lock_guard lock(mu_);
  return timer_.isValid();
}

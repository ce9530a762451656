/*
 * Samples the process's memory figures from a repeating timer and hands the newest one to the
 * persistent store, where the next run finds it. A tick replaces the sample in memory and decides
 * under the mutex whether a write is due; the save itself runs with the mutex released. Ticks, the
 * stop path and the termination handler share one write routine, which skips a sample already
 * handed over. Enabling has to read the stored entry before the timer starts, because the first
 * tick may overwrite the same key.
 */
#include "crashreport/monitor/FNCMemoryMonitorManager.h"

#include "crashreport/core/FNCEnvironmentInfo.h"
#include "crashreport/env/FNCDevice.h"
#include "crashreport/env/FNCDiagnostics.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/dispatch/Semaphore.h"

namespace fennic {

using platform::Value;

std::shared_ptr<FNCMemoryMonitorManager> FNCMemoryMonitorManager::sharedManager() {
  static auto* manager = new std::shared_ptr<FNCMemoryMonitorManager>(create({}));  // lives for the process
  return *manager;
}

std::shared_ptr<FNCMemoryMonitorManager> FNCMemoryMonitorManager::create(Environment environment) {
  return std::make_shared<FNCMemoryMonitorManager>(Key{}, std::move(environment));
}

FNCMemoryMonitorManager::FNCMemoryMonitorManager(Key, Environment environment)
    : FNCAbstractModule(environment.store), env_(std::move(environment)) {
  // Filled in once here, so tick() can call the function without testing it for null.
  if (!env_.memoryInfo) env_.memoryInfo = [] { return FNCDevice::currentDevice().getProcessMemoryInfo(); };
}

FNCMemoryMonitorManager::~FNCMemoryMonitorManager() {
  std::unique_ptr<platform::dispatch::DispatchTimer> timer;
  {
    std::lock_guard g(mutex_);
    for (auto token : observers_) center().removeObserver(token);
    // The timer is moved out under the lock and cancelled after it, so the cancel never runs while
    // holding the mutex a tick needs.
    timer = std::move(timer_);
  }
  if (timer) timer->cancel();
}

platform::notify::NotificationCenter& FNCMemoryMonitorManager::center() const {
  return env_.center ? *env_.center : platform::notify::NotificationCenter::defaultCenter();
}

bool FNCMemoryMonitorManager::enableModule() {
  setJobFinished(false);
  {
    std::lock_guard g(mutex_);
    // Read once per instance: after a disable and a second enable the key holds a sample of this
    // run, which must not replace the previous run's.
    if (!previousRead_) {
      previousRead_ = true;
      Value stored = store().fetchValueForKey(std::string(FNCPersistentMemoryInfo));
      if (const std::string* s = stored.asString()) previous_ = *s;
    }
    if (observers_.empty()) {
      // The callbacks hold a weak reference, so neither the notification centre nor the timer
      // keeps the sampler alive; the cast is needed because shared_from_this() yields the base
      // type.
      std::weak_ptr<FNCAbstractModule> weak = shared_from_this();
      auto self = [weak] { return std::static_pointer_cast<FNCMemoryMonitorManager>(weak.lock()); };
      observers_.push_back(center().addObserver(std::string(FNCCrashedNotification),
                                                [self](const platform::notify::Notification&) {
                                                  if (auto me = self()) me->stopSampling();
                                                }));
      observers_.push_back(center().addObserver(
          std::string(FNCApplicationLifecycleChangedNotification), [self](const platform::notify::Notification& n) {
            auto info = n.object.objectAs<FNCEnvironmentInfo>();
            if (auto me = self(); me && info && info->lastEvent() == 6) me->writeLatest(true);
          }));
    }
    // After a crash notification the observers are still registered but the timer is gone, so
    // enabling again restarts only the timer.
    if (!timer_) {
      std::weak_ptr<FNCAbstractModule> weak = shared_from_this();
      timer_ = std::make_unique<platform::dispatch::DispatchTimer>(
          platform::dispatch::Queue::global(), env_.dumpMemoryInterval, platform::clock::Duration(0), [weak] {
            if (auto me = std::static_pointer_cast<FNCMemoryMonitorManager>(weak.lock())) me->tick();
          });
      timer_->start();
    }
  }
  setEnable(true);
  setJobFinished(true);
  return true;
}

bool FNCMemoryMonitorManager::disableModule() {
  setJobFinished(false);
  {
    std::lock_guard g(mutex_);
    for (auto token : observers_) center().removeObserver(token);
    observers_.clear();
  }
  stopSampling();
  setEnable(false);
  setJobFinished(true);
  return true;
}

void FNCMemoryMonitorManager::tick() {
  auto info = env_.memoryInfo();
  // A failed reading keeps the earlier sample and does not count in samples_.
  if (!info) return;
  bool write = false;
  {
    std::lock_guard g(mutex_);
    ++samples_;
    latest_ = std::move(info);
    latestWritten_ = false;
    const auto now = platform::clock::now();
    // With the defaults, ticks come at 0, 400, 800 ms and so on: the first writes because
    // lastWrite_ is empty, the one at 4800 ms is too early, and the one at about 5200 ms writes
    // again.
    write = !lastWrite_ || now - *lastWrite_ >= env_.persistInterval;
  }
  if (write) writeLatest(false);
}

void FNCMemoryMonitorManager::writeLatest(bool wait) {
  std::string sample;
  {
    std::lock_guard g(mutex_);
    if (!latest_ || latestWritten_) return;
    // Marked under the lock before the save starts, so two callers arriving together do not both
    // write the same sample.
    latestWritten_ = true;
    lastWrite_ = platform::clock::now();
    sample = *latest_;
  }
  // The completion captures its own copy of the semaphore, so it can still signal after a
  // timed-out wait has returned.
  platform::dispatch::Semaphore written(0);
  store().saveValue(Value(sample), Value(std::string(FNCPersistentMemoryInfo)), true,
                    [written](const std::optional<platform::Error>&) { written.signal(); });
  if (wait && !written.waitFor(env_.terminateWriteWait))
    FNC_LOG_ALWAYS("[Fennic][Error] the memory sample was not written in time");
}

void FNCMemoryMonitorManager::stopSampling() {
  std::unique_ptr<platform::dispatch::DispatchTimer> timer;
  {
    std::lock_guard g(mutex_);
    // Taking the timer out makes stopping idempotent: when a crash notification is followed by
    // disabling, the second call finds null and returns without another write.
    timer = std::move(timer_);
  }
  if (!timer) return;
  timer->cancel();
  FNC_LOG_DEBUG("[Fennic][Info] MemoryMonitorThread is canceled");
  // Saves the sample taken since the last periodic write, which the interval would otherwise have
  // held back.
  writeLatest(false);
}

double FNCMemoryMonitorManager::dumpMemoryInterval() const {
  return std::chrono::duration<double, std::milli>(env_.dumpMemoryInterval).count();
}

bool FNCMemoryMonitorManager::isSampling() const {
  std::lock_guard g(mutex_);
  return timer_ != nullptr;
}

std::optional<std::string> FNCMemoryMonitorManager::previousSessionMemoryInfo() const {
  std::lock_guard g(mutex_);
  return previous_;
}

std::optional<std::string> FNCMemoryMonitorManager::lastMemoryInfo() const {
  std::lock_guard g(mutex_);
  return latest_;
}

uint64_t FNCMemoryMonitorManager::samples() const {
  std::lock_guard g(mutex_);
  return samples_;
}

}  // namespace fennic

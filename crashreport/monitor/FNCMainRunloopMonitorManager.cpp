/*
 * Runs a watchdog over the main loop: one side stores the loop's activity and signals, the other
 * waits for these signals on its own thread and treats silence during work as a possible stall.
 * Settings come from the stored strategy and the configuration, and later strategy changes arrive
 * through the store's notification. Enabling must start the observer before the thread, because
 * the thread copies the semaphore that the observer's start creates. A confirmed stall flows from
 * the main thread's stack comparison to an all-thread sample, a packaged record and the link's job
 * queue. The event-dispatch state is shared by the whole process, while the rest of the timing
 * state belongs to the manager.
 */
#include "crashreport/monitor/FNCMainRunloopMonitorManager.h"

#include <pthread.h>

#include <cctype>
#include <chrono>

#include "crashreport/core/FNCSDKManager.h"
#include "crashreport/crash/capture/FNCCrashReport.h"
#include "crashreport/env/FNCDiagnostics.h"
#include "crashreport/model/FNCWireModel.h"
#include "crashreport/monitor/FNCBlockLogic.h"
#include "crashreport/monitor/FNCMonitorCrashLink.h"
#include "platform/app/EventDispatch.h"
#include "platform/app/MainLoopActivity.h"
#include "platform/dispatch/Queue.h"

namespace fennic {

using platform::Value;
namespace runloop = platform::runloop;

namespace {

// The event dispatch in progress: its start (microseconds since 1970, one atomic so that a reader
// never sees half a time) and whether it runs.
std::atomic<int64_t> tvEventMicros{0};
// Only this flag is cleared when a dispatch ends; the start time stays behind, so it means
// something only while the flag is true.
std::atomic<bool> eventStart{false};
// A stall report is being built.
std::atomic<bool> g_FNCRunloopDataGenerating{false};

// The main thread works between these activities and its next change (blocks, timers, sources).
bool isBusyActivity(uint64_t activity) {
  // Silence in other activities is no stall: a loop asleep for lack of work sends no signals
  // either.
  return activity == runloop::kRunLoopBeforeSources || activity == runloop::kRunLoopAfterWaiting;
}

int64_t timeOfDayMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(platform::clock::wallNow().time_since_epoch()).count();
}

// Splits by quotient and remainder: 5250000 becomes 5 s and 250000 microseconds.
timeval toTimeval(int64_t micros) {
  timeval tv{};
  tv.tv_sec = micros / 1000000;
  tv.tv_usec = micros % 1000000;
  return tv;
}

// A value-map entry as an integer: a number, or a text's leading (signed) digits after blanks.
std::optional<int64_t> integerReading(const Value& value) {
  if (value.isNull()) return std::nullopt;
  if (value.isNumber()) return value.int64Value();
  const std::string* s = value.asString();
  if (!s) return std::nullopt;
  size_t i = 0;
  while (i < s->size() && std::isspace(static_cast<unsigned char>((*s)[i]))) ++i;
  bool negative = false;
  if (i < s->size() && ((*s)[i] == '+' || (*s)[i] == '-')) negative = (*s)[i++] == '-';
  int64_t n = 0;
  for (; i < s->size() && std::isdigit(static_cast<unsigned char>((*s)[i])); ++i) {
    // Up to this bound n * 10 + 9 still fits in int64_t, so the next line can't overflow whatever
    // the digit.
    if (n > (INT64_MAX - 9) / 10) break;  // saturate instead of overflowing
    n = n * 10 + ((*s)[i] - '0');
  }
  return negative ? -n : n;
}

}  // namespace

std::shared_ptr<FNCMainRunloopMonitorManager> FNCMainRunloopMonitorManager::sharedManager() {
  // The pointer is never deleted, so no static destructor ends the manager while other threads may
  // still use it at process exit.
  static auto* manager = new std::shared_ptr<FNCMainRunloopMonitorManager>(create({}));  // lives for the process
  return *manager;
}

std::shared_ptr<FNCMainRunloopMonitorManager> FNCMainRunloopMonitorManager::create(Environment environment) {
  return std::make_shared<FNCMainRunloopMonitorManager>(Key{}, std::move(environment));
}

FNCMainRunloopMonitorManager::FNCMainRunloopMonitorManager(Key, Environment environment)
    : FNCAbstractModule(environment.store), env_(std::move(environment)) {
  // The stored strategy is applied before the configuration is read, so an accepted configured
  // timeout replaces the strategy's threshold. A strategy notified later replaces it again.
  Value stored = store().fetchValueForKey(std::string(FNCPersistentStrategy));
  if (auto strategy = stored.objectAs<FNCWexoStrategy>()) updateStrategy(*strategy);
  double timeout = 0;
  if (env_.monitorTimeout) timeout = *env_.monitorTimeout;
  else if (auto config = FNCSDKManager::sharedManager().config()) timeout = config->monitorTimeout;
  const double ms = timeout * 1000;
  // A timeout of 3 s gives 3000 and is taken; 0.1 s gives 100 and is ignored, as is the 0 left
  // when no timeout is configured.
  if (ms > 199 && ms < 10000) runloopTimeoutThreshold_ = ms;
}

FNCMainRunloopMonitorManager::~FNCMainRunloopMonitorManager() {
  // The thread works on a raw pointer to this object, and destroying a joinable std::thread
  // terminates the process, so it has to be stopped before the members go.
  stopMonitorThread();
  stopRunloopObserver();
}

FNCRequestEnvironment FNCMainRunloopMonitorManager::requestEnvironment() const {
  FNCRequestEnvironment env;
  env.store = env_.store;  // the jobs keep their files beside the monitor's state
  return env;
}

std::shared_ptr<FNCMonitorCrashLink> FNCMainRunloopMonitorManager::link() const {
  return env_.link ? env_.link : FNCMonitorCrashLink::shared();
}

void FNCMainRunloopMonitorManager::updateStrategy(const FNCWexoStrategy& strategy) {
  FNC_LOG_DEBUG("[Fennic][Debug] Update strategy: %@", strategy.description());
  // A strategy without values changes nothing; likewise a key that is missing or unreadable leaves
  // its own setting as it was.
  if (!strategy.valueMap || strategy.valueMap->size() == 0) return;
  const platform::Dictionary& map = *strategy.valueMap;
  auto read = [&map](const char* key) -> std::optional<int64_t> {
    const Value* v = map.find(std::string_view(key));
    return v ? integerReading(*v) : std::nullopt;
  };
  // One lock covers the whole group, so the six settings change together with respect to other
  // holders of mutex_.
  std::lock_guard g(mutex_);
  if (auto v = read("B3")) runloopTimeoutThreshold_ = double(*v);
  if (auto v = read("B4")) runloopCPURatioThreshold_ = *v;
  if (auto v = read("B9")) runloopReportCountForWiFi_ = *v;
  if (auto v = read("B10")) runloopReportTrafficForWiFi_ = *v;
  if (auto v = read("B7")) runloopReportCountForCellular_ = *v;
  if (auto v = read("B8")) runloopReportTrafficForCellular_ = *v;
}

void FNCMainRunloopMonitorManager::dataManagerNotifyValue(const Value& value, const std::string& key) {
  if (FNCDebugLogEnabled()) {
    FNC_LOG_DEBUG("=========================KVO==========================");
    FNC_LOG_DEBUG("value: %@ key: %@", value, key);
    FNC_LOG_DEBUG("=========================KVO==========================");
  }
  if (key != FNCPersistentStrategy) return;
  auto strategy = value.objectAs<FNCWexoStrategy>();
  // Notifications that arrive while the module is disabled are dropped.
  if (strategy && isEnabled()) updateStrategy(*strategy);
}

bool FNCMainRunloopMonitorManager::enableModule() {
  // enableMutex_ is taken before mutex_, which the start and stop helpers lock themselves. Keep
  // this order, and don't hold mutex_ when calling them, as it isn't recursive.
  std::lock_guard e(enableMutex_);
  setJobFinished(false);
  auto self = std::dynamic_pointer_cast<FNCDataManagerKVOProtocol>(shared_from_this());
  store().addSubscriber(self, std::string(FNCPersistentStrategy));
  // This comes before startMonitorThread: the loop copies semaphore_ once at its start and gives
  // up on a timed-out wait if no observer is active.
  startRunloopObserver();
  static std::once_flag hookOnce;
  // The hook's functions are static and touch only process-wide state, so one installation serves
  // every manager, also after a disable and a new enable.
  std::call_once(hookOnce, [] {
    if (!platform::app::installEventDispatchHook({&eventDispatchWillBegin, &eventDispatchDidEnd}))
      FNC_LOG_DEBUG("[Fennic][Debug] an event-dispatch hook is already in place");
  });
  startMonitorThread();
  // The delayed block holds a weak pointer, so it neither prolongs the manager's life nor touches
  // one that is gone by then.
  std::weak_ptr<FNCAbstractModule> weak = shared_from_this();
  platform::dispatch::Queue::global().after(env_.pendingDataDelay, [weak] {
    auto module = weak.lock();
    if (!module) return;
    auto& self = static_cast<FNCMainRunloopMonitorManager&>(*module);
    FNC_LOG_DEBUG("[Fennic][Info] Send pending data");
    self.link()->addLogic(std::make_shared<FNCBlockLogic>(nullptr, self.requestEnvironment()));
  });
  setEnable(true);
  setJobFinished(true);
  return true;
}

bool FNCMainRunloopMonitorManager::disableModule() {
  std::lock_guard e(enableMutex_);
  setJobFinished(false);
  auto self = std::dynamic_pointer_cast<FNCDataManagerKVOProtocol>(shared_from_this());
  store().removeSubscriber(self, std::string(FNCPersistentStrategy));
  // The thread is joined while the observer is still in place; only then is the observation ended.
  stopMonitorThread();
  stopRunloopObserver();
  setEnable(false);
  setJobFinished(true);
  return true;
}

void FNCMainRunloopMonitorManager::startRunloopObserver() {
  FNC_LOG_DEBUG("[Fennic][Debug] Start runloop observer");
  std::lock_guard g(mutex_);
  if (runloopObserver_) {
    FNC_LOG_ALWAYS("[Fennic][Error] _runloopObserver has exist!");
    return;
  }
  // A fresh semaphore per observation drops signals left over from an earlier one, which would
  // otherwise end waits early and reset the count.
  semaphore_ = platform::dispatch::Semaphore(0);
  // The observer holds the semaphore and the activity's cell, not the manager (which outlives it).
  auto semaphore = semaphore_;
  auto activity = activity_;
  // The activity is stored before the signal, so a monitor woken by it finds this activity or a
  // newer one.
  auto observe = [semaphore, activity](runloop::RunLoopActivity a) {
    activity->store(a);
    semaphore.signal();
  };
  if (env_.mainLoop) {
    auto observer = env_.mainLoop->addObserver(runloop::kRunLoopAllActivities, true, 0,
                                               [observe](const runloop::Observer&, runloop::RunLoopActivity a) { observe(a); });
    // Both branches leave a callable that ends the observation, so stopping needn't know which
    // loop was observed. A non-empty callable also marks the observer as present.
    runloopObserver_ = [observer] { observer.invalidate(); };
  } else {
    runloopObserver_ = platform::app::observeMainLoop(observe);
  }
  observerActive_ = true;
}

void FNCMainRunloopMonitorManager::stopRunloopObserver() {
  std::lock_guard g(mutex_);
  if (!runloopObserver_) return;
  FNC_LOG_DEBUG("[Fennic][Debug] Stop runloop observer");
  runloopObserver_();
  runloopObserver_ = nullptr;
  observerActive_ = false;
}

void FNCMainRunloopMonitorManager::startMonitorThread() {
  std::lock_guard g(mutex_);
  // A thread whose loop has ended by itself stays joinable until stopMonitorThread takes it, so it
  // still counts as existing here and in hasMonitorThread.
  if (monitorThread_.joinable()) {
    FNC_LOG_ALWAYS("[Fennic][Error] _monitorThread has exist!");
    return;
  }
  FNC_LOG_DEBUG("[Fennic][Debug] Start monitor thread");
  // Cleared before the thread starts, otherwise a loop started after an earlier stop would leave
  // at once.
  monitorThreadCanceled_ = false;
  monitorThread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "MainRunloopMonitor");
    monitorLoop();
  });
}

void FNCMainRunloopMonitorManager::stopMonitorThread() {
  std::thread thread;
  {
    std::lock_guard g(mutex_);
    if (!monitorThread_.joinable()) return;
    FNC_LOG_DEBUG("[Fennic][Debug] Stop monitor thread");
    // The flag is set before the signal below, so the loop woken by it sees the cancellation when
    // it tests its condition.
    monitorThreadCanceled_ = true;
    // The handle is moved out so that the join runs without mutex_. The loop locks mutex_ when it
    // reads the threshold, and joining under the lock could deadlock.
    thread = std::move(monitorThread_);
    semaphore_.signal();  // ends the current wait
  }
  // A thread can't join itself, so a stop that comes from the monitor thread detaches it instead.
  if (thread.get_id() == std::this_thread::get_id()) thread.detach();
  else thread.join();
}

bool FNCMainRunloopMonitorManager::hasMonitorThread() const {
  std::lock_guard g(mutex_);
  return monitorThread_.joinable();
}

void FNCMainRunloopMonitorManager::monitorLoop() {
  // The copy is taken under the lock and used for the whole run; waiting on it needs no lock,
  // which leaves mutex_ free for the other members.
  platform::dispatch::Semaphore semaphore = [this] {
    std::lock_guard g(mutex_);
    return semaphore_;
  }();
  duration_ = 0;
  while (!monitorThreadCanceled_) {
    const auto deadline = platform::clock::now() + std::chrono::milliseconds(FNCMonitorWaitMilliseconds);
    waiting_ = true;
    waits_.fetch_add(1);
    const bool signalled = semaphore.waitUntil(deadline);
    waiting_ = false;
    if (signalled) {
      duration_ = 0;
    } else {
      if (!observerActive_) {
        // Clears the last activity so that a stale busy one doesn't outlive the observation.
        activity_->store(0);
        break;
      }
      // The count moves in steps of 97 ms: with a threshold of 400 and a busy loop, four time-outs
      // give 388 and report nothing, the fifth gives 485 and check() returns true.
      duration_ += FNCMonitorWaitMilliseconds;
      if (check()) {
        if (link()->hasCrashIncident()) {
          FNC_LOG_DEBUG("[Fennic][Debug] hasCrashIncident!");
          // This wait did end by time-out, so it is counted here because the break skips the
          // common increment below.
          timeouts_.fetch_add(1);
          break;
        }
        FNC_LOG_DEBUG("[Fennic][Info] Block, get callStack");
        auto addresses = link()->mainThreadCallStackReturnAddresses();
        if (!addresses || addresses->empty()) {
          FNC_LOG_ALWAYS("[Fennic][Error] Failed to dump call stack in main runloop monitor thread");
        } else {
          std::string stack;
          for (size_t i = 0; i < addresses->size(); ++i) {
            if (i) stack += '\n';
            stack += std::to_string((*addresses)[i]);
          }
          FNC_LOG_DEBUG("[Fennic][Debug] callStackString = %@", stack);
          // The count stays above the threshold while the stall lasts, so check() is true again at
          // each further time-out; this comparison stops the same stack from being reported again.
          // The stack is remembered across signals, so a later stall with the same addresses is
          // skipped too.
          if (stack != runloopTimeoutEvent_) {
            runloopTimeoutEvent_ = stack;
            dumpAllThreadCallStackSymbols();
          }
        }
      } else if (!isBusyActivity(activity_->load())) {
        // A pass still below the threshold keeps counting; a loop that rests or moved on starts over.
        duration_ = 0;
      }
      timeouts_.fetch_add(1);
    }
  }
}

// Uses two clocks: the loop's count, which grows by whole waits, and the wall time since the event
// dispatch began. The loop test accepts a count equal to the threshold, the event test needs more
// than it.
bool FNCMainRunloopMonitorManager::check() {
  const double threshold = runloopTimeoutThreshold();
  const uint64_t activity = activity_->load();
  if (isBusyActivity(activity) && duration_ >= threshold) {
    FNC_LOG_DEBUG("[Fennic][Info] check runloop time out %f vs %f", threshold, duration_);
    return true;
  }
  if (eventStart.load()) {
    const timeval start = toTimeval(tvEventMicros.load());
    const timeval now = toTimeval(timeOfDayMicros());
    const int64_t elapsed = diffTime(start, now);
    // The elapsed microseconds are divided by 1000 to match the threshold's milliseconds: from
    // 5.25 s to 6.1 s is 850000, so 850 against 400 is a stall. A wall clock set back gives a
    // negative difference and no stall.
    if (start.tv_sec != 0 && start.tv_usec != 0 && elapsed > 0 && double(elapsed) / 1000.0 > threshold) {
      FNC_LOG_DEBUG("[Fennic][Info] check event time out %f vs %ld.%d", threshold, long(start.tv_sec),
                    int(start.tv_usec));
      return true;
    }
  }
  return false;
}

void FNCMainRunloopMonitorManager::dumpAllThreadCallStackSymbols() {
  // The exchange tests and sets in one step, so of several callers, even on different managers,
  // one builds a report and the others return without waiting.
  if (g_FNCRunloopDataGenerating.exchange(true)) return;
  FNC_LOG_DEBUG("[Fennic][Info] Start dump all thread call stack");
  setJobFinished(false);
  auto crash = link();
  // With no sample nothing is queued, yet the flag and the job state below are still restored.
  if (auto sample = crash->allThreadCallStackSymbols()) {
    FNC_LOG_DEBUG("[Fennic][Debug] Need report");
    if (auto record = FNCBlockLogic::packageModelFromCrashReport(*sample, crash->isSymbolicationOnDeviceEnabled())) {
      FNC_LOG_DEBUG("[Fennic][Debug] Add FNCBlockLogic");
      crash->addLogic(std::make_shared<FNCBlockLogic>(record, requestEnvironment()));
    }
  }
  g_FNCRunloopDataGenerating = false;
  setJobFinished(true);
}

int64_t FNCMainRunloopMonitorManager::diffTime(const timeval& start, const timeval& end) {
  // Widening to 64 bits comes before the multiplication, so seconds held in a 32-bit type don't
  // overflow. The microsecond part may be negative: 5.25 s to 6.1 s is 1000000 + 100000 - 250000.
  return (int64_t(end.tv_sec) - int64_t(start.tv_sec)) * 1000000 + int64_t(end.tv_usec) - int64_t(start.tv_usec);
}

void FNCMainRunloopMonitorManager::eventDispatchWillBegin() {
  // The time is written before the flag, and check() reads them in the opposite order, so a
  // dispatch seen as running never appears with the start of the one before it.
  tvEventMicros = timeOfDayMicros();
  eventStart = true;
}

void FNCMainRunloopMonitorManager::eventDispatchDidEnd() { eventStart = false; }

// The settings are plain fields that updateStrategy may write from another thread, so this getter
// and those below copy them under the lock. None of them may be called with mutex_ held.
double FNCMainRunloopMonitorManager::runloopTimeoutThreshold() const {
  std::lock_guard g(mutex_);
  return runloopTimeoutThreshold_;
}
int64_t FNCMainRunloopMonitorManager::runloopCPURatioThreshold() const {
  std::lock_guard g(mutex_);
  return runloopCPURatioThreshold_;
}
int64_t FNCMainRunloopMonitorManager::runloopReportCountForWiFi() const {
  std::lock_guard g(mutex_);
  return runloopReportCountForWiFi_;
}
int64_t FNCMainRunloopMonitorManager::runloopReportTrafficForWiFi() const {
  std::lock_guard g(mutex_);
  return runloopReportTrafficForWiFi_;
}
int64_t FNCMainRunloopMonitorManager::runloopReportCountForCellular() const {
  std::lock_guard g(mutex_);
  return runloopReportCountForCellular_;
}
int64_t FNCMainRunloopMonitorManager::runloopReportTrafficForCellular() const {
  std::lock_guard g(mutex_);
  return runloopReportTrafficForCellular_;
}

}  // namespace fennic

/*
 * Keeps a short, time-stamped list of what the application did, for crash reports to attach.
 * Lifecycle notifications and page appearances both end in trackMessage(), which queues a barrier
 * block that stamps the text, drops the oldest line when the list is full and appends the new one.
 * Readers copy the list out on the same queue. The enabled flag is tested when a block runs and
 * again when the log is handed out, while the automatic tracking flag is tested only in the page
 * hook. Queue blocks and the notification observer hold weak pointers, so neither keeps a tracker
 * alive.
 */
#include "crashreport/tracker/FNCVospelTracker.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "crashreport/core/FNCEnvironmentInfo.h"
#include "platform/app/PageView.h"

namespace fennic {

using platform::Value;

// The page hook is installed in the initializer of the static, so this happens once, on the first
// call. Pages shown before that call do not reach the tracker.
std::shared_ptr<FNCVospelTracker> FNCVospelTracker::sharedTracker() {
  static std::shared_ptr<FNCVospelTracker> tracker = [] {
    auto made = create();  // lives for the process
    // The windows and pages the application shows are its page views.
    platform::app::setPageAppearHook(&FNCVospelPageWillAppear);
    return made;
  }();
  return tracker;
}

// Trackers have to be owned by a shared_ptr: enableModule() and trackMessage() use
// weak_from_this(), and with no owner the pointer would be empty and every line dropped.
std::shared_ptr<FNCVospelTracker> FNCVospelTracker::create(platform::notify::NotificationCenter* center,
                                                           FNCDataManager* store) {
  return std::make_shared<FNCVospelTracker>(center, store);
}

// The centre is held by reference and used again in the destructor, so a centre passed in must
// outlive the tracker.
FNCVospelTracker::FNCVospelTracker(platform::notify::NotificationCenter* center, FNCDataManager* store)
    : FNCAbstractModule(store), center_(center ? *center : platform::notify::NotificationCenter::defaultCenter()) {}

FNCVospelTracker::~FNCVospelTracker() {
  std::lock_guard g(observerLock_);
  if (observer_) center_.removeObserver(observer_);
}

bool FNCVospelTracker::enableModule() {
  // A repeated call changes nothing, so automatic tracking that was switched off while the module
  // is enabled stays off. Enabling after a disable switches it on again.
  if (isEnabled()) return true;
  setJobFinished(false);
  setAutoTrackingEnable(true);
  setEnable(true);
  {
    std::lock_guard g(observerLock_);
    // A token of 0 means not yet observing. The observer survives disableModule(), so without this
    // test each new enable would add another one and every lifecycle event would be recorded twice
    // or more.
    if (!observer_) {
      std::weak_ptr<FNCAbstractModule> weak = weak_from_this();
      observer_ = center_.addObserver(std::string(FNCApplicationLifecycleChangedNotification),
                                      [weak](const platform::notify::Notification& n) {
                                        if (auto self = std::static_pointer_cast<FNCVospelTracker>(weak.lock()))
                                          self->lifecycleChanged(n);
                                      });
    }
  }
  setJobFinished(true);
  return true;
}

// Only the flags change. Notifications still arrive but their lines are dropped in trackMessage(),
// and the lines already in the list stay and are handed out again after the next enable.
bool FNCVospelTracker::disableModule() {
  setAutoTrackingEnable(false);
  setEnable(false);
  return true;
}

void FNCVospelTracker::lifecycleChanged(const platform::notify::Notification& n) {
  std::shared_ptr<const FNCEnvironmentInfo> info = n.object.objectAs<FNCEnvironmentInfo>();
  // A notification that does not carry the environment info falls back to the shared one, whose
  // last event is then used.
  if (!info) info = FNCEnvironmentInfo::sharedInfo();
  if (!info) return;
  trackAppLifeCycleEvent(Value(lifecycleText(info->lastEvent())));
}

std::string FNCVospelTracker::lifecycleText(int64_t event) {
  switch (event) {
    case 1: return "UIApplication DidEnterBackground";
    case 2: return "UIApplication WillEnterForeground";
    case 3: return "UIApplication DidFinishLaunching";
    case 4: return "UIApplication DidBecomeActive";
    case 5: return "UIApplication WillResignActive";
    case 6: return "UIApplication WillTerminate";
    default: return std::string();
  }
}

void FNCVospelTracker::trackPageView(const Value& pageName) { sharedTracker()->trackPage(pageName); }

// Automatic tracking is not consulted here, so a direct call records the page even when that flag
// is off; the module itself must still be enabled.
void FNCVospelTracker::trackPage(const Value& pageName) {
  if (!pageName.isString()) return;
  trackMessage("[ " + *pageName.asString() + " ] WillAppear");
}

void FNCVospelTracker::trackAppLifeCycleEvent(const Value& text) {
  if (!text.isString()) return;
  trackMessage(*text.asString());
}

std::string FNCVospelTracker::formatLine(const std::tm& local, long microseconds, const std::string& text) {
  char head[64];
  // Months in std::tm count from 0, hence the + 1. Microseconds are cut to milliseconds, not
  // rounded: 6999 gives 006. With two-digit fields the head is 19 characters long, including the
  // space at its end.
  std::snprintf(head, sizeof head, "%.2d-%.2d %.2d:%.2d:%.2d.%.3ld ", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec, microseconds / 1000);
  return head + text;
}

void FNCVospelTracker::trackMessage(const std::string& text) {
  std::weak_ptr<FNCAbstractModule> weak = weak_from_this();
  trackerQueue_.barrierAsync([weak, text] {
    auto self = std::static_pointer_cast<FNCVospelTracker>(weak.lock());
    // Tested when the block runs, not when the message is handed over: a line still queued when
    // the module is disabled is lost, and one queued just before enabling may be kept.
    if (!self || !self->isEnabled()) return;
    auto& lines = *self->trackerMessages_;
    // Making room before appending keeps the list at 21 lines or fewer: the 22nd message removes
    // the first.
    if (lines.size() >= kFNCVospelMaxLines) lines.pop_front();
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm local{};
    const time_t seconds = tv.tv_sec;
    // localtime_r fills a local variable, whereas localtime returns a static buffer that other
    // threads may overwrite.
    localtime_r(&seconds, &local);
    lines.push_back(formatLine(local, static_cast<long>(tv.tv_usec), text));
  });
}

// Does not look at the enabled flag; log() adds that test. The separator goes before each line but
// the first, so the text has no line feed at its end.
std::string FNCVospelTracker::allLogs() const {
  std::string out;
  trackerQueue_.sync([&] {
    for (const auto& line : *trackerMessages_) {
      if (!out.empty()) out += '\n';
      out += line;
    }
  });
  return out;
}

std::string FNCVospelTracker::log() const { return isEnabled() ? allLogs() : std::string(); }

std::string FNCVospelTracker::trackLog() { return sharedTracker()->log(); }

// An empty barrier block can run only after the blocks queued before it, so on return their lines
// are in the list.
void FNCVospelTracker::flush() const { trackerQueue_.barrierSync([] {}); }

bool FNCVospelTracker::isAutoTrackingEnabled() const { return autoTrackingEnable_; }
void FNCVospelTracker::setAutoTrackingEnable(bool enable) { autoTrackingEnable_ = enable; }

const std::vector<std::string>& FNCVospelContainerClassNames() {
  static const std::vector<std::string> names = {"UINavigationController", "UITabBarController",
                                                 "UISplitViewController", "UIInputWindowController",
                                                 "UIPageViewController"};
  return names;
}

// Names are compared whole and the bases count too: {"AGTabs", "UITabBarController"} is refused
// because of its second name.
bool Fennic_Vospel_shouldTrackPageView(const std::vector<std::string>& classChain) {
  const auto& containers = FNCVospelContainerClassNames();
  return std::none_of(classChain.begin(), classChain.end(), [&](const std::string& name) {
    return std::find(containers.begin(), containers.end(), name) != containers.end();
  });
}

std::string Fennic_Vospel_pageViewNameForViewController(const std::string& className,
                                                        const std::optional<std::string>& title) {
  if (title && !title->empty()) return className + " " + *title;
  return className;
}

void FNCVospelPageWillAppear(const std::vector<std::string>& classChain, const std::optional<std::string>& title) {
  // The page is named by the first entry of the chain, so an empty chain has to be turned away
  // before front() is read.
  if (classChain.empty()) return;
  auto tracker = FNCVospelTracker::sharedTracker();
  if (!tracker->isAutoTrackingEnabled() || !Fennic_Vospel_shouldTrackPageView(classChain)) return;
  tracker->trackPage(Value(Fennic_Vospel_pageViewNameForViewController(classChain.front(), title)));
}

}  // namespace fennic

#include "crashreport/core/FNCModuleRegistry.h"

namespace fennic {
void FNCRegisterVospelTracker(FNCModuleRegistry& registry) {
  // The factory returns the shared tracker, so the registry works on the same object that the page
  // hook writes to.
  registry.registerClass(FNCModuleClass::with("FNCVospelTracker", FNCVospelTracker::constructSelector(),
                                              [] { return FNCVospelTracker::sharedTracker(); }));
}
}  // namespace fennic

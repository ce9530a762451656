// The breadcrumb tracker: the last 21 things that happened to the application (lifecycle changes,
// pages that came on screen), each as "MM-dd HH:mm:ss.SSS <text>" in local time, oldest first.
// Crash reports carry them as the attachment "vospellog.txt" (trackLog()).
//
// Lines are recorded and handed out only while the module is enabled; page views only while
// autoTrackingEnable is also on. Enabling observes the lifecycle notification of the environment
// module once per tracker (the observer stays when the module is disabled).
//
// The page hook: the shared tracker installs FNCVospelPageWillAppear() as the application's page
// hook (platform/app/PageView.h), so each window and page the GUI shows arrives with its class
// chain (its class name first, then its bases) and title. A page that is one of the container
// classes is not recorded.
//
// Thread-safety: every member may be called from any thread. Lines are added by barrier blocks on
// the concurrent tracker queue and read by synchronous blocks on it, so a reader never sees a
// half-updated list; recording never blocks its caller.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crashreport/core/FNCAbstractModule.h"
#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/notify/NotificationCenter.h"

namespace fennic {

inline constexpr std::string_view FNCVospelTrackerQueueLabel = "com.veltrano.fennic.VospelTrackerQueue";
inline constexpr size_t kFNCVospelMaxLines = 21;

class FNCVospelTracker : public FNCAbstractModule {
 public:
  static std::string constructSelector() { return "sharedTracker"; }
  static std::shared_ptr<FNCVospelTracker> sharedTracker();
  // A tracker of its own (tests); center null: the default centre.
  static std::shared_ptr<FNCVospelTracker> create(platform::notify::NotificationCenter* center = nullptr,
                                                  FNCDataManager* store = nullptr);
  ~FNCVospelTracker() override;

  std::string className() const override { return "FNCVospelTracker"; }
  bool enableModule() override;
  bool disableModule() override;

  // "[ <name> ] WillAppear" on the shared tracker; nothing is a page name but a text.
  static void trackPageView(const platform::Value& pageName);
  void trackPage(const platform::Value& pageName);
  void trackAppLifeCycleEvent(const platform::Value& text);
  void trackMessage(const std::string& text);
  // The lines joined by line feeds; "" when there are none.
  std::string allLogs() const;
  // The shared tracker's lines, "" while its module is disabled.
  static std::string trackLog();
  std::string log() const;

  bool isAutoTrackingEnabled() const;
  void setAutoTrackingEnable(bool enable);

  // The lifecycle text of an event (1-6); "" for any other.
  static std::string lifecycleText(int64_t event);
  // The line of a text at a local time: "%.2d-%.2d %.2d:%.2d:%.2d.%.3ld <text>".
  static std::string formatLine(const std::tm& local, long microseconds, const std::string& text);

  // Waits until every line handed over so far is in the list (tests).
  void flush() const;

  FNCVospelTracker(platform::notify::NotificationCenter* center, FNCDataManager* store);

 private:
  void lifecycleChanged(const platform::notify::Notification& n);

  platform::notify::NotificationCenter& center_;
  platform::dispatch::ConcurrentQueue trackerQueue_{std::string(FNCVospelTrackerQueueLabel)};
  std::shared_ptr<std::deque<std::string>> trackerMessages_ = std::make_shared<std::deque<std::string>>();
  std::atomic<bool> autoTrackingEnable_{true};
  std::mutex observerLock_;
  platform::notify::ObserverToken observer_ = 0;
};

// Container classes whose pages are never recorded.
const std::vector<std::string>& FNCVospelContainerClassNames();
// NO when the page is an instance of a container class (any name of its class chain is one).
bool Fennic_Vospel_shouldTrackPageView(const std::vector<std::string>& classChain);
// "<class> <title>" when the title is not empty, else the class name.
std::string Fennic_Vospel_pageViewNameForViewController(const std::string& className,
                                                        const std::optional<std::string>& title);
// The will-appear hook of the GUI layer's page base (after the page's own behaviour).
void FNCVospelPageWillAppear(const std::vector<std::string>& classChain, const std::optional<std::string>& title);

}  // namespace fennic

namespace fennic {
class FNCModuleRegistry;
// Registers the module's class ("FNCVospelTracker" / "sharedTracker") in the table.
void FNCRegisterVospelTracker(FNCModuleRegistry& registry);
}  // namespace fennic

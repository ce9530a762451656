// The parental-control window's page while the mode is on (880 by 540): the header (child,
// guardian, management link, letter icon), the time-usage, risky-site and rest-reminder cards fed
// by the monitor (AGPCMMainManager: 702, 701, 703), the family picture and the way out.
//
// Loading: the views, the click actions, one refresh of each card, the timers (usage every 60 s;
// filter and reminder every 3600 s; both first one interval after load, on the platform clock),
// the distributed observers (bind info -> header; enable status -> the window closes when the mode
// is off; "AGPCMRestRemindConfigChangedNotification" -> reminder), the wait for the child's details
// (5 s after load, 704 YES while the binding names neither the child nor the child's avatar; a YES
// answer refreshes the header), the letter's fetch, usage event 3005, and the permission guide's
// step notification (step 1, the filter: the risky-site card is refreshed).
//
// Clicks: the way out opens the unbind code in a tips window (3006); "进入家长管理" presents the
// management code, 350 by 350 centred on the page's window (3014 before); the letter icon opens the
// letter (3017 after); "点击授权>" opens the permission guide in a tips window; the reminder's "设置"
// presents the reminder page's code (3015 after). Tips windows belong to themselves (they outlive
// the page) and are centred on the page's window.
//
// The page's end stops both timers, removes its observers and switches the monitor's bind polling
// off (704 NO without a completion). Timers, the 5 s wait and the monitor's answers hold the page
// weakly: what comes after its end changes nothing and asks nothing.
//
// Thread-safety: GUI thread only; the monitor's answers are moved to the main queue.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/ParentalControlMode/AGPCMModalPresenter.h"
#include "App/ParentalControlMode/Main/Model/AGPCMTimeUsagedCardModel.h"
#include "App/Support/AGLifetime.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/value/Value.h"

class AGPCMExitEntranceView;
class AGPCMMainHeaderView;
class AGPCMTimeUsagedCardView;
class AGPCMUrlFilterCardView;
class AGPCMRestRemindCardView;
class AGRepeatingTimer;

inline constexpr const char* kAGPCMRestRemindConfigChangedNotification = "AGPCMRestRemindConfigChangedNotification";

class AGPCMMainViewController : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 880, kHeight = 540;
  static constexpr double kTimeUsagedRefreshSeconds = 60.0;
  static constexpr double kConfigurationRefreshSeconds = 3600.0;
  static constexpr double kBindPollingDelaySeconds = 5.0;
  static constexpr const char* kRestRemindPage = "pages/setting/eyeshieldremind/eyeshieldremind";

  explicit AGPCMMainViewController(QWidget* parent = nullptr);
  ~AGPCMMainViewController() override;

  AGPCMExitEntranceView* exitEntranceView() const { return exitEntranceView_; }
  AGPCMMainHeaderView* headerView() const { return headerView_; }
  AGPCMTimeUsagedCardView* timeUsagedCardView() const { return timeUsagedCardView_; }
  AGPCMUrlFilterCardView* urlFilterCardView() const { return urlFilterCardView_; }
  AGPCMRestRemindCardView* restRemindCardView() const { return restRemindCardView_; }
  QLabel* familyImageView() const { return familyImageView_; }
  QLabel* backgroundImageView() const { return backgroundImageView_; }
  const std::optional<std::string>& letterContent() const { return letterContent_; }
  AGRepeatingTimer* refreshTimeUsagedTimer() const { return refreshTimeUsagedTimer_.get(); }
  AGRepeatingTimer* refreshConfigurationTimer() const { return refreshConfigurationTimer_.get(); }
  // The controllers this page presents in modal windows that are open.
  std::vector<QWidget*> presentedViewControllers() const { return presenter_.presented(); }

  void updateTimeUsagedData();
  void updateUrlFilterData();
  void updateRestRemindData();
  static std::vector<int64_t> timeUsagedArrayFromDate(platform::Date date, const std::optional<platform::Dictionary>& usage);
  // Of the current date's week.
  static int64_t averageTimeUsaged(const std::vector<int64_t>& week);
  void updateHeaderView();
  void bindStatusDidUpdate();
  void startPollingForBindInfo();
  void _permissionStepDidComplete(const platform::Value& step);
  void presentViewControllerAsModalWindowInCenter(QWidget* controller, QSize size);

  // The guardian's letter: fetched once at load (4850; "\\n" in it becomes a line break); shown
  // from the letter icon in a modal 320 by 350 window centred on the page's window, the page dimmed
  // (letterMaskView, black at 0.6, on top) until it closes. Until a letter came, or when it is
  // empty, the built-in letter is shown.
  void preloadLetterContent();
  static QString defaultLetterContent();
  void showLetter();
  QWidget* letterMaskView();
  // The mask while it exists (null before the first letter).
  QWidget* existingLetterMaskView() const { return letterMaskView_; }

 private:
  void viewDidLoad();
  void setupViews();
  void setupBackgroudView();
  void setupHeaderView();
  void setupCardViews();
  void setupOtherViews();
  void setupAction();
  void setupRefreshDataTimer();
  void addObservers();
  // A controller's view in a tips window of its own, centred on this page's window, in front.
  void showInTipsWindow(QWidget* controller);

  AGPCMExitEntranceView* exitEntranceView_ = nullptr;
  AGPCMMainHeaderView* headerView_ = nullptr;
  AGPCMTimeUsagedCardView* timeUsagedCardView_ = nullptr;
  AGPCMUrlFilterCardView* urlFilterCardView_ = nullptr;
  AGPCMRestRemindCardView* restRemindCardView_ = nullptr;
  QLabel* familyImageView_ = nullptr;
  QLabel* backgroundImageView_ = nullptr;
  std::optional<std::string> letterContent_;
  QPointer<QWidget> letterMaskView_;
  std::shared_ptr<AGRepeatingTimer> refreshTimeUsagedTimer_;
  std::shared_ptr<AGRepeatingTimer> refreshConfigurationTimer_;
  std::vector<platform::notify::ObserverToken> distributedObservers_;
  platform::notify::ObserverToken stepObserver_ = 0;
  AGPCMModalPresenter presenter_{this};
  AGLifetime lifetime_;
};

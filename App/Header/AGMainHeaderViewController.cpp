/*
 * Chooses which header items show and opens the popovers and windows behind them. update() reads
 * the current user and, when there is none, the parental-control state; it refreshes the items,
 * closes what no longer fits and passes option bits to setDisplayOptions() for layout.
 * Notifications lead back to update(), while hovers and clicks open popovers or windows. Each of
 * the two windows is created on first use and held until its closing callback drops it.
 */
#include "App/Header/AGMainHeaderViewController.h"

#include "App/Header/AGPCMTipViewController.h"
#include "App/Header/AGUserInfoDetailViewController.h"
#include "frameworks/AGCommon/AGReport.h"
#include "frameworks/AGCommon/AGPCMCommonManager.h"
#include "frameworks/AGCommon/AGUserInfoManager.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/AGCommon/UI/AGWindowActivity.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace {

constexpr int kPCMOffset = 110;  // the base item's width, also when the user item (260) is shown

// The notification's user-info keys (its values are the team user's details, kept out of logs).
std::string keysOf(const platform::Dictionary& info) {
  std::string out = "{";
  // The size exceeds 1 once a key has been added, so the separator is left out before the first:
  // "{a, b}", or "{}" when empty.
  for (auto& [k, v] : info) out += (out.size() > 1 ? ", " : "") + k.description();
  return out + "}";
}

}  // namespace

// The parent must outlive the controller: a parent widget deletes its children, and the destructor
// deletes view_ through a plain pointer.
AGMainHeaderViewController::AGMainHeaderViewController(QWidget* parent) : view_(new QWidget(parent)) {
  view_->setObjectName("AGMainHeaderView");
  view_->resize(kWidth, AGBaseHeaderView::recommendedSize().height());
  view_->show();  // a view is visible in its parent from the start
  viewDidLoad();
}

AGMainHeaderViewController::~AGMainHeaderViewController() {
  // The guard ends first, so a guarded callback that still arrives does nothing. The delegates are
  // cleared before the members are destroyed, so a window going away cannot call back into a
  // half-destroyed controller.
  lifetime_.end();
  for (auto token : observers_) platform::notify::DistributedNotificationCenter::defaultCenter().removeObserver(token);
  if (joinTeamWebController_) joinTeamWebController_->setWebDelegate(nullptr);
  if (PCMWindowController_) PCMWindowController_->setDelegate(nullptr);
  delete view_;  // the controller owns its view
}

void AGMainHeaderViewController::viewDidLoad() {
  smbHeaderView_ = new AGSMBHeaderView(view_);
  // The item callbacks capture this without a guard because the items are children of view_, which
  // the destructor deletes. Hovering acts only with a user, clicking only without one; the
  // isShown() test keeps a re-entering pointer from rebuilding an open popover.
  smbHeaderView_->setViewDidHover([this] {
    if (AGUserInfoManager::sharedManager().currentUserInfo() && !(smbUserInfoPopover_ && smbUserInfoPopover_->isShown()))
      showSMBUserInfoPopover();
  });
  smbHeaderView_->setViewDidClick([this] {
    if (!AGUserInfoManager::sharedManager().currentUserInfo()) showJoinTeamWebController();
  });
  pcmHeaderView_ = new AGPCMHeaderView(view_);
  pcmHeaderView_->setViewDidHover([this] {
    if (!AGPCMCommonManager::sharedManager().isEnabled() && !(pcmTipPopover_ && pcmTipPopover_->isShown()))
      showPCMTipPopover();
  });
  // Unlike the hover tip, which is only for the disabled state, a click opens the window whether
  // the mode is on or off.
  pcmHeaderView_->setViewDidClick([this] { openPCM(); });
  // Both items must exist by now, as update() uses them unchecked.
  update();
  registerObservers();
}

void AGMainHeaderViewController::registerObservers() {
  auto& center = platform::notify::DistributedNotificationCenter::defaultCenter();
  struct Entry {
    const char* name;
    std::function<void(const platform::notify::DistributedNotification&)> handle;
  };
  std::vector<Entry> entries = {
      {kAGUpdateUserInfoViewNotify,
       [this](const platform::notify::DistributedNotification& n) {
         AG_LOG("update user info view, userinfo = %@", keysOf(n.userInfo));
         update();
       }},
      {kAGDeleteDeviceNotify,
       [this](const platform::notify::DistributedNotification&) {
         AG_LOG("received delete device notification");
         update();
       }},
      {kAGPCMBindInfoDidUpdateNotification,
       [this](const platform::notify::DistributedNotification&) {
         AG_LOG("received PCM bindInfo update notification");
         update();
       }},
  };
  // Each observer owns a copy of its handler, since entries ends with this method, and a guard
  // that it tests before touching the controller. A failed registration is logged and the
  // remaining ones still go ahead.
  for (auto& e : entries) {
    auto alive = lifetime_.guard();
    auto handle = e.handle;
    auto token = center.addObserver(e.name, [alive, handle](const platform::notify::DistributedNotification& n) {
      if (alive) handle(n);
    });
    if (token) observers_.push_back(token.value());
    else AG_LOG("observe %s error = %@", e.name, token.error());
  }
}

// A user takes precedence over parental control: with a user the options are 1 whatever the mode,
// without one they are 2 when the mode is on and 3 when it is off.
void AGMainHeaderViewController::update() {
  auto info = AGUserInfoManager::sharedManager().currentUserInfo();
  smbHeaderView_->updateWithUserInfo(info);
  uint64_t options;
  if (info) {
    closeWindowIfNeeded(PCMWindowController_.get());
    // The popover object stays after it is closed, so this may also refresh details that are not
    // on screen.
    if (smbUserInfoPopover_)
      if (auto* content = qobject_cast<AGUserInfoDetailViewController*>(smbUserInfoPopover_->contentView()))
        content->updateViewConstraints();
    options = kShowUser;
  } else {
    if (smbUserInfoPopover_) smbUserInfoPopover_->close();
    bool enabled = AGPCMCommonManager::sharedManager().isEnabled();
    pcmHeaderView_->updateWithPCMEnabled(enabled);
    if (enabled) {
      closeWindowIfNeeded(joinTeamWebController_.get());
      options = kShowPCM;
    } else {
      options = kShowUser | kShowPCM;
    }
  }
  setDisplayOptions(options);
}

// Items are placed from the right edge. With both shown at width 400, the user item spans 140 to
// 400 and the parental-control item 180 to 290, so they overlap.
void AGMainHeaderViewController::setDisplayOptions(uint64_t options) {
  displayOptions_ = options;
  int right = view_->width();
  int offset = 0;
  if (options & kShowUser) {
    AGFrame(smbHeaderView_).size(AGSMBHeaderView::recommendedSize()).right(right).top(0);
    smbHeaderView_->show();
    offset = kPCMOffset;
  } else {
    smbHeaderView_->hide();
  }
  if (options & kShowPCM) {
    AGFrame(pcmHeaderView_).size(AGBaseHeaderView::recommendedSize()).right(right - offset).top(0);
    pcmHeaderView_->show();
    // Keeps this item above the user item where they overlap, so it is drawn on top and gets the
    // mouse there.
    pcmHeaderView_->raise();
    AGReport::reportButtonClick(3021);
  } else {
    pcmHeaderView_->hide();
  }
}

void AGMainHeaderViewController::showSMBUserInfoPopover() {
  smbUserInfoPopover_ = std::make_unique<AGPopover>(new AGUserInfoDetailViewController());
  smbUserInfoPopover_->setBackgroundColor(AGAssets::color("color_blue"));
  AGAssets::recordAsset(smbUserInfoPopover_.get(), "background", "color_blue");
  // The details' white body would melt into the white page without an edge.
  smbUserInfoPopover_->setEdgeColor(kAGPopoverEdgeColor);
  QRect bounds = smbHeaderView_->rect();
  // QRect::right() is one less than the true edge, hence the + 1: at width 260 the anchor starts
  // at 170 and covers the last 90 pixels, where the icon and the end of the title are.
  QRect anchor(bounds.right() + 1 - 90, bounds.top(), 90, bounds.height());
  smbUserInfoPopover_->showRelativeToRect(anchor, smbHeaderView_, AGPopover::Edge::Bottom);
}

void AGMainHeaderViewController::showPCMTipPopover() {
  auto* tip = new AGPCMTipViewController();
  pcmTipPopover_ = std::make_unique<AGPopover>(tip);
  pcmTipPopover_->setBackgroundColor(QColor(0xB0, 0xE8, 0xFF));
  auto alive = lifetime_.guard();
  tip->setOpenButtonDidClick([this, alive] {
    if (!alive) return;
    // The tip is closed before the window opens, so it does not stay up beside it.
    if (pcmTipPopover_) pcmTipPopover_->close();
    openPCM();
    AGReport::reportButtonClick(3001);
  });
  pcmTipPopover_->showRelativeToRect(pcmHeaderView_->rect(), pcmHeaderView_, AGPopover::Edge::Bottom);
}

// A widget without a parent is its own window(), so this is null until the view sits inside
// another window.
QWidget* AGMainHeaderViewController::mainWindow() const { return view_->window() != view_ ? view_->window() : nullptr; }

QPoint AGMainHeaderViewController::getCenterPoint() const { return agWindowCenter(mainWindow()); }

void AGMainHeaderViewController::showJoinTeamWebController() {
  // The main window comes forward before the web window is shown; the other order could leave the
  // web window behind it.
  if (QWidget* main = mainWindow()) agMakeKeyAndFront(main);
  if (!joinTeamWebController_) {
    joinTeamWebController_ = std::make_unique<AGWebWindowController>(1);
    joinTeamWebController_->setWebDelegate(this);
  }
  // Set on every call, so a window that is kept follows a main window that has moved. openPCM()
  // passes the centre only when it creates its window.
  joinTeamWebController_->setWindowCenterPositon(getCenterPoint());
  joinTeamWebController_->showWindow();
}

void AGMainHeaderViewController::openPCM() {
  if (!PCMWindowController_) {
    PCMWindowController_ = std::make_unique<AGPCMWindowController>(getCenterPoint());
    PCMWindowController_->setDelegate(this);
  }
  PCMWindowController_->showWindow();
}

// Accepts null, so update() can pass a controller that was never created or is already dropped.
void AGMainHeaderViewController::closeWindowIfNeeded(AGBaseWindowController* controller) {
  if (controller) controller->close();
}

void AGMainHeaderViewController::webWindowWillClose(AGWebWindowController* controller) {
  // Only the controller currently held is dropped; the next showJoinTeamWebController() then
  // creates a new one.
  if (controller == joinTeamWebController_.get()) joinTeamWebController_.reset();
}

void AGMainHeaderViewController::windowWillClose(AGBaseWindowController* controller) {
  if (controller == PCMWindowController_.get()) PCMWindowController_.reset();
}

/*
 * Hosts the permission guide's page and turns its button clicks into work. The constructor picks
 * one of two pages by system version and talks to it through a shared protocol. An enable click
 * arrives with the page's step number: the filter step waits for the monitor's answer before the
 * page moves on, the automation step moves on at once, and a later step ends the guide.
 * Notifications tell the rest of the program about completed steps and the end.
 */
#include "App/ParentalControlMode/Guide/AGPCMPermissionViewController.h"

#include <QGuiApplication>
#include <QScreen>

#include "App/ParentalControlMode/Guide/AGPCMAutomanticPermissionView.h"
#include "App/ParentalControlMode/Guide/AGPCMPermissionView.h"
#include "App/ParentalControlMode/Manager/AGPCMMainManager.h"
#include "frameworks/AGCommon/AGReport.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/AGCommon/UI/AGToastWindowController.h"
#include "frameworks/AGCommon/UI/AGWindowStyle.h"
#include "platform/app/OSVersion.h"
#include "platform/log/Log.h"
#include "platform/notify/NotificationCenter.h"


namespace {

// Step numbers as the page's enable button passes them. 2 and 3 match no branch in enableClicked,
// so a click there has no effect.
constexpr uint64_t kFilterStep = 1;
constexpr uint64_t kAutomationStep = 4;

}  // namespace

// The size must be set before _loadSubviews, which finishes by laying everything out to size().
AGPCMPermissionViewController::AGPCMPermissionViewController(QWidget* parent) : QWidget(parent) {
  setObjectName("AGPCMPermissionViewController");
  resize(kWidth, kHeight);
  _loadSubviews();
  AGReport::reportButtonClick(3010);
}

AGPCMPermissionViewController::~AGPCMPermissionViewController() = default;

void AGPCMPermissionViewController::_loadSubviews() {
  // The shared framework's picture (its bundle: the application's private frameworks' AGCommon).
  backgroundImageView_ = new QLabel(this);
  // Made before the page, so it lies beneath it: Qt stacks siblings in the order of their
  // creation.
  backgroundImageView_->setObjectName("backgroundImageView");
  backgroundImageView_->setScaledContents(true);
  AGAssets::recordAsset(backgroundImageView_, "image", "img_background");

  if (platform::app::isOSVersionAtLeast(11, 0)) {
    auto* page = new AGPCMPermissionView(this);
    // One object is kept under two types, as a widget for geometry and as the protocol for steps
    // and callbacks. Its Qt parent owns it, so neither pointer is ever deleted here.
    page_ = page;
    permissionView_ = page;
  } else {
    auto* page = new AGPCMAutomanticPermissionView(this);
    page_ = page;
    permissionView_ = page;
    page->setSizeDidChange([this](QSize size) { pageSizeChanged(size); });
    // Replaces the default 880 by 540, so that the layout call at the end uses this page's own
    // size.
    resize(page->size());
  }
  // The callbacks test this guard before they touch the controller.
  auto alive = lifetime_.guard();
  permissionView_->setDidClickEnableButton([this, alive](uint64_t step) {
    if (alive) enableClicked(step);
  });
  if (permissionView_->respondsToDidClickSkipButton())
    permissionView_->setDidClickSkipButton([this, alive] {
      if (alive) _didCompleteGuide();
    });
  pageSizeChanged(size());
}

// The one place that sizes the background and the page. There is no resizeEvent here, so a plain
// resize() would leave both at their old size.
void AGPCMPermissionViewController::pageSizeChanged(QSize size) {
  resize(size);
  backgroundImageView_->setGeometry(rect());
  backgroundImageView_->setPixmap(AGAssets::image("img_background", size));
  page_->setGeometry(rect());
  // A window of its own follows the page, keeping its top edge and its centre line.
  QWidget* host = window();
  if (host != this && host->size() != size) {
    // Read before setFixedSize, which may already change the geometry. Example: a window at x 100,
    // 880 wide, has its centre at 539; for a new width of 600 its left edge goes to 539 - 300 =
    // 239.
    QRect g = host->geometry();
    host->setFixedSize(size);
    host->setGeometry(QRect(g.center().x() - size.width() / 2, g.top(), size.width(), size.height()));
  }
}

void AGPCMPermissionViewController::showEvent(QShowEvent* event) {
  viewWillAppear();
  QWidget::showEvent(event);
}

void AGPCMPermissionViewController::viewWillAppear() { _loadWindow(); }

// Runs on showing rather than in the constructor, because only then is the final window known.
// Without a window around it, window() returns this view and nothing is styled.
void AGPCMPermissionViewController::_loadWindow() {
  QWidget* host = window();
  if (host == this) return;
  agSetTitlebarAppearsTransparent(host, true);
  agSetMovableByWindowBackground(host, true);
  agSetTitleVisible(host, false);
  agSetWindowStyleMask(host, kAGWindowTitled | kAGWindowClosable | kAGWindowFullSizeContentView);
}

void AGPCMPermissionViewController::enableClicked(uint64_t step) {
  auto alive = lifetime_.guard();
  if (step == kFilterStep) {
    AGPCMMainManager::sharedManager().enableNetworkFilter(true, [this, alive](std::optional<platform::Error> error) {
      if (!alive) return;
      if (error) {
        _showErrorTips(*error);
        return;
      }
      // The page moves first, so whoever hears the notification finds it already on its next step.
      permissionView_->nextStep();
      _didCompleteStep(kFilterStep);
    });
    // Counts the click whatever the monitor answers, so failed attempts are reported too.
    AGReport::reportButtonClick(3011);
  } else if (step == kAutomationStep) {
    // Linux has no Automation permission to open a settings pane for: the step is done as it is.
    permissionView_->nextStep();
    _didCompleteStep(kAutomationStep);
    // On the four-step page nextStep has now led to step 5, so the next click takes the branch
    // below and ends the guide.
    AGReport::reportButtonClick(3012);
  } else if (step > kAutomationStep) {
    _didCompleteGuide();
    AGReport::reportButtonClick(3024);
  }
}

void AGPCMPermissionViewController::_didCompleteStep(uint64_t step) {
  platform::notify::NotificationCenter::defaultCenter().post(kAGPCMPermissionViewControllerDidCompleteStepNotification,
                                                             platform::Value(step));
}

// Only a guide marked as modal closes its window; one embedded elsewhere leaves the window open
// and just posts.
void AGPCMPermissionViewController::_didCompleteGuide() {
  if (isModalWindow_ && window() != this) window()->close();
  platform::notify::NotificationCenter::defaultCenter().post(kAGPCMPermissionViewControllerDidFinishGuideNotification);
}

// Domain and code must both match. NEFilterErrorDomain with code 1003, for instance, gets the
// general text ending in "NEFilterErrorDomain 1003".
std::pair<QString, int> AGPCMPermissionViewController::tipsForError(const platform::Error& error) {
  if (error.domain == kAGPCMFilterErrorDomain && error.code == 5)
    return {QStringLiteral("开启失败，需允许过滤网页内容"), AGToastWindowController::Failure};
  if (error.domain == kAGPCMFilterActivationErrorDomain && error.code == 1003)
    return {QStringLiteral("插件被阻止，请前往系统设置的安全性与隐私，在“通用”中允许AGMonitor载入"), AGToastWindowController::Plain};
  return {QStringLiteral("开启失败，请稍后再试:%1 %2").arg(QString::fromStdString(error.domain)).arg(error.code),
          AGToastWindowController::Failure};
}

void AGPCMPermissionViewController::_showErrorTips(const platform::Error& error) {
  AG_LOG("Permission enable error: %@", error);
  auto [tips, type] = tipsForError(error);
  // A hidden window cannot carry the toast. This view then becomes its parent, so the toast still
  // has an owner.
  QWidget* above = window()->isVisible() ? window() : nullptr;
  auto* toast = new AGToastWindowController(above);
  if (!above) toast->setParent(this);
  toast->setTips(tips);
  toast->setType(type);
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  toast->setWindowCenterPositon(screen ? screen->geometry().center() : QPoint());
  toast->showWindow();
}

/*
 * Builds the parental-control window and puts one page in it, picked by whether the mode is
 * enabled. The constructor tags the window with a pointer to this object, styles it, then starts
 * observing the guide's end and sets the first page. Each such notification picks the page again
 * through the same path, and windowControllerOf reads the tag to lead from a view back to its
 * controller.
 */
#include "App/ParentalControlMode/AGPCMWindowController.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVariant>

#include "App/ParentalControlMode/Guide/AGPCMGuideViewController.h"
#include "App/ParentalControlMode/Guide/AGPCMPermissionViewController.h"
#include "App/ParentalControlMode/Main/AGPCMMainViewController.h"
#include "frameworks/AGCommon/AGPCMCommonManager.h"
#include "frameworks/AGCommon/UI/AGWindowStyle.h"

namespace {

constexpr const char* kControllerProperty = "ag.pcmWindowController";

QPoint firstScreenCentre() {
  const auto screens = QGuiApplication::screens();
  if (screens.isEmpty()) return {0, 0};
  QRect frame = screens.first()->geometry();
  return {frame.width() / 2, frame.height() / 2};
}

}  // namespace

AGPCMWindowController::AGPCMWindowController() : AGPCMWindowController(firstScreenCentre()) {}

AGPCMWindowController::AGPCMWindowController(QPoint centerPosition)
    : AGBaseWindowController("AGPCMWindowController", kSize), centerPosition_(centerPosition) {
  // Set before the first page goes in, so that the page can find this controller as soon as it is
  // in the window.
  window()->setProperty(kControllerProperty, QVariant::fromValue<QObject*>(this));
  loadWindow();
  windowDidLoad();
}

AGPCMWindowController::~AGPCMWindowController() {
  // The observer's lambda holds this, so it must not outlive the object; a token of 0 means none
  // was added.
  if (guideObserver_) platform::notify::NotificationCenter::defaultCenter().removeObserver(guideObserver_);
  // A window that outlives this object must not keep a pointer to it.
  if (window()) window()->setProperty(kControllerProperty, QVariant());
}

void AGPCMWindowController::loadWindow() {
  QWidget* w = window();
  w->setAutoFillBackground(true);
  agSetWindowStyleMask(w, kAGWindowTitled | kAGWindowClosable | kAGWindowMiniaturizable | kAGWindowFullSizeContentView);
  agSetTitleVisible(w, true);
  agSetTitlebarAppearsTransparent(w, true);
  agSetMovableByWindowBackground(w, true);
  setWindowCenterPositon(centerPosition_);
}

void AGPCMWindowController::windowDidLoad() {
  agSetMovableByWindowBackground(window(), true);
  guideObserver_ = platform::notify::NotificationCenter::defaultCenter().addObserver(
      kAGPCMPermissionViewControllerDidFinishGuideNotification,
      [this](const platform::notify::Notification&) { _PCMEnableStatusDidChange(); });
  _updateContentViewController();
}

void AGPCMWindowController::_PCMEnableStatusDidChange() { _updateContentViewController(); }

void AGPCMWindowController::_updateContentViewController() {
  if (AGPCMCommonManager::sharedManager().isEnabled()) setContentViewController(new AGPCMMainViewController());
  else setContentViewController(new AGPCMGuideViewController());
}

void AGPCMWindowController::setContentViewController(QWidget* controller) {
  QPointer<QWidget> old = content_;
  content_ = controller;
  if (controller) {
    controller->setParent(window());
    controller->setGeometry(0, 0, kSize.width(), kSize.height());
    controller->show();
  }
  // The new page is already shown, so the window is not left empty in between. Deletion is
  // deferred because the old page may be the one calling. Passing the current page again only lays
  // it out anew, and null leaves the window without a page.
  if (old && old != controller) {
    old->hide();
    old->deleteLater();
  }
}

AGPCMWindowController* AGPCMWindowController::windowControllerOf(const QWidget* view) {
  if (!view) return nullptr;
  // A window without the tag yields a null pointer, which qobject_cast passes on as nullptr.
  return qobject_cast<AGPCMWindowController*>(view->window()->property(kControllerProperty).value<QObject*>());
}

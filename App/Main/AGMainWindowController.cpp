/*
 * The constructor builds the main view at once, and each way of ending goes through terminate(),
 * which looks up the handler when called, so one set after construction still counts.
 */
#include "App/Main/AGMainWindowController.h"

#include <QCoreApplication>
#include <QMenuBar>

#include "App/Main/AGMainViewController.h"

AGMainWindowController::AGMainWindowController()
    : JXBaseWindowController("AGMainWindowController", QSize(kWidth, kHeight)) {
  window()->setWindowTitle("Aegiron");
  window()->setAutoFillBackground(true);
  windowDidLoad();
}

AGMainWindowController::~AGMainWindowController() = default;

void AGMainWindowController::windowDidLoad() {
  // Movable by its background: the window manager moves windows by their title bar here.
  controller_ = std::make_unique<AGMainViewController>(window(), [this] { terminate(); });
  controller_->view()->move(0, 0);
}

void AGMainWindowController::adoptMenuBar(QMenuBar* bar) {
  if (!bar) return;
  bar->setParent(window());
  int h = bar->sizeHint().height();
  // The bar's height is added to the fixed size so the content keeps its 540: a bar 24 high gives
  // a window of 564, with the view moved down to 24.
  window()->setFixedSize(kWidth, kHeight + h);
  bar->setGeometry(0, 0, kWidth, h);
  bar->show();
  controller_->view()->move(0, h);
}

void AGMainWindowController::terminate() {
  if (terminate_) terminate_();
  else QCoreApplication::quit();
}

void AGMainWindowController::windowWillClose() {
  JXBaseWindowController::windowWillClose();
  terminate();
}

#include "App/Main/AGMainWindowController.h"

#include <QCoreApplication>

AGMainWindowController::AGMainWindowController()
    : JXBaseWindowController("AGMainWindowController", QSize(kWidth, kHeight)) {
  window()->setWindowTitle("Aegiron");
  window()->setAutoFillBackground(true);
}

AGMainWindowController::~AGMainWindowController() = default;

void AGMainWindowController::windowWillClose() {
  JXBaseWindowController::windowWillClose();
  if (terminate_) terminate_();
  else QCoreApplication::quit();
}

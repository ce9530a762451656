/*
 * Picks, once at construction, the view controller that fills the window and the title to go with
 * it. Any other type sets no title and leaves viewController_ null.
 */
#include "App/AntiVirus/Quarantine/AGRecordWindowController.h"


#include "App/AntiVirus/AGListViews.h"
#include "App/AntiVirus/Quarantine/AGQuarantineViewController.h"
#include "App/AntiVirus/ScanLog/AGVirusScanLogViewController.h"

// windowType_ is initialized before the body runs, because windowDidLoad reads it to choose the
// content.
AGRecordWindowController::AGRecordWindowController(uint64_t windowType, QWidget* parentWindow)
    : AGBaseWindowController("AGRecordWindowController", QSize(kWidth, kHeight), parentWindow), windowType_(windowType) {
  windowDidLoad();
}

AGRecordWindowController::~AGRecordWindowController() = default;

void AGRecordWindowController::windowDidLoad() {
  QWidget* w = window();
  agSetWhiteBackground(w);
  if (windowType_ == kScanLog) {
    w->setWindowTitle(QStringLiteral("查杀日志"));
    viewController_ = std::make_unique<AGVirusScanLogViewController>(w);
  } else if (windowType_ == kQuarantine) {
    w->setWindowTitle(QStringLiteral("隔离区"));
    viewController_ = std::make_unique<AGQuarantineViewController>(w);
  }
}

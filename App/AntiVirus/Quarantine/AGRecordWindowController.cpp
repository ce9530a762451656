#include "App/AntiVirus/Quarantine/AGRecordWindowController.h"

#include <QLabel>

#include "frameworks/AGCommon/UI/AGGeometry.h"

AGRecordWindowController::AGRecordWindowController(uint64_t windowType, QWidget* parentWindow)
    : AGBaseWindowController("AGRecordWindowController", QSize(kWidth, kHeight), parentWindow), windowType_(windowType) {
  windowDidLoad();
}

AGRecordWindowController::~AGRecordWindowController() = default;

void AGRecordWindowController::windowDidLoad() {
  QWidget* w = window();
  w->setAutoFillBackground(true);
  QPalette p = w->palette();
  p.setColor(QPalette::Window, Qt::white);
  w->setPalette(p);
  const char* title = windowType_ == kQuarantine ? "隔离区" : windowType_ == kScanLog ? "查杀日志" : nullptr;
  if (!title) return;
  w->setWindowTitle(QString::fromUtf8(title));
  // The lists come with their own view controllers.
  auto* placeholder = new QLabel(QString::fromUtf8(title), w);
  placeholder->setObjectName(windowType_ == kQuarantine ? "AGQuarantineView" : "AGVirusScanLogView");
  placeholder->setAlignment(Qt::AlignCenter);
  AGFrame(placeholder).fillParent();
  viewController_ = std::make_unique<QObject>();
  viewController_->setObjectName(windowType_ == kQuarantine ? "AGQuarantineViewController" : "AGVirusScanLogViewController");
}

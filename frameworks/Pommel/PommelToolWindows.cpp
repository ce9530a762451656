/*
 * Builds the tool windows as plain titled windows. The shared constructor does all the work, and
 * each concrete class passes it only a class name and a title.
 */
#include "frameworks/Pommel/PommelToolWindows.h"

#include <QLabel>

#include "frameworks/AGCommon/UI/AGGeometry.h"

PommelToolWindowController::PommelToolWindowController(const QString& className, const QString& title)
    : JXBaseWindowController(className, QSize(600, 400)) {
  window()->setWindowTitle(title);
  window()->setAutoFillBackground(true);
  // The window is the label's parent, so Qt deletes the label together with it.
  auto* label = new QLabel(title, window());
  label->setObjectName("toolTitle");
  label->setFont(agSystemFont(18, QFont::Medium));
  // 300 and 200 are half of the 600 by 400 size given to the base class, which puts the label in
  // the middle.
  AGFrame(label).sizeToFit().centerX(300).centerY(200);
}

PommelHardwareWindowController::PommelHardwareWindowController()
    : PommelToolWindowController("PommelHardwareWindowController", QStringLiteral("硬件信息")) {}

VXNetWndController::VXNetWndController() : PommelToolWindowController("VXNetWndController", QStringLiteral("网络测速")) {}

VXLoginItemManageWindowController::VXLoginItemManageWindowController()
    : PommelToolWindowController("VXLoginItemManageWindowController", QStringLiteral("启动项管理")) {}

YdUninstallWindowController::YdUninstallWindowController()
    : PommelToolWindowController("YdUninstallWindowController", QStringLiteral("软件卸载")) {}

#include "App/Main/AGMainMenu.h"

#include <QApplication>

#include "App/Main/AppDelegate.h"

namespace {

QAction* addAction(QMenu* menu, const char* title, const char* selector, AppDelegate* delegate,
                   void (AppDelegate::*handler)()) {
  QAction* action = menu->addAction(QString::fromUtf8(title));
  action->setObjectName(selector);
  QObject::connect(action, &QAction::triggered, delegate, [delegate, handler] { (delegate->*handler)(); });
  return action;
}

}  // namespace

QMenuBar* AGMainMenu::build(AppDelegate* delegate, QWidget* parent) {
  auto* bar = new QMenuBar(parent);
  bar->setObjectName("mainMenu");
  QMenu* app = bar->addMenu("Aegiron");
  app->setObjectName("appMenu");
  delegate->setCheckUpdateMenuItem(
      addAction(app, "检查更新", "updateMenuItemOnClick:", delegate, &AppDelegate::updateMenuItemOnClick));
  addAction(app, "打开防护监控", "openMonitor:", delegate, &AppDelegate::openMonitor);
  addAction(app, "收集日志", "collectLogMenuOnClick:", delegate, &AppDelegate::collectLogMenuOnClick);
  app->addSeparator();
  QAction* quit = app->addAction(QStringLiteral("退出"));
  quit->setObjectName("terminate:");
  quit->setMenuRole(QAction::QuitRole);
  QObject::connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit);

  QMenu* develop = bar->addMenu(QStringLiteral("开发"));
  develop->setObjectName("developMenu");
  delegate->setDevelopMenuItem(develop->menuAction());
  addAction(develop, "开发环境", "switchToDevEnv:", delegate, &AppDelegate::switchToDevEnv);
  addAction(develop, "线上环境", "switchToOnlineEnv:", delegate, &AppDelegate::switchToOnlineEnv);
  addAction(develop, "测试环境", "switchToTestEnv:", delegate, &AppDelegate::switchToTestEnv);
  addAction(develop, "预发布环境", "switchToPreReleaseEnv:", delegate, &AppDelegate::switchToPreReleaseEnv);
  return bar;
}

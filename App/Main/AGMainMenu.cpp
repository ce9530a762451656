/*
 * Builds the menu bar and ties each item to a member function of the delegate, except quit, which
 * goes straight to the application. The delegate is handed the update item and, when it exists,
 * the development menu's action, and from then on it keeps the environment items up to date
 * through refreshDevelopMenu.
 */
#include "App/Main/AGMainMenu.h"

#include <QApplication>

#include "App/Main/AppDelegate.h"

namespace {

QAction* addAction(QMenu* menu, const char* title, const char* selector, AppDelegate* delegate,
                   void (AppDelegate::*handler)()) {
  QAction* action = menu->addAction(QString::fromUtf8(title));
  action->setObjectName(selector);
  // The delegate is also the connection's context object, so Qt drops the connection when the
  // delegate is destroyed and the captured pointer is not used after that.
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

  // Only when the build or the setting asks for it.
  if (!delegate->developMenuEnabled()) return bar;
  QMenu* develop = bar->addMenu(QStringLiteral("开发"));
  develop->setObjectName("developMenu");
  delegate->setDevelopMenuItem(develop->menuAction());
  // One row per environment ties the title, object name, environment name and handler together; a
  // new environment needs a row here and a handler in the delegate.
  const struct {
    const char* title;
    const char* selector;
    const char* environment;
    void (AppDelegate::*handler)();
  } switches[] = {
      {"开发环境", "switchToDevEnv:", "dev", &AppDelegate::switchToDevEnv},
      {"线上环境", "switchToOnlineEnv:", "online", &AppDelegate::switchToOnlineEnv},
      {"测试环境", "switchToTestEnv:", "test", &AppDelegate::switchToTestEnv},
      {"预发布环境", "switchToPreReleaseEnv:", "prerelease", &AppDelegate::switchToPreReleaseEnv},
  };
  for (const auto& s : switches) {
    QAction* action = addAction(develop, s.title, s.selector, delegate, s.handler);
    // Qt flips the mark of a checkable action by itself on a click, whether or not the environment
    // changed, so the mark alone does not prove which one is in use.
    action->setCheckable(true);
    action->setProperty("environment", QString::fromLatin1(s.environment));
  }
  // Refreshed at each opening, because the state can change between two openings, and once below
  // so the items are right before the first.
  QObject::connect(develop, &QMenu::aboutToShow, delegate, [delegate] { delegate->refreshDevelopMenu(); });
  delegate->refreshDevelopMenu();
  return bar;
}

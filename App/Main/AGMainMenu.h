// The application's main menu: a menu bar whose actions carry the delegate's selectors as their
// object names ("updateMenuItemOnClick:", "openMonitor:", "collectLogMenuOnClick:", the four
// environment switches), so they can be found and triggered by name.
//
//   "Aegiron"  检查更新 (checkUpdateMenuItem), 打开防护监控, 收集日志, 退出
//   "开发"     (developMenuItem) 开发环境, 线上环境, 测试环境, 预发布环境
// The "开发" menu is there only when the build or the setting asks for it (AGDevelopSettings); its
// items switch the channel's environment, each enabled when the channel has that environment's
// endpoints and checked while it is in use.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QMenuBar>

class AppDelegate;

class AGMainMenu {
 public:
  // A menu bar wired to delegate (which learns its checkUpdateMenuItem and developMenuItem).
  static QMenuBar* build(AppDelegate* delegate, QWidget* parent = nullptr);
};

// The sibling product's tool windows that the tools page opens: the hardware information, network
// speed, login items and uninstaller windows. Each is made by plain creation, placed with
// setWindowCenterPositon, and tells its delegate (JXWindowDelegate) windowWillDismiss: with its own
// class name when it closes. Their insides are the sibling product's: here each is a titled window
// that names its tool.
//
// Thread-safety: GUI thread only.
#pragma once

#include "frameworks/JXUICommon/JXBaseWindowController.h"

class PommelToolWindowController : public JXBaseWindowController {
  Q_OBJECT
 public:
  PommelToolWindowController(const QString& className, const QString& title);
  void setDelegate(JXWindowDelegate* delegate) { setWindowDelegate(delegate); }
  JXWindowDelegate* delegate() const { return windowDelegate(); }
};

class PommelHardwareWindowController : public PommelToolWindowController {
  Q_OBJECT
 public:
  PommelHardwareWindowController();
};

class VXNetWndController : public PommelToolWindowController {
  Q_OBJECT
 public:
  VXNetWndController();
};

class VXLoginItemManageWindowController : public PommelToolWindowController {
  Q_OBJECT
 public:
  VXLoginItemManageWindowController();
};

class YdUninstallWindowController : public PommelToolWindowController {
  Q_OBJECT
 public:
  YdUninstallWindowController();
};

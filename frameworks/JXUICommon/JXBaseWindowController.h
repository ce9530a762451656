// The shared UI framework's window controller: an AGBaseWindowController whose delegate
// (JXWindowDelegate) learns of the window's closing by the controller's class name
// (windowWillDismiss:), so one delegate can tell several kinds of windows apart.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QString>

#include "frameworks/AGCommon/UI/AGBaseWindowController.h"

class JXWindowDelegate {
 public:
  virtual ~JXWindowDelegate() = default;
  virtual void windowWillDismiss(const QString& className) { (void)className; }
};

class JXBaseWindowController : public AGBaseWindowController {
  Q_OBJECT
 public:
  // className: the name this window reports to its delegate (the subclass's class name).
  JXBaseWindowController(const QString& className, QSize size, QWidget* parentWindow = nullptr);

  const QString& className() const { return className_; }
  void setWindowDelegate(JXWindowDelegate* delegate) { jxDelegate_ = delegate; }
  JXWindowDelegate* windowDelegate() const { return jxDelegate_; }

 protected:
  void windowWillClose() override;

 private:
  QString className_;
  JXWindowDelegate* jxDelegate_ = nullptr;
};

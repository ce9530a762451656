// The shared framework's confirmation window: a title (wrapped), a negative and a positive button.
//
//   setAlertType         0 a warning icon, 1 a question icon (our looks)
//   setPositionType      2 centres the window on setCenterPoint's point; any other value centres
//                        it on the primary screen
//   buttons              either button tells the delegate (negativeButtonOnClickInWindow /
//                        positiveButtonOnClickInWindow) and then closes the window; closing, by a
//                        button or otherwise, tells alertWindowWillClose once
//
// Shown with showWindow() (optionally above a parent window, window-modal): never a nested loop.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QPoint>

#include "frameworks/AGCommon/UI/AGBaseWindowController.h"

class AGAlertWindowController;
class AGButton;

class AGAlertViewControllerDelegate {
 public:
  virtual ~AGAlertViewControllerDelegate() = default;
  virtual void negativeButtonOnClickInWindow(AGAlertWindowController* alert) { (void)alert; }
  virtual void positiveButtonOnClickInWindow(AGAlertWindowController* alert) { (void)alert; }
  virtual void alertWindowWillClose(AGAlertWindowController* alert) { (void)alert; }
};

class AGAlertWindowController : public AGBaseWindowController {
  Q_OBJECT
 public:
  explicit AGAlertWindowController(QWidget* parentWindow = nullptr);

  void setAlertTitle(const QString& title);
  void setAlertType(int type);
  void setPositionType(int type);
  void setCenterPoint(QPoint point);
  void setNegativeButtonTitle(const QString& title);
  void setPositiveButtonTitle(const QString& title);
  // Non-owning; cleared by the delegate's owner.
  void setAlertDelegate(AGAlertViewControllerDelegate* delegate) { alertDelegate_ = delegate; }

  QString alertTitle() const { return titleLabel_->text(); }
  AGButton* negativeButton() const { return negative_; }
  AGButton* positiveButton() const { return positive_; }
  // Places the window by its position type and shows it key and in front.
  void showAlert();

 protected:
  void windowWillClose() override;

 private:
  void place();
  QLabel* icon_;
  QLabel* titleLabel_;
  AGButton* negative_;
  AGButton* positive_;
  int alertType_ = 0;
  int positionType_ = 0;
  QPoint center_;
  AGAlertViewControllerDelegate* alertDelegate_ = nullptr;
};

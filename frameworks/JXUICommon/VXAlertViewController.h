// The shared UI framework's alert: a title, a description, a cancel and an OK button each with an
// action, in a window of a given height shown as a child window above its parent and modal to it
// (window-modal, without a nested event loop). Either button closes the alert after its action.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>

#include <functional>

#include "frameworks/JXUICommon/JXBaseWindowController.h"

class AGButton;

class VXAlertViewController : public JXBaseWindowController {
  Q_OBJECT
 public:
  VXAlertViewController(int windowHeight, QWidget* parentWindow);

  void setTitle(const QString& title);
  void setDescription(const QString& description);
  void setCancelButton(const QString& title, std::function<void()> action);
  void setOkButton(const QString& title, std::function<void()> action);
  // Centred on the parent, above it and modal to it.
  void showAsModal();

  QString title() const { return title_->text(); }
  QString description() const { return description_->text(); }
  AGButton* cancelButton() const { return cancel_; }
  AGButton* okButton() const { return ok_; }

 private:
  QPointer<QWidget> parent_;
  QLabel* title_;
  QLabel* description_;
  AGButton* cancel_;
  AGButton* ok_;
  std::function<void()> cancelAction_, okAction_;
};

// The base of the product's window controllers: one top-level window of a fixed size that the
// controller owns, placed by its centre, and a delegate told when the window is about to close.
//
// The window is made at construction (hidden); over a parent window it is that window's transient
// (a dialog-type window, which the window manager keeps above it). close() and the window's own close button both end
// in windowWillClose() (once per showing), then the delegate's windowWillClose. The delegate may drop
// the controller from inside that call: the window is deleted later, from the event loop.
// Modal windows are never run in a nested event loop: showModal() shows the window with a
// modality (window-modal over a parent, or application-modal) and returns at once.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QWidget>

class AGBaseWindowController;

class AGBaseWindowDelegate {
 public:
  virtual ~AGBaseWindowDelegate() = default;
  virtual void windowWillClose(AGBaseWindowController* controller) { (void)controller; }
};

class AGBaseWindowController : public QObject {
  Q_OBJECT
 public:
  // windowName: the window's object name (tests and the activity record use it).
  AGBaseWindowController(const QString& windowName, QSize size, QWidget* parentWindow = nullptr);
  ~AGBaseWindowController() override;

  QWidget* window() const { return window_; }
  // Centres the window on a screen point.
  void setWindowCenterPositon(QPoint center);
  // Shows the window and brings it to the front (key and front).
  void showWindow();
  // Shows it with a modality and returns at once (no nested event loop).
  void showModal(Qt::WindowModality modality = Qt::ApplicationModal);
  void close();
  bool isWindowVisible() const { return window_ && window_->isVisible(); }

  // Non-owning; the delegate clears it (or outlives the controller).
  void setDelegate(AGBaseWindowDelegate* delegate) { delegate_ = delegate; }
  AGBaseWindowDelegate* delegate() const { return delegate_; }

 signals:
  void windowClosing();

 protected:
  // Called when the window is about to close, before the delegate is told.
  virtual void windowWillClose() {}
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void willClose();
  QPointer<QWidget> window_;
  AGBaseWindowDelegate* delegate_ = nullptr;
  bool closing_ = false;
};

// A page's controllers presented as modal windows (presentViewControllerAsModalWindow): each
// controller's view in a window of its own at the view's size, window-modal over the page's window
// and owned by the presenter. A presented controller stays presented until it is dismissed or the
// user closes its window; dismissing closes the window and lets it (and the controller) go once the
// event loop is back. The presenter's end closes what is still open.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

#include "frameworks/AGCommon/UI/AGBaseWindowController.h"

class AGPCMModalPresenter : public AGBaseWindowDelegate {
 public:
  explicit AGPCMModalPresenter(QWidget* page);
  ~AGPCMModalPresenter() override;
  AGPCMModalPresenter(const AGPCMModalPresenter&) = delete;
  AGPCMModalPresenter& operator=(const AGPCMModalPresenter&) = delete;

  void present(QWidget* controller);
  void dismiss(QWidget* controller);
  // The controllers presented now, in the order they were.
  std::vector<QWidget*> presented() const;
  bool isPresented(const QWidget* controller) const;

  void windowWillClose(AGBaseWindowController* controller) override;

 private:
  class PresentedWindow;
  PresentedWindow* hostOf(const QWidget* controller) const;
  void drop(PresentedWindow* host);

  QPointer<QWidget> page_;
  std::vector<std::unique_ptr<PresentedWindow>> hosts_;
  std::vector<QPointer<QWidget>> presented_;
};

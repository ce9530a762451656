/*
 * Wraps each presented controller in a window controller kept in hosts_, while presented_ lists
 * the controllers that still count as presented. The lists can differ: when the user closes a
 * window, windowWillClose takes its controller out of presented_, but the host stays until dismiss
 * or the destructor. The presenter is each window's delegate and detaches itself before it closes
 * or destroys one.
 */
#include "App/ParentalControlMode/AGPCMModalPresenter.h"

#include <algorithm>

class AGPCMModalPresenter::PresentedWindow : public AGBaseWindowController {
 public:
  // The view must have its final size by now, since the window takes it. Reparenting makes the
  // window the view's owner.
  PresentedWindow(QWidget* content, QWidget* parentWindow)
      : AGBaseWindowController(content->objectName() + "Window", content->size(), parentWindow), content_(content) {
    content->setParent(window());
    content->move(0, 0);
    content->show();
  }
  QWidget* content() const { return content_; }

 private:
  QPointer<QWidget> content_;
};

AGPCMModalPresenter::AGPCMModalPresenter(QWidget* page) : page_(page) {}

AGPCMModalPresenter::~AGPCMModalPresenter() {
  // Detached first, so that no window can call back into a presenter being destroyed.
  for (auto& host : hosts_) host->setDelegate(nullptr);
  hosts_.clear();
}

void AGPCMModalPresenter::present(QWidget* controller) {
  auto host = std::make_unique<PresentedWindow>(controller, page_ ? page_->window() : nullptr);
  host->setDelegate(this);
  PresentedWindow* shown = host.get();
  hosts_.push_back(std::move(host));
  presented_.emplace_back(controller);
  shown->showModal(Qt::WindowModal);
}

void AGPCMModalPresenter::dismiss(QWidget* controller) {
  presented_.erase(std::remove(presented_.begin(), presented_.end(), QPointer<QWidget>(controller)), presented_.end());
  // Also reached after the user has closed the window, when only the host is left to remove.
  if (PresentedWindow* host = hostOf(controller)) drop(host);
}

std::vector<QWidget*> AGPCMModalPresenter::presented() const {
  std::vector<QWidget*> out;
  for (const auto& p : presented_)
    if (p) out.push_back(p);
  return out;
}

bool AGPCMModalPresenter::isPresented(const QWidget* controller) const {
  auto shown = presented();
  return controller && std::find(shown.begin(), shown.end(), controller) != shown.end();
}

AGPCMModalPresenter::PresentedWindow* AGPCMModalPresenter::hostOf(const QWidget* controller) const {
  for (const auto& host : hosts_)
    if (host->content() == controller) return host.get();
  return nullptr;
}

void AGPCMModalPresenter::drop(PresentedWindow* host) {
  auto it = std::find_if(hosts_.begin(), hosts_.end(), [host](const auto& h) { return h.get() == host; });
  if (it == hosts_.end()) return;
  // Out of the list before close runs, so code that runs during the close finds hosts_ consistent.
  std::unique_ptr<PresentedWindow> owned = std::move(*it);
  hosts_.erase(it);
  owned->setDelegate(nullptr);
  owned->close();
  // Deferred because the dismissal may come from a handler of the very controller this window
  // holds.
  owned.release()->deleteLater();
}

void AGPCMModalPresenter::windowWillClose(AGBaseWindowController* controller) {
  // The user closed a presented window: its controller is no longer presented.
  for (const auto& host : hosts_)
    if (host.get() == controller)
      presented_.erase(std::remove(presented_.begin(), presented_.end(), QPointer<QWidget>(host->content())),
                       presented_.end());
}

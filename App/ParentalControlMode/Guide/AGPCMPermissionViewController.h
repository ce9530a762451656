// The permission guide: after the guardian bound the computer, the child lets the monitor turn the
// risky-site filter on (message 700). Linux has no Automation permission (nor the privacy panes the
// filter's activation brings up elsewhere): those steps are shown done, each with a line saying
// why, and nothing is handed to the desktop opener. On
// systems from 11.0 on the page is the four-step AGPCMPermissionView, before that the Automation-only
// AGPCMAutomanticPermissionView (the system's version is the platform's emulated one).
//
// The page's enable button, by the page's step:
//   1    700 YES through AGPCMMainManager, usage event 3011; on success the page's nextStep and the
//        step notification with 1, on an error its toast;
//   4    the Automation step, done as it is (no pane to open here): usage event 3012, nextStep and
//        the step notification with 4;
//   5+   the guide ends, usage event 3024;
//   else nothing.
// The skip button ends the guide (no usage event). Ending the guide closes the guide's own window
// when it has one (isModalWindow) and then posts kAGPCMPermissionViewControllerDidFinishGuideNotification.
// A failed step leaves the page where it was.
//
// Toasts (centred on the screen, above the guide's window), by the error's domain and code:
//   NEFilterErrorDomain 5                       "开启失败，需允许过滤网页内容" (failure)
//   AGNetworkFilterActivationErrorDomain 1003   "插件被阻止，请前往系统设置的安全性与隐私，在“通用”中允许AGMonitor载入" (plain)
//   any other                                   "开启失败，请稍后再试:<domain> <code>" (failure)
//
// The view is 880 by 540 with the shared framework's "img_background" and the page on all edges; the
// Automation-only page keeps its own size, which the view (and the window it has of its own) takes.
// When it appears it styles the window showing it: titled, closable, full-size content, transparent
// title bar without a title, movable by its background. Usage event 3010 when it is made.
//
// Thread-safety: GUI thread only; the answers of the monitor and the desktop come on the main queue
// and are dropped when the controller is gone.
#pragma once

#include <QLabel>
#include <QWidget>

#include <cstdint>
#include <memory>

#include "App/Support/AGLifetime.h"
#include "platform/value/Value.h"

class AGPCMPermissionProtocol;

inline constexpr const char* kAGPCMPermissionViewControllerDidCompleteStepNotification =
    "kAGPCMPermissionViewControllerDidCompleteStepNotification";
inline constexpr const char* kAGPCMPermissionViewControllerDidFinishGuideNotification =
    "kAGPCMPermissionViewControllerDidFinishGuideNotification";
// The content filter's error domain, as the monitor relays it.
inline constexpr const char* kAGPCMFilterErrorDomain = "NEFilterErrorDomain";
inline constexpr const char* kAGPCMFilterActivationErrorDomain = "AGNetworkFilterActivationErrorDomain";

class AGPCMPermissionViewController : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 880, kHeight = 540;

  explicit AGPCMPermissionViewController(QWidget* parent = nullptr);
  ~AGPCMPermissionViewController() override;

  bool isModalWindow() const { return isModalWindow_; }
  void setModalWindow(bool modal) { isModalWindow_ = modal; }
  QLabel* backgroundImageView() const { return backgroundImageView_; }
  AGPCMPermissionProtocol* permissionView() const { return permissionView_; }
  QWidget* permissionPage() const { return page_; }

  // The toast's text and type for an error (the table above).
  static std::pair<QString, int> tipsForError(const platform::Error& error);

  void _showErrorTips(const platform::Error& error);
  void _didCompleteStep(uint64_t step);
  void _didCompleteGuide();

 protected:
  void showEvent(QShowEvent* event) override;
  void viewWillAppear();

 private:
  void _loadSubviews();
  void _loadWindow();
  void enableClicked(uint64_t step);
  void pageSizeChanged(QSize size);

  bool isModalWindow_ = false;
  QLabel* backgroundImageView_ = nullptr;
  AGPCMPermissionProtocol* permissionView_ = nullptr;
  QWidget* page_ = nullptr;
  AGLifetime lifetime_;
};

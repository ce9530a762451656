// The password window's content (400 by 260, white): "请输入家长密码退出" (16, "color_black", top 82)
// over six masked digit fields (35 by 45 each, 260 by 45 in all), the first of which has the focus
// when the window appears.
//
// Six digits typed send one unbind command (4843, the digits' digest only) for the binding's
// guardian; the entry is cleared at once, and while an attempt is under way a new entry sends
// nothing. Success ends the mode here (AGPCMCommonManager unbind) and closes the window; a failure
// shows a failure toast 40 points below the window's top edge, above it, and the window stays:
// "解绑密码错误，请重试" when the back end refused (AGPCMInfoRequestErrorDomain 1001), else
// "解绑失败：<reason>（<code>），请稍后再试" (AGPCMErrorReason, no platform domain's
// name). The digits are never logged, shown or kept.
//
// Thread-safety: GUI thread only; the command's answer comes on the main queue.
#pragma once

#include <QLabel>
#include <QWidget>

#include <memory>

#include "frameworks/AGCommon/UI/AGPINNumberInputView.h"
#include "platform/value/Value.h"

class AGPCMInfoRequest;

class AGPCMUnbindPasswordViewController : public QWidget, public AGPINNumberInputViewDelegate {
  Q_OBJECT
 public:
  static constexpr int kWidth = 400, kHeight = 260;

  explicit AGPCMUnbindPasswordViewController(QWidget* parent = nullptr);

  QLabel* titleLabel() const { return titleLabel_; }
  AGPINNumberInputView* inputView() const { return inputView_; }
  std::shared_ptr<AGPCMInfoRequest> passwordRequest() const { return passwordRequest_; }

  void pinNumberInputFinished(AGPINNumberInputView* view, const QString& text) override;
  // The failure toast's text for an error of the command.
  static QString tipsForError(const platform::Error& error);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void _loadSubviews();
  void viewDidAppear();
  void unbindAnswered(bool unbound, const std::optional<platform::Error>& error);

  QLabel* titleLabel_ = nullptr;
  AGPINNumberInputView* inputView_ = nullptr;
  std::shared_ptr<AGPCMInfoRequest> passwordRequest_;
};

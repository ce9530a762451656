// The guardian's letter window (320 by 350, the colour 0xD1E4FF behind a clear view): the title
// "给孩子的一封信" (18, "color_blue"), the letter wrapping in 280 (12, 0x0040B7, 3 between lines), and
// the signature "来自<nick name>" ("来自家长" without one) beside the guardian's 20 by 20 avatar at the
// bottom right. The window is titled, closable, with full-size content, a transparent title bar
// without a title, and movable by its background; its close runs windowWillCloseBlock.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QWidget>

#include <functional>

#include "frameworks/AGCommon/UI/AGSmallViews.h"
#include "frameworks/AGCommon/UI/AttrText.h"

class AGPCMLetterViewController : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 320, kHeight = 350;
  // The letter's characters laid out in the window, many more than it shows.
  static constexpr int kLaidOutCharacters = 4096;

  AGPCMLetterViewController(const QString& letter, std::function<void()> windowWillCloseBlock, QWidget* parent = nullptr);

  QString letter() const { return letter_; }
  AttrText attributedLetterString() const;
  QLabel* titleLabel() const { return titleLabel_; }
  QLabel* contentLabel() const { return contentLabel_; }
  AGAvatarView* avatarView() const { return avatarView_; }
  QLabel* nameLabel() const { return nameLabel_; }

  void windowWillClose();

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static AttrText attributed(const QString& text);
  void viewDidLoad();
  void viewWillAppear();

  QString letter_;
  std::function<void()> windowWillCloseBlock_;
  QLabel* titleLabel_ = nullptr;
  QLabel* contentLabel_ = nullptr;
  AGAvatarView* avatarView_ = nullptr;
  QLabel* nameLabel_ = nullptr;
  QWidget* styledWindow_ = nullptr;
};

// The header bar's items (the antivirus page's top right):
//   AGBaseHeaderView  an icon (16 by 16, 10 inside the right edge) and a title ending 5 left of it,
//                     right-aligned, cut at the tail, 14 px "color_blue" unless set otherwise;
//                     viewDidHover when the pointer enters, viewDidClick on a click; 110 by 25
//   AGSMBHeaderView   the team user's item, 260 wide: its title and colour follow the team user
//   AGPCMHeaderView   the parental-control item "青少年守护" with its pill highlight while the mode
//                     is on
// The title colour and the icon's tint are recorded as the asset "titleColor"; the icon as "image".
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QWidget>

#include <functional>
#include <optional>

#include "frameworks/AGCommon/AGUserInfoManager.h"

class AGBaseHeaderView : public QWidget {
  Q_OBJECT
 public:
  explicit AGBaseHeaderView(QWidget* parent = nullptr);

  static QSize recommendedSize() { return QSize(110, 25); }
  virtual QSize itemRecommendedSize() const { return recommendedSize(); }

  QLabel* titleLabel() const { return titleLabel_; }
  QLabel* iconImageView() const { return iconImageView_; }
  void setViewDidHover(std::function<void()> block) { viewDidHover_ = std::move(block); }
  void setViewDidClick(std::function<void()> block) { viewDidClick_ = std::move(block); }

  void setTitle(const QString& title);
  // The title's colour and the icon's tint, a named colour.
  void setTitleColorName(const QString& colorName);
  void setIcon(const QString& imageName);
  void setTitlePixelSize(int pixelSize);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void relayout();

 private:
  void refreshIcon();
  QLabel* titleLabel_;
  QLabel* iconImageView_;
  QString title_, colorName_ = "color_blue", iconName_;
  std::function<void()> viewDidHover_, viewDidClick_;
  bool pressed_ = false;
};

class AGSMBHeaderView : public AGBaseHeaderView {
  Q_OBJECT
 public:
  explicit AGSMBHeaderView(QWidget* parent = nullptr);
  static QSize recommendedSize() { return QSize(260, AGBaseHeaderView::recommendedSize().height()); }
  QSize itemRecommendedSize() const override { return recommendedSize(); }

  void updateWithUserInfo(const std::optional<AGUserInfo>& userInfo);
};

class AGPCMHeaderView : public AGBaseHeaderView {
  Q_OBJECT
 public:
  explicit AGPCMHeaderView(QWidget* parent = nullptr);
  void updateWithPCMEnabled(bool enabled);
  QWidget* bgView() const { return bgView_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* bgView_;
};

// One illustrated instruction of the permission guide: its title (12, "color_black", wrapped by
// character, centred) in a band 45 high at the top, no wider than the picture, and 20 below it the
// picture of the application's bundle filling the rest of the view.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

#include "frameworks/AGCommon/UI/AttrText.h"

class AGPCMPermissionGuideView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kTitleHeight = 45, kImageGap = 20;

  // initWithTitle:imageName:; an attributed title keeps its runs.
  AGPCMPermissionGuideView(const AttrText& title, const QString& imageName, QWidget* parent = nullptr);

  QString title() const { return title_.plainText(); }
  const AttrText& attributedTitle() const { return title_; }
  QString imageName() const { return imageName_; }
  QLabel* titleLabel() const { return titleLabel_; }
  QLabel* imageView() const { return imageView_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();
  AttrText title_;
  QString imageName_;
  QLabel* titleLabel_;
  QLabel* imageView_;
};

// One feature tile of the introduction page: a white tile with a title (bold 18, "color_blue") and a
// detail (13, "color_black", wrapped by character) on the left and a 100 by 100 picture of the
// application's bundle on the right, centred vertically. Setting the title, detail or image name
// updates its label or picture.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

class AGPCMIntroductionView : public QWidget {
  Q_OBJECT
 public:
  AGPCMIntroductionView(const QString& title, const QString& detail, const QString& imageName,
                        QWidget* parent = nullptr);  // initWithTitle:detail:imageName:

  QString title() const { return title_; }
  QString detail() const { return detail_; }
  QString imageName() const { return imageName_; }
  void setTitle(const QString& title);
  void setDetail(const QString& detail);
  void setImageName(const QString& imageName);

  QLabel* titleLabel() const { return titleLabel_; }
  QLabel* detailLabel() const { return detailLabel_; }
  QLabel* imageView() const { return imageView_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();
  QString title_, detail_, imageName_;
  QLabel* titleLabel_;
  QLabel* detailLabel_;
  QLabel* imageView_;
};

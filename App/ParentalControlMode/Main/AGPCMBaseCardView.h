// The frame of the main page's cards: a background picture filling the card, a 24 by 24 icon at
// left 20, top 20, and a title (13, "color_black") 5 to the icon's right, centred on it.
// Subclasses set their own pictures and title after it (setBackgroundImage, setIconImage, setTitle).
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QWidget>

#include "App/ParentalControlMode/Main/Model/AGPCMTimeUsagedCardModel.h"
#include "frameworks/AGCommon/UI/AttrText.h"

// A card text's parts as an attributed text: numbers in "color_black" at 40, words in "color_gray"
// at 13.
AttrText AGPCMAttributedParts(const AGPCMTextParts& parts);
// Shows an attributed text in a label and sizes the label to it.
void AGPCMSetAttributedText(QLabel* label, const AttrText& text);

class AGPCMBaseCardView : public QWidget {
  Q_OBJECT
 public:
  AGPCMBaseCardView(const QRect& frame, QWidget* parent = nullptr);

  QLabel* backgroundImageView() const { return backgroundImageView_; }
  QLabel* iconImageView() const { return iconImageView_; }
  QLabel* titleLabel() const { return titleLabel_; }

  void setBackgroundImage(const QString& name);
  void setIconImage(const QString& name);
  // The title beside the icon, sized to its text.
  void setTitle(const QString& title);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void setupBaseViews();
  QLabel* backgroundImageView_ = nullptr;
  QLabel* iconImageView_ = nullptr;
  QLabel* titleLabel_ = nullptr;
};

/*
 * Builds the shared frame of a card and the rich text its subclasses show in it. The constructor
 * registers the drawn images, takes the given frame, then creates the picture, icon and title and
 * fills them with the time-usage look as defaults. The setters may be called again at any time
 * after that, since each replaces its picture or text in place.
 */
#include "App/ParentalControlMode/Main/AGPCMBaseCardView.h"

#include "App/ParentalControlMode/Main/AGPCMMainImages.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

AttrText AGPCMAttributedParts(const AGPCMTextParts& parts) {
  AttrText text;
  for (const auto& part : parts)
    text.append(QString::fromStdString(part.text),
                part.isNumber ? AttrStyle::named("color_black", 40) : AttrStyle::named("color_gray", 13));
  return text;
}

void AGPCMSetAttributedText(QLabel* label, const AttrText& text) {
  label->setTextFormat(Qt::RichText);
  label->setText(text.toHtml());
  // After setText the label holds HTML, so the plain wording is kept beside it as a property.
  label->setProperty("ag.plainText", text.plainText());
  label->resize(label->sizeHint());
}

AGPCMBaseCardView::AGPCMBaseCardView(const QRect& frame, QWidget* parent) : QWidget(parent) {
  // Must come before setupBaseViews, which already asks AGAssets for pictures by name.
  AGPCMRegisterMainImages();
  setGeometry(frame);
  setupBaseViews();
}

void AGPCMBaseCardView::setupBaseViews() {
  backgroundImageView_ = new QLabel(this);
  backgroundImageView_->setObjectName("backgroundImageView");
  backgroundImageView_->setScaledContents(true);
  backgroundImageView_->setGeometry(rect());
  iconImageView_ = new QLabel(this);
  iconImageView_->setObjectName("iconImageView");
  iconImageView_->setScaledContents(true);
  AGFrame(iconImageView_).size(24, 24).left(20).top(20);
  titleLabel_ = new QLabel(this);
  titleLabel_->setObjectName("titleLabel");
  titleLabel_->setFont(agSystemFont(13));
  AGAssets::applyTextColor(titleLabel_, "color_black");
  setBackgroundImage("bg_time_usaged_normal");
  setIconImage("icon_time_usaged_normal");
  setTitle(QStringLiteral("今日使用时长"));
}

void AGPCMBaseCardView::setBackgroundImage(const QString& name) {
  // The picture is drawn for the card's present size; after a later resize the label only
  // stretches it.
  backgroundImageView_->setPixmap(AGAssets::image(name, size()));
  AGAssets::recordAsset(backgroundImageView_, "image", name);
}

void AGPCMBaseCardView::setIconImage(const QString& name) {
  iconImageView_->setPixmap(AGAssets::image(name, QSize(24, 24)));
  AGAssets::recordAsset(iconImageView_, "image", name);
}

void AGPCMBaseCardView::setTitle(const QString& title) {
  titleLabel_->setText(title);
  // The title is placed from the icon's edges, so the icon must have its frame first.
  AGFrame(titleLabel_).sizeToFit().left(agRight(iconImageView_) + 5).centerY(agCenterY(iconImageView_));
}

void AGPCMBaseCardView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  backgroundImageView_->setGeometry(rect());
}

/*
 * Draws one navigation item and turns a left press into a selection. Selection and hover are two
 * separate flags that paintEvent reads through backgroundOpacity(), so each change of either asks
 * for a repaint. The item does not clear its neighbours: whoever receives selectNav has to call
 * deSelectNav() on them.
 */
#include "App/Main/AGNavView.h"

#include <QMouseEvent>
#include <QPainter>

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGColor.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

AGNavView::AGNavView(QWidget* parent) : QWidget(parent) {
  // The labels do not exist yet, but a hidden widget gets its resize event only before it is
  // shown, so relayout() does not run on unset pointers.
  resize(160, 48);  // the cursor does not change over the item
  icon_ = new QLabel(this);
  icon_->setObjectName("iconImageView");
  icon_->setAttribute(Qt::WA_TransparentForMouseEvents);
  title_ = new QLabel(this);
  title_->setObjectName("titleTextField");
  title_->setFont(agSystemFont(13));
  title_->setAttribute(Qt::WA_TransparentForMouseEvents);
  AGAssets::applyTextColor(title_, "color_black");
}

void AGNavView::setTitle(const QString& title, const QString& normalImage, const QString& selectedImage,
                         uint64_t navType) {
  title_->setText(title);
  normalImage_ = normalImage;
  selectedImage_ = selectedImage;
  navType_ = navType;
  // A new title keeps the current selection, so the image follows the flag.
  showImage(isSelected_ ? selectedImage_ : normalImage_);
  relayout();
}

void AGNavView::showImage(const QString& name) {
  icon_->setPixmap(AGAssets::image(name, QSize(30, 30)));
  AGAssets::recordAsset(icon_, "image", name);
}

void AGNavView::setSelected() {
  isSelected_ = true;
  showImage(selectedImage_);
  update();
}

void AGNavView::deSelectNav() {
  isSelected_ = false;
  showImage(normalImage_);
  update();
}

void AGNavView::clickNav() {
  if (isSelected_) return;
  setSelected();
  if (delegate_) delegate_->selectNav(navType_);
}

double AGNavView::backgroundOpacity() const {
  // Selection wins over hover, yet hovered_ is still tracked, so an item deselected under the
  // pointer drops to 0.04, not to clear.
  if (isSelected_) return kSelectedOpacity;
  if (hovered_) return kHoverOpacity;
  return 0;
}

void AGNavView::paintEvent(QPaintEvent*) {
  double opacity = backgroundOpacity();
  if (opacity <= 0) return;
  QPainter p(this);
  QColor blue = AGAssets::color("color_blue");
  blue.setAlphaF(float(opacity));
  p.fillRect(rect(), blue);
}

void AGNavView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

void AGNavView::relayout() {
  // At the height of 48 the icon spans 20 to 50 across and 9 to 39 down, so the title starts at
  // 57.
  AGFrame(icon_).size(30, 30).left(20).centerY(height() / 2);
  AGFrame(title_).sizeToFit().left(agRight(icon_) + 7).centerY(height() / 2);
}

void AGNavView::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QWidget::enterEvent(event);
}

void AGNavView::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QWidget::leaveEvent(event);
}

void AGNavView::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() == Qt::LeftButton) clickNav();
}

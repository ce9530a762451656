/*
 * Lays out a clickable strip and turns a left click released inside it into one call of the stored
 * block. Both child views ignore the mouse, so press and release arrive at the strip itself.
 */
#include "App/ParentalControlMode/Main/AGPCMExitEntranceView.h"

#include <QMouseEvent>

#include "App/ParentalControlMode/Guide/AGPCMProductView.h"
#include "App/ParentalControlMode/Main/AGPCMMainImages.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

AGPCMExitEntranceView::AGPCMExitEntranceView(const QRect& frame, QWidget* parent) : QWidget(parent) {
  AGPCMRegisterMainImages();
  setObjectName("AGPCMExitEntranceView");
  setGeometry(frame);
  setCursor(Qt::PointingHandCursor);
  productView_ = new AGPCMProductView(this);
  productView_->setObjectName("productView");
  productView_->setTitle(QStringLiteral("退出青少年守护"));
  AGFrame(productView_).size(125, 45).left(0).centerY(height() / 2);
  exitImageView_ = new QLabel(this);
  exitImageView_->setObjectName("exitImageView");
  exitImageView_->setScaledContents(true);
  exitImageView_->setPixmap(AGAssets::image("icon_pcm_exit", QSize(15, 15)));
  AGAssets::recordAsset(exitImageView_, "image", "icon_pcm_exit");
  // Placed from the caption's edge and centre: it runs from 125 to 140 across.
  AGFrame(exitImageView_).size(15, 15).left(agRight(productView_)).centerY(agCenterY(productView_));
  // The click covers the whole entrance: the parts let it through.
  productView_->setAttribute(Qt::WA_TransparentForMouseEvents);
  exitImageView_->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Accepting the press makes this widget receive the release; QWidget's own handler would pass the
// press on to the parent.
void AGPCMExitEntranceView::mousePressEvent(QMouseEvent* event) { event->accept(); }

void AGPCMExitEntranceView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) exitImageViewClicked();
  QWidget::mouseReleaseEvent(event);
}

void AGPCMExitEntranceView::exitImageViewClicked() {
  if (exitClickedBlock_) {
    // The copy keeps the callable alive if the block replaces exitClickedBlock_ while it runs.
    auto block = exitClickedBlock_;
    block();
  }
}

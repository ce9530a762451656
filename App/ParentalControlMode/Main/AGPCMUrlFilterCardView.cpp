/*
 * Draws the filter card by switching three labels among a few states. setupViews creates the
 * labels and leaves the card in its unknown state; updateWithFilterModel later picks the state
 * from the model alone, so calls may come in any order. Text changes of the detail label go
 * through setDetail, which lays out all three labels again.
 */
#include "App/ParentalControlMode/Main/AGPCMUrlFilterCardView.h"

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

AGPCMUrlFilterCardView::AGPCMUrlFilterCardView(const QRect& frame, QWidget* parent) : AGPCMBaseCardView(frame, parent) {
  setObjectName("AGPCMUrlFilterCardView");
  setBackgroundImage("bg_url_filter");
  setIconImage("icon_url_filter");
  setTitle(QStringLiteral("风险网站拦截"));
  setupViews();
}

void AGPCMUrlFilterCardView::setupViews() {
  detailLabel_ = new QLabel(this);
  detailLabel_->setObjectName("detailLabel");
  detailLabel_->setFont(agSystemFont(14));
  countLabel_ = new QLabel(this);
  countLabel_->setObjectName("countLabel");
  countLabel_->setFont(agSystemFont(12));
  AGAssets::applyTextColor(countLabel_, "color_gray");
  AGPCMSetAttributedText(countLabel_, filterCountStringWithTimes(0));
  // All three labels must exist before the first setDetail, because layoutLabels touches each of
  // them.
  toEnabledLabel_ = new ClickableLabel(QStringLiteral("点击授权>"), this);
  toEnabledLabel_->setObjectName("toEnabledLabel");
  toEnabledLabel_->setFont(agSystemFont(14));
  toEnabledLabel_->setCursor(Qt::PointingHandCursor);
  AGAssets::applyTextColor(toEnabledLabel_, "color_blue");
  toEnabledLabel_->hide();
  connect(toEnabledLabel_, &ClickableLabel::clicked, this, [this] { toEnabledLabelClicked(); });
  // Until the monitor tells, the filter's state is not known: no count of 0 that it never said.
  setDetail(QStringLiteral("状态未知"), "color_gray");
  countLabel_->hide();
}

// Text comes before layout, because the layout measures the label's new size.
void AGPCMUrlFilterCardView::setDetail(const QString& text, const char* colour) {
  detailLabel_->setText(text);
  AGAssets::applyTextColor(detailLabel_, colour);
  layoutLabels();
}

void AGPCMUrlFilterCardView::layoutLabels() {
  AGFrame(detailLabel_).sizeToFit().left(20).bottom(height() - 20);
  // The width follows the text so that the right edge stays put: on a card 300 wide it is at 280
  // for "5" and for "999+" alike.
  AGFrame(countLabel_).width(countLabel_->sizeHint().width()).height(42).right(width() - 20).bottom(agBottom(detailLabel_));
  AGFrame(toEnabledLabel_).sizeToFit().right(width() - 20).bottom(agBottom(detailLabel_));
}

void AGPCMUrlFilterCardView::updateWithFilterModel(const AGPCMFilterModel& model) {
  // Support is tested first, so a model that is enabled but not supported still shows the
  // unsupported text.
  if (!model.isSupported) {
    setDetail(QStringLiteral("暂不支持macOS 10.15"), "color_gray");
    countLabel_->hide();
    toEnabledLabel_->hide();
  } else if (model.isEnabled) {
    // Set before setDetail, whose layout reads this label's size hint; the other way round, the
    // width would fit the previous count.
    AGPCMSetAttributedText(countLabel_, filterCountStringWithTimes(model.totalFilterCount));
    setDetail(QStringLiteral("已拦截"), "color_black");
    countLabel_->show();
    toEnabledLabel_->hide();
  } else {
    setDetail(QStringLiteral("需授权后使用"), "color_black");
    countLabel_->hide();
    toEnabledLabel_->show();
  }
}

AttrText AGPCMUrlFilterCardView::filterCountStringWithTimes(uint64_t count) {
  return AGPCMAttributedParts(agpcm::filterCountParts(count));
}

void AGPCMUrlFilterCardView::toEnabledLabelClicked() {
  if (toEnabledClickedBlock_) {
    // The copy keeps the callable alive while it runs, even if it installs another block or
    // deletes the card.
    auto block = toEnabledClickedBlock_;
    block();
  }
}

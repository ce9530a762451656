/*
 * Builds a fixed-size tip panel out of a background picture, a title, a detail text and a button,
 * and hands the button's click to a block set from outside. The constructor does all the layout
 * once, from top to bottom, because the detail text is placed 10 points under the measured bottom
 * of the title. Later the only moving part is the click, which runs through openButtonClicked() to
 * the stored block.
 */
#include "App/Header/AGPCMTipViewController.h"

#include <algorithm>

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGButton.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

namespace {

void colour(QLabel* label, const char* name) { AGAssets::applyTextColor(label, name); }

}  // namespace

AGPCMTipViewController::AGPCMTipViewController(QWidget* parent) : QWidget(parent) {
  setObjectName("AGPCMTipViewController");
  resize(260, 140);
  auto* background = new QLabel(this);
  background->setObjectName("backgroundImage");
  background->setPixmap(AGAssets::image("bg_pcm_tip", size()));
  AGAssets::recordAsset(background, "image", "bg_pcm_tip");
  background->setGeometry(rect());
  title_ = new QLabel(QStringLiteral("守护青少年健康成长"), this);
  title_->setObjectName("titleLabel");
  title_->setFont(agSystemFont(14));
  colour(title_, "color_black");
  // The texts keep the 20-point margin on the right as well: they wrap rather than run into the
  // background's picture.
  int textWidth = width() - 40;
  AGFrame(title_).sizeToFit().left(20).top(20).maxWidth(textWidth);
  detail_ = new QLabel(QStringLiteral("让家长更了解孩子电子设备使用习惯"), this);
  detail_->setObjectName("detailLabel");
  detail_->setFont(agSystemFont(12));
  detail_->setWordWrap(true);
  colour(detail_, "color_gray");
  // One line of text plus 2 spare points, capped at textWidth (260 - 40 = 220): an advance of 180
  // gives 182, one of 300 gives 220 and wraps. The height is then asked for that same width, so
  // wrapped lines are not cut off.
  int detailWidth = std::min(textWidth, detail_->fontMetrics().horizontalAdvance(detail_->text()) + 2);
  AGFrame(detail_).left(20).top(agBottom(title_) + 10).size(detailWidth, detail_->heightForWidth(detailWidth));
  button_ = AGButton::buttonWithStyle(104, this);
  button_->setObjectName("openButton");
  button_->setText(QStringLiteral("立即了解"));
  button_->setFont(agSystemFont(13));
  AGFrame(button_).size(90, 30).left(20).bottom(height() - 20);
  QObject::connect(button_, &QPushButton::clicked, this, [this] { openButtonClicked(); });
}

void AGPCMTipViewController::openButtonClicked() {
  // Runs a copy, so the block may replace openButtonDidClick_ while it runs; with no block set the
  // click does nothing.
  if (auto b = openButtonDidClick_) b();
}

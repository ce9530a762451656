/*
 * Builds a page with one title, one picture and one button, and switches it a single time from its
 * first look to its success look. A click does not move the page: it only hands the current step
 * to the stored block, and the page advances when nextStep is called. Both looks are placed by
 * hand in relayout, which picks its branch by success_.
 */
#include "App/ParentalControlMode/Guide/AGPCMAutomanticPermissionView.h"

#include "App/ParentalControlMode/AGPCMImages.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGButton.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

AGPCMAutomanticPermissionView::AGPCMAutomanticPermissionView(QWidget* parent) : QWidget(parent) {
  AGPCMRegisterImages();
  setObjectName("AGPCMAutomanticPermissionView");
  titleLabel_ = new QLabel(QStringLiteral("Linux无自动化权限，网页访问时长由监控程序统计，无需授权"), this);
  titleLabel_->setObjectName("titleLabel");
  titleLabel_->setFont(agSystemFont(16));
  titleLabel_->setAlignment(Qt::AlignCenter);
  AGAssets::applyTextColor(titleLabel_, "color_black");
  imageView_ = new QLabel(this);
  imageView_->setObjectName("imageView");
  imageView_->setScaledContents(true);
  imageView_->setPixmap(AGAssets::image("icon_pcm_guide_automantic", QSize(242, 212)));
  AGAssets::recordAsset(imageView_, "image", "icon_pcm_guide_automantic");
  enableButton_ = AGButton::buttonWithStyle(0, this);
  enableButton_->setObjectName("enableButton");
  enableButton_->setFont(agSystemFont(14, QFont::Bold));
  enableButton_->setText(QStringLiteral("下一步"));
  connect(enableButton_, &QPushButton::clicked, this, [this] {
    // The block is copied before the call, so it stays alive even if the call replaces
    // didClickEnableButton_. The step is raised to at least 0 before the unsigned cast, since a
    // negative one would turn into a huge number.
    if (auto block = didClickEnableButton_) block(uint64_t(std::max<int64_t>(0, currentStep_)));
  });
  resize(kSize);
}

void AGPCMAutomanticPermissionView::nextStep() {
  ++currentStep_;
  // The step starts at 4, so the first call makes it 5 and goes on. Later calls still add to the
  // step but stop here, because success_ is set.
  if (currentStep_ <= 3 || success_) return;
  success_ = true;
  titleLabel_->setText(QStringLiteral("青少年守护开启成功"));
  enableButton_->setText(QStringLiteral("好的"));
  imageView_->setPixmap(AGAssets::image("icon_pcm_permission_success", QSize(208, 208)));
  AGAssets::recordAsset(imageView_, "image", "icon_pcm_permission_success");
  resize(kSuccessSize);
  // Qt delays the resize event of a hidden widget until it is shown, so the new look is laid out
  // here without waiting for it.
  relayout();
  if (auto block = sizeDidChange_) block(size());
}

void AGPCMAutomanticPermissionView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

void AGPCMAutomanticPermissionView::relayout() {
  const int centre = width() / 2;
  if (!success_) {
    AGFrame(titleLabel_).sizeToFit().maxWidth(width()).centerX(centre).top(30);
    AGFrame(imageView_).size(242, 212).centerX(centre).top(agBottom(titleLabel_) + 18);
    AGFrame(enableButton_).size(100, 32).centerX(centre).bottom(height() - 16);
    return;
  }
  // The button comes first because the title hangs above it. At height 389 the button spans 333 to
  // 365 and the title ends at 289.
  AGFrame(enableButton_).size(100, 32).centerX(centre).bottom(height() - 24);
  AGFrame(titleLabel_).sizeToFit().maxWidth(width()).centerX(centre).bottom(agTop(enableButton_) - 44);
  AGFrame(imageView_).size(208, 208).centerX(centre).top(51);
}

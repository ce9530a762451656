/*
 * Shows four illustrated steps under a step bar and then replaces them with a success picture. The
 * current step is kept in stepView_, not in this class: a click reads it and passes it to the
 * stored block, and nextStep reads it to choose what comes next. Neither button changes the page
 * by itself. layoutForStep places the views for one of two states, chosen by success_.
 */
#include "App/ParentalControlMode/Guide/AGPCMPermissionView.h"

#include <QHBoxLayout>

#include "App/ParentalControlMode/AGPCMImages.h"
#include "App/ParentalControlMode/Guide/AGPCMPermissionGuideView.h"
#include "App/ParentalControlMode/Guide/AGPCMProductView.h"
#include "App/ParentalControlMode/Guide/AGPCMStepView.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGButton.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

namespace {

// One count for the step bar, the titles, the pictures and the bound in guideView, so these have
// to change together.
constexpr int kStepCount = 4;

}  // namespace

AGPCMPermissionView::AGPCMPermissionView(QWidget* parent) : QWidget(parent) {
  AGPCMRegisterImages();
  setObjectName("AGPCMPermissionView");
  resize(kWidth, kHeight);

  titleLabel_ = new QLabel(QStringLiteral("仅需1步，开启您的守护之旅"), this);
  titleLabel_->setObjectName("titleLabel");
  titleLabel_->setFont(agSystemFont(20, QFont::Bold));
  titleLabel_->setAlignment(Qt::AlignCenter);
  AGAssets::applyTextColor(titleLabel_, "color_black");

  detailLabel_ = new QLabel(QStringLiteral("后三步在Linux上无需操作，开启过滤后即完成"), this);
  detailLabel_->setObjectName("detailLabel");
  detailLabel_->setFont(agSystemFont(12));
  detailLabel_->setAlignment(Qt::AlignCenter);
  AGAssets::applyTextColor(detailLabel_, "color_gray");

  stepView_ = new AGPCMStepView(kStepCount, this);

  guideStackView_ = new QWidget(this);
  guideStackView_->setObjectName("guideStackView");
  auto* row = new QHBoxLayout(guideStackView_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  // The first title is built from two runs so that the button's name can stand in bold.
  AttrText first;
  first.append(QStringLiteral("允许过滤风险网址，\n点击下方"), AttrStyle::named("color_black", 12))
      .append(QStringLiteral("“立即开启”"), AttrStyle::named("color_black", 12, QFont::Bold));
  // Steps 2 to 4 are the macOS settings' (its privacy pane, its dialog, its Automation permission):
  // Linux has none of them, so each says why it is done.
  const AttrText titles[kStepCount] = {
      first,
      AttrText(QStringLiteral("Linux无需在安全性设置中允\n许AGMonitor载入，已完成")),
      AttrText(QStringLiteral("Linux不弹出系统确认窗口，\n已完成")),
      AttrText(QStringLiteral("Linux无自动化权限，访问时长由\n监控程序统计，已完成")),
  };
  // Matched with titles by index, so both lists must keep the same order.
  const char* images[kStepCount] = {"icon_pcm_guide_lock", "icon_pcm_guide_safety", "icon_pcm_guide_network_filter",
                                    "icon_pcm_guide_automantic"};
  for (int i = 0; i < kStepCount; ++i) {
    guideViews_[i] = new AGPCMPermissionGuideView(titles[i], QString::fromUtf8(images[i]), guideStackView_);
    // The object names count from 1 (guideView1 to guideView4), while guideView(index) counts from
    // 0.
    guideViews_[i]->setObjectName(QStringLiteral("guideView%1").arg(i + 1));
    row->addWidget(guideViews_[i], 1);
  }

  enableButton_ = AGButton::buttonWithStyle(0, this);
  enableButton_->setObjectName("enableButton");
  enableButton_->setFont(agSystemFont(14));
  enableButton_->setText(QStringLiteral("立即开启"));
  connect(enableButton_, &QPushButton::clicked, this, [this] {
    // The step is read at the moment of the click, so the block gets the step the page has reached
    // and not the one it was built with.
    if (auto block = didClickEnableButton_) block(stepView_->currentStep());
  });

  skipButton_ = AGButton::buttonWithStyle(3, this);
  skipButton_->setObjectName("skipButton");
  skipButton_->setFont(agSystemFont(14));
  skipButton_->setText(QStringLiteral("跳过，后续开启权限"));
  skipButton_->setTitleColor(AGAssets::color("color_blue"));
  AGAssets::recordAsset(skipButton_, "title", "color_blue");
  connect(skipButton_, &QPushButton::clicked, this, [this] {
    // The page neither hides nor advances on a skip; what follows is up to the block, and without
    // one nothing happens.
    if (auto block = didClickSkipButton_) block();
  });

  successImageView_ = new QLabel(this);
  successImageView_->setObjectName("successImageView");
  successImageView_->setScaledContents(true);
  successImageView_->setPixmap(AGAssets::image("icon_pcm_permission_success", QSize(283, 283)));
  AGAssets::recordAsset(successImageView_, "image", "icon_pcm_permission_success");
  // Hidden until showSuccess, though layoutForStep gives it its frame from the start.
  successImageView_->hide();

  productView_ = new AGPCMProductView(this);
  AGFrame(productView_).size(200, 18).top(25).right(kWidth - 14);

  // Comes last, because it places views that must all have been made by then.
  layoutForStep();
}

// An index outside 0 to 3 gives null.
AGPCMPermissionGuideView* AGPCMPermissionView::guideView(int index) const {
  return index >= 0 && index < kStepCount ? guideViews_[index] : nullptr;
}

void AGPCMPermissionView::layoutForStep() {
  const int centre = kWidth / 2;
  AGFrame(successImageView_).size(283, 283).centerX(centre).top(67);
  // The success state places only the title and the button below the picture: the picture ends at
  // 350, the title spans 358 to 386 and the button starts at 436. The other views are hidden by
  // then and keep their old frames.
  if (success_) {
    AGFrame(titleLabel_).sizeToFit().height(28).centerX(centre).top(agBottom(successImageView_) + 8);
    AGFrame(enableButton_).size(180, 50).centerX(centre).top(agBottom(titleLabel_) + 50);
    return;
  }
  // Each view hangs on the one above, so the order matters. The title spans 60 to 88, the detail
  // 96 to 113, the step bar 131 to 155, the pictures 190 to 415 and the button 421 to 471; the
  // skip button starts at 488.
  AGFrame(titleLabel_).sizeToFit().height(28).centerX(centre).top(60);
  AGFrame(detailLabel_).sizeToFit().height(17).centerX(centre).top(agBottom(titleLabel_) + 8);
  AGFrame(stepView_).size(634, 24).centerX(centre).top(agBottom(detailLabel_) + 18);
  AGFrame(guideStackView_).left(40).size(kWidth - 80, 225).top(agBottom(stepView_) + 35);
  AGFrame(enableButton_).size(180, 50).centerX(centre).top(agBottom(guideStackView_) + 6);
  AGFrame(skipButton_).sizeToFit().centerX(centre).top(agBottom(enableButton_) + 17);
}

void AGPCMPermissionView::showSuccess() {
  // Set before layoutForStep, which would otherwise use the four-step layout. The new title also
  // has to be in place by then, as sizeToFit measures it. Nothing here sets the flag back.
  success_ = true;
  successImageView_->show();
  skipButton_->hide();
  stepView_->hide();
  detailLabel_->hide();
  guideStackView_->hide();
  titleLabel_->setText(QStringLiteral("青少年守护开启成功"));
  enableButton_->setText(QStringLiteral("好的"));
  layoutForStep();
}

// The step is read once, before any change, so one call makes one move. From step 1 the first call
// goes to 4 and the second shows the success state.
void AGPCMPermissionView::nextStep() {
  uint64_t step = stepView_->currentStep();
  if (step == 1) {
    // Jumps over 2 and 3, since steps 2 to 4 ask nothing of the user on Linux. The button keeps
    // its text, which changes only on leaving step 3 or on success.
    stepView_->setCurrentStep(4);
  } else if (step == 3) {
    enableButton_->setText(QStringLiteral("前往授权"));
    stepView_->nextStep();
  } else if (step >= 4) {
    showSuccess();
    // The bar is hidden now but is still advanced, because its step is what the next click on the
    // button reports.
    stepView_->nextStep();
  }
}

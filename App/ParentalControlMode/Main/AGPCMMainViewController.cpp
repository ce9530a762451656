#include "App/ParentalControlMode/Main/AGPCMMainViewController.h"

#include "App/ParentalControlMode/AGPCMImages.h"
#include "App/ParentalControlMode/Guide/AGPCMProductView.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

AGPCMMainViewController::AGPCMMainViewController(QWidget* parent) : QWidget(parent) {
  AGPCMRegisterImages();
  setObjectName("AGPCMMainViewController");
  resize(880, 540);
  auto* background = new QLabel(this);
  background->setObjectName("backgroundImageView");
  background->setScaledContents(true);
  background->setPixmap(AGAssets::image("bg_main", size()));
  AGAssets::recordAsset(background, "image", "bg_main");
  background->setGeometry(rect());
  auto* product = new AGPCMProductView(this);
  AGFrame(product).size(200, 18).top(25).right(width() - 14);
  titleLabel_ = new QLabel(QStringLiteral("青少年守护已开启"), this);
  titleLabel_->setObjectName("titleLabel");
  titleLabel_->setFont(agSystemFont(24, QFont::Bold));
  AGAssets::applyTextColor(titleLabel_, "color_black");
  AGFrame(titleLabel_).sizeToFit().centerX(width() / 2).centerY(height() / 2);
}

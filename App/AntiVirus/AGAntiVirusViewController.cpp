#include "App/AntiVirus/AGAntiVirusViewController.h"

#include "frameworks/AGCommon/UI/AGGeometry.h"

AGAntiVirusViewController::AGAntiVirusViewController(QWidget* parent) : view_(new QWidget(parent)) {
  view_->setObjectName("AGAntiVirusView");
  view_->resize(kWidth, kHeight);
  view_->setAutoFillBackground(true);
  view_->show();  // a view is visible in its parent from the start
  header_ = std::make_unique<AGMainHeaderViewController>(view_);
  AGFrame(header_->view()).top(25).right(kWidth - 25);
}

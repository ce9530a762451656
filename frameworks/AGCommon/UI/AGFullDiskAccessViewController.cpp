/*
 * Lays out a title, a wrapped explanation and two buttons at fixed positions, in an order where
 * later frames are computed from earlier ones. A click runs the block its owner stored, if there
 * is one; confirming then closes the host window as well.
 */
#include "frameworks/AGCommon/UI/AGFullDiskAccessViewController.h"

#include <QLabel>
#include <QPointer>

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGButton.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

AGFullDiskAccessViewController::AGFullDiskAccessViewController(QWidget* parent) : QWidget(parent) {
  setObjectName("AGFullDiskAccessViewController");
  resize(400, 260);
  setAutoFillBackground(true);
  auto* title = title_ = new QLabel(QStringLiteral("开启“完全磁盘访问权限”"), this);
  title->setObjectName("fullDiskTitle");
  title->setFont(agSystemFont(16, QFont::Medium));
  AGFrame(title).left(30).top(30).size(340, 24);
  auto* detail = detail_ = new QLabel(
      QStringLiteral("杀毒服务以自己的权限读取文件，无需在设置中授权。请确认当前用户可以读取个人文件夹中的 Documents、Downloads 和 Desktop，才能查杀全部位置的病毒。"), this);
  detail->setObjectName("fullDiskDetail");
  detail->setWordWrap(true);
  detail->setFont(agSystemFont(13));
  AGAssets::applyTextColor(detail, "color_gray");
  detail->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Down to the buttons: a longer explanation wraps into the room above them.
  AGFrame(detail).left(30).top(agBottom(title) + 14).size(340, 196 - 10 - (agBottom(title) + 14));
  openButton_ = new AGButton(0, this);
  openButton_->setObjectName("openButton");
  openButton_->setText(QStringLiteral("打开个人文件夹"));
  confirmButton_ = new AGButton(1, this);
  confirmButton_->setObjectName("confirmButton");
  confirmButton_->setText(QStringLiteral("我已开启"));
  AGFrame(openButton_).size(110, 34).right(370).bottom(230);
  // Reads the open button's left edge, 260, so that button must be placed first; this one spans
  // 138 to 248.
  AGFrame(confirmButton_).size(110, 34).right(agLeft(openButton_) - 12).bottom(230);
  QObject::connect(openButton_, &QPushButton::clicked, this, [this] {
    if (auto b = open_) b();
  });
  QObject::connect(confirmButton_, &QPushButton::clicked, this, [this] {
    // The block may delete this view, so the guard is checked before anything else is touched.
    QPointer<AGFullDiskAccessViewController> self(this);
    if (auto b = confirm_) b();
    // Closes only a host window; a view that is itself the top-level window stays open.
    if (self && window() != this) window()->close();
  });
}

void AGFullDiskAccessViewController::setTexts(const QString& title, const QString& detail, const QString& openTitle,
                                              const QString& confirmTitle) {
  title_->setText(title);
  detail_->setText(detail);
  openButton_->setText(openTitle);
  confirmButton_->setText(confirmTitle);
}

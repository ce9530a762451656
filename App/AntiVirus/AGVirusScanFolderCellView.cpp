/*
 * Builds one list row out of child labels and fills it from a scanned folder. The constructor
 * creates the labels once; setFolderInfo() then writes path, count and status into them, and
 * prepareForReuse() blanks the texts between folders. Positions come from relayout() alone, which
 * runs at construction, after a fill and on every resize, so the row follows its width.
 */
#include "App/AntiVirus/AGVirusScanFolderCellView.h"

#include "App/AntiVirus/AGListViews.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "platform/root/Root.h"

namespace {

void setTextColor(QLabel* label, const QString& colorName) { AGAssets::applyTextColor(label, colorName); }

}  // namespace

AGVirusScanFolderCellView::AGVirusScanFolderCellView(QWidget* parent) : QWidget(parent) {
  setObjectName("AGVirusScanFolderCellView");
  resize(600, kRowHeight);
  folderIcon_ = new QLabel(this);
  folderIcon_->setObjectName("folderIcon");
  // A long path is cut in its middle with "…" (its tip shows it whole).
  folderPathLabel_ = agMakeElidedLabel(this, "folderPathLabel", 13, "color_black");
  scanCountLabel_ = new QLabel(this);
  scanCountLabel_->setObjectName("scanCountLabel");
  scanCountLabel_->setFont(agSystemFont(12));
  setTextColor(scanCountLabel_, "color_gray");
  statusLabel_ = new QLabel(this);
  statusLabel_->setObjectName("statusLabel");
  statusLabel_->setFont(agSystemFont(12));
  statusLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  relayout();
}

void AGVirusScanFolderCellView::setFolderInfo(std::shared_ptr<const AGScanFolder> folder) {
  folderInfo_ = std::move(folder);
  // A null folder is stored but leaves the labels as they were; blanking them is the job of
  // prepareForReuse().
  if (!folderInfo_) return;
  folderPathLabel_->setFullText(QString::fromStdString(platform::root::systemPath(folderInfo_->path)));
  folderIcon_->setPixmap(AGAssets::image("icon_folder", QSize(20, 20)));
  AGAssets::recordAsset(folderIcon_, "image", "icon_folder");
  scanCountLabel_->setText(QString("共扫描%1项").arg(qlonglong(folderInfo_->scanCount)));
  switch (folderInfo_->status) {
    case 1:
      statusLabel_->setText(QStringLiteral("等待扫描"));
      setTextColor(statusLabel_, "color_black");
      break;
    case 2:
      statusLabel_->setText(QStringLiteral("正在扫描"));
      setTextColor(statusLabel_, "color_black");
      break;
    // Every status other than 1 and 2, 0 included, is drawn as finished.
    default:
      statusLabel_->setText(QStringLiteral("扫描完成"));
      setTextColor(statusLabel_, "color_green");
      break;
  }
  relayout();
}

// The icon, the status colour and folderInfo_ keep their last values until the next
// setFolderInfo().
void AGVirusScanFolderCellView::prepareForReuse() {
  folderPathLabel_->setFullText(QString());
  scanCountLabel_->clear();
  statusLabel_->clear();
}

void AGVirusScanFolderCellView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

void AGVirusScanFolderCellView::relayout() {
  int h = height();
  AGFrame(folderIcon_).size(20, 20).left(16).centerY(h / 2);
  AGFrame(statusLabel_).size(80, 20).right(width() - 16).centerY(h / 2);
  AGFrame(scanCountLabel_).size(110, 20).right(agLeft(statusLabel_) - 12).centerY(h / 2);
  // The path gets what the fixed columns leave. At width 600 the status starts at 504, the count
  // at 382 and the icon ends at 36, so the path is 382 - 36 - 16 = 330 wide, with 8 on either
  // side; max() stops a narrow row from giving a negative width.
  AGFrame(folderPathLabel_).left(agRight(folderIcon_) + 8).size(std::max(0, agLeft(scanCountLabel_) - agRight(folderIcon_) - 16), 20).centerY(h / 2);
}

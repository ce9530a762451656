/*
 * Builds one row for a detected file, fills it from a copied item and passes its two actions on. A
 * click on the checkbox goes to the delegate, which decides what it means for the list; the view
 * button is handled here, by asking the desktop to show the file. setVirusItem() must run before
 * that button has anything to show. Positions are recomputed in relayout() on each resize.
 */
#include "App/AntiVirus/AGVirusScanResultCellView.h"

#include <QFileIconProvider>
#include <QFileInfo>

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "platform/app/AppWorkspace.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"

namespace {

// Without a slash the whole string is the name; a path ending in a slash gives an empty one.
std::string lastPathComponent(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/home/a.txt" gives "/home", "/a.txt" gives "/" rather than an empty string, and a bare "a.txt"
// gives ".".
std::string parentFolder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

AGVirusScanResultCellView::AGVirusScanResultCellView(QWidget* parent) : QWidget(parent) {
  setObjectName("AGVirusScanResultCellView");
  resize(640, kRowHeight);
  checkBox_ = new VXCheckboxButton(QString(), this);
  checkBox_->setObjectName("checkBox");
  iconFile_ = new QLabel(this);
  iconFile_->setObjectName("iconFile");
  // A long name is cut in its middle with "…" (its tip shows the whole path).
  fileNameLabel_ = agMakeElidedLabel(this, "fileNameLabel", 13, "color_black");
  virusTypeLabel_ = new QLabel(this);
  virusTypeLabel_->setObjectName("virusTypeLabel");
  virusTypeLabel_->setFont(agSystemFont(12));
  AGAssets::applyTextColor(virusTypeLabel_, "color_red");
  openFileButton_ = new QPushButton(QStringLiteral("查看"), this);
  openFileButton_->setObjectName("openFileButton");
  openFileButton_->setFlat(true);
  openFileButton_->setCursor(Qt::PointingHandCursor);
  // The row leaves virusItem_.selected as it was on a click: the delegate reads the new state from
  // the box it is handed. With no delegate set, the click only changes the box.
  connect(checkBox_, &QCheckBox::clicked, this, [this] {
    if (delegate_) delegate_->cellView(this, checkBox_);
  });
  connect(openFileButton_, &QPushButton::clicked, this, [this] { openFileButtonOnClick(); });
  relayout();
}

void AGVirusScanResultCellView::setVirusItem(const AGVirusItem& item) {
  virusItem_ = item;
  // An item without a message gives an empty path, so the name stays blank instead of a null
  // pointer being followed.
  std::string path = item.virusMsg ? item.virusMsg->virusFilePath : std::string();
  fileNameLabel_->setFullText(QString::fromStdString(lastPathComponent(path)));
  fileNameLabel_->setToolTip(QString::fromStdString(platform::root::systemPath(path)));
  QIcon icon = QFileIconProvider().icon(QFileInfo(QString::fromStdString(path)));
  iconFile_->setPixmap(icon.pixmap(20, 20));
  virusTypeLabel_->setText(QString::fromStdString(item.virusTypeText()));
  virusTypeLabel_->setToolTip(virusTypeLabel_->text());
  checkBox_->setState(item.selected ? VXCheckboxButton::On : VXCheckboxButton::Off);
}

// Resets the name, the type and the tick; virusItem_, the icon and the row number stay until they
// are set again.
void AGVirusScanResultCellView::prepareForReuse() {
  fileNameLabel_->setFullText(QString());
  virusTypeLabel_->clear();
  checkBox_->setState(VXCheckboxButton::Off);
}

void AGVirusScanResultCellView::openFileButtonOnClick() {
  if (!virusItem_.virusMsg) return;
  const std::string& path = virusItem_.virusMsg->virusFilePath;
  // The file manager opens the file's folder with the file selected.
  if (auto shown = platform::app::AppWorkspace::shared().selectFile(path, parentFolder(path)); !shown)
    AG_LOG("reveal file error = %@", shown.error());
}

void AGVirusScanResultCellView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

void AGVirusScanResultCellView::relayout() {
  int h = height();
  AGFrame(checkBox_).size(20, 20).left(16).centerY(h / 2);
  AGFrame(iconFile_).size(20, 20).left(agRight(checkBox_) + 10).centerY(h / 2);
  AGFrame(openFileButton_).size(50, 24).right(width() - 16).centerY(h / 2);
  AGFrame(virusTypeLabel_).size(260, 20).right(agLeft(openFileButton_) - 12).centerY(h / 2);
  // The name takes the space left between the icon and the type. At width 640 the icon ends at 66
  // and the type starts at 302, so the name is 302 - 66 - 16 = 220 wide, and never below 0.
  AGFrame(fileNameLabel_).left(agRight(iconFile_) + 8).size(std::max(0, agLeft(virusTypeLabel_) - agRight(iconFile_) - 16), 20).centerY(h / 2);
}

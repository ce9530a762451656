// One row of the scanned-folder list on the scan view: the folder icon, the folder's path, how many
// files were scanned in it, and its status ("等待扫描", "正在扫描", "扫描完成").
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QWidget>

#include <memory>

#include "App/AntiVirus/AGListViews.h"
#include "frameworks/AGCommon/AGScanFolder.h"

class AGVirusScanFolderCellView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 40;

  explicit AGVirusScanFolderCellView(QWidget* parent = nullptr);

  void setFolderInfo(std::shared_ptr<const AGScanFolder> folder);
  std::shared_ptr<const AGScanFolder> folderInfo() const { return folderInfo_; }
  void prepareForReuse();

  QLabel* folderIcon() const { return folderIcon_; }
  AGElidedLabel* folderPathLabel() const { return folderPathLabel_; }
  QLabel* scanCountLabel() const { return scanCountLabel_; }
  QLabel* statusLabel() const { return statusLabel_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();
  QLabel* folderIcon_;
  AGElidedLabel* folderPathLabel_;
  QLabel* scanCountLabel_;
  QLabel* statusLabel_;
  std::shared_ptr<const AGScanFolder> folderInfo_;
};

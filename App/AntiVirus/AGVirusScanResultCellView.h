// One row of the threat list: a checkbox, the file's icon and name, the threat's type ("未知类型"
// when it has no name) and a button that reveals the file in the file manager.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "App/AntiVirus/AGListViews.h"
#include "App/AntiVirus/Session/AGVirusItem.h"
#include "frameworks/JXUICommon/VXControls.h"

class AGVirusScanResultCellView;

class AGVirusScanResultCellViewDelegate {
 public:
  virtual ~AGVirusScanResultCellViewDelegate() = default;
  virtual void cellView(AGVirusScanResultCellView* cell, VXCheckboxButton* checkBoxButtonOnClick) = 0;
};

class AGVirusScanResultCellView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 40;

  explicit AGVirusScanResultCellView(QWidget* parent = nullptr);

  void setVirusItem(const AGVirusItem& item);
  const AGVirusItem& virusItem() const { return virusItem_; }
  void prepareForReuse();
  // Non-owning; the delegate outlives its rows.
  void setDelegate(AGVirusScanResultCellViewDelegate* delegate) { delegate_ = delegate; }
  // Which row of the list the cell shows.
  void setRow(int row) { row_ = row; }
  int row() const { return row_; }

  VXCheckboxButton* checkBox() const { return checkBox_; }
  QLabel* iconFile() const { return iconFile_; }
  AGElidedLabel* fileNameLabel() const { return fileNameLabel_; }
  QLabel* virusTypeLabel() const { return virusTypeLabel_; }
  QPushButton* openFileButton() const { return openFileButton_; }

  void openFileButtonOnClick();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();
  VXCheckboxButton* checkBox_;
  QLabel* iconFile_;
  AGElidedLabel* fileNameLabel_;
  QLabel* virusTypeLabel_;
  QPushButton* openFileButton_;
  AGVirusItem virusItem_;
  AGVirusScanResultCellViewDelegate* delegate_ = nullptr;
  int row_ = -1;
};

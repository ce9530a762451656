// The shared framework's Full Disk Access guide (systems from 11.4 on), shown in a tips window: it
// explains what the protection service needs and offers two buttons, open the user's folder (openBlock) and
// confirm (confirmBlock, then the window closes). 400 by 260. Its texts may be replaced as a whole
// (setTexts), for a guide that explains something else to do.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QWidget>

#include <functional>

class AGButton;
class QLabel;

class AGFullDiskAccessViewController : public QWidget {
  Q_OBJECT
 public:
  explicit AGFullDiskAccessViewController(QWidget* parent = nullptr);

  void setOpenBlock(std::function<void()> block) { open_ = std::move(block); }
  void setConfirmBlock(std::function<void()> block) { confirm_ = std::move(block); }
  void setTexts(const QString& title, const QString& detail, const QString& openTitle, const QString& confirmTitle);
  QString title() const { return title_->text(); }
  QString detail() const { return detail_->text(); }
  AGButton* openButton() const { return openButton_; }
  AGButton* confirmButton() const { return confirmButton_; }

 private:
  std::function<void()> open_, confirm_;
  QLabel* title_;
  QLabel* detail_;
  AGButton* openButton_;
  AGButton* confirmButton_;
};

// Choosing what a chosen-location scan scans: files and folders at once, several at a time.
//
// FilePicker is what the antivirus page asks; AGFilePickerDialog is the application's own picker
// (the desktop's stock dialog picks either files or one folder, not both): a window-modal sheet
// over the page's window with the file tree, extended selection, starting at a folder, and
// "确定"/"取消". pick() returns at once; done is called once, with the chosen paths in the order
// they were selected, or none when the picker was cancelled or closed. No nested event loop.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QFileSystemModel;
class QPushButton;
class QTreeView;

class FilePicker {
 public:
  using Completion = std::function<void(const std::optional<std::vector<std::string>>& paths)>;
  virtual ~FilePicker();
  virtual void pick(QWidget* window, const std::string& startFolder, Completion done) = 0;
};

class AGFilePickerDialog : public QWidget {
  Q_OBJECT
 public:
  AGFilePickerDialog(QWidget* parentWindow, const std::string& startFolder, FilePicker::Completion done);
  ~AGFilePickerDialog() override;

  QTreeView* treeView() const { return tree_; }
  QFileSystemModel* model() const { return model_; }
  QPushButton* okButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }
  // The chosen paths in their order of selection.
  std::vector<std::string> selectedPaths() const;
  // Selects path (added to the selection), once the tree has read its folder; false when it is
  // not there.
  bool selectPath(const std::string& path);
  // The tree's current row (the starting folder once it is read).
  QString currentFolder() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void finish(bool accepted);
  void openTowardsStart();
  QString startFolder_;
  bool startReached_ = false;
  bool userTookOver_ = false;  // a click, a key or the wheel in the tree, or a path selected
  QFileSystemModel* model_;
  QTreeView* tree_;
  QPushButton* ok_;
  QPushButton* cancel_;
  FilePicker::Completion done_;
};

// The picker of the application: an AGFilePickerDialog per call.
class AGFilePicker final : public FilePicker {
 public:
  void pick(QWidget* window, const std::string& startFolder, Completion done) override;
  // The dialog last opened (null once it closed).
  AGFilePickerDialog* currentDialog() const;
};

#include "App/AntiVirus/FilePicker.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTreeView>

#include "frameworks/AGCommon/UI/AGGeometry.h"

FilePicker::~FilePicker() = default;

AGFilePickerDialog::AGFilePickerDialog(QWidget* parentWindow, const std::string& startFolder, FilePicker::Completion done)
    : QWidget(parentWindow, Qt::Sheet | Qt::Dialog), done_(std::move(done)) {
  setObjectName("AGFilePickerDialog");
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("选择要杀毒的文件或文件夹"));
  setWindowModality(parentWindow ? Qt::WindowModal : Qt::ApplicationModal);
  resize(560, 400);
  auto* title = new QLabel(QStringLiteral("选择要杀毒的文件或文件夹（可多选）"), this);
  title->setFont(agSystemFont(13));
  AGFrame(title).left(16).top(12).size(528, 22);
  model_ = new QFileSystemModel(this);
  model_->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  model_->setReadOnly(true);
  QString start = QString::fromStdString(startFolder);
  model_->setRootPath(QStringLiteral("/"));
  tree_ = new QTreeView(this);
  tree_->setObjectName("pickerTree");
  tree_->setModel(model_);
  tree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
  tree_->setRootIndex(model_->index(QStringLiteral("/")));
  // The whole tree, opened at the starting folder. The model reads folders in the background, so
  // each folder on the way is opened again once it has been read; the starting folder becomes the
  // current row (shown at the top) as soon as it exists in the tree. Folders on the way that are
  // read later put their rows above it: it is brought on view again after each, until the user
  // takes the tree over.
  startFolder_ = QDir::cleanPath(start);
  openTowardsStart();
  connect(model_, &QFileSystemModel::directoryLoaded, this, [this](const QString&) { openTowardsStart(); });
  connect(model_, &QAbstractItemModel::rowsInserted, this, [this] { openTowardsStart(); });
  connect(model_, &QAbstractItemModel::layoutChanged, this, [this] { openTowardsStart(); });
  tree_->installEventFilter(this);
  tree_->viewport()->installEventFilter(this);
  for (int column = 1; column < model_->columnCount(); ++column) tree_->hideColumn(column);
  tree_->header()->hide();
  AGFrame(tree_).left(16).top(40).size(528, 300);
  ok_ = new QPushButton(QStringLiteral("确定"), this);
  ok_->setObjectName("okButton");
  ok_->setEnabled(false);
  cancel_ = new QPushButton(QStringLiteral("取消"), this);
  cancel_->setObjectName("cancelButton");
  AGFrame(ok_).size(80, 30).right(544).top(356);
  AGFrame(cancel_).size(80, 30).right(agLeft(ok_) - 12).top(356);
  connect(tree_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { ok_->setEnabled(!selectedPaths().empty()); });
  connect(ok_, &QPushButton::clicked, this, [this] { finish(true); });
  connect(cancel_, &QPushButton::clicked, this, [this] { finish(false); });
  if (parentWindow) agCenterWindowOn(this, agWindowCenter(parentWindow));
}

AGFilePickerDialog::~AGFilePickerDialog() = default;

void AGFilePickerDialog::openTowardsStart() {
  if (userTookOver_ || startFolder_.isEmpty()) return;
  QModelIndex startIndex = model_->index(startFolder_);
  if (!startIndex.isValid()) return;
  for (QModelIndex i = startIndex; i.isValid(); i = i.parent())
    if (!tree_->isExpanded(i)) tree_->expand(i);
  if (!startReached_) {
    tree_->setCurrentIndex(startIndex);
    tree_->selectionModel()->clearSelection();
    // Once the starting folder's own entries are in, the current row and the selection are the user's.
    if (model_->rowCount(startIndex) > 0 || !model_->hasChildren(startIndex)) startReached_ = true;
  }
  tree_->scrollTo(startIndex, QAbstractItemView::PositionAtTop);
}

bool AGFilePickerDialog::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::KeyPress:
    case QEvent::Wheel: userTookOver_ = true; break;
    default: break;
  }
  return QWidget::eventFilter(watched, event);
}

QString AGFilePickerDialog::currentFolder() const { return model_->filePath(tree_->currentIndex()); }

std::vector<std::string> AGFilePickerDialog::selectedPaths() const {
  std::vector<std::string> out;
  for (const QModelIndex& index : tree_->selectionModel()->selectedRows(0))
    out.push_back(model_->filePath(index).toStdString());
  return out;
}

bool AGFilePickerDialog::selectPath(const std::string& path) {
  QModelIndex index = model_->index(QString::fromStdString(path));
  if (!index.isValid()) return false;
  userTookOver_ = true;
  tree_->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
  return true;
}

void AGFilePickerDialog::finish(bool accepted) {
  if (!done_) return;
  auto done = std::move(done_);
  done_ = nullptr;
  std::optional<std::vector<std::string>> paths;
  if (accepted) paths = selectedPaths();
  close();
  done(paths);
}

void AGFilePickerDialog::closeEvent(QCloseEvent* event) {
  // Closed by the window's own button: as if cancelled.
  if (done_) {
    auto done = std::move(done_);
    done_ = nullptr;
    done(std::nullopt);
  }
  QWidget::closeEvent(event);
}

namespace {
QPointer<AGFilePickerDialog>& lastDialog() {
  static QPointer<AGFilePickerDialog> d;
  return d;
}
}  // namespace

void AGFilePicker::pick(QWidget* window, const std::string& startFolder, Completion done) {
  auto* dialog = new AGFilePickerDialog(window, startFolder, std::move(done));
  lastDialog() = dialog;
  agClampToAvailableScreen(dialog);
  dialog->show();
  dialog->raise();
}

AGFilePickerDialog* AGFilePicker::currentDialog() const { return lastDialog(); }

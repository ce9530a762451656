// Views the antivirus console's pages and windows share: a list of row widgets (one column, no
// header or grid, fixed row height, no selection highlight, clear background, the product's
// scroller), a label with a font and a colour asset, a view with a white background, and the
// record windows' list frame (a column header strip in "color_gray" at alpha 0.2 above the list,
// and an empty view in the list's place, hidden).
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QTableWidget>
#include <QWidget>

#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "App/Support/AGLifetime.h"
#include "platform/notify/NotificationCenter.h"

// A one-line label that shows a text too long for it cut in the middle with "…" (the start and the
// end stay readable, for paths); fullText() is the whole text, also its tool tip.
class AGElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit AGElidedLabel(QWidget* parent = nullptr);
  void setFullText(const QString& text);
  const QString& fullText() const { return fullText_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elide();
  QString fullText_;
};

// One line of an end view's list: "<path>（<reason>）" on one line, the path cut in its middle with
// "…" so that the reason always shows whole; fullText() is the whole line, also its tool tip.
class AGPathLineLabel : public QLabel {
  Q_OBJECT
 public:
  explicit AGPathLineLabel(QWidget* parent = nullptr);
  void setLine(const QString& path, const QString& reason);
  const QString& fullText() const { return fullText_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elide();
  QString path_, suffix_, fullText_;
};

// An end view's list under its text: one AGPathLineLabel a line ("pathLine0", ...), and a last
// line "…等N个文件" when there were more than it lists ("moreLine"); its height follows its lines.
class AGPathListView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kLineHeight = 22;
  AGPathListView(QWidget* parent, int width, int pixelSize, const char* colorName);
  // lines: (path, reason) each; more: the last line, or empty.
  void setLines(const std::vector<std::pair<QString, QString>>& lines, const QString& more);
  int lineCount() const { return int(lines_.size()) + (more_->isVisible() ? 1 : 0); }

 private:
  int pixelSize_;
  const char* colorName_;
  std::vector<AGPathLineLabel*> lines_;
  QLabel* more_;
};

QTableWidget* agMakeListTable(QWidget* parent, const char* name, int rowHeight);
QLabel* agMakeLabel(QWidget* parent, const char* name, int pixelSize, const char* colorName, int weight = QFont::Normal);
AGElidedLabel* agMakeElidedLabel(QWidget* parent, const char* name, int pixelSize, const char* colorName);
QWidget* agMakeWhiteView(QWidget* parent, const char* name, QRect frame);
void agSetWhiteBackground(QWidget* view);

struct AGListFrame {
  QWidget* headerView;
  QWidget* tableContentView;
  QTableWidget* tableView;
  QWidget* emptyView;
};
// header: the strip's frame; the list and the empty view take the parent's space below it down to
// listBottom. columns: the titles and their left edges in the strip.
AGListFrame agMakeListFrame(QWidget* parent, QRect header, int listBottom, int rowHeight,
                            std::initializer_list<std::pair<const char*, int>> columns, const QString& emptyText);

// A record window's answer to the daemon's link (AGDaemonLink): while the daemon cannot be reached
// the list frame's empty view says that the protection service is not running, in the list's
// place; once it is back the window draws its rows as before. changed(down) runs at each change
// (the window redraws, and asks for its list again when the daemon is back). It starts from the
// link's state when it is made (without calling changed).
class AGServiceLinkView : public QObject {
  Q_OBJECT
 public:
  AGServiceLinkView(const AGListFrame& frame, std::function<void(bool down)> changed, QObject* parent = nullptr);
  ~AGServiceLinkView() override;
  bool serviceDown() const { return down_; }
  // Draws the failure when the service is down; true when it did (the caller draws nothing else).
  bool drawIfDown();

 private:
  void linkDidChange(int64_t state);
  AGListFrame frame_;
  QLabel* emptyLabel_;
  QString emptyText_;
  std::function<void(bool down)> changed_;
  bool down_ = false;
  platform::notify::ObserverToken observer_ = 0;
  AGLifetime lifetime_;
};

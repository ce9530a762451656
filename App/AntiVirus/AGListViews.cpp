/*
 * Builds the labels, tables and frames that list pages are made of, and swaps a list for a failure
 * message while the daemon's link is down. The eliding labels keep the whole text beside the cut
 * one they show, and cut it afresh on a new text or a resize. A list frame puts the list and the
 * empty view on the same rectangle, so a page shows one and hides the other. AGServiceLinkView
 * works on such a frame: a link notification updates its state, then its callback has the page
 * redraw, asking drawIfDown() first.
 */
#include "App/AntiVirus/AGListViews.h"

#include <algorithm>

#include <QFontMetrics>
#include <QHeaderView>
#include <QResizeEvent>

#include "App/AntiVirus/Session/AGAntiVirusTexts.h"
#include "App/Xpc/AGDaemonLink.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/AGCommon/UI/AGSmallViews.h"

AGElidedLabel::AGElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
}

void AGElidedLabel::setFullText(const QString& text) {
  // Kept apart because elide() overwrites the label's own text; a later, wider resize could not
  // bring back the part cut out.
  fullText_ = text;
  setToolTip(text);
  elide();
}

void AGElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

void AGElidedLabel::elide() {
  int room = contentsRect().width();
  // With no width yet there is nothing to measure against, so the whole text goes in and a later
  // resize cuts it.
  setText(room > 0 ? fontMetrics().elidedText(fullText_, Qt::ElideMiddle, room) : fullText_);
}

AGPathLineLabel::AGPathLineLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
}

void AGPathLineLabel::setLine(const QString& path, const QString& reason) {
  path_ = path;
  // An empty reason gives an empty suffix, so no bare brackets follow the path and elide() leaves
  // the path all the room.
  suffix_ = reason.isEmpty() ? QString() : QStringLiteral("（%1）").arg(reason);
  fullText_ = path_ + suffix_;
  setToolTip(fullText_);
  elide();
}

void AGPathLineLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

void AGPathLineLabel::elide() {
  int room = contentsRect().width();
  if (room <= 0) {
    setText(fullText_);
    return;
  }
  const QFontMetrics metrics = fontMetrics();
  // The reason keeps its room; the path takes what is left, cut in its middle.
  int pathRoom = std::max(0, room - metrics.horizontalAdvance(suffix_));
  // With 200 pixels of room and a suffix 60 wide, the path is cut to 140. A suffix wider than the
  // label leaves the path 0, not a negative width.
  setText(metrics.elidedText(path_, Qt::ElideMiddle, pathRoom) + suffix_);
}

// The colour name is kept as a pointer for labels made later, so its string must outlive the view,
// as a literal does. The height stays 0 until setLines().
AGPathListView::AGPathListView(QWidget* parent, int width, int pixelSize, const char* colorName)
    : QWidget(parent), pixelSize_(pixelSize), colorName_(colorName), more_(agMakeLabel(this, "moreLine", pixelSize, colorName)) {
  setObjectName("pathListView");
  more_->setAlignment(Qt::AlignCenter);
  more_->setTextFormat(Qt::PlainText);
  resize(width, 0);
  more_->hide();
}

// Labels are made on demand and reused, never removed: five lines followed by three leave labels 3
// and 4 hidden. Lines stack from the top at the view's present width; three lines plus the closing
// one give a height of 4 * 22 = 88, and nothing to show gives 0.
void AGPathListView::setLines(const std::vector<std::pair<QString, QString>>& lines, const QString& more) {
  while (lines_.size() < lines.size()) {
    auto* l = new AGPathLineLabel(this);
    l->setObjectName(QStringLiteral("pathLine%1").arg(lines_.size()));
    l->setFont(agSystemFont(pixelSize_));
    l->setAlignment(Qt::AlignCenter);
    AGAssets::applyTextColor(l, colorName_);
    lines_.push_back(l);
  }
  int y = 0;
  for (size_t i = 0; i < lines_.size(); ++i) {
    AGPathLineLabel* l = lines_[i];
    l->setVisible(i < lines.size());
    if (i >= lines.size()) continue;
    l->setGeometry(0, y, width(), kLineHeight);
    l->setLine(lines[i].first, lines[i].second);
    y += kLineHeight;
  }
  more_->setVisible(!more.isEmpty());
  if (!more.isEmpty()) {
    more_->setText(more);
    more_->setGeometry(0, y, width(), kLineHeight);
    y += kLineHeight;
  }
  resize(width(), y);
}

AGElidedLabel* agMakeElidedLabel(QWidget* parent, const char* name, int pixelSize, const char* colorName) {
  auto* l = new AGElidedLabel(parent);
  l->setObjectName(name);
  l->setFont(agSystemFont(pixelSize));
  AGAssets::applyTextColor(l, colorName);
  return l;
}

QTableWidget* agMakeListTable(QWidget* parent, const char* name, int rowHeight) {
  auto* t = new QTableWidget(parent);
  t->setObjectName(name);
  t->setColumnCount(1);
  t->horizontalHeader()->hide();
  // The single column takes the table's whole width, so the horizontal scroll bar can be off.
  t->horizontalHeader()->setStretchLastSection(true);
  t->verticalHeader()->hide();
  t->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  t->verticalHeader()->setDefaultSectionSize(rowHeight);
  t->setShowGrid(false);
  t->setFrameShape(QFrame::NoFrame);
  t->setSelectionMode(QAbstractItemView::NoSelection);
  t->setFocusPolicy(Qt::NoFocus);
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  t->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  t->setVerticalScrollBar(new YRScroller(t));
  t->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QPalette p = t->palette();
  p.setColor(QPalette::Base, Qt::transparent);
  t->setPalette(p);
  return t;
}

QLabel* agMakeLabel(QWidget* parent, const char* name, int pixelSize, const char* colorName, int weight) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setFont(agSystemFont(pixelSize, weight));
  AGAssets::applyTextColor(l, colorName);
  return l;
}

void agSetWhiteBackground(QWidget* v) {
  v->setAutoFillBackground(true);
  QPalette p = v->palette();
  p.setColor(QPalette::Window, Qt::white);
  v->setPalette(p);
}

QWidget* agMakeWhiteView(QWidget* parent, const char* name, QRect frame) {
  auto* v = new QWidget(parent);
  v->setObjectName(name);
  agSetWhiteBackground(v);
  v->setGeometry(frame);
  return v;
}

AGListFrame agMakeListFrame(QWidget* parent, QRect header, int listBottom, int rowHeight,
                            std::initializer_list<std::pair<const char*, int>> columns, const QString& emptyText) {
  AGListFrame f{};
  f.headerView = new QWidget(parent);
  f.headerView->setObjectName("headerView");
  f.headerView->setAutoFillBackground(true);
  QPalette p = f.headerView->palette();
  QColor gray = AGAssets::color("color_gray");
  gray.setAlphaF(0.2);
  p.setColor(QPalette::Window, gray);
  f.headerView->setPalette(p);
  AGAssets::recordAsset(f.headerView, "background", "color_gray");
  f.headerView->setGeometry(header);
  for (const auto& [text, left] : columns) {
    auto* title = agMakeLabel(f.headerView, "columnTitle", 12, "color_gray");
    title->setText(QString::fromUtf8(text));
    AGFrame(title).sizeToFit().left(left).centerY(header.height() / 2);
  }
  // QRect::bottom() is top + height - 1, so the list starts one pixel further down, right under
  // the strip. A strip at y 0 with height 30 and listBottom 400 give a list at y 30, 370 high.
  QRect list(header.left(), header.bottom() + 1, header.width(), listBottom - header.bottom() - 1);
  f.tableContentView = new QWidget(parent);
  f.tableContentView->setObjectName("tableContentView");
  f.tableContentView->setGeometry(list);
  f.tableView = agMakeListTable(f.tableContentView, "tableView", rowHeight);
  AGFrame(f.tableView).fillParent();
  f.emptyView = new QWidget(parent);
  f.emptyView->setObjectName("emptyView");
  f.emptyView->setGeometry(list);
  // AGServiceLinkView finds this label by its object name; renaming it here alone would leave the
  // failure text undrawn.
  auto* empty = agMakeLabel(f.emptyView, "emptyLabel", 14, "color_gray");
  empty->setText(emptyText);
  empty->setAlignment(Qt::AlignCenter);
  AGFrame(empty).fillParent();
  f.emptyView->hide();
  f.tableContentView->show();
  return f;
}

AGServiceLinkView::AGServiceLinkView(const AGListFrame& frame, std::function<void(bool down)> changed, QObject* parent)
    : QObject(parent), frame_(frame), emptyLabel_(frame.emptyView->findChild<QLabel*>("emptyLabel")),
      changed_(std::move(changed)) {
  if (emptyLabel_) emptyText_ = emptyLabel_->text();
  auto alive = lifetime_.guard();
  observer_ = platform::notify::NotificationCenter::defaultCenter().addObserver(
      std::string(kAGDaemonLinkDidChangeNotification), [this, alive](const platform::notify::Notification& n) {
        if (alive) linkDidChange(n.object.int64Value());
      });
  down_ = AGDaemonLink::shared().isUnreachable();
}

AGServiceLinkView::~AGServiceLinkView() {
  // Ended before the observer is removed, so that a notification arriving in between fails the
  // alive test rather than reach a view being destroyed.
  lifetime_.end();
  platform::notify::NotificationCenter::defaultCenter().removeObserver(observer_);
}

bool AGServiceLinkView::drawIfDown() {
  if (!down_) return false;
  if (emptyLabel_) emptyLabel_->setText(QString::fromStdString(agtext::serviceNotRunningText()));
  AGAssets::recordAsset(frame_.emptyView, "state", "serviceNotRunning");
  frame_.emptyView->show();
  frame_.tableContentView->hide();
  return true;
}

// States other than reachable and unreachable change nothing, and a repeated state stops here, so
// the callback runs on a real change alone.
void AGServiceLinkView::linkDidChange(int64_t state) {
  bool down = state == int64_t(AGDaemonLink::State::Unreachable);
  if (!down && state != int64_t(AGDaemonLink::State::Reachable)) return;
  if (down == down_) return;
  // Stored before the callback runs, since a drawIfDown() called from it reads this value.
  down_ = down;
  if (!down) {
    // drawIfDown() replaced the empty view's own text, so it is put back here; which view shows is
    // left to the redraw.
    if (emptyLabel_) emptyLabel_->setText(emptyText_);
    AGAssets::recordAsset(frame_.emptyView, "state", QString());
  }
  if (changed_) changed_(down);
}

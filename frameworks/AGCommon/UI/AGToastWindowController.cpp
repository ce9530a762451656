/*
 * Shows a short message with an optional icon in a frameless window and hides it after
 * kToastSeconds. The setters fill the labels and run layout again, so the window always fits its
 * content; showWindow then places it, brings it to the front, records the showing and schedules
 * the hide. Records go to one list shared by all controllers, which grows until reset. The counter
 * generation_ ties each scheduled hide to its own showing.
 */
#include "frameworks/AGCommon/UI/AGToastWindowController.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QScreen>

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGColor.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/AGCommon/UI/AGWindowActivity.h"
#include "platform/dispatch/Queue.h"

namespace {

// Allocated once and not deleted, so the list stays valid during static destruction at exit.
std::vector<AGToastRecord>& store() {
  static auto* s = new std::vector<AGToastRecord>();
  return *s;
}

}  // namespace

const std::vector<AGToastRecord>& AGToastRecorder::records() { return store(); }
std::optional<AGToastRecord> AGToastRecorder::last() {
  if (store().empty()) return std::nullopt;
  return store().back();
}
void AGToastRecorder::reset() { store().clear(); }
void AGToastRecorder::record(AGToastRecord r) { store().push_back(std::move(r)); }

AGToastWindowController::AGToastWindowController(QWidget* parentWindow)
    : QObject(parentWindow), parent_(parentWindow) {
  window_ = new QWidget(parentWindow ? parentWindow->window() : nullptr,
                        Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  window_->setObjectName("AGToastWindow");
  window_->setAttribute(Qt::WA_ShowWithoutActivating, false);
  window_->setAutoFillBackground(true);
  QPalette pal = window_->palette();
  pal.setColor(QPalette::Window, colorWithHex(0x1F1F1F, 0.86));
  window_->setPalette(pal);
  auto* row = new QHBoxLayout(window_);
  row->setContentsMargins(16, 10, 16, 10);
  row->setSpacing(8);
  icon_ = new QLabel(window_);
  icon_->setObjectName("toastIcon");
  icon_->setFixedSize(18, 18);
  text_ = new QLabel(window_);
  text_->setObjectName("toastText");
  text_->setFont(agSystemFont(14));
  QPalette tp = text_->palette();
  tp.setColor(QPalette::WindowText, Qt::white);
  text_->setPalette(tp);
  row->addWidget(icon_);
  row->addWidget(text_);
  icon_->hide();
}

AGToastWindowController::~AGToastWindowController() {
  if (window_) {
    // Hidden at once, while the deletion waits for the event loop, so events still being handled
    // do not meet a deleted window.
    window_->hide();
    window_->deleteLater();
  }
}

void AGToastWindowController::setTips(const QString& tips) {
  tips_ = tips;
  text_->setText(tips);
  layout();
}

void AGToastWindowController::setType(int type) {
  type_ = type;
  const char* name = type == Success ? "icon_toast_success" : type == Failure ? "icon_toast_failure" : nullptr;
  if (name) {
    icon_->setPixmap(AGAssets::image(name, QSize(18, 18)));
    AGAssets::recordAsset(icon_, "image", name);
    icon_->show();
  } else {
    // A type without a picture hides the label as well as clearing it, because the row layout
    // leaves out hidden widgets and the text then starts at the margin.
    icon_->clear();
    AGAssets::recordAsset(icon_, "image", QString());
    icon_->hide();
  }
  layout();
}

void AGToastWindowController::setWindowCenterPositon(QPoint center) {
  center_ = center;
  centered_ = true;
  layout();
}

void AGToastWindowController::layout() {
  // The size must settle before centring; a longer text set later then grows evenly round the same
  // centre.
  window_->adjustSize();
  if (centered_) agCenterWindowOn(window_, center_);
}

void AGToastWindowController::showWindow() {
  layout();
  // Without a centre set by the caller, the place is worked out afresh at each showing: the parent
  // window's centre, else the primary screen's, else the origin.
  if (!centered_) {
    QPoint c = parent_ ? agWindowCenter(parent_->window())
                       : (QApplication::primaryScreen() ? QApplication::primaryScreen()->geometry().center() : QPoint());
    agCenterWindowOn(window_, c);
  }
  agMakeKeyAndFront(window_);
  // Recorded after placing, so the centre stored is the one the window was shown at.
  AGToastRecorder::record({tips_, type_, agWindowCenter(window_), parent_ ? parent_->window()->objectName() : QString()});
  // Showing again before the time is up restarts it: the first hide holds 1, finds 2 and does
  // nothing, and the second one hides the window. The weak pointers let the block outlive the
  // controller and the window.
  int mine = ++*generation_;
  std::weak_ptr<int> gen = generation_;
  QPointer<QWidget> w = window_;
  platform::dispatch::Queue::main().after(platform::clock::seconds(kToastSeconds), [gen, mine, w] {
    auto g = gen.lock();
    if (g && *g == mine && w) w->hide();
  });
}

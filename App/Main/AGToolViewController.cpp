/*
 * Lays out six labels as buttons and answers their clicks. Each handler reports its event, then
 * goes through open() for a tool window or openAddress() for a web page. The window pointers
 * double as state: a null one means that the next click builds the window. windowWillDismiss()
 * sets them back to null, matching the closing window by its class name.
 */
#include "App/Main/AGToolViewController.h"

#include "frameworks/AGCommon/AGReport.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "platform/app/AppWorkspace.h"
#include "platform/log/Log.h"

namespace {

ClickableLabel* field(QWidget* parent, const char* name, const QString& text, int index) {
  auto* label = new ClickableLabel(text, parent);
  label->setObjectName(name);
  label->setAlignment(Qt::AlignCenter);
  label->setFont(agSystemFont(14));
  // Without this the label would not paint the Window colour set in the palette below.
  label->setAutoFillBackground(true);
  QPalette p = label->palette();
  p.setColor(QPalette::Window, AGAssets::color("color_light_gray"));
  p.setColor(QPalette::WindowText, AGAssets::color("color_black"));
  label->setPalette(p);
  // The index fills a grid of three columns row by row: index 4 gives column 1, row 1, so left 255
  // and top 230. The last column ends at 680, inside the page's width of 720.
  int column = index % 3, row = index / 3;
  AGFrame(label).size(200, 120).left(30 + column * 225).top(80 + row * 150);
  return label;
}

void openAddress(const std::string& address) {
  if (auto opened = platform::app::AppWorkspace::shared().openURL(address); !opened)
    AG_LOG("open %@ error = %@", address, opened.error());
}

}  // namespace

AGToolViewController::AGToolViewController(QWidget* parent) : view_(new QWidget(parent)) {
  view_->setObjectName("AGToolView");
  view_->resize(720, 540);
  view_->setAutoFillBackground(true);
  hardware_ = field(view_, "hardwareTextField", QStringLiteral("硬件信息"), 0);
  netSpeed_ = field(view_, "netSpeedTextField", QStringLiteral("网络测速"), 1);
  loginItem_ = field(view_, "loginItemTextField", QStringLiteral("启动项管理"), 2);
  appUninstall_ = field(view_, "appUninstallTextField", QStringLiteral("软件卸载"), 3);
  appMarket_ = field(view_, "appMarketTextField", QStringLiteral("软件市场"), 4);
  deepClean_ = field(view_, "deepCleanTextField", QStringLiteral("深度清理"), 5);
  QObject::connect(hardware_, &ClickableLabel::clicked, this, [this] { hardWareButtonOnClick(); });
  QObject::connect(netSpeed_, &ClickableLabel::clicked, this, [this] { netSpeedButtonOnClick(); });
  QObject::connect(loginItem_, &ClickableLabel::clicked, this, [this] { loginItemButtonOnClick(); });
  QObject::connect(appUninstall_, &ClickableLabel::clicked, this, [this] { appUninstallButtonOnClick(); });
  QObject::connect(appMarket_, &ClickableLabel::clicked, this, [this] { appMarketButtonOnClick(); });
  QObject::connect(deepClean_, &ClickableLabel::clicked, this, [this] { cleanButtonOnClick(); });
}

AGToolViewController::~AGToolViewController() {
  // The windows must not call back into a page that is being destroyed, so the delegate is cleared
  // before the members go. The list names the base type because the four pointers differ in type.
  for (JXBaseWindowController* w : std::initializer_list<JXBaseWindowController*>{
           hardware_window_.get(), netSpeed_window_.get(), uninstall_window_.get(), loginItem_window_.get()})
    if (w) w->setWindowDelegate(nullptr);
}

QPoint AGToolViewController::getCenterPoint() const {
  // window() returns the view itself when it has no parent window; there is then nothing to centre
  // on and the result is (0, 0).
  QWidget* window = view_->window();
  return window && window != view_ ? agWindowCenter(window) : QPoint(0, 0);
}

// The definition can stay out of the header because the member is private and used only in this
// source file.
template <class T>
void AGToolViewController::open(std::unique_ptr<T>& controller) {
  if (!controller) {
    controller = std::make_unique<T>();
    controller->setDelegate(this);
  }
  controller->setWindowCenterPositon(getCenterPoint());
  controller->showWindow();
}

void AGToolViewController::hardWareButtonOnClick() {
  AGReport::reportButtonClick(1013);
  open(hardware_window_);
}

void AGToolViewController::netSpeedButtonOnClick() {
  AGReport::reportButtonClick(1014);
  open(netSpeed_window_);
}

void AGToolViewController::loginItemButtonOnClick() {
  AGReport::reportButtonClick(1015);
  open(loginItem_window_);
}

void AGToolViewController::appUninstallButtonOnClick() {
  AGReport::reportButtonClick(1016);
  open(uninstall_window_);
}

void AGToolViewController::appMarketButtonOnClick() {
  AGReport::reportButtonClick(1017);
  openAddress(std::string(kAGSiblingProductSite) + "/lab/");
}

void AGToolViewController::cleanButtonOnClick() {
  AGReport::reportButtonClick(1018);
  openAddress(kAGSiblingProductSite);
}

void AGToolViewController::windowWillDismiss(const QString& className) {
  auto drop = [&](auto& controller) {
    if (!controller || className != controller->className()) return false;
    controller->setWindowDelegate(nullptr);
    controller.reset();
    return true;
  };
  // The chain stops at the first match, so at most one window is dropped and className is not read
  // again after that controller is gone.
  drop(hardware_window_) || drop(netSpeed_window_) || drop(uninstall_window_) || drop(loginItem_window_);
}

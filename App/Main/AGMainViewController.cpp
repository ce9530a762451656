/*
 * Lays out the main window's navigation strip and page area, switches between the two pages, and
 * leads the user through getting disk access. Construction builds the widgets and the antivirus
 * page, then waits through event filters until the window is on screen before it queues the access
 * check. A failed check raises an alert, whose buttons either end the application through
 * terminate_ or open one of two guides. Callbacks that may outlive the controller hold a guard
 * from lifetime_ and test it before they touch any member.
 */
#include "App/Main/AGMainViewController.h"

#include <QEvent>
#include <QWindow>

#include "App/Xpc/AGMainXpcBiz.h"
#include "App/Xpc/AGMainXpcManager.h"
#include "frameworks/AGCommon/AGReport.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGFullDiskAccessViewController.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/JXCoreFunction/JXFullDiskAccessManager.h"
#include "platform/app/OSVersion.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Log.h"

// The widgets are children of view_ or of its two panes, so Qt's parent links delete them and the
// raw pointers here own nothing. view_ itself belongs to the parent passed in. The pages need
// controllerContentView_ and the navigation items, so viewDidLoad comes last.
AGMainViewController::AGMainViewController(QWidget* parent, std::function<void()> terminate)
    : terminate_(std::move(terminate)), view_(new QWidget(parent)) {
  view_->setObjectName("AGMainView");
  view_->resize(880, 540);
  view_->show();  // a view is visible in its parent from the start
  navContentView_ = new QWidget(view_);
  navContentView_->setObjectName("navContentView");
  navContentView_->setAutoFillBackground(true);
  QPalette p = navContentView_->palette();
  p.setColor(QPalette::Window, AGAssets::color("color_light_gray"));
  navContentView_->setPalette(p);
  AGFrame(navContentView_).left(0).top(0).size(kNavWidth, 540);
  controllerContentView_ = new QWidget(view_);
  controllerContentView_->setObjectName("controllerContentView");
  AGFrame(controllerContentView_).left(kNavWidth).top(0).size(880 - kNavWidth, 540);
  antivirusNavView_ = new AGNavView(navContentView_);
  antivirusNavView_->setObjectName("antivirusNavView");
  AGFrame(antivirusNavView_).left(0).top(60).size(kNavWidth, 48);
  toolNavView_ = new AGNavView(navContentView_);
  toolNavView_->setObjectName("toolNavView");
  // Placed directly under the antivirus item: that one starts at 60 and is 48 high, so this one
  // starts at 108.
  AGFrame(toolNavView_).left(0).top(agBottom(antivirusNavView_)).size(kNavWidth, 48);
  viewDidLoad();
}

AGMainViewController::~AGMainViewController() {
  // Ended first, so that blocks still queued on the main queue or held by a dialog find their
  // guard false and leave the dying object alone.
  lifetime_.end();
  // The members are destroyed after this body; with the delegate cleared, the web window cannot
  // call webWindowWillClose on a half-destroyed controller.
  if (joinTeamWindowController_) joinTeamWindowController_->setWebDelegate(nullptr);
}

void AGMainViewController::viewDidLoad() {
  initView();
  // The access is checked once the main window is on screen: an alert raised before would be modal
  // to a window that is not mapped yet, and a real display then shows the alert nowhere while the
  // main window ignores every click.
  QWidget* window = view_->window();
  if (window->windowHandle() && window->windowHandle()->isExposed()) {
    scheduleFullDiskAccessCheck();
  } else {
    // Two cases lead here: the widget has no platform window yet, or it has one that is not
    // exposed. The filter on the widget catches its Show event, and eventFilter goes on from
    // there.
    window->installEventFilter(this);
    watchedWindow_ = window;
  }
}

// Waits in two stages: the widget's Show event gives access to the platform window, whose Expose
// event then says it is visible. Events are only observed and go on to the base class, so the
// window still handles them as usual.
bool AGMainViewController::eventFilter(QObject* watched, QEvent* event) {
  if (!fullDiskAccessCheckScheduled_) {
    if (watched == watchedWindow_ && event->type() == QEvent::Show && watchedWindow_->windowHandle()) {
      // The platform window exists once shown: its exposure says when it is on screen.
      watchedWindow_->windowHandle()->installEventFilter(this);
      // The window may already be exposed when Show arrives, in which case no later Expose event
      // need come, so the state is tested at once.
      if (watchedWindow_->windowHandle()->isExposed()) scheduleFullDiskAccessCheck();
    } else if (watchedWindow_ && watched == watchedWindow_->windowHandle() && event->type() == QEvent::Expose &&
               watchedWindow_->windowHandle()->isExposed()) {
      scheduleFullDiskAccessCheck();
    }
  }
  return QObject::eventFilter(watched, event);
}

void AGMainViewController::scheduleFullDiskAccessCheck() {
  // Show and Expose can both report the window ready, and Expose repeats; the flag lets only the
  // first one queue a check.
  if (fullDiskAccessCheckScheduled_) return;
  fullDiskAccessCheckScheduled_ = true;
  // watchedWindow_ is null when the window was exposed from the start, and also once the watched
  // widget has been destroyed, since it is a QPointer.
  if (watchedWindow_) {
    watchedWindow_->removeEventFilter(this);
    if (watchedWindow_->windowHandle()) watchedWindow_->windowHandle()->removeEventFilter(this);
  }
  // After the exposure has been handled, so the window is drawn behind the alert.
  auto alive = lifetime_.guard();
  platform::dispatch::Queue::main().async([this, alive] {
    if (alive) fullDiskAccessCheck();
  });
}

void AGMainViewController::fullDiskAccessCheck() {
  fullDiskAccessChecked_ = true;
  // On false the alert is already up, and its buttons decide how things go on.
  if (!checkFullDiskAuthorizationStatus()) return;
  auto alive = lifetime_.guard();
  platform::dispatch::Queue::main().after(platform::clock::seconds(0.5), [this, alive] {
    if (alive) showJoinTeamWindowIfNeed();
  });
}

void AGMainViewController::initView() {
  antivirusNavView_->setTitle(QStringLiteral("病毒查杀"), "icon_nav_antivirus_normal", "icon_nav_antivirus_selected",
                              AGNavView::kAntivirus);
  antivirusNavView_->setSelected();
  antivirusNavView_->setDelegate(this);
  toolNavView_->setTitle(QStringLiteral("小工具"), "icon_nav_tools_normal", "icon_nav_tools_selected", AGNavView::kTools);
  toolNavView_->setDelegate(this);
  virusViewController_ = std::make_unique<AGAntiVirusViewController>(controllerContentView_);
  virusViewController_->setMainTabDelegate(this);
  // The page is remembered as a QObject, so selectNav finds out which view to hide by comparing
  // this pointer with the two controllers.
  selectedViewController_ = virusViewController_.get();
  selectedNavView_ = antivirusNavView_;
  virusViewController_->view()->move(0, 0);
  virusViewController_->view()->show();
}

AGToolViewController* AGMainViewController::toolViewController() {
  if (!toolViewController_) {
    toolViewController_ = std::make_unique<AGToolViewController>(controllerContentView_);
    // Kept hidden because reading the accessor does not select the page; showPage makes it
    // visible.
    toolViewController_->view()->hide();
  }
  return toolViewController_.get();
}

// Only shows and records the new page; selectNav must have hidden the old one first, while
// selectedViewController_ still pointed to it.
void AGMainViewController::showPage(QObject* page, QWidget* pageView, AGNavView* item) {
  pageView->move(0, 0);
  pageView->show();
  selectedViewController_ = page;
  selectedNavView_ = item;
}

// Any type other than kTools selects the antivirus page. Choosing the current page again hides and
// shows it, and for the tools page reports the event once more.
void AGMainViewController::selectNav(uint64_t navType) {
  if (selectedNavView_) selectedNavView_->deSelectNav();
  // toolViewController_ is tested directly here, because calling toolViewController() would create
  // the page just to hide it.
  if (selectedViewController_ == virusViewController_.get()) virusViewController_->view()->hide();
  else if (toolViewController_ && selectedViewController_ == toolViewController_.get()) toolViewController_->view()->hide();
  if (navType == AGNavView::kTools) {
    AGReport::reportButtonClick(1012);
    AGToolViewController* tools = toolViewController();
    showPage(tools, tools->view(), toolNavView_);
  } else {
    showPage(virusViewController_.get(), virusViewController_->view(), antivirusNavView_);
  }
  selectedNavView_->setSelected();
}

// A widget without a parent is its own window(), so null here means that view_ is not placed
// inside a main window.
QWidget* AGMainViewController::mainWindow() const {
  QWidget* w = view_->window();
  return w != view_ ? w : nullptr;
}

void AGMainViewController::bringWindowToTop() {
  // Restores a minimized window only; in any other state the window is left as it is.
  if (QWidget* w = mainWindow(); w && w->isMinimized()) w->showNormal();
}

QPoint AGMainViewController::getCenterPoint() const { return agWindowCenter(mainWindow()); }

bool AGMainViewController::hasFullDiskPermission() const {
  return JXFullDiskAccessManager::getFullDiskAuthorationStatus() == kJXFullDiskAccessGranted;
}

namespace {

// The guide's explanation of a protected folder the user cannot read: the service needs no grant,
// the folder, its owner and mode, and how the user gets the read permission back.
QString unreadableFolderDetail(const JXUnreadableFolder& folder) {
  QString path = QString::fromStdString(folder.systemPath);
  QString owner = QString::fromStdString(folder.owner);
  // The mode is shown as chmod takes it, in octal with at least three digits: 0700 gives "700",
  // and 0040 gives "040" rather than "40".
  QString mode = QString::number(folder.mode, 8).rightJustified(3, QLatin1Char('0'));
  // The three values are filled in by a single arg call, so a "%2" inside the folder's path stays
  // as it is and does not take the owner's name.
  QString detail = QStringLiteral("杀毒服务以自己的权限读取文件，无需在设置中授权。当前用户无法读取“%1”：所有者 %2，权限 %3，当前用户的读取权限已关闭。")
                       .arg(path, owner, mode);
  // The owner can mend the mode alone and gets the command; anyone else is told whom to ask. arg
  // applies to the appended sentence only, so percent signs already in detail are not touched.
  if (folder.ownedByUser) return detail + QStringLiteral("请打开所有者的读取权限：chmod u+rx “%1”").arg(path);
  return detail + QStringLiteral("请由 %1 或管理员为当前用户开放读取权限。").arg(owner);
}

}  // namespace

// True means the access is there and nothing was shown; false means that an alert has been raised.
// Each failing call makes a new alert in place of the previous one.
bool AGMainViewController::checkFullDiskAuthorizationStatus() {
  if (hasFullDiskPermission()) return true;
  alertViewController_ = std::make_unique<VXAlertViewController>(133, mainWindow());
  // A protected folder the user cannot read is what there is to mend here: nothing is granted in
  // any settings.
  auto folder = JXFullDiskAccessManager::unreadableProtectedFolder();
  if (folder) {
    alertViewController_->setTitle(QStringLiteral("需恢复文件夹的读取权限才能查杀病毒"));
    alertViewController_->setDescription(QStringLiteral("无法读取“%1”，杀毒服务自有权限，无需在设置中授权。")
                                             .arg(QString::fromStdString(folder->systemPath)));
  } else {
    alertViewController_->setTitle(QStringLiteral("需授予完全磁盘访问权限才能查杀病毒"));
    // The minor version counts: 11.3 gets the 10.15 text and 11.4 the newer one, the same limit
    // that picks the guide below.
    alertViewController_->setDescription(platform::app::isOSVersionAtLeast(11, 4)
                                             ? QStringLiteral("11.4及以上系统需授予完全磁盘访问权限")
                                             : QStringLiteral("10.15及以上系统需授予完全磁盘访问权限"));
  }
  auto alive = lifetime_.guard();
  // Refusing ends the application, provided that a terminate function was given.
  alertViewController_->setCancelButton(QStringLiteral("取消"), [this, alive] {
    if (alive && terminate_) terminate_();
  });
  alertViewController_->setOkButton(folder ? QStringLiteral("查看方法") : QStringLiteral("前往授权"), [this, alive] {
    if (!alive) return;
    // The alert closes itself after this action; the guide opens above the main window.
    openFullDiskPermissionGuideWindow();
  });
  alertViewController_->showAsModal();
  return false;
}

void AGMainViewController::openFullDiskPermissionGuideWindow() {
  // The alert is closed before a guide opens, so that two modal windows do not compete for the
  // user's input.
  if (alertViewController_) alertViewController_->close();
  // An unreadable folder is explained by the guide that can name it, whatever the system's version.
  if (JXFullDiskAccessManager::unreadableProtectedFolder() || platform::app::isOSVersionAtLeast(11, 4))
    openFullDiskPermissionGuideWindow_macOS11();
  else openFullDiskPermissionGuideWindow_macOS10();
}

void AGMainViewController::openFullDiskPermissionGuideWindow_macOS11() {
  // The window and its callbacks are made on the first opening and reused; the texts, position and
  // modality below are set on each opening.
  if (!fullDiskPermissionWndController_) {
    auto* guide = new AGFullDiskAccessViewController();
    guide->setOpenBlock([] { JXFullDiskAccessManager::openFullDiskAuthPrefreence(); });
    auto alive = lifetime_.guard();
    // Confirming does not test the access here; the test is in the close block below.
    guide->setConfirmBlock([this, alive] {
      if (alive) showJoinTeamWindowIfNeed();
    });
    fullDiskPermissionWndController_ = std::make_unique<AGCommonTipsWindowController>(guide, mainWindow());
    // The access is read at the moment of closing, so a user who granted it while the guide was
    // open keeps the application running, and one who did not ends it.
    fullDiskPermissionWndController_->setWindowWillCloseBlock([this, alive] {
      if (alive && !hasFullDiskPermission() && terminate_) terminate_();
    });
  }
  // Looked up afresh, as the folder may have been mended or another may have become unreadable
  // since the alert was made.
  if (auto folder = JXFullDiskAccessManager::unreadableProtectedFolder()) {
    if (auto* guide = qobject_cast<AGFullDiskAccessViewController*>(fullDiskPermissionWndController_->displayedViewController()))
      guide->setTexts(QStringLiteral("恢复文件夹的读取权限"), unreadableFolderDetail(*folder), QStringLiteral("打开所在文件夹"),
                      QStringLiteral("我已恢复"));
  }
  fullDiskPermissionWndController_->setWindowCenterPositon(getCenterPoint());
  // Window modality needs a window to block; without a main window the guide blocks the whole
  // application instead.
  fullDiskPermissionWndController_->showModal(mainWindow() ? Qt::WindowModal : Qt::ApplicationModal);
}

void AGMainViewController::openFullDiskPermissionGuideWindow_macOS10() {
  // As with the newer guide, the texts and callbacks are set once and only loading and running are
  // repeated.
  if (!permissionGuideWndController_) {
    permissionGuideWndController_ = std::make_unique<VXPermissionGuideWndController>(mainWindow());
    auto& guide = *permissionGuideWndController_;
    guide.setCenterPoint(getCenterPoint());
    guide.setTitle(QStringLiteral("10.15系统上，需要开启“完全磁盘访问权限”才能查杀病毒。"));
    guide.setDescription(QStringLiteral("步骤：【解锁】——【添加】——【应用程序】——【Aegiron】"));
    guide.setGuideImage("full_disk_permission_guide", "AGCommon", 680);
    guide.setSettingsButtonTitle(QStringLiteral("前往设置"));
    guide.setCancelButtonTitle(QStringLiteral("取消"));
    guide.setConfirmButtonTitle(QStringLiteral("确定"));
    guide.setNeedCheckMonitorFullDiskAuthorizationStatus(true);
    auto alive = lifetime_.guard();
    guide.setSettingsBlock([] { JXFullDiskAccessManager::openFullDiskAuthPrefreence(); });
    guide.setFinishBlock([this, alive] {
      if (alive) showJoinTeamWindowIfNeed();
    });
    // Cancel ends the application without reading the access again, unlike the newer guide, which
    // looks at it on closing.
    guide.setCancelBlock([this, alive] {
      if (alive && terminate_) terminate_();
    });
  }
  permissionGuideWndController_->loadWindow();
  permissionGuideWndController_->runModal();
}

AGWebWindowController* AGMainViewController::joinTeamWindowController() {
  // Made again after a close, because windowWillDismiss empties the pointer; callers should
  // therefore not keep the returned pointer.
  if (!joinTeamWindowController_) {
    joinTeamWindowController_ = std::make_unique<AGWebWindowController>(1);
    joinTeamWindowController_->setWebDelegate(this);
    joinTeamWindowController_->setWindowCenterPositon(getCenterPoint());
  }
  return joinTeamWindowController_.get();
}

// The class name is ignored: the join-team window is the only one this controller drops on
// dismissal.
void AGMainViewController::windowWillDismiss(const QString&) { joinTeamWindowController_.reset(); }

void AGMainViewController::webWindowWillClose(AGWebWindowController* controller) {
  // The pointer comparison keeps the closing of any other web window from destroying this one.
  if (controller == joinTeamWindowController_.get()) windowWillDismiss("AGWebWindowController");
}

void AGMainViewController::btn1Click() {
  AG_LOG("connect to daemon...");
  AGMainXpcManager::sharedManager().connectToDaemon();
}

void AGMainViewController::btn2Click() {
  AG_LOG("connect to helper");
  AGMainXpcManager::sharedManager().connectToDaemonHelper();
}

void AGMainViewController::btn3Click() {
  AG_LOG("test connection...");
  // The test waits for the daemon: off the main thread.
  platform::dispatch::Queue::global().async([] {
    AGMainXpcBiz::testConnectionWithReply([](const std::string& reply) { AG_LOG("result = %@", reply); });
  });
}

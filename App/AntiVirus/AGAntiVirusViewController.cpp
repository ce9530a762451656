/*
 * Builds the antivirus page and redraws it from ScanSession, which holds the state of the scan and
 * of the cleaning. Clicks and daemon messages go into the session, and it answers through
 * sessionDidChange with a bit mask of what to draw again. The first read of view() loads the page
 * in a fixed order: the version panel, the widgets, the observers, the message handler, then the
 * first requests. Views that stay hidden at the start are built later and drawn with all bits set,
 * so nothing the session did before is missed. Callbacks that may arrive late carry a guard from
 * lifetime_, which the destructor ends first.
 */
#include "App/AntiVirus/AGAntiVirusViewController.h"

#include <algorithm>

#include <QHeaderView>
#include <QScrollBar>

#include "App/AntiVirus/AGListViews.h"
#include "App/Support/AGMessageSubscription.h"
#include "App/AntiVirus/AGVirusScanFolderCellView.h"
#include "App/AntiVirus/Session/AGAntiVirusTexts.h"
#include "App/Xpc/AGDaemonLink.h"
#include "App/Xpc/AGMainXpcBiz.h"
#include "App/Xpc/AGUpdaterSender.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGReport.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "frameworks/AGCommon/Client/AGAppRunningParams.h"
#include "frameworks/AGCommon/Client/AGStringHelpers.h"
#include "frameworks/AGCommon/Client/AGXpcManager.h"
#include "frameworks/AGCommon/UI/AGAfterFirstPaint.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/AGCommon/UI/AGSmallViews.h"
#include "frameworks/AGCommon/UI/AGWindowActivity.h"
#include "platform/app/AppWorkspace.h"
#include "platform/app/ConsoleUser.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"

using platform::Value;
using platform::dispatch::Queue;

namespace {

constexpr const char* kBundleId = "com.veltrano.Aegiron";
constexpr const char* kLastScanVirusTime = "LastScanVirusTime";
// Read as seconds since 1970, because it is subtracted from the current Unix time; 0 is taken as
// no install time.
constexpr const char* kAppInstallTime = "AppInstallTime";
constexpr const char* kMainAppWillTerminate = "MainAppWillTerminate";

// Opens the settings of the user at the console by name instead of relying on the account the
// process runs under. The install time is read here and the last scan time is written here. The
// name is asked for at each call, not kept.
std::shared_ptr<platform::defaults::UserDefaults> appDefaults() {
  return platform::defaults::UserDefaults::forUser(kBundleId, platform::app::consoleUserName());
}

// Covers the full page at the origin whatever the parent is, so views made here under one parent
// lie on top of each other and their visibility decides which one is seen.
QWidget* whiteView(QWidget* parent, const char* name) {
  return agMakeWhiteView(parent, name, QRect(0, 0, AGAntiVirusViewController::kWidth, AGAntiVirusViewController::kHeight));
}

QLabel* label(QWidget* parent, const char* name, int pixelSize, const char* colorName, int weight = QFont::Normal) {
  return agMakeLabel(parent, name, pixelSize, colorName, weight);
}

QTableWidget* table(QWidget* parent, const char* name) {
  return agMakeListTable(parent, name, AGAntiVirusViewController::kRowHeight);
}

// "<before><number in blue, 12 px><after>".
AttrText withBlueNumber(const QString& before, const QString& number, const QString& after) {
  AttrText t;
  // An empty side adds no run. The badge with a count of 5 passes both sides and gets three runs,
  // of which the 5 alone is blue.
  if (!before.isEmpty()) t.append(before);
  t.append(number, AttrStyle::named("color_blue", 12));
  if (!after.isEmpty()) t.append(after);
  return t;
}

VXBorderButton* borderButton(QWidget* parent, const char* name, const QString& title) {
  auto* b = new VXBorderButton(title, parent);
  b->setObjectName(name);
  b->setFocusPolicy(Qt::NoFocus);  // no focus ring
  b->setTitleColor(AGAssets::color("color_black"));
  // The white set below goes into the palette's Button role; with auto fill on, Qt paints it
  // behind the button before the button draws itself.
  b->setAutoFillBackground(true);
  QPalette p = b->palette();
  p.setColor(QPalette::Button, Qt::white);
  b->setPalette(p);
  // setTitleColor was given a resolved colour, so the asset's name is noted on the widget
  // separately.
  AGAssets::recordAsset(b, "titleColor", "color_black");
  return b;
}

void setupProgress(JXProgressView* bar) {
  bar->setValue(0);
  bar->setFillColor(AGAssets::color("color_blue"));
  bar->setTrackColor(AGAssets::color("color_light_gray"));
  bar->setBorder(Qt::transparent, 0);
  AGAssets::recordAsset(bar, "fillColor", "color_blue");
}

}  // namespace

// Makes the empty container, the session and the default picker, but no content. The session may
// change state before the page is loaded: sessionDidChange returns while mainView_ is null, and
// initView later draws the whole state at once.
AGAntiVirusViewController::AGAntiVirusViewController(QWidget* parent)
    : view_(new QWidget(parent)),
      session_(std::make_unique<ScanSession>(this, Queue::main())),
      filePicker_(std::make_shared<AGFilePicker>()) {
  view_->setObjectName("AGAntiVirusView");
  view_->resize(kWidth, kHeight);
  view_->setAutoFillBackground(true);
  view_->show();  // a view is visible in its parent from the start
}

AGAntiVirusViewController::~AGAntiVirusViewController() {
  // Comes first so that work already queued, such as a picker's answer or a delivery error, finds
  // its guard false and does not touch the page while its parts are taken down.
  lifetime_.end();
  // A page whose view() was never read has no tokens in these two fields, so they are removed just
  // when addObserver has filled them.
  if (observing_) {
    platform::notify::NotificationCenter::defaultCenter().removeObserver(terminateObserver_);
    platform::notify::NotificationCenter::defaultCenter().removeObserver(linkObserver_);
  }
  for (auto token : distributedObservers_) platform::notify::DistributedNotificationCenter::defaultCenter().removeObserver(token);
  versionPanel_.reset();
  // These controllers are members and outlive this body. Clearing their delegate keeps a window
  // that closes during its own destruction from calling windowWillClose on a half-destroyed page.
  for (auto* c : {quarantineWindowController_.get(), scanLogWindowController_.get()})
    if (c) c->setDelegate(nullptr);
  session_.reset();  // before the views it draws into
}

QWidget* AGAntiVirusViewController::view() {
  if (!loaded_) {
    // Set before loading, so that a nested read of view() during viewDidLoad returns the container
    // instead of loading the page a second time.
    loaded_ = true;
    viewDidLoad();
  }
  return view_;
}

void AGAntiVirusViewController::viewDidLoad() {
  // Must exist before initView, because buildVersionPanel calls initVersionLabels on it, and
  // before addObserver, whose handlers call it without a null check.
  versionPanel_ = std::make_unique<AGVersionPanel>(this, Queue::main(), "AGAntiVirusViewController");
  initView();
  addObserver();
  connect(appUpdateView_, &ClickableLabel::clicked, this, [this] { versionPanel_->appUpdateViewOnClick(); });
  connect(sorvUpdateView_, &ClickableLabel::clicked, this, [this] { versionPanel_->sorvUpdateViewOnClick(); });
  messages_ = std::make_unique<AGMessageSubscription>(
      [this](uint64_t id, const Value& data, uint64_t from) { didReceiveMessageId(id, data, from); }, lifetime_.guard());
  // Both calls come after messages_ is set, so an answer from the daemon finds a handler, and
  // after initView, because a launch scan can move the page off the main view at once.
  session_->startLaunchScanIfNeeded(AGAppRunningParams::sharedInstance().startParamStr());
  session_->queryQuarantineFilesCount();
}

void AGAntiVirusViewController::addObserver() {
  auto alive = lifetime_.guard();
  terminateObserver_ = platform::notify::NotificationCenter::defaultCenter().addObserver(
      kMainAppWillTerminate, [this, alive](const platform::notify::Notification&) {
        if (alive) session_->applicationWillTerminate();
      });
  // The daemon's link (posted on the main queue): a scan cannot go on without the daemon; once it
  // is back the badge is asked for again.
  linkObserver_ = platform::notify::NotificationCenter::defaultCenter().addObserver(
      std::string(kAGDaemonLinkDidChangeNotification), [this, alive](const platform::notify::Notification& n) {
        if (!alive) return;
        // The notification carries the link's state as an integer. States other than these two
        // change nothing in the session and just lead to the redraw below.
        if (n.object.int64Value() == int64_t(AGDaemonLink::State::Unreachable)) session_->daemonUnreachable();
        else if (n.object.int64Value() == int64_t(AGDaemonLink::State::Reachable)) session_->queryQuarantineFilesCount();
        // Reads the link's state from AGDaemonLink itself, so the shield and its text show the
        // state at the time of drawing, not the one in the notification.
        initProtectedTimeView();
      });
  // Tells the destructor that both tokens above are set. The distributed observers need no such
  // flag, because their list holds just the registrations that succeeded.
  observing_ = true;
  // The updater's and the monitor's notifications, on the main queue.
  using Handler = void (AGVersionPanel::*)();
  // Pairs each notification with a member function of the panel, called below through the pointer.
  // A further notification takes one more row here, and it gets the sender check unless its name
  // is the monitor's.
  const std::pair<const char*, Handler> upgrades[] = {
      {kAGUpgradeSorvFinishedNotification, &AGVersionPanel::upgradeSorvFinishedNotification},
      {kAGAppUpgradingNotification, &AGVersionPanel::receivedAppUpgradingNotification},
      {kAGAppUpdateFailedNotification, &AGVersionPanel::receivedAppUpdateFailedNotification},
      {kAGMonitorExitNotification, &AGVersionPanel::receivedMonitorExitNotification},
  };
  for (const auto& [name, handler] : upgrades) {
    // The updater's own notifications count only from the updater or root (checked off the main
    // queue: the check reads the sender's executable); the monitor's from anybody, as before.
    const bool updaters = std::string_view(name) != kAGMonitorExitNotification;
    // Made anew in each pass, so the global queue chosen for the updater's names does not carry
    // over to the monitor's, whose handler calls the panel directly.
    platform::notify::DistributedNotificationCenter::ObserverOptions options;
    if (updaters) options.queue = Queue::global();
    auto token = platform::notify::DistributedNotificationCenter::defaultCenter().addObserver(
        name,
        [this, alive, handler, updaters](const platform::notify::DistributedNotification& n) {
          if (!updaters) {
            if (alive) (versionPanel_.get()->*handler)();
            return;
          }
          if (!AGUpdaterSender::shared().accepts(n.senderPid, n.senderUid)) return;
          // The panel belongs to the GUI thread, and so does the page's destruction. The guard is
          // therefore tested after the hop: a test made on the global queue could be out of date
          // by the time the block runs.
          Queue::main().async([this, alive, handler] {
            if (alive) (versionPanel_.get()->*handler)();
          });
        },
        options);
    // A registration that fails is logged and the loop goes on, so the other notifications are
    // still observed.
    if (token) distributedObservers_.push_back(token.value());
    else AG_LOG("observe %s error = %@", name, token.error());
  }
}

// --- views ------------------------------------------------------------------------------------

void AGAntiVirusViewController::initView() {
  mainView_ = whiteView(view_, "mainView");
  buildMainView();
  headerController_ = std::make_unique<AGMainHeaderViewController>(mainView_);
  // right takes the coordinate of the right edge, not a margin: 720 - 25 puts the header's edge at
  // x 695.
  AGFrame(headerController_->view()).top(25).right(kWidth - 25);
  initProtectedTimeView();
  updateQuarantineTitle();
  // All bits are set, which draws whatever the session did before loading. If it has already left
  // the main view, the other views are built here too.
  sessionDidChange(~0u);
  auto alive = lifetime_.guard();
  AGAfterFirstPaint::watch(view_->window(), [this, alive] {
    // The first paint may come after the page is gone, hence the guard.
    if (!alive) return;
    versionPanel_->initAppVersionInfoView();
    versionPanel_->initSorvVersionInfoView();
  });
}

// The views the page shows after the main one, above it in their parent.
void AGAntiVirusViewController::buildHiddenViews() {
  // Set before building, so that a nested call does not start a second set. The views come out
  // without session data, and both callers follow with a draw using all bits.
  hiddenViewsBuilt_ = true;
  scanView_ = whiteView(view_, "scanView");
  scanResultView_ = whiteView(view_, "scanResultView");
  cleanResultView_ = whiteView(view_, "cleanResultView");
  scanNoResultView_ = whiteView(view_, "scanNoResultView");
  buildScanView();
  buildScanResultView();
  buildEndView(scanNoResultView_, "icon_toast_success", &scanNoResultLabel_, QString());
  scanNoResultLabel_->setObjectName("scanNoResultLabel");
  // buildEndView gives its icon the same name in both end views. The search starts from this view,
  // so it cannot find the other one's.
  scanNoResultIcon_ = scanNoResultView_->findChild<QLabel*>("resultIcon");
  buildEndView(cleanResultView_, "icon_toast_success", &cleanResultLabel_, QStringLiteral("清理完成，风险文件已移入隔离区"));
  cleanResultLabel_->setObjectName("cleanResultLabel");
  scanNoResultList_ = new AGPathListView(scanNoResultView_, kEndListWidth, 13, "color_red");
  scanNoResultList_->setObjectName("scanNoResultList");
  cleanResultList_ = new AGPathListView(cleanResultView_, kEndListWidth, 13, "color_red");
  cleanResultList_->setObjectName("cleanResultList");
}

void AGAntiVirusViewController::loadHiddenViews() {
  // The accessors in the header call this each time, so it must be cheap once the views exist.
  // Before the page is loaded it does nothing, and those accessors then return null.
  if (hiddenViewsBuilt_ || !mainView_) return;
  buildHiddenViews();
  drawHiddenViews(~0u);
}

void AGAntiVirusViewController::buildMainView() {
  auto* shield = new QLabel(mainView_);
  shield->setObjectName("shieldImageView");
  shieldImageView_ = shield;
  AGFrame(shield).size(120, 120).centerX(kWidth / 2).top(90);
  // Has neither text nor place yet; initProtectedTimeView sets both, because the width depends on
  // the number of days or on the warning shown instead.
  protectTimeLabel_ = label(mainView_, "protectTimeLabel", 14, "color_black");
  scanOptionsView_ = new AGOptionsView(mainView_);
  scanOptionsView_->setObjectName("scanOptionsView");
  auto* quick = AGButton::buttonWithStyle(0);
  quick->setText(QStringLiteral("闪电杀毒"));
  quick->setObjectName("quickScanButton");
  auto* full = AGButton::buttonWithStyle(0);
  full->setText(QStringLiteral("全盘杀毒"));
  full->setObjectName("fullScanButton");
  auto* chosen = AGButton::buttonWithStyle(0);
  chosen->setText(QStringLiteral("指定位置杀毒"));
  chosen->setObjectName("specifyLocationButton");
  for (auto* b : {quick, full, chosen}) b->resize(200, 44);
  // The quick scan is the button shown at the head, and the other two are the options that
  // sessionDidChange folds away when the page changes view.
  scanOptionsView_->addHeaderButton(quick, {full, chosen});
  connect(quick, &QPushButton::clicked, this, [this] { quickScanButtonOnClick(); });
  connect(full, &QPushButton::clicked, this, [this] { fullScanButtonOnClick(); });
  connect(chosen, &QPushButton::clicked, this, [this] { specifyLocationBtnOnClick(); });
  AGFrame(scanOptionsView_).centerX(kWidth / 2).top(290);
  scanOptionsView_->raise();
  // Starts empty and without a frame. updateQuarantineTitle fills it and places it, and runs again
  // whenever the count changes.
  quarantineButton_ = new ClickableLabel(QString(), mainView_);
  quarantineButton_->setObjectName("quarantineButton");
  quarantineButton_->setFont(agSystemFont(13));
  quarantineButton_->setCursor(Qt::PointingHandCursor);
  quarantineButton_->setFocusPolicy(Qt::NoFocus);  // no focus ring
  AGAssets::applyTextColor(quarantineButton_, "color_black");
  connect(quarantineButton_, &ClickableLabel::clicked, this, [this] { quarantineButtonOnClick(); });
  logButton_ = new ClickableLabel(QStringLiteral("查杀日志"), mainView_);
  logButton_->setObjectName("logButton");
  logButton_->setFont(agSystemFont(13));
  logButton_->setCursor(Qt::PointingHandCursor);
  AGAssets::applyTextColor(logButton_, "color_black");
  connect(logButton_, &ClickableLabel::clicked, this, [this] { logButtonOnClick(); });
  // Placed here because the quarantine button is laid out from this label's left edge, so it needs
  // its final frame before updateQuarantineTitle first runs.
  AGFrame(logButton_).sizeToFit().right(kWidth - 30).bottom(kHeight - 24);
  buildVersionPanel();
}

// Bottom left of the main view: "程序版本 <v> [发现新版本|升级中…]" over "病毒库版本 <v> [发现新版本]".
void AGAntiVirusViewController::buildVersionPanel() {
  // versionPanelDidChange finds the two captions again by these object names, so the names here
  // and there must agree.
  auto caption = [this](const char* name, const QString& text) {
    QLabel* l = label(mainView_, name, 12, "color_gray");
    l->setText(text);
    return l;
  };
  auto marker = [this](const char* name, const QString& text) {
    auto* m = new ClickableLabel(text, mainView_);
    m->setObjectName(name);
    m->setFont(agSystemFont(12));
    m->setCursor(Qt::PointingHandCursor);
    AGAssets::applyTextColor(m, "color_blue");
    return m;
  };
  QLabel* appCaption = caption("appVersionCaption", QStringLiteral("程序版本"));
  QLabel* sorvCaption = caption("sorvVersionCaption", QStringLiteral("病毒库版本"));
  AGFrame(sorvCaption).sizeToFit().left(30).bottom(kHeight - 24);
  // The two lines are stacked from the bottom up: the lower caption ends 24 pixels above the
  // page's edge, and this one ends 6 pixels above the lower one's top.
  AGFrame(appCaption).sizeToFit().left(30).bottom(agTop(sorvCaption) - 6);
  appVersionLabel_ = label(mainView_, "appVersionLabel", 12, "color_black");
  sorvVersionLabel_ = label(mainView_, "sorvVersionLabel", 12, "color_black");
  appUpdateView_ = marker("appUpdateView", QStringLiteral("发现新版本"));
  sorvUpdateView_ = marker("sorvUpdateView", QStringLiteral("发现新版本"));
  upgradingView_ = label(mainView_, "upgradingView", 12, "color_gray");
  upgradingView_->setText(QStringLiteral("升级中…"));
  // Comes last because versionPanelDidChange, where the panel reports its changes, uses every
  // label made above.
  versionPanel_->initVersionLabels();
}

void AGAntiVirusViewController::versionPanelDidChange() {
  // The panel can report before the labels exist; there is nothing to draw then.
  if (!appVersionLabel_) return;
  auto* appCaption = mainView_->findChild<QLabel*>("appVersionCaption");
  auto* sorvCaption = mainView_->findChild<QLabel*>("sorvVersionCaption");
  // Both versions start in one column, 8 pixels after the wider caption. With right edges at 78
  // and 90, both labels start at 98.
  int left = std::max(agRight(appCaption), agRight(sorvCaption)) + 8;
  appVersionLabel_->setText(QString::fromStdString(versionPanel_->appVersionText()));
  sorvVersionLabel_->setText(QString::fromStdString(versionPanel_->sorvVersionText()));
  AGFrame(appVersionLabel_).sizeToFit().left(left).centerY(agCenterY(appCaption));
  AGFrame(sorvVersionLabel_).sizeToFit().left(left).centerY(agCenterY(sorvCaption));
  // The update marker and the upgrading text share one place after the version, so they would
  // overlap if the panel set both flags. The cast gives the list a single element type, which the
  // loop needs to deduce it.
  for (QLabel* m : {static_cast<QLabel*>(appUpdateView_), upgradingView_})
    AGFrame(m).sizeToFit().left(agRight(appVersionLabel_) + 10).centerY(agCenterY(appCaption));
  // Depends on the version label's new width, so it must follow the sizeToFit above. The same
  // holds for the markers in the loop.
  AGFrame(sorvUpdateView_).sizeToFit().left(agRight(sorvVersionLabel_) + 10).centerY(agCenterY(sorvCaption));
  appUpdateView_->setVisible(versionPanel_->appUpdateShown());
  sorvUpdateView_->setVisible(versionPanel_->sorvUpdateShown());
  upgradingView_->setVisible(versionPanel_->upgradingShown());
}

bool AGAntiVirusViewController::isUpdaterRunning() {
  return platform::app::AppWorkspace::shared().isRunning(kAGUpdaterBundleId);
}

// The launch word travels as a message here, while launchUpdater passes its word as a process
// argument.
void AGAntiVirusViewController::sendToUpdater(const std::string& launchWord) {
  AGXpcManager::sharedManager().sendMessageData(Value(launchWord), kAGMsgOpenUpdater, kAGNodeApp);
}

void AGAntiVirusViewController::launchUpdater(const std::string& launchWord) {
  platform::app::LaunchConfiguration configuration;
  configuration.arguments = {launchWord};
  configuration.options = platform::app::kLaunchAsync;
  configuration.activates = true;
  // A failed launch leaves nothing on screen; the log keeps why.
  if (auto launched = platform::app::AppWorkspace::shared().launchApplicationAtPath(AGUpdaterBundlePath(), configuration); !launched)
    AG_LOG("launch updater error = %@", launched.error());
}

void AGAntiVirusViewController::buildScanView() {
  scanRotateView_ = new QLabel(scanView_);
  scanRotateView_->setObjectName("scanRotateView");
  scanRotateView_->setPixmap(AGAssets::image("icon_nav_antivirus_selected", QSize(44, 44)));
  AGFrame(scanRotateView_).size(44, 44).left(40).top(36);
  // Made without text, like the path below it; drawHiddenViews fills both from the session when
  // kAGChangedScanText is set.
  scanningTitleLabel_ = label(scanView_, "scanningTitleLabel", 18, "color_black", QFont::Medium);
  AGFrame(scanningTitleLabel_).left(100).top(34).size(560, 26);
  filePathLabel_ = agMakeElidedLabel(scanView_, "filePathLabel", 12, "color_gray");
  AGFrame(filePathLabel_).left(100).top(62).size(580, 20);
  scanProgressView_ = new JXProgressView(scanView_);
  scanProgressView_->setObjectName("scanProgressView");
  setupProgress(scanProgressView_);
  AGFrame(scanProgressView_).left(40).top(100).size(640, 6);
  scanTableView_ = table(scanView_, "scanTableView");
  // 330 pixels hold eight rows of kRowHeight, 320 in all, and part of a ninth, which hints that
  // the list goes on.
  AGFrame(scanTableView_).left(40).top(124).size(640, 330);
  scanCancelBtn_ = borderButton(scanView_, "scanCancelBtn", QStringLiteral("取消"));
  AGFrame(scanCancelBtn_).size(96, 32).right(kWidth - 40).top(474);
  connect(scanCancelBtn_, &QPushButton::clicked, this, [this] { scanCancelButtonOnClick(); });
}

void AGAntiVirusViewController::buildScanResultView() {
  // This panel and the next one both cover the whole result view. drawHiddenViews shows them by
  // two separate session flags, and the later one lies on top if both are set.
  scanResultInfoContentView_ = whiteView(scanResultView_, "scanResultInfoContentView");
  cleanProgressContentView_ = whiteView(scanResultView_, "cleanProgressContentView");
  QWidget* info = scanResultInfoContentView_;
  auto* icon = new QLabel(info);
  icon->setPixmap(AGAssets::image("icon_toast_failure", QSize(44, 44)));
  AGFrame(icon).size(44, 44).left(40).top(36);
  scanResultTitleLabel_ = label(info, "scanResultTitleLabel", 18, "color_black", QFont::Medium);
  AGFrame(scanResultTitleLabel_).left(100).top(34).size(360, 26);
  selectFileCountLabel_ = label(info, "selectFileCountLabel", 12, "color_gray");
  // The text comes from AttrText::toHtml. Naming the format spares Qt from guessing whether the
  // string is markup.
  selectFileCountLabel_->setTextFormat(Qt::RichText);
  AGFrame(selectFileCountLabel_).left(100).top(62).size(300, 20);
  cleanOptionsView_ = new AGOptionsView(info);
  cleanOptionsView_->setObjectName("cleanOptionsView");
  auto* clean = AGButton::buttonWithStyle(1);
  clean->setText(QStringLiteral("立即清理"));
  clean->setObjectName("cleanButton");
  auto* back = AGButton::buttonWithStyle(1);
  back->setText(QStringLiteral("暂不清理"));
  back->setObjectName("backButton");
  for (auto* b : {clean, back}) b->resize(150, 36);
  // The clean button has to be the header one: updateSelectFileCountLabel reaches it through
  // headerButton() to enable or disable it.
  cleanOptionsView_->addHeaderButton(clean, {back});
  connect(clean, &QPushButton::clicked, this, [this] { cleanButtonOnClick(); });
  connect(back, &QPushButton::clicked, this, [this] { backButtonOnClick(); });
  resultableView_ = table(info, "resultableView");
  AGFrame(resultableView_).left(40).top(110).size(640, 390);
  AGFrame(cleanOptionsView_).right(kWidth - 40).top(36);
  cleanOptionsView_->raise();

  QWidget* cleaning = cleanProgressContentView_;
  cleanProgressTitleLabel_ = label(cleaning, "cleanProgressTitleLabel", 18, "color_black", QFont::Medium);
  cleanProgressTitleLabel_->setAlignment(Qt::AlignCenter);
  AGFrame(cleanProgressTitleLabel_).size(560, 28).centerX(kWidth / 2).top(190);
  cleanProgressView_ = new JXProgressView(cleaning);
  cleanProgressView_->setObjectName("cleanProgressView");
  setupProgress(cleanProgressView_);
  AGFrame(cleanProgressView_).size(480, 6).centerX(kWidth / 2).top(240);
  cleanProgressTipsLabel_ = label(cleaning, "cleanProgressTipsLabel", 12, "color_gray");
  // The session's text is shown as it is, so a character such as < in it is not read as markup.
  cleanProgressTipsLabel_->setTextFormat(Qt::PlainText);
  cleanProgressTipsLabel_->setAlignment(Qt::AlignCenter);
  AGFrame(cleanProgressTipsLabel_).size(560, 20).centerX(kWidth / 2).top(256);
  cleanCancelButton_ = borderButton(cleaning, "cleanCancelButton", QStringLiteral("取消"));
  AGFrame(cleanCancelButton_).size(96, 32).centerX(kWidth / 2).top(310);
  connect(cleanCancelButton_, &QPushButton::clicked, this, [this] { cancelCleanButtonOnClick(); });
}

// Builds the icon, text and button common to the two end views. The label is handed back through
// text so that the caller can keep and rename it, while the icon and the button are found later by
// their object names, which must stay as they are.
void AGAntiVirusViewController::buildEndView(QWidget* view, const char* iconName, QLabel** text, const QString& initial) {
  auto* icon = new QLabel(view);
  icon->setObjectName("resultIcon");
  icon->setPixmap(AGAssets::image(iconName, QSize(80, 80)));
  AGAssets::recordAsset(icon, "image", iconName);
  AGFrame(icon).size(80, 80).centerX(kWidth / 2).top(140);
  *text = label(view, "resultLabel", 18, "color_black", QFont::Medium);
  (*text)->setAlignment(Qt::AlignCenter);
  (*text)->setText(initial);
  AGFrame(*text).size(620, 28).centerX(kWidth / 2).top(240);
  auto* complete = new AGGreenGradientTitleButton(view);
  complete->setObjectName("completeButton");
  complete->setText(QStringLiteral("完成"));
  AGFrame(complete).size(160, 40).centerX(kWidth / 2).top(300);
  connect(complete, &QPushButton::clicked, this, [this] { completeButtonOnClick(); });
}

void AGAntiVirusViewController::layOutEndView(QWidget* view, QLabel* text, AGPathListView* list, const agtext::PathList& lines) {
  std::vector<std::pair<QString, QString>> rows;
  for (const auto& line : lines.lines) rows.emplace_back(QString::fromStdString(line.path), QString::fromStdString(line.reason));
  // Filled before it is placed, because centring it and taking its bottom edge below both depend
  // on the size it has with these lines.
  list->setLines(rows, QString::fromStdString(lines.more));
  list->setVisible(!lines.empty());
  AGFrame(text).size(620, 28).centerX(kWidth / 2).top(240);
  AGFrame(list).centerX(kWidth / 2).top(agBottom(text) + 6);
  // The button follows whatever is lowest. Without lines the text ends at 240 + 28 = 268 and the
  // button goes to 300, where buildEndView first put it; a list ending at 350 pushes it to 382.
  int below = lines.empty() ? agBottom(text) : agBottom(list);
  if (auto* complete = view->findChild<QWidget*>("completeButton"))
    AGFrame(complete).size(160, 40).centerX(kWidth / 2).top(below + 32);
}

// The end of a clean: one line when every file was moved; otherwise, in red, the count and a line
// for each file named (its path cut in the middle, its reason whole), the complete button below.
void AGAntiVirusViewController::drawCleanResult() {
  const bool failed = session_->cleanFailed();
  cleanResultLabel_->setText(QString::fromStdString(session_->cleanResultText()));
  AGAssets::applyTextColor(cleanResultLabel_, failed ? "color_red" : "color_black");
  // A clean without failures passes an empty list, which hides the lines of an earlier failed one
  // and moves the button back up.
  layOutEndView(cleanResultView_, cleanResultLabel_, cleanResultList_, failed ? session_->cleanResultList() : agtext::PathList{});
  // The icon is set on both outcomes, because the same view is used again for the next clean and
  // would otherwise keep the old mark.
  if (auto* icon = cleanResultView_->findChild<QLabel*>("resultIcon")) {
    const char* name = failed ? "icon_toast_failure" : "icon_toast_success";
    icon->setPixmap(AGAssets::image(name, QSize(80, 80)));
    AGAssets::recordAsset(icon, "image", name);
  }
}

// Draws the text and the list. The icon is not touched here: it changes with kAGChangedContentView
// in drawHiddenViews. A cancelled scan keeps black text, since red is for a failed one.
void AGAntiVirusViewController::drawNoResult() {
  scanNoResultLabel_->setText(QString::fromStdString(session_->scanNoResultText()));
  AGAssets::applyTextColor(scanNoResultLabel_, session_->failed() ? "color_red" : "color_black");
  layOutEndView(scanNoResultView_, scanNoResultLabel_, scanNoResultList_, session_->scanNoResultList());
}

void AGAntiVirusViewController::initProtectedTimeView() {
  double installTime = appDefaults()->doubleValue(kAppInstallTime);
  AG_LOG("%s, installTime is %f", __func__, installTime);
  double now = platform::Date::now().unixSeconds();
  // Skipped for 0, because the difference would then be the whole time since 1970.
  if (installTime != 0) AG_LOG("%s, protectTime is %ld", __func__, int64_t(now - installTime));
  int64_t days = agtext::protectedDays(installTime, now);
  // Without the daemon nothing protects the computer: the page says so (a grey shield) until the
  // link is back.
  bool down = AGDaemonLink::shared().isUnreachable();
  const char* shield = down ? "icon_nav_antivirus_normal" : "icon_nav_antivirus_selected";
  shieldImageView_->setPixmap(AGAssets::image(shield, QSize(120, 120)));
  AGAssets::recordAsset(shieldImageView_, "image", shield);
  if (down) {
    protectTimeText_ = AttrText();
    protectTimeText_.append(QString::fromStdString(agtext::serviceNotRunningText()), AttrStyle::named("color_red", 14));
  } else {
    // With 12 days the number run is " 12 ", so the spaces around it belong to the blue run and
    // the texts on both sides have none.
    protectTimeText_ = withBlueNumber(QStringLiteral("已保护你的Mac电脑"), QString(" %1 ").arg(qlonglong(days)),
                                      QStringLiteral("天"));
  }
  protectTimeLabel_->setText(protectTimeText_.toHtml());
  // The text's width varies with the days and with the warning, so the label is fitted and centred
  // again after each change.
  AGFrame(protectTimeLabel_).sizeToFit().centerX(kWidth / 2).top(228);
}

void AGAntiVirusViewController::updateSelectFileCountLabel() {
  QString count = QString::number(qlonglong(session_->selectFileCount()));
  selectFileCountText_ = withBlueNumber(QStringLiteral("已选择文件数："), count, QStringLiteral(" 个"));
  selectFileCountLabel_->setText(selectFileCountText_.toHtml());
  // The button's state is refreshed together with the count, so a change that affects just the
  // button must still be sent as kAGChangedSelection.
  cleanOptionsView_->headerButton()->setEnabled(session_->cleanButtonEnabled());
}

void AGAntiVirusViewController::updateQuarantineTitle() {
  // A count that is not known yet is treated as 0. When the count's text comes back empty, the
  // title is drawn without parentheses.
  std::string count = agtext::quarantineCountText(session_->quarantineCount().value_or(0));
  if (count.empty()) quarantineTitle_ = AttrText(QStringLiteral("隔离区"));
  else quarantineTitle_ = withBlueNumber(QStringLiteral("隔离区("), QString::fromStdString(count), QStringLiteral(")"));
  quarantineButton_->setText(quarantineTitle_.toHtml());
  // The right edge stays 24 pixels left of the log button, so a longer count makes the title grow
  // to the left.
  AGFrame(quarantineButton_).sizeToFit().right(agLeft(logButton_) - 24).bottom(kHeight - 24);
}

void AGAntiVirusViewController::reloadFolderTable() {
  const auto& folders = session_->scanFolderData();
  int rows = int(folders.size());
  // Existing cells are kept. Going from 3 rows to 5 reuses the first three and makes two; a
  // smaller count lets the table drop the surplus rows with their cells.
  if (scanTableView_->rowCount() != rows) scanTableView_->setRowCount(rows);
  for (int row = 0; row < rows; ++row) {
    auto* cell = qobject_cast<AGVirusScanFolderCellView*>(scanTableView_->cellWidget(row, 0));
    if (!cell) {
      cell = new AGVirusScanFolderCellView();
      // The table takes ownership of the cell, so nothing here deletes it.
      scanTableView_->setCellWidget(row, 0, cell);
    } else {
      // A kept cell may show another folder's data, so it is reset before it gets the new one.
      cell->prepareForReuse();
    }
    cell->setFolderInfo(folders[size_t(row)]);
  }
}

void AGAntiVirusViewController::reloadThreatTable() {
  const auto& items = session_->virusData();
  // Going through 0 rows makes the table delete the old cells, so this list is rebuilt from
  // scratch, unlike the folder list.
  resultableView_->setRowCount(0);
  resultableView_->setRowCount(int(items.size()));
  for (size_t row = 0; row < items.size(); ++row) {
    auto* cell = new AGVirusScanResultCellView();
    // The row is the item's index in virusData. cellView passes it back to the session when the
    // checkbox is clicked, so rows and items must stay in the same order.
    cell->setRow(int(row));
    cell->setVirusItem(items[row]);
    cell->setDelegate(this);
    resultableView_->setCellWidget(int(row), 0, cell);
  }
}

// --- drawing the session ----------------------------------------------------------------------

void AGAntiVirusViewController::sessionDidChange(unsigned changes) {
  if (!mainView_) return;  // not loaded yet
  // Kept apart from changes: views built just now need every bit, while the main view needs just
  // those that were sent. A move from the main view to the scan with the content bit alone thus
  // still draws the scan's texts, progress and lists.
  unsigned hidden = changes;
  if (!hiddenViewsBuilt_ && session_->contentView() != AGContentView::Main) {
    buildHiddenViews();
    hidden = ~0u;  // drawn whole from the session
  }
  if (changes & kAGChangedContentView) {
    // Options left open would still be open on return to the main view.
    scanOptionsView_->hideOptions();
    mainView_->setVisible(session_->contentView() == AGContentView::Main);
  }
  if (hiddenViewsBuilt_) drawHiddenViews(hidden);
  // Drawn even while the main view is hidden, so the badge is current when the page comes back to
  // it.
  if (changes & kAGChangedBadge) updateQuarantineTitle();
}

void AGAntiVirusViewController::drawHiddenViews(unsigned changes) {
  if (changes & kAGChangedContentView) {
    AGContentView v = session_->contentView();
    cleanOptionsView_->hideOptions();
    scanView_->setVisible(v == AGContentView::Scan);
    scanResultView_->setVisible(v == AGContentView::ScanResult);
    scanNoResultView_->setVisible(v == AGContentView::ScanNoResult);
    cleanResultView_->setVisible(v == AGContentView::CleanResult);
    // These two panels change under the content bit as well. Going from the threat list to the
    // cleaning progress must therefore send that bit, even though the result view itself stays
    // shown.
    scanResultInfoContentView_->setVisible(session_->resultInfoShown());
    cleanProgressContentView_->setVisible(session_->cleanProgressShown());
    // A cancelled scan found nothing, which does not make the computer clean: a neutral mark.
    const char* icon = session_->failed()      ? "icon_toast_failure"
                       : session_->cancelled() ? "icon_toast_neutral"
                                               : "icon_toast_success";
    scanNoResultIcon_->setPixmap(AGAssets::image(icon, QSize(80, 80)));
    // Failure is tested before cancellation above, so a scan that is both gets the failure mark.
    AGAssets::recordAsset(scanNoResultIcon_, "image", icon);
  }
  if (changes & kAGChangedScanText) {
    scanningTitleLabel_->setText(QString::fromStdString(session_->scanningTitle()));
    filePathLabel_->setFullText(QString::fromStdString(session_->filePathText()));
    filePathLabel_->setVisible(session_->filePathVisible());
    scanProgressView_->setVisible(session_->progressVisible());
  }
  if (changes & kAGChangedProgress) scanProgressView_->setValue(session_->scanProgress());
  if (changes & kAGReloadFolders) reloadFolderTable();
  // Comes after the reload, so that the index is compared with the new number of rows. With 4
  // rows, index 3 scrolls to the last row, and index 4 or more goes to the bottom.
  if (changes & kAGScrollFolders) {
    int64_t index = session_->scrollFolderIndex();
    if (index < scanTableView_->rowCount()) scanTableView_->scrollTo(scanTableView_->model()->index(int(index), 0));
    else scanTableView_->scrollToBottom();
  }
  if (changes & kAGReloadThreats) reloadThreatTable();
  if (changes & kAGChangedSelection) updateSelectFileCountLabel();
  if (changes & kAGChangedResultText) {
    scanResultTitleLabel_->setText(QString::fromStdString(session_->scanResultTitle()));
    // Both end views are redrawn whichever one is shown; each takes its text from the session, so
    // the one that appears next is already up to date.
    drawNoResult();
    drawCleanResult();
  }
  if (changes & kAGChangedClean) {
    cleanProgressTitleLabel_->setText(QString::fromStdString(session_->cleanProgressTitle()));
    cleanProgressTipsLabel_->setText(QString::fromStdString(session_->cleanProgressTips()));
    cleanProgressView_->setValue(session_->cleanProgressValue());
  }
}

// --- messages and actions ---------------------------------------------------------------------

void AGAntiVirusViewController::didReceiveMessageId(uint64_t messageId, const Value& messageData, uint64_t) {
  // The session gets the id and the data but not the sender. What it changes comes back through
  // sessionDidChange.
  session_->didReceiveMessage(messageId, messageData);
}

void AGAntiVirusViewController::specifyLocationBtnOnClick() {
  // The session hears of the click before the picker opens; the chosen paths reach it later
  // through filePickerDidFinish.
  session_->specifyLocationButtonOnClick();
  openFilePanel();
}

void AGAntiVirusViewController::openFilePanel() {
  auto alive = lifetime_.guard();
  filePicker_->pick(pageWindow(), getUserHomePath(), [this, alive](const std::optional<std::vector<std::string>>& paths) {
    // An absent value is passed on like a list of paths, so the session also learns of a pick that
    // gave none.
    if (alive) session_->filePickerDidFinish(paths);
  });
}

void AGAntiVirusViewController::cellView(AGVirusScanResultCellView* cell, VXCheckboxButton* checkBox) {
  // A row below 0 must stop here, because converting it to size_t would make it a huge index.
  if (!cell || cell->row() < 0) return;
  session_->setItemSelected(size_t(cell->row()), checkBox->state() == VXCheckboxButton::On);
}

QWidget* AGAntiVirusViewController::pageWindow() const {
  QWidget* w = view_->window();
  // Qt returns the widget itself when it has no parent window. The page then sits in no window,
  // and callers get null instead of the bare view.
  return w != view_ ? w : nullptr;
}

void AGAntiVirusViewController::showRecordWindow(std::unique_ptr<AGRecordWindowController>& controller, uint64_t type) {
  // controller is the caller's own member, filled in place, so both record windows share this
  // code. A window that is already open is shown again where it is and is not centred anew.
  if (!controller) {
    controller = std::make_unique<AGRecordWindowController>(type);
    controller->setDelegate(this);
    controller->setWindowCenterPositon(agWindowCenter(pageWindow()));
  }
  controller->showWindow();
}

void AGAntiVirusViewController::quarantineButtonOnClick() {
  showRecordWindow(quarantineWindowController_, AGRecordWindowController::kQuarantine);
}

void AGAntiVirusViewController::logButtonOnClick() {
  showRecordWindow(scanLogWindowController_, AGRecordWindowController::kScanLog);
}

void AGAntiVirusViewController::windowWillClose(AGBaseWindowController* controller) {
  // The address tells which of the two windows is closing. Its slot is emptied, so the next click
  // on its button makes a new controller, centred again.
  if (controller == quarantineWindowController_.get()) quarantineWindowController_.reset();
  else if (controller == scanLogWindowController_.get()) scanLogWindowController_.reset();
}

// --- ScanSessionDelegate ----------------------------------------------------------------------

void AGAntiVirusViewController::sendToDaemon(const Value& payload, uint64_t messageId) {
  // For messages other than a scan task no error handler is given, so the session is not told here
  // when one of them fails.
  if (messageId != kAGMsgScanTask) {
    AGMainXpcBiz::sendMessageData(payload, messageId);
    return;
  }
  // A scan task that cannot reach the daemon ends its scan as a failure.
  auto alive = lifetime_.guard();
  // Kept for the error handler so that the session learns which task failed, not merely that one
  // did.
  auto task = payload.objectAs<AGTrojanScanTask>();
  AGMainXpcBiz::sendMessageData(payload, messageId, kAGNodeApp, [this, alive, task](const platform::Error&) {
    // Moved to the main queue because the session draws into widgets; the guard is tested there,
    // in case the page has gone in the meantime.
    Queue::main().async([this, alive, task] {
      if (alive) session_->scanTaskNotDelivered(task);
    });
  });
}

void AGAntiVirusViewController::sendScanLog(const std::shared_ptr<const AGVirusScanLogMessage>& scanLog) {
  AGXpcManager::sharedManager().sendMessageData(Value(scanLog), kAGMsgScanLogSave, kAGNodeApp);
}

void AGAntiVirusViewController::reportButtonClick(int64_t eventId) { AGReport::reportButtonClick(eventId); }

void AGAntiVirusViewController::bringWindowToTop() {
  // A page without a tab delegate ignores the request, and switchTab does the same.
  if (mainTabDelegate_) mainTabDelegate_->bringWindowToTop();
}

void AGAntiVirusViewController::switchTab() {
  if (mainTabDelegate_) mainTabDelegate_->switchTab();
}

void AGAntiVirusViewController::activateApplication() { agActivateApplication(); }

void AGAntiVirusViewController::storeLastScanVirusTime(double secondsSince1970) {
  // A failed write is logged and not reported to the session, so the scan's outcome does not
  // depend on it.
  if (auto stored = appDefaults()->set(kLastScanVirusTime, Value(secondsSince1970)); !stored)
    AG_LOG("store %s error = %@", kLastScanVirusTime, stored.error());
}

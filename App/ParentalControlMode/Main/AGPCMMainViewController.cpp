/*
 * Assembles the main page and keeps it current. Views are built first, then click blocks are
 * attached, then data is fetched once and again by two timers and by notifications. Replies for
 * the cards hop to the main queue and check a lifetime guard before they touch a view, because the
 * page may be gone by then. Clicks open further windows, either as tips windows or as modal ones
 * centred on the page's window. The letter's text is fetched ahead, so that showing it does not
 * wait for the network.
 */
#include "App/ParentalControlMode/Main/AGPCMMainViewController.h"

#include <QApplication>

#include "App/ParentalControlMode/Guide/AGPCMPermissionViewController.h"
#include "App/ParentalControlMode/Guide/AGPCMQRCodeViewController.h"
#include "App/ParentalControlMode/Main/AGPCMExitEntranceView.h"
#include "App/ParentalControlMode/Main/AGPCMMainHeaderView.h"
#include "App/ParentalControlMode/Main/AGPCMLetterViewController.h"
#include "App/ParentalControlMode/Main/AGPCMMainImages.h"
#include "App/ParentalControlMode/Main/AGPCMRestRemindCardView.h"
#include "App/ParentalControlMode/Main/AGPCMTimeUsagedCardView.h"
#include "App/ParentalControlMode/Main/AGPCMUnbindCodeViewController.h"
#include "App/ParentalControlMode/Main/AGPCMUrlFilterCardView.h"
#include "App/ParentalControlMode/Manager/AGPCMMainManager.h"
#include "App/ParentalControlMode/Request/AGPCMInfoRequest.h"
#include "frameworks/AGCommon/AGPCMCommonManager.h"
#include "frameworks/AGCommon/AGReport.h"
#include "frameworks/AGCommon/Client/AGRepeatingTimer.h"
#include "frameworks/AGCommon/Client/AGStringHelpers.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGColor.h"
#include "frameworks/AGCommon/UI/AGCommonTipsWindowController.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/AGCommon/UI/AGWindowActivity.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"

using platform::dispatch::Queue;

AGPCMMainViewController::AGPCMMainViewController(QWidget* parent) : QWidget(parent) {
  AGPCMRegisterMainImages();
  // loadView: a plain view of 880 by 540.
  setObjectName("AGPCMMainViewController");
  resize(kWidth, kHeight);
  // Images and size must be ready by now, since the views are drawn and placed by width() and
  // height().
  viewDidLoad();
}

AGPCMMainViewController::~AGPCMMainViewController() {
  // Comes first: from here on the guards read false, so replies and timer ticks still on their way
  // do nothing.
  lifetime_.end();
  if (refreshTimeUsagedTimer_) refreshTimeUsagedTimer_->invalidate();
  refreshTimeUsagedTimer_.reset();
  if (refreshConfigurationTimer_) refreshConfigurationTimer_->invalidate();
  refreshConfigurationTimer_.reset();
  auto& center = platform::notify::DistributedNotificationCenter::defaultCenter();
  // These observers capture this without a guard, so removing them is what keeps them off a
  // deleted page.
  for (auto token : distributedObservers_) center.removeObserver(token);
  if (stepObserver_) platform::notify::NotificationCenter::defaultCenter().removeObserver(stepObserver_);
  // The manager is shared and outlives the page, so polling is switched off here together with its
  // callback.
  AGPCMMainManager::sharedManager().enableQRCodePolling(false, {});
  // A mask taken off the page is no child of it.
  if (letterMaskView_ && letterMaskView_->parentWidget() != this) delete letterMaskView_.data();
}

void AGPCMMainViewController::viewDidLoad() {
  // Everything below relies on the views: the blocks are set on them and the updates write into
  // them.
  setupViews();
  setupAction();
  updateTimeUsagedData();
  updateUrlFilterData();
  updateRestRemindData();
  setupRefreshDataTimer();
  addObservers();
  startPollingForBindInfo();
  preloadLetterContent();
  AGReport::reportButtonClick(3005);
  auto alive = lifetime_.guard();
  stepObserver_ = platform::notify::NotificationCenter::defaultCenter().addObserver(
      kAGPCMPermissionViewControllerDidCompleteStepNotification,
      [this, alive](const platform::notify::Notification& n) {
        // Posted on the main thread by the guide's steps.
        if (alive) _permissionStepDidComplete(n.object);
      });
}

void AGPCMMainViewController::setupViews() {
  setupBackgroudView();
  // The header comes before the cards, which are placed from its bottom edge.
  setupHeaderView();
  setupCardViews();
  setupOtherViews();
}

void AGPCMMainViewController::setupBackgroudView() {
  backgroundImageView_ = new QLabel(this);
  backgroundImageView_->setObjectName("backgroundImageView");
  backgroundImageView_->setScaledContents(true);
  backgroundImageView_->setPixmap(AGAssets::image("bg_parental_control_mode", size()));
  AGAssets::recordAsset(backgroundImageView_, "image", "bg_parental_control_mode");
  backgroundImageView_->setGeometry(rect());
}

void AGPCMMainViewController::setupHeaderView() {
  // The header ends at 161, so the cards start at 194. Its width of 510 equals two cards of 250
  // and the gap of 10 between them.
  headerView_ = new AGPCMMainHeaderView(QRect(40, 91, AGPCMMainHeaderView::kWidth, AGPCMMainHeaderView::kHeight), this);
  headerView_->setObjectName("headerView");
  updateHeaderView();
}

void AGPCMMainViewController::setupCardViews() {
  timeUsagedCardView_ = new AGPCMTimeUsagedCardView(QRect(40, agBottom(headerView_) + 33, 250, 230), this);
  timeUsagedCardView_->setObjectName("timeUsagedCardView");
  urlFilterCardView_ = new AGPCMUrlFilterCardView(QRect(agRight(timeUsagedCardView_) + 10, agTop(timeUsagedCardView_), 250, 110), this);
  urlFilterCardView_->setObjectName("urlFilterCardView");
  // The second column starts at 300. The filter card ends at 304 and this one runs from 312 to
  // 422, close to the tall card's end at 424.
  restRemindCardView_ = new AGPCMRestRemindCardView(QRect(agLeft(urlFilterCardView_), agBottom(urlFilterCardView_) + 8, 250, 110), this);
  restRemindCardView_->setObjectName("restRemindCardView");
  AGPCMTimeUsagedCardModel first;
  first.currentDate = platform::Date::now();
  // Seven zeros give the card a full week to draw before the first reply.
  first.timeUsagedArray.assign(7, 0);
  first.known = false;  // as the other cards: unknown until the monitor answers
  timeUsagedCardView_->updateWithModel(first);
}

void AGPCMMainViewController::setupOtherViews() {
  // Leaves 17 free at the right: on a page 880 wide the entrance starts at 718.
  exitEntranceView_ = new AGPCMExitEntranceView(QRect(width() - 17 - 145, 24, 145, 45), this);
  exitEntranceView_->setObjectName("exitEntranceView");
  familyImageView_ = new QLabel(this);
  familyImageView_->setObjectName("familyImageView");
  familyImageView_->setScaledContents(true);
  familyImageView_->setPixmap(AGAssets::image("img_pcm_family", QSize(305, 305)));
  AGAssets::recordAsset(familyImageView_, "image", "img_pcm_family");
  AGFrame(familyImageView_).size(305, 305).right(width()).top(138);
}

namespace {

// A letter as the log has it: its beginning, and its length when there is more.
std::string letterForLog(const std::string& content) {
  constexpr size_t kLoggedCharacters = 200;
  std::string shown = stringWithLimitCharacterCount(content, kLoggedCharacters);
  // Sizes are compared in bytes, so the note appears only when the text was shortened. The figure
  // is the length of the whole letter in bytes, not in characters.
  if (shown.size() < content.size()) shown += "… (" + std::to_string(content.size()) + " bytes)";
  return shown;
}

// The shown top-level window that holds a widget of one of the names, if any.
QWidget* shownWindowHolding(std::initializer_list<const char*> names) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    for (const char* name : names)
      if (top->objectName() == QLatin1String(name) || top->findChild<QWidget*>(QLatin1String(name))) return top;
  }
  return nullptr;
}

}  // namespace

void AGPCMMainViewController::setupAction() {
  // The blocks hold a weak pointer: it turns null when the page is deleted, and they test it
  // before using the page.
  QPointer<AGPCMMainViewController> weak(this);
  exitEntranceView_->setExitClickedBlock([weak] {
    AG_LOG("exitClickedBlock");
    // One way out at a time: while its code (or the password it led to) is shown, that window comes
    // forward; a second code would stop the monitor's polling for both when either closes.
    if (QWidget* open = shownWindowHolding({"AGPCMUnbindCodeViewController", "AGPCMUnbindPasswordViewController"})) {
      agMakeKeyAndFront(open);
    } else if (weak) {
      weak->showInTipsWindow(new AGPCMUnbindCodeViewController());
    }
    AGReport::reportButtonClick(3006);
  });
  headerView_->setFamilyControlClickedBlock([weak] {
    if (!weak) return;
    AGReport::reportButtonClick(3014);
    // This code is a ready picture handed over as an image; the rest-reminder block below passes a
    // page string to the same controller instead.
    QImage code = AGAssets::image("img_qrcode_family_control", QSize(170, 170)).toImage();
    auto* qr = new AGPCMQRCodeViewController(code, QStringLiteral("Natter扫码进入家长管理小程序"));
    weak->presentViewControllerAsModalWindowInCenter(qr, QSize(AGPCMQRCodeViewController::kSize, AGPCMQRCodeViewController::kSize));
  });
  headerView_->setLetterClickedBlock([weak] {
    if (!weak) return;
    weak->showLetter();
    AGReport::reportButtonClick(3017);
  });
  urlFilterCardView_->setToEnabledClickedBlock([weak] {
    auto* permission = new AGPCMPermissionViewController();
    // Set before the controller is put into its window by showInTipsWindow.
    permission->setModalWindow(true);
    if (weak) weak->showInTipsWindow(permission);
  });
  restRemindCardView_->setSetttingClickedBlock([weak] {
    if (!weak) return;
    auto* qr = new AGPCMQRCodeViewController(QString::fromUtf8(kRestRemindPage),
                                             QStringLiteral("可让爸爸妈妈扫码进入管理小程序帮你更改"));
    weak->presentViewControllerAsModalWindowInCenter(qr, QSize(AGPCMQRCodeViewController::kSize, AGPCMQRCodeViewController::kSize));
    AGReport::reportButtonClick(3015);
  });
}

void AGPCMMainViewController::showInTipsWindow(QWidget* controller) {
  auto* tips = new AGCommonTipsWindowController(controller);
  tips->setReleasedWhenClosed(true);
  // Inside a host window the tips window is centred on that host; a page that is its own window
  // leaves the position alone.
  if (window() != this) tips->setWindowCenterPositon(agWindowCenter(window()));
  tips->showWindow();
}

std::vector<int64_t> AGPCMMainViewController::timeUsagedArrayFromDate(platform::Date date,
                                                                      const std::optional<platform::Dictionary>& usage) {
  return agpcm::timeUsagedArrayFromDate(date, usage);
}

int64_t AGPCMMainViewController::averageTimeUsaged(const std::vector<int64_t>& week) {
  // Measures the week against the present moment, while updateTimeUsagedData passes the date it
  // has already taken for its model.
  return agpcm::averageTimeUsaged(platform::Date::now(), week);
}

void AGPCMMainViewController::updateTimeUsagedData() {
  auto alive = lifetime_.guard();
  // The reply goes from the manager's callback to the main queue and on to the card. The callback
  // itself only logs and forwards; the guard is read on the main queue, where the views are used.
  AGPCMMainManager::sharedManager().fetchTimeUsagedDataWithCompletion([this, alive](std::optional<platform::Dictionary> usage) {
    AG_LOG("fetchTimeUsagedData: %@", usage ? platform::Value(*usage) : platform::Value());
    Queue::main().async([this, alive, usage = std::move(usage)] {
      if (!alive) return;
      AGPCMTimeUsagedCardModel model;
      model.currentDate = platform::Date::now();
      // The week and its average both use the model's one date, so a midnight passing in between
      // cannot mix two days.
      model.timeUsagedArray = timeUsagedArrayFromDate(model.currentDate, usage);
      model.averageTimeUsaged = agpcm::averageTimeUsaged(model.currentDate, model.timeUsagedArray);
      timeUsagedCardView_->updateWithModel(model);
    });
  });
}

void AGPCMMainViewController::updateUrlFilterData() {
  auto alive = lifetime_.guard();
  AGPCMMainManager::sharedManager().fetchNetworkFilterStatusModel([this, alive](const AGPCMFilterModel& model) {
    // The model is captured by value, so the queued block does not depend on the caller's object
    // still being there.
    Queue::main().async([this, alive, model] {
      if (alive) urlFilterCardView_->updateWithFilterModel(model);
    });
  });
}

void AGPCMMainViewController::updateRestRemindData() {
  auto alive = lifetime_.guard();
  AGPCMMainManager::sharedManager().fetchRestRemindIntevalWithCompletion([this, alive](int64_t seconds) {
    Queue::main().async([this, alive, seconds] {
      if (alive) restRemindCardView_->updateWithTimeInterval(seconds);
    });
  });
}

// Usage and configuration have separate timers because they are refreshed at different intervals.
// Both tick on the main queue, and the destructor invalidates them.
void AGPCMMainViewController::setupRefreshDataTimer() {
  auto alive = lifetime_.guard();
  refreshTimeUsagedTimer_ = AGRepeatingTimer::scheduledTimer(platform::clock::seconds(kTimeUsagedRefreshSeconds), Queue::main(),
                                                              [this, alive] {
                                                                // A tick may already be queued when the timer is
                                                                // invalidated, hence the guard as well.
                                                                if (alive) updateTimeUsagedData();
                                                              });
  refreshConfigurationTimer_ = AGRepeatingTimer::scheduledTimer(platform::clock::seconds(kConfigurationRefreshSeconds),
                                                                Queue::main(), [this, alive] {
                                                                  if (!alive) return;
                                                                  updateUrlFilterData();
                                                                  updateRestRemindData();
                                                                });
}

void AGPCMMainViewController::addObservers() {
  auto& center = platform::notify::DistributedNotificationCenter::defaultCenter();
  // Pairs each notification with the method it runs, so one loop can register them all.
  struct Entry {
    const char* name;
    void (AGPCMMainViewController::*action)();
  } entries[] = {
      {kAGPCMBindInfoDidUpdateNotification, &AGPCMMainViewController::updateHeaderView},
      {kAGPCMEnableStatusDidUpdateNotification, &AGPCMMainViewController::bindStatusDidUpdate},
      {kAGPCMRestRemindConfigChangedNotification, &AGPCMMainViewController::updateRestRemindData},
  };
  for (const auto& e : entries) {
    // The table is local to this method, so the observer keeps its own copy of the method pointer.
    auto action = e.action;
    // Observers run on the main queue and are removed with the page.
    auto token = center.addObserver(e.name, [this, action](const platform::notify::DistributedNotification&) { (this->*action)(); });
      // Only successful tokens are kept for the destructor. A failure is logged and the remaining
      // notifications are still observed.
      if (token) distributedObservers_.push_back(token.value());
    else AG_LOG("the page cannot observe %s: %@", e.name, token.error());
  }
}

void AGPCMMainViewController::updateHeaderView() { headerView_->updateWithInfo(AGPCMCommonManager::sharedManager().currentBindInfo()); }

void AGPCMMainViewController::bindStatusDidUpdate() {
  // The notification also arrives when the mode is still on, and then there is nothing to do. Once
  // it is off, the host window is closed; a page without a host stays as it is.
  if (AGPCMCommonManager::sharedManager().isEnabled()) return;
  if (window() != this) window()->close();
}

void AGPCMMainViewController::startPollingForBindInfo() {
  auto info = AGPCMCommonManager::sharedManager().currentBindInfo();
  // Either a name or an avatar address is enough to show the child, so polling starts only when
  // both are missing.
  if (info && (!info->childName.empty() || !info->childAvatarURLString.empty())) return;
  auto alive = lifetime_.guard();
  Queue::main().after(platform::clock::seconds(kBindPollingDelaySeconds), [this, alive] {
    // A page that went in the meantime asks nothing: its end already switched polling off.
    if (!alive) return;
    AGPCMMainManager::sharedManager().enableQRCodePolling(true, [this, alive](bool bound) {
      if (!bound) return;
      // The header is refreshed on the main queue, and the guard is read again there, since the
      // page may have gone after polling began.
      Queue::main().async([this, alive] {
        if (alive) updateHeaderView();
      });
    });
  });
}

void AGPCMMainViewController::_permissionStepDidComplete(const platform::Value& step) {
  // Only step 1 refreshes the filter card. Other numbers, and values that are not numbers, are
  // ignored.
  if (step.isNumber() && step.int64Value() == 1) updateUrlFilterData();
}

void AGPCMMainViewController::presentViewControllerAsModalWindowInCenter(QWidget* controller, QSize size) {
  presenter_.present(controller);
  // Asked for after present(), which may have put the controller into a window of its own. If the
  // controller is still its own window, it is left unplaced.
  QWidget* presented = controller->window();
  if (presented == controller) return;
  QRect frame = window() != this ? window()->geometry() : QRect(0, 0, 0, 0);
  presented->setFixedSize(size);
  // Centres on the host: for a host at (100, 100) of 880 by 540 and a size of 320 by 350, the
  // window lands at (380, 195).
  presented->setGeometry(QRect(frame.x() + frame.width() / 2 - size.width() / 2, frame.y() + frame.height() / 2 - size.height() / 2,
                               size.width(), size.height()));
}

void AGPCMMainViewController::preloadLetterContent() {
  auto info = AGPCMCommonManager::sharedManager().currentBindInfo();
  auto alive = lifetime_.guard();
  AGPCMInfoRequest::masterRequest()->requestLetterWithUnionID(
      info ? info->unionID : std::string(),
      [this, alive](std::optional<std::string> content, std::optional<platform::Error> error) {
        AG_LOG("preloadLetterContent error=%@, content=%@", error ? platform::Value(std::make_shared<platform::ErrorObject>(*error)) : platform::Value(),
               content ? platform::Value(letterForLog(*content)) : platform::Value());
        // After an error letterContent_ keeps what it had; if that is nothing, showLetter uses the
        // default letter.
        if (!alive || error) return;
        std::string text = content.value_or("");
        std::string converted;
        for (size_t i = 0; i < text.size(); ++i) {
          // Turns a backslash followed by n into a real line break: the four characters a,
          // backslash, n, b become three. The length test keeps a backslash at the very end as it
          // is, and other backslashes are copied unchanged.
          if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            converted += '\n';
            ++i;
          } else {
            converted += text[i];
          }
        }
        // A reply without content is stored as an empty text, which showLetter treats like no
        // letter.
        letterContent_ = std::move(converted);
      });
}

QString AGPCMMainViewController::defaultLetterContent() {
  return QStringLiteral(
      "亲爱的宝贝，爸爸妈妈想要更好地了解你，一同参与你的成长，所以为你开启了青少年守护的功能。\n\n"
      "它可以帮助爸爸妈妈了解你每天使用电脑的时间，还有学习、娱乐情况，让爸爸妈妈更了解宝贝的兴趣爱好。\n\n"
      "同时它还可以自动帮你拦截掉有风险的网站，让宝贝在学习和娱乐时拥有纯净的网络环境。\n\n"
      "如果宝贝对这个功能有什么疑惑，可以跟爸爸妈妈沟通，爸爸妈妈也会尽量尊重你的想法~");
}

QWidget* AGPCMMainViewController::letterMaskView() {
  // Built on first use and reused for later letters; built again if the pointer has become null.
  if (!letterMaskView_) {
    auto* mask = new QWidget(this);
    mask->setObjectName("letterMaskView");
    mask->setGeometry(rect());
    mask->setAutoFillBackground(true);
    QPalette pal = mask->palette();
    pal.setColor(QPalette::Window, colorWithHex(0x000000, 0.6));
    mask->setPalette(pal);
    mask->hide();
    letterMaskView_ = mask;
  }
  return letterMaskView_;
}

void AGPCMMainViewController::showLetter() {
  // A missing and an empty letter both lead to the default text.
  QString text = letterContent_ && !letterContent_->empty() ? QString::fromStdString(*letterContent_) : defaultLetterContent();
  QPointer<AGPCMMainViewController> weak(this);
  // Called when the letter's window closes, possibly after the page has gone, so the page is
  // reached through the weak pointer.
  auto* letter = new AGPCMLetterViewController(text, [weak] {
    if (!weak || !weak->letterMaskView_) return;
    // Off the page until the next letter.
    weak->letterMaskView_->hide();
    // The mask now has no parent to delete it; either the next letter takes it back or the page's
    // destructor deletes it.
    weak->letterMaskView_->setParent(nullptr);
  });
  presentViewControllerAsModalWindowInCenter(letter, QSize(AGPCMLetterViewController::kWidth, AGPCMLetterViewController::kHeight));
  QWidget* mask = letterMaskView();
  // setParent hides a widget, so show() has to follow it.
  if (mask->parentWidget() != this) mask->setParent(this);
  mask->setGeometry(rect());
  mask->show();
  // Brings the mask above the header and cards, so it dims the whole page.
  mask->raise();
}

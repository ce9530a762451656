/*
 * Shows a card with a blue company header, three captioned lines and a button that opens the
 * administration console in the browser. The constructor only lays out empty value labels;
 * updateView() fills them from the current user info each time the widget is shown, passing each
 * text through setElided(). The button builds the console's address afresh on each click, so a
 * configuration that changed in the meantime is taken into account.
 */
#include "App/Header/AGUserInfoDetailViewController.h"

#include <unistd.h>

#include "frameworks/AGCommon/Client/AGConfigManager.h"
#include "frameworks/AGCommon/AGUserInfoManager.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGButton.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "platform/app/AppWorkspace.h"
#include "platform/log/Log.h"

namespace {

// Makes one row and returns only its value label, still empty; the caption is owned by the parent
// and can be found by its object name, "userNameLabel" giving "userNameCaption". The value runs
// from 80 to 280, inside the card's 296.
QLabel* line(QWidget* parent, const char* name, const QString& caption, int y) {
  auto* title = new QLabel(caption, parent);
  title->setObjectName(QString::fromLatin1(name).replace(QLatin1String("Label"), QLatin1String("Caption")));
  title->setFont(agSystemFont(12));
  AGAssets::applyTextColor(title, "color_gray");
  AGFrame(title).left(16).top(y).size(60, 18);
  auto* value = new QLabel(parent);
  value->setObjectName(name);
  value->setFont(agSystemFont(12));
  AGFrame(value).left(80).top(y).size(200, 18);
  return value;
}

// The text whole when it fits the label's width, else cut at its end with "…" (the whole text
// then in the tooltip); never cut through a glyph at the label's edge.
void setElided(QLabel* label, const QString& text) {
  // Measured with the label's present font and width, so both must be set before this is called; a
  // later change of either needs a new call with the whole text, since the label itself may hold
  // only the cut one.
  QString shown = label->fontMetrics().elidedText(text, Qt::ElideRight, label->width());
  label->setText(shown);
  label->setToolTip(shown == text ? QString() : text);
}

// The computer's name, or an empty string when the system call fails, which leaves the device line
// blank.
std::string hostName() {
  char name[256] = {};
  // The last of the 256 zeroed bytes is never offered to the call, so the name stays terminated
  // even if it is cut to fit.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

AGUserInfoDetailViewController::AGUserInfoDetailViewController(QWidget* parent) : QWidget(parent) {
  setObjectName("AGUserInfoDetailViewController");
  resize(296, 176);
  setAutoFillBackground(true);
  QPalette white = palette();
  // The window colour is painted only because setAutoFillBackground is on; a plain child widget
  // would otherwise let its parent show through.
  white.setColor(QPalette::Window, Qt::white);
  setPalette(white);
  companyNameContainerView_ = new QWidget(this);
  companyNameContainerView_->setObjectName("companyNameContainerView");
  companyNameContainerView_->setAutoFillBackground(true);
  QPalette blue = companyNameContainerView_->palette();
  blue.setColor(QPalette::Window, AGAssets::color("color_blue"));
  companyNameContainerView_->setPalette(blue);
  AGAssets::recordAsset(companyNameContainerView_, "background", "color_blue");
  AGFrame(companyNameContainerView_).left(0).top(0).size(296, 36);
  companyNameLabel_ = new QLabel(companyNameContainerView_);
  companyNameLabel_->setObjectName("companyNameLabel");
  companyNameLabel_->setFont(agSystemFont(13, QFont::Medium));
  QPalette wt = companyNameLabel_->palette();
  wt.setColor(QPalette::WindowText, Qt::white);
  companyNameLabel_->setPalette(wt);
  AGFrame(companyNameLabel_).left(16).top(9).size(264, 18);
  userNameLabel_ = line(this, "userNameLabel", QStringLiteral("使用人"), 48);
  deviceNameLabel_ = line(this, "deviceNameLabel", QStringLiteral("设备名"), 72);
  adminLabel_ = line(this, "adminLabel", QStringLiteral("管理员"), 96);
  backgroundManageBtn_ = new AGButton(1, this);
  backgroundManageBtn_->setObjectName("backgroundManageBtn");
  backgroundManageBtn_->setText(QStringLiteral("进入管理后台"));
  backgroundManageBtn_->setFont(agSystemFont(12));
  backgroundManageBtn_->setFocusPolicy(Qt::NoFocus);  // no focus ring
  AGFrame(backgroundManageBtn_).left(16).top(128).size(120, 30);
  QObject::connect(backgroundManageBtn_, &QPushButton::clicked, this, [this] { backgroundManageBtnOnClick(); });
}

// Refreshes on every show, so values that changed while the card was hidden appear when it opens
// again.
void AGUserInfoDetailViewController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  updateView();
}

void AGUserInfoDetailViewController::updateView() {
  auto info = AGUserInfoManager::sharedManager().currentUserInfo();
  // Without user info nothing is touched, the device name included: the labels keep the texts they
  // had.
  if (!info) return;
  QString user;
  // The first match wins: a public device hides any user, and an unbound user of import type 1 or
  // 2 reads "未绑定" even when userName is filled. With import type 0 the binding is not looked at,
  // so the name shows, or "未输入" when it is empty.
  if (info->isPublicDevice) user = QStringLiteral("公共设备");
  else if ((info->orgImportType == 1 || info->orgImportType == 2) && !info->isUserBind) user = QStringLiteral("未绑定");
  else if (!info->userName.empty()) user = QString::fromStdString(info->userName);
  else user = QStringLiteral("未输入");
  setElided(userNameLabel_, user);
  setElided(deviceNameLabel_, QString::fromStdString(hostName()));
  // Administrator and company are optional: an absent value leaves its label as it is, while a
  // present but empty one clears it.
  if (info->adminName) setElided(adminLabel_, QString::fromStdString(*info->adminName));
  if (info->companyName) setElided(companyNameLabel_, QString::fromStdString(*info->companyName));
}

QString AGUserInfoDetailViewController::consoleAddress() {
  auto config = AGConfigManager::sharedManager().currentConfigWithCategory(4);
  QString base = config ? QString::fromStdString(config->baseUrl) : QString(kAGDefaultConsoleAddress);
  // The path is joined on as it stands, so the base is expected without a closing slash; one there
  // would give two in a row.
  return base + "/d/reportform";
}

void AGUserInfoDetailViewController::backgroundManageBtnOnClick() {
  std::string address = consoleAddress().toStdString();
  // A failed opening is only logged; the card shows nothing of it.
  if (auto opened = platform::app::AppWorkspace::shared().openURL(address); !opened)
    AG_LOG("open %@ error = %@", address, opened.error());
}

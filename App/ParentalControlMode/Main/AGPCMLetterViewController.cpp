/*
 * Shows a letter with its signature and dresses whatever window ends up holding the view. All
 * labels are laid out once in the constructor, at a fixed size. The window's look has to wait for
 * the first show, because only then is the host known. From then on an event filter on that host
 * reports its close to the stored block.
 */
#include "App/ParentalControlMode/Main/AGPCMLetterViewController.h"

#include <QEvent>

#include "frameworks/AGCommon/AGPCMCommonManager.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGColor.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/AGCommon/UI/AGRemoteImage.h"
#include "frameworks/AGCommon/UI/AGWindowStyle.h"

AGPCMLetterViewController::AGPCMLetterViewController(const QString& letter, std::function<void()> windowWillCloseBlock,
                                                     QWidget* parent)
    : QWidget(parent), letter_(letter), windowWillCloseBlock_(std::move(windowWillCloseBlock)) {
  // loadView: 320 by 350, clear.
  setObjectName("AGPCMLetterViewController");
  // The size must be set before viewDidLoad, which centres and right-aligns by width() and
  // height().
  resize(kWidth, kHeight);
  setAttribute(Qt::WA_TranslucentBackground);
  setAutoFillBackground(false);
  viewDidLoad();
}

// Covers the whole letter, while contentLabel_ holds at most its first kLaidOutCharacters
// characters.
AttrText AGPCMLetterViewController::attributedLetterString() const { return attributed(letter_); }

AttrText AGPCMLetterViewController::attributed(const QString& text) {
  AttrStyle style;
  style.color = colorWithHex(0x0040B7, 1.0);
  style.pixelSize = 12;
  style.lineSpacing = 3;
  return AttrText(text, style);
}

void AGPCMLetterViewController::viewDidLoad() {
  titleLabel_ = new QLabel(QStringLiteral("给孩子的一封信"), this);
  titleLabel_->setObjectName("titleLabel");
  titleLabel_->setFont(agSystemFont(18));
  AGAssets::applyTextColor(titleLabel_, "color_blue");
  AGFrame(titleLabel_).sizeToFit().centerX(width() / 2).top(36);

  contentLabel_ = new QLabel(this);
  contentLabel_->setObjectName("contentLabel");
  contentLabel_->setTextFormat(Qt::RichText);
  contentLabel_->setWordWrap(true);
  contentLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Only what the window can show is laid out: a long letter is cut at the bottom anyway.
  contentLabel_->setText(attributed(letter_.left(kLaidOutCharacters)).toHtml());
  contentLabel_->setFixedWidth(280);
  // A wrapping label's height depends on its width, so it is asked for at 280 before the frame is
  // set.
  AGFrame(contentLabel_).size(280, contentLabel_->heightForWidth(280)).centerX(width() / 2).top(agBottom(titleLabel_) + 20);

  auto info = AGPCMCommonManager::sharedManager().currentBindInfo();
  avatarView_ = new AGAvatarView(QRect(0, 0, 20, 20), AGAvatarView::Guardian, this);
  avatarView_->setObjectName("avatarView");
  // The avatar spans 280 to 300 across and ends at 330; the name is then placed from it, with its
  // right edge at 270.
  AGFrame(avatarView_).size(20, 20).right(width() - 20).bottom(height() - 20);
  agSetRemoteImage(avatarView_, QString::fromStdString(info ? info->avatarURLString : std::string()));
  std::string nick = info ? info->nickName : std::string();
  nameLabel_ = new QLabel(QStringLiteral("来自%1").arg(nick.empty() ? QStringLiteral("家长") : QString::fromStdString(nick)), this);
  nameLabel_->setObjectName("nameLabel");
  nameLabel_->setFont(agSystemFont(12));
  AGAssets::applyTextColor(nameLabel_, "color_black");
  AGFrame(nameLabel_).sizeToFit().centerY(agCenterY(avatarView_)).right(agLeft(avatarView_) - 10);
  // The window is fixed: a long letter is cut at the bottom, above the signature.
  contentLabel_->setMaximumHeight(std::max(0, agTop(nameLabel_) - 8 - agTop(contentLabel_)));
  // A short letter keeps its natural height; a longer one is reduced to the maximum.
  contentLabel_->resize(280, std::min(contentLabel_->height(), contentLabel_->maximumHeight()));
}

void AGPCMLetterViewController::showEvent(QShowEvent* event) {
  viewWillAppear();
  QWidget::showEvent(event);
}

void AGPCMLetterViewController::viewWillAppear() {
  QWidget* host = window();
  // Without a host the view is its own window and is left unstyled. A host already styled is
  // skipped, so showing the view again does not install the filter or set the palette twice.
  if (host == this || host == styledWindow_) return;
  styledWindow_ = host;
  agSetTitlebarAppearsTransparent(host, true);
  agSetTitleVisible(host, false);
  agSetMovableByWindowBackground(host, true);
  agSetWindowStyleMask(host, kAGWindowTitled | kAGWindowClosable | kAGWindowFullSizeContentView);
  host->setAutoFillBackground(true);
  QPalette pal = host->palette();
  pal.setColor(QPalette::Window, colorWithHex(0xD1E4FF, 1.0));
  host->setPalette(pal);
  host->installEventFilter(this);  // its delegate: told when it closes
}

bool AGPCMLetterViewController::eventFilter(QObject* watched, QEvent* event) {
  // Runs when the close event arrives, before the host handles it. The event is passed on, so the
  // close itself goes ahead as usual.
  if (watched == styledWindow_ && event->type() == QEvent::Close) windowWillClose();
  return QWidget::eventFilter(watched, event);
}

void AGPCMLetterViewController::windowWillClose() {
  if (windowWillCloseBlock_) {
    // The copy stays valid even if the block leads to this view's deletion.
    auto block = windowWillCloseBlock_;
    block();
  }
}

/*
 * Draws a header item as an icon with a title and turns mouse input into hover and click
 * callbacks. The setters redo only what depends on their value: title and font size go through
 * relayout(), icon and colour through refreshIcon(). Both labels let mouse events through, so the
 * item itself receives them. The derived items translate user info or an enabled flag into calls
 * of these setters.
 */
#include "App/Header/AGBaseHeaderView.h"

#include <QMouseEvent>
#include <QPainter>

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGColor.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "platform/log/Log.h"

namespace {

// The pill behind the parental-control item: "color_blue" at opacity 0.1, the item's height as
// its diameter at the ends.
class Pill : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // rgb() carries alpha in its top byte; the mask leaves the 24 colour bits, and the opacity
    // comes from the second argument.
    p.setBrush(colorWithHex(AGAssets::color("color_blue").rgb() & 0xFFFFFF, 0.1));
    double r = AGBaseHeaderView::recommendedSize().height() / 2.0;
    p.drawRoundedRect(QRectF(rect()), r, r);
  }
};

}  // namespace

AGBaseHeaderView::AGBaseHeaderView(QWidget* parent) : QWidget(parent) {
  // Before the widget is shown, resize() only marks a resize event as pending, so relayout() does
  // not run here while the labels are still unset.
  resize(recommendedSize());
  setCursor(Qt::PointingHandCursor);
  titleLabel_ = new QLabel(this);
  titleLabel_->setObjectName("titleLabel");
  titleLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  titleLabel_->setTextInteractionFlags(Qt::NoTextInteraction);
  titleLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
  iconImageView_ = new QLabel(this);
  iconImageView_->setObjectName("iconImageView");
  iconImageView_->setAttribute(Qt::WA_TransparentForMouseEvents);
  setTitlePixelSize(14);
  setTitleColorName("color_blue");
}

void AGBaseHeaderView::setTitle(const QString& title) {
  title_ = title;
  relayout();
}

void AGBaseHeaderView::setTitleColorName(const QString& colorName) {
  colorName_ = colorName;
  AGAssets::applyTextColor(titleLabel_, colorName);
  AGAssets::recordAsset(this, "titleColor", colorName);
  refreshIcon();
}

void AGBaseHeaderView::setIcon(const QString& imageName) {
  iconName_ = imageName;
  AGAssets::recordAsset(iconImageView_, "image", imageName);
  refreshIcon();
}

void AGBaseHeaderView::refreshIcon() {
  // The constructor sets the colour before an icon has been named, and arrives here with an empty
  // name.
  if (iconName_.isEmpty()) return;
  // A template image: drawn in the title's colour.
  iconImageView_->setPixmap(AGAssets::tinted(AGAssets::image(iconName_, QSize(16, 16)), AGAssets::color(colorName_)));
}

void AGBaseHeaderView::setTitlePixelSize(int pixelSize) {
  titleLabel_->setFont(agSystemFont(pixelSize));
  relayout();
}

void AGBaseHeaderView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

// Places the icon first, then fits the title into what is left: at width 110 the icon spans 84 to
// 100, so the title gets at most 79 and ends there. The text is cut from title_, not from the
// label, so a wider item shows the full title again.
void AGBaseHeaderView::relayout() {
  AGFrame(iconImageView_).size(16, 16).right(width() - 10).centerY(height() / 2);
  int available = std::max(0, agLeft(iconImageView_) - 5);
  QFontMetrics fm(titleLabel_->font());
  titleLabel_->setText(fm.elidedText(title_, Qt::ElideRight, available));
  int w = std::min(available, fm.horizontalAdvance(titleLabel_->text()) + 2);
  AGFrame(titleLabel_).size(w, fm.height()).right(agLeft(iconImageView_) - 5).centerY(agCenterY(iconImageView_));
}

void AGBaseHeaderView::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  // The callback is copied before the call, so it may replace viewDidHover_ while it runs.
  if (auto b = viewDidHover_) b();
}

void AGBaseHeaderView::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton;
  event->accept();
}

void AGBaseHeaderView::mouseReleaseEvent(QMouseEvent* event) {
  // A click needs a left press that began on this item and a left release inside it; pressing,
  // dragging off and releasing outside does nothing.
  bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  pressed_ = false;
  event->accept();
  if (click)
    if (auto b = viewDidClick_) b();
}

AGSMBHeaderView::AGSMBHeaderView(QWidget* parent) : AGBaseHeaderView(parent) {
  setObjectName("smbHeaderView");
  // The base constructor has already sized the item to 110 wide; this widens it to 260.
  resize(recommendedSize());
}

void AGSMBHeaderView::updateWithUserInfo(const std::optional<AGUserInfo>& userInfo) {
  AG_LOG("userInfo = %@", userInfo ? userInfo->description() : std::string("(null)"));
  // Tinted with the previous colour at first; setTitleColorName() at the end tints it again.
  setIcon("icon_user");
  QString title, color;
  if (!userInfo) {
    title = QStringLiteral("加入团队");
    // Blue marks the titles that ask for something to be done, black the settled ones. With
    // orgImportType 1 or 2 the binding decides and an unbound device's userName is ignored; with
    // other types an empty userName gives "立即输入".
    color = "color_blue";
  } else if (userInfo->orgImportType == 1 || userInfo->orgImportType == 2) {
    if (userInfo->isPublicDevice) {
      title = QStringLiteral("公共设备");
      color = "color_black";
    } else if (userInfo->isUserBind) {
      title = QStringLiteral("使用人：%1").arg(QString::fromStdString(userInfo->userName));
      color = "color_black";
    } else {
      title = QStringLiteral("使用人：绑定设备");
      color = "color_blue";
    }
  } else if (userInfo->isPublicDevice) {
    title = QStringLiteral("公共设备");
    color = "color_black";
  } else if (!userInfo->userName.empty()) {
    title = QStringLiteral("使用人：%1").arg(QString::fromStdString(userInfo->userName));
    color = "color_black";
  } else {
    title = QStringLiteral("使用人：立即输入");
    color = "color_blue";
  }
  setTitle(title);
  setTitleColorName(color);
}

AGPCMHeaderView::AGPCMHeaderView(QWidget* parent) : AGBaseHeaderView(parent), bgView_(new Pill(this)) {
  setObjectName("pcmHeaderView");
  bgView_->setObjectName("bgView");
  bgView_->setAttribute(Qt::WA_TransparentForMouseEvents);
  bgView_->hide();
  // The pill is created after the base's labels and would otherwise be stacked above them.
  bgView_->lower();
  setTitle(QStringLiteral("青少年守护"));
}

void AGPCMHeaderView::resizeEvent(QResizeEvent* event) {
  AGBaseHeaderView::resizeEvent(event);
  bgView_->setGeometry(rect());
}

void AGPCMHeaderView::updateWithPCMEnabled(bool enabled) {
  if (enabled) {
    setTitleColorName("color_black");
    setTitlePixelSize(12);
    setIcon("icon_pcm_umbrella_fill");
    bgView_->show();
  } else {
    setTitleColorName("color_blue");
    setTitlePixelSize(14);
    setIcon("icon_pcm_umbrella");
    bgView_->hide();
  }
  bgView_->setGeometry(rect());
  bgView_->lower();
}

/*
 * Lays out a page of fixed size once, in the constructor, and reports what the user does on it.
 * Most frames are measured from a view placed before them, so the order of the statements matters,
 * and nothing is laid out again later. The page takes no decision about the agreement: a click on
 * the button passes the state of the box to the stored block, ticked or not. Links in the
 * agreement text take a separate path through openLink.
 */
#include "App/ParentalControlMode/Guide/AGPCMGuideView.h"

#include <QHBoxLayout>

#include "App/ParentalControlMode/AGPCMImages.h"
#include "App/ParentalControlMode/Guide/AGPCMAgreementLinks.h"
#include "App/ParentalControlMode/Guide/AGPCMIntroductionView.h"
#include "App/ParentalControlMode/Guide/AGPCMProductView.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGButton.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/AGCommon/UI/AttrText.h"
#include "frameworks/JXUICommon/VXControls.h"
#include "platform/app/AppWorkspace.h"
#include "platform/log/Log.h"

namespace {

// The label gets its text and font here but no place. Both must be set before the caller's
// sizeToFit, which measures them.
QLabel* label(QWidget* parent, const char* name, const QString& text, int pixelSize, const char* colour) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->setFont(agSystemFont(pixelSize));
  AGAssets::applyTextColor(l, colour);
  return l;
}

}  // namespace

AGPCMGuideView::AGPCMGuideView(QWidget* parent) : QWidget(parent) {
  AGPCMRegisterImages();
  setObjectName("AGPCMGuideView");
  resize(kWidth, kHeight);

  iconImageView_ = new QLabel(this);
  iconImageView_->setObjectName("iconImageView");
  iconImageView_->setScaledContents(true);
  iconImageView_->setPixmap(AGAssets::image("icon_pcm_guide", QSize(368, 368)));
  AGAssets::recordAsset(iconImageView_, "image", "icon_pcm_guide");
  AGFrame(iconImageView_).left(0).top(32).size(368, 368);

  titleLabel_ = label(this, "titleLabel", QStringLiteral("全方位守护孩子健康成长"), 32, "color_black");
  // The text column starts 26 after the picture and ends 25 before the page's edge. With the
  // picture ending at 368, left is 394 and right is 855, so title and detail are 461 wide.
  int left = agRight(iconImageView_) + 26, right = kWidth - 25;
  AGFrame(titleLabel_).sizeToFit().left(left).top(120).width(right - left);
  detailLabel_ = label(this, "detailLabel", QStringLiteral("让家长更了解孩子使用数字设备喜好与习惯"), 16, "color_gray");
  AGFrame(detailLabel_).sizeToFit().left(left).top(agBottom(titleLabel_) + 13).width(right - left);

  enableButton_ = AGButton::buttonWithStyle(0, this);
  enableButton_->setObjectName("enableButton");
  enableButton_->setText(QStringLiteral("扫码开启"));
  enableButton_->setFont(agSystemFont(24));
  AGFrame(enableButton_).left(left).top(agBottom(detailLabel_) + 20).size(135, 50);
  connect(enableButton_, &QPushButton::clicked, this, [this] { enableButtonClicked(); });

  checkbox_ = new VXCheckboxButton(QString(), this);
  checkbox_->setObjectName("checkbox");
  // The box starts unticked, so a click on the button before the user touches it reports false.
  checkbox_->setState(VXCheckboxButton::Off);
  AGFrame(checkbox_).left(left).top(agBottom(enableButton_) + 20).size(14, 14);

  // "同意《使用协议》，《隐私保护指引》和《儿童隐私保护声明》": the plain parts in "color_gray", the
  // links in "color_blue", the whole in 12 with lines at least 19 high.
  AGPCMAgreementLinks links = AGPCMAgreementLinks::current();
  // The addresses were read just above, once for this page; a later change of the settings does
  // not reach a text that is already built.
  AttrStyle plain = AttrStyle::named("color_gray", 12);
  plain.lineSpacing = 19;
  AttrStyle link = AttrStyle::named("color_blue", 12);
  AttrText agreement;
  agreement.append(QStringLiteral("同意"), plain)
      .append(AttrText::hyperlinkFromString(QStringLiteral("《使用协议》"), QString::fromStdString(links.usageAgreement), link))
      .append(QStringLiteral("，"), plain)
      .append(AttrText::hyperlinkFromString(QStringLiteral("《隐私保护指引》"), QString::fromStdString(links.privacyGuide), link))
      .append(QStringLiteral("和"), plain)
      .append(AttrText::hyperlinkFromString(QStringLiteral("《儿童隐私保护声明》"),
                                            QString::fromStdString(links.childrenPrivacy), link));
  privacyLabel_ = new QLabel(this);
  privacyLabel_->setObjectName("privacyLabel");
  privacyLabel_->setFont(agSystemFont(12));
  // The format is fixed to rich text so that QLabel does not have to guess whether the string is
  // HTML.
  privacyLabel_->setTextFormat(Qt::RichText);
  privacyLabel_->setText(agreement.toHtml());
  privacyLabel_->setWordWrap(true);
  privacyLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  privacyLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
  // With external links off, QLabel emits linkActivated with the link's address instead of opening
  // it itself, which is what brings a click to openLink.
  privacyLabel_->setOpenExternalLinks(false);
  connect(privacyLabel_, &QLabel::linkActivated, this, [this](const QString& address) { openLink(address); });
  // The box's right + 5, level with the box, 440 by 60 (clipped to that).
  AGFrame(privacyLabel_).left(agRight(checkbox_) + 5).top(agTop(checkbox_)).size(440, 60);

  productView_ = new AGPCMProductView(this);
  AGFrame(productView_).size(200, 18).top(25).right(kWidth - 14);

  functionStackView_ = new QWidget(this);
  functionStackView_->setObjectName("functionStackView");
  auto* row = new QHBoxLayout(functionStackView_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  const struct {
    const char* title;
    const char* detail;
    const char* image;
  } tiles[] = {
      {"了解时长数据", "查看每日使用时长，\n养成良好使用习惯", "icon_pcm_guide_usage"},
      {"了解软件动态", "查看软件安装及使用情况，合理使用", "icon_pcm_guide_software"},
      {"了解设备动态", "查看设备开关机动态，异常情况早发现", "icon_pcm_guide_device"},
  };
  for (int i = 0; i < 3; ++i) {
    functionViews_[i] = new AGPCMIntroductionView(QString::fromUtf8(tiles[i].title), QString::fromUtf8(tiles[i].detail),
                                                  QString::fromUtf8(tiles[i].image), functionStackView_);
    // The equal stretch shares the width evenly: 880 - 50 = 830, less two gaps of 10, gives 270
    // for each tile.
    row->addWidget(functionViews_[i], 1);
  }
  AGFrame(functionStackView_).left(25).width(kWidth - 50).height(120).bottom(kHeight - 30);
  // Applies the row's layout at once, so the tiles have their frames when the constructor returns
  // and not only after the page is shown.
  row->activate();
}

// An index outside 0 to 2 gives null, so a caller has to test the result.
AGPCMIntroductionView* AGPCMGuideView::functionView(int index) const {
  return index >= 0 && index < 3 ? functionViews_[index] : nullptr;
}

void AGPCMGuideView::enableButtonClicked() {
  // Without a block the click does nothing. The copy keeps the block alive while it runs, even if
  // it sets another one.
  if (auto block = didClickEnableButton_) block(checkbox_->state() == VXCheckboxButton::On);
}

void AGPCMGuideView::openLink(const QString& address) {
  // A failure to open is only logged; the user sees no message and the page stays as it was.
  if (auto opened = platform::app::AppWorkspace::shared().openURL(address.toStdString()); !opened)
    AG_LOG("cannot open %@: %@", address.toStdString(), opened.error());
}

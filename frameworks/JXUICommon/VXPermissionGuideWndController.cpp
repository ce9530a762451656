/*
 * Builds a fixed-size window of texts, an image and three buttons, and turns the user's answer
 * into one callback. Texts, titles and image have to be set before the first loadWindow(), which
 * copies them into the widgets once; callbacks are looked up at the click and may be set later.
 * answered_ links the buttons to windowWillClose(), so that a close caused by confirm or cancel is
 * not reported as a second answer.
 */
#include "frameworks/JXUICommon/VXPermissionGuideWndController.h"

#include <QWindow>

#include <algorithm>

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGButton.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

namespace {
constexpr int kGuideWidth = 600;
constexpr int kGuideImageWidth = 540;
}

VXPermissionGuideWndController::VXPermissionGuideWndController(QWidget* parentWindow)
    : JXBaseWindowController("VXPermissionGuideWndController", QSize(kGuideWidth, 400), parentWindow),
      parentWindow_(parentWindow) {}

void VXPermissionGuideWndController::setGuideImage(const QString& imageName, const QString& bundle, int height) {
  imageName_ = imageName;
  imageBundle_ = bundle;
  imageHeight_ = height;
}

void VXPermissionGuideWndController::loadWindow() {
  // runModal() calls this too, so a second call must not create the widgets again.
  if (loaded_) return;
  loaded_ = true;
  QWidget* w = window();
  // The window is sized to show the image at its height; on a screen too short for that the image
  // is drawn shorter, so the whole window and its buttons stay on the screen.
  constexpr int kChrome = 20 + 24 + 8 + 20 + 16 + 20 + 34 + 20;
  constexpr int kMinimumImage = 120;
  // A height of zero or less counts as not set and gives 300, which makes the window 162 + 300 =
  // 462 high.
  int shownImage = imageHeight_ > 0 ? imageHeight_ : 300;
  QWidget* screenOf = parentWindow_ ? parentWindow_.data() : w;
  if (QRect available = agAvailableScreenGeometry(screenOf); !available.isEmpty()) {
    // The frame the window manager puts around the window: known once it framed a window, so this
    // one's when it has one, else the parent's (framed the same way).
    (void)w->winId();
    auto frameOf = [](QWidget* window) {
      QMargins m = window && window->windowHandle() ? window->windowHandle()->frameMargins() : QMargins();
      return m.top() + m.bottom();
    };
    // Before the window is framed its margins are zero, hence the parent's as a second source.
    int frameExtra = frameOf(w);
    if (frameExtra == 0 && parentWindow_) frameExtra = frameOf(parentWindow_->window());
    int room = available.height() - frameExtra - kChrome;
    // With 768 available, a frame of 30 and the 162 of kChrome, room is 576: a 680 image is cut to
    // 576 and the window is 738 high. Room below 120 still gives an image of 120.
    if (shownImage > room) shownImage = std::max(kMinimumImage, room);
  }
  shownImageHeight_ = shownImage;
  int height = kChrome + shownImage;
  w->setFixedSize(kGuideWidth, height);
  auto* title = new QLabel(titleText_, w);
  title->setObjectName("guideTitle");
  title->setFont(agSystemFont(15, QFont::Medium));
  title->setWordWrap(true);
  AGFrame(title).left(30).top(20).size(kGuideWidth - 60, 24);
  auto* description = new QLabel(descriptionText_, w);
  description->setObjectName("guideDescription");
  description->setFont(agSystemFont(13));
  AGFrame(description).left(30).top(agBottom(title) + 8).size(kGuideWidth - 60, 20);
  auto* image = new QLabel(w);
  image->setObjectName("guideImage");
  image->setPixmap(AGAssets::image(imageName_, QSize(kGuideImageWidth, shownImage)));
  AGAssets::recordAsset(image, "image", imageName_);
  AGFrame(image).left((kGuideWidth - kGuideImageWidth) / 2).top(agBottom(description) + 16).size(kGuideImageWidth, shownImage);
  settingsButton_ = new AGButton(1, w);
  settingsButton_->setObjectName("settingsButton");
  settingsButton_->setText(settingsTitle_);
  cancelButton_ = new AGButton(1, w);
  cancelButton_->setObjectName("cancelButton");
  cancelButton_->setText(cancelTitle_);
  confirmButton_ = new AGButton(0, w);
  confirmButton_->setObjectName("confirmButton");
  confirmButton_->setText(confirmTitle_);
  AGFrame(confirmButton_).size(96, 34).right(kGuideWidth - 30).bottom(height - 20);
  AGFrame(cancelButton_).size(96, 34).right(agLeft(confirmButton_) - 12).bottom(height - 20);
  AGFrame(settingsButton_).size(110, 34).left(30).bottom(height - 20);
  QObject::connect(settingsButton_, &QPushButton::clicked, this, [this] {
    // The copy keeps the callback alive if it replaces settings_ while running. The window stays
    // open and answered_ stays false.
    if (auto b = settings_) b();
  });
  QObject::connect(cancelButton_, &QPushButton::clicked, this, [this] {
    // The callback may delete this controller, so close() runs only if the pointer still holds.
    // answered_ is set first in case the callback closes the window itself.
    QPointer<VXPermissionGuideWndController> self(this);
    answered_ = true;
    if (auto b = cancel_) b();
    if (self) close();
  });
  QObject::connect(confirmButton_, &QPushButton::clicked, this, [this] {
    QPointer<VXPermissionGuideWndController> self(this);
    answered_ = true;
    if (auto b = finish_) b();
    if (self) close();
  });
}

void VXPermissionGuideWndController::runModal() {
  loadWindow();
  // Reset on each run, so a guide shown again reports its new answer.
  answered_ = false;
  setWindowCenterPositon(center_);
  showModal(Qt::ApplicationModal);
}

void VXPermissionGuideWndController::windowWillClose() {
  if (!answered_) {
    answered_ = true;
    if (auto b = cancel_) b();
  }
  JXBaseWindowController::windowWillClose();
}

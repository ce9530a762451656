#include "platform/app/qt/QtAppearance.h"

#include <QApplication>
#include <QFont>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>

#include <functional>
#include <optional>
#include <utility>

namespace platform::app {

namespace {

// An icon that is made by the style the first time it is drawn, measured or asked about.
class DeferredIconEngine final : public QIconEngine {
 public:
  explicit DeferredIconEngine(std::function<QIcon()> make) : make_(std::move(make)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    icon().paint(painter, rect, Qt::AlignCenter, mode, state);
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return icon().actualSize(size, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return icon().pixmap(size, 1.0, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override { return icon().availableSizes(mode, state); }
  bool isNull() override { return icon().isNull(); }
  QString key() const override { return QStringLiteral("DeferredIconEngine"); }
  QIconEngine* clone() const override {
    auto* copy = new DeferredIconEngine(make_);
    copy->icon_ = icon_;
    return copy;
  }

 private:
  const QIcon& icon() {
    if (!icon_) icon_ = make_();
    return *icon_;
  }
  std::function<QIcon()> make_;
  std::optional<QIcon> icon_;
};

// Fusion, whose menu-bar overflow icons are made when first drawn. The style reads them from image
// files, and the process's first read of an image file loads every image-format plugin there is
// (to learn the file's format); every menu bar asks for its overflow icon when it is made, and
// shows it only when its menus do not fit in it.
class AppStyle final : public QProxyStyle {
 public:
  explicit AppStyle(QStyle* fusion) : QProxyStyle(fusion) {}

  QIcon standardIcon(StandardPixmap which, const QStyleOption* option, const QWidget* widget) const override {
    if (!option && (which == SP_ToolBarHorizontalExtensionButton || which == SP_ToolBarVerticalExtensionButton)) {
      QPointer<QStyle> base = baseStyle();
      QPointer<const QWidget> asking = widget;
      return QIcon(new DeferredIconEngine([base, asking, which] {
        return base ? base->standardIcon(which, nullptr, asking.data()) : QIcon();
      }));
    }
    return QProxyStyle::standardIcon(which, option, widget);
  }
};

}  // namespace

void QtAppearance::applyLight(QApplication& app) {
  if (auto* fusion = QStyleFactory::create("Fusion")) app.setStyle(new AppStyle(fusion));
  QPalette p;
  p.setColor(QPalette::Window, QColor(0xFF, 0xFF, 0xFF));
  p.setColor(QPalette::WindowText, QColor(0x1F, 0x1F, 0x1F));
  p.setColor(QPalette::Base, QColor(0xFF, 0xFF, 0xFF));
  p.setColor(QPalette::AlternateBase, QColor(0xF5, 0xF6, 0xF8));
  p.setColor(QPalette::Text, QColor(0x1F, 0x1F, 0x1F));
  p.setColor(QPalette::Button, QColor(0xF5, 0xF6, 0xF8));
  p.setColor(QPalette::ButtonText, QColor(0x1F, 0x1F, 0x1F));
  p.setColor(QPalette::Highlight, QColor(0x1E, 0x6F, 0xFF));
  p.setColor(QPalette::HighlightedText, QColor(0xFF, 0xFF, 0xFF));
  p.setColor(QPalette::ToolTipBase, QColor(0xFF, 0xFF, 0xFF));
  p.setColor(QPalette::ToolTipText, QColor(0x1F, 0x1F, 0x1F));
  p.setColor(QPalette::PlaceholderText, QColor(0x99, 0x99, 0x99));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xAA, 0xAA, 0xAA));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0xAA, 0xAA, 0xAA));
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0xAA, 0xAA, 0xAA));
  app.setPalette(p);
  QFont font(kDefaultFontFamily);
  font.setPixelSize(kDefaultFontPixelSize);
  app.setFont(font);
}

}  // namespace platform::app

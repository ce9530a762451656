#include "platform/app/qt/QtAppearance.h"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QStyleFactory>

namespace platform::app {

void QtAppearance::applyLight(QApplication& app) {
  if (auto* fusion = QStyleFactory::create("Fusion")) app.setStyle(fusion);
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

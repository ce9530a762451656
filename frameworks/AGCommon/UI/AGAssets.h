// The application's named colours and images ("color_blue", "icon_folder", ...), the one place
// views take them from.
//
// Colours are values of ours. Images are drawn by code at the size asked for (no image files), so
// every named image exists at any size; an unknown name gives a null image and a log line. Views
// record the asset names they set as properties (recordAsset), so tests assert the names, not the
// pixels:
//   AGAssets::recordAsset(label, "textColor", "color_blue");   label->property("ag.textColor") == "color_blue"
//
// Thread-safety: call from the GUI thread.
#pragma once

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

#include <functional>

class QObject;
class QPainter;
class QRectF;
class QWidget;

class AGAssets {
 public:
  // The named colour; an unknown name gives magenta and a log line, so a missing asset shows.
  static QColor color(const QString& name);
  static bool hasColor(const QString& name);
  // The named image at size (logical pixels); null for an unknown name.
  static QPixmap image(const QString& name, QSize size);
  static bool hasImage(const QString& name);
  // Adds a named image drawn by painter into the rectangle asked for (the images a module's bundle
  // brings); a name already known keeps its first drawing.
  static void registerImage(const QString& name, std::function<void(QPainter&, const QRectF&)> painter);
  // The image tinted with a colour (a template image: its shape in that colour).
  static QPixmap tinted(const QPixmap& image, const QColor& color);

  // Gives the widget's text the named colour (recorded as "textColor"), wherever it sits: in a
  // window or inside an item view's cell.
  static void applyTextColor(QWidget* widget, const QString& colorName);
  // The same with a colour value (nothing recorded).
  static void setTextColor(QWidget* widget, const QColor& color);
  // Stores name as the property "ag.<role>" of object.
  static void recordAsset(QObject* object, const char* role, const QString& name);
  static QString recordedAsset(const QObject* object, const char* role);
};

// The reference of the start-up bench: a bare Qt application with one plain window of the size
// given (width, height), shown and painted, its first paint said by the same marker as the
// application's. It runs until it is ended.
#include <QApplication>
#include <QWidget>

#include <cstdlib>

#include "platform/app/qt/FirstPaintMarker.h"

int main(int argc, char** argv) {
  int width = argc > 2 ? std::atoi(argv[1]) : 880;
  int height = argc > 2 ? std::atoi(argv[2]) : 540;
  QApplication app(argc, argv);
  platform::app::FirstPaintMarker::installIfAsked();
  QWidget window;
  window.setWindowTitle("Aegiron");
  window.setFixedSize(width, height);
  window.show();
  return app.exec();
}

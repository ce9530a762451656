// The main of every GUI test binary: an offscreen application object (QtApplication) with the
// application's look, the main queue driven by its event loop, then the tests.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <unistd.h>

#include "platform/app/qt/QtAppearance.h"
#include "platform/app/qt/QtApplication.h"
#include "platform/app/qt/QtMainQueue.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    // Qt's runtime folder, private to the user, as a session would have it.
    QString runtime = QDir::tempPath() + QString("/aegiron-runtime-%1").arg(::getuid());
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
  }
  ::testing::InitGoogleTest(&argc, argv);
  platform::app::QtApplication app(argc, argv);
  platform::app::QtAppearance::applyLight(app);
  platform::app::QtMainQueue::install();
  int result = RUN_ALL_TESTS();
  platform::app::QtMainQueue::uninstall();
  return result;
}

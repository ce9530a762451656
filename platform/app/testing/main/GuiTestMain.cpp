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
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    // Qt's runtime folder, private to the user, as a session would have it.
    QString runtime = QDir::tempPath() + QString("/aegiron-runtime-%1").arg(::getuid());
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    // The offscreen screen of a laptop (1440 by 900) rather than the plugin's 800 by 600, which is
    // narrower than the main window: windows are kept on the screen, and the tests place them as
    // users see them.
    QString config = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR")) + QString("/aegiron-offscreen-%1.json").arg(::getpid());
    QFile file(config);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      file.write(R"({"screens": [{"name": "Aegiron test screen", "x": 0, "y": 0, "width": 1440, "height": 900,)"
                 R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
      file.close();
      qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).toLocal8Bit());
    } else {
      qputenv("QT_QPA_PLATFORM", "offscreen");
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  platform::app::QtApplication app(argc, argv);
  // The screen is made: its description is no longer needed.
  if (QByteArray p = qgetenv("QT_QPA_PLATFORM"); p.startsWith("offscreen:configfile="))
    QFile::remove(QString::fromLocal8Bit(p.mid(21)));
  platform::app::QtAppearance::applyLight(app);
  platform::app::QtMainQueue::install();
  int result = RUN_ALL_TESTS();
  platform::app::QtMainQueue::uninstall();
  return result;
}

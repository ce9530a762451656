// The breadcrumbs of a running application: with the lifecycle bridge installed as the application
// installs it, the windows and pages it shows and its lifecycle reach the shared tracker's log,
// which crash reports attach.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "crashreport/core/FNCEnvironmentInfo.h"
#include "crashreport/core/FNCReachability.h"
#include "crashreport/store/FNCDataManager.h"
#include "crashreport/tracker/FNCVospelTracker.h"
#include "platform/app/Lifecycle.h"
#include "platform/app/qt/QtLifecycle.h"
#include "platform/net/Reachability/NetworkProvider.h"
#include "platform/testing/TempFolder.h"

namespace fennic {
namespace {

// Has no Q_OBJECT, so its Qt meta-object would call it QWidget. The log is nevertheless expected
// to show its full C++ name, with the namespaces.
class AGScanPage : public QWidget {};

TEST(TrackerInTheApplication, ShownWindowsPagesAndTheLifecycleAreInTheLog) {
  const std::string dir = platform::testing::makeTempFolder("fennic-tracker-qt");
  ASSERT_FALSE(dir.empty());
  {
    // The inner block ends the life of the environment info and then of the store, in that order,
    // before the folder is removed.
    FNCDataManager store(dir);
    auto provider = std::make_shared<platform::reachability::FakeNetworkProvider>();
    // The shared tracker listens on the default centre, so no separate centre is passed here.
    auto info = FNCEnvironmentInfo::create(FNCReachability::create("127.0.0.1", provider), nullptr, &store);
    ASSERT_TRUE(info->enableModule());
    auto tracker = FNCVospelTracker::sharedTracker();
    ASSERT_TRUE(tracker->enableModule());

    platform::app::QtLifecycle::install(*qApp);
    platform::app::resetLifecycleForTesting();
    platform::app::postLifecycleNotification(platform::app::LifecycleEvent::WillFinishLaunching);
    platform::app::postLifecycleNotification(platform::app::LifecycleEvent::DidFinishLaunching);
    QWidget window;
    window.setWindowTitle("病毒查杀");
    // The window owns the layout, and the stack and its page become its children, so they are
    // deleted with the window and need no delete here.
    auto* layout = new QVBoxLayout(&window);
    auto* pages = new QStackedWidget;
    pages->addWidget(new AGScanPage);
    layout->addWidget(pages);
    window.show();
    // Lets Qt deliver the events that showing the window has queued; the flush then waits for the
    // lines these produced.
    QApplication::processEvents();
    tracker->flush();

    const std::string log = FNCVospelTracker::trackLog();
    // The space in front of each text is the one that ends the time stamp, so a match means the
    // text starts its line's message.
    EXPECT_NE(log.find(" UIApplication DidFinishLaunching"), std::string::npos) << log;
    EXPECT_NE(log.find(" [ fennic::(anonymous namespace)::AGScanPage ] WillAppear"), std::string::npos) << log;
    EXPECT_NE(log.find(" [ QWidget 病毒查杀 ] WillAppear"), std::string::npos) << log;
    tracker->disableModule();
    info->disableModule();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fennic

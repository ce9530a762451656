#include "App/Main/AGAppMain.h"

#include <QApplication>
#include <QMessageBox>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "App/Main/AGAppServices.h"
#include "App/Main/AGDevelopSettings.h"
#include "App/Main/AGHeldEvents.h"
#include "App/Main/AGLaunchSteps.h"
#include "App/Main/AGMainMenu.h"
#include "App/Main/AGMainWindowController.h"
#include "App/Main/AGSingleInstance.h"
#include "App/Main/AppDelegate.h"
#include "App/Xpc/AGAppLink.h"
#include "Tools/AGPelagon/ZULPelagonInitialize.h"
#include "channel/DornFeature/DornFeature.h"
#include "frameworks/AGCommon/AGAppRunningUtil.h"
#include "frameworks/AGCommon/AGLogUtil.h"
#include "frameworks/AGCommon/AGReport.h"
#include "frameworks/AGCommon/Client/AGAppRunningParams.h"
#include "frameworks/AGCommon/Client/AGStringHelpers.h"
#include "frameworks/AGCommon/UI/AGWindowActivity.h"
#include "platform/app/Lifecycle.h"
#include "platform/app/qt/FirstPaintMarker.h"
#include "platform/app/qt/QtLifecycle.h"
#include "platform/app/qt/QtMainQueue.h"
#include "platform/app/qt/SessionBus.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Log.h"
#include "platform/memory/FreeMemory.h"
#include "platform/proc/Protect.h"
#include "platform/proc/Usage.h"
#include "platform/root/Root.h"

namespace {

constexpr int kAGArenas = 2;
// About what the start allocates on its way to the first paint.
constexpr size_t kAGStartHeap = size_t(1) << 20;

void redirectLog() {
  if (platform::log::redirect(AGLogUtil::logFilePath())) return;
  std::string fallback = platform::root::inHome(getUserHomePath(), "Library/Logs/Aegiron/Aegiron.log");
  if (auto status = platform::log::redirect(fallback); !status)
    AG_LOG("cannot redirect the log to %@: %@", fallback, status.error());
}

// The channel's configuration from the bundle (and the environment the development menu chose),
// before anything reaches the channel; the usage events are its feature records, held back until
// the launch has finished.
void startChannel(AGAppServices& services, const std::shared_ptr<AGHeldEvents>& events) {
  ZULPelagonInitializeOptions options;
  auto defaults = services.userDefaults();
  if (auto name = AGChosenChannelEnvironment(defaults.get())) options.environment = ZULPelagonEnvironmentNamed(*name);
  if (auto configured = ZULPelagonInitialize(options); !configured) {
    AG_LOG("the secure channel is not configured, it stays off: %@", configured.error().localizedDescription());
    return;
  }
  AGReport::setEventSink([events](int64_t eventId) { events->report(eventId); });
}

#ifdef AEGIRON_TEST_WORDS
// Builds for tests (never a release): the launch word "-AGCrashForTest" makes the application
// crash, once it is up and its crash reporting runs, by a fault in a function of its own;
// "-AGCrashAtFirstWindow" makes it crash the same way right after its main window is shown, before
// the steps that follow the window's first paint (the crash reporter's start among them).
constexpr const char* kAGCrashForTestWord = "-AGCrashForTest";
constexpr const char* kAGCrashAtFirstWindowWord = "-AGCrashAtFirstWindow";
int* volatile gAGNowhere = nullptr;

[[gnu::noinline]] void AGCrashForTest(const char* word) {
  AG_LOG("crashing as the launch word %@ asks", word);
  *gAGNowhere = 1;
}

// "-AGCrashOnWorker:<kind>": the same once it is up, on a worker of the global queue, by kind:
// "segv" (a write to nowhere), "bus" (a write past the end of a mapped empty file), "overflow"
// (a recursion without end) or "abort".
constexpr const char* kAGCrashOnWorkerWord = "-AGCrashOnWorker:";

// Recurses without end on purpose: the stack overflow is the crash the launch word asks for.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
[[gnu::noinline]] int AGRecurseForTest(int depth) {
  volatile char frame[512];
  frame[0] = char(depth);
  return AGRecurseForTest(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

[[gnu::noinline]] void AGCrashOnWorkerForTest(const std::string& kind) {
  AG_LOG("crashing as the launch word %@ asks", kAGCrashOnWorkerWord + kind);
  if (kind == "abort") std::abort();
  if (kind == "overflow") (void)AGRecurseForTest(0);
  if (kind == "bus") {
    char path[] = "/tmp/ag-crash-bus-XXXXXX";
    int fd = ::mkstemp(path);
    ::unlink(path);
    auto* p = static_cast<volatile char*>(::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    p[4096] = 1;
  }
  *gAGNowhere = 1;
}

void crashIfAsked(const std::vector<std::string>& args, AppDelegate& delegate) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].rfind(kAGCrashOnWorkerWord, 0) == 0) {
      std::string kind = args[i].substr(std::string_view(kAGCrashOnWorkerWord).size());
      delegate.whenLaunchFinished([kind] { platform::dispatch::Queue::global().async([kind] { AGCrashOnWorkerForTest(kind); }); });
    }
    if (args[i] == kAGCrashAtFirstWindowWord) AGCrashForTest(kAGCrashAtFirstWindowWord);
    if (args[i] == kAGCrashForTestWord)
      delegate.whenLaunchFinished([] { platform::dispatch::Queue::main().async([] { AGCrashForTest(kAGCrashForTestWord); }); });
  }
}
#endif

// A start from the desktop has no terminal to read: the refusal is said in a message box as well,
// when there is a display to show it on.
void showRefusal(int argc, char** argv, const std::string& variable) {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  std::string_view chosen = platform ? platform : "";
  bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  if (!display || chosen.rfind("offscreen", 0) == 0 || chosen.rfind("minimal", 0) == 0) return;
  QApplication app(argc, argv);
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Aegiron"),
                  QStringLiteral("Aegiron 拒绝启动：启动时设置了加载器变量 %1。请去掉该变量后重新打开。").arg(QString::fromStdString(variable)));
  box.setObjectName("refusalBox");
  box.exec();
}

}  // namespace

int AGAppMain(int argc, char** argv, std::shared_ptr<AGAppServices> services) {
  if (platform::proc::printUsageIfAsked(
          argc, argv,
          "usage: Aegiron [<Qt options>]\n"
          "The product's application: the antivirus console and the parental-control mode. One runs per\n"
          "user; a later start brings the running one's window forward.\n"))
    return 0;
  // A signed program, started like the product's other programs: no other process of the user may
  // reach into it, and nothing the loader took from a variable before main may act as it.
  platform::proc::protectProcess();
  // The threads share a few arenas: a thread that worked once at start keeps no heap of its own.
  platform::memory::limitArenas(kAGArenas);
  // What the start fills of the heap before its window shows is made present in one go.
  platform::memory::populateHeapAhead(kAGStartHeap);
  redirectLog();
  if (auto variable = platform::proc::loaderVariableIn()) {
    std::string name = variable->substr(0, variable->find('='));
    AG_LOG("refusing to start: started with the loader variable %@", name);
    std::fprintf(stderr, "Aegiron: refusing to start: started with the loader variable %s\n", name.c_str());
    showRefusal(argc, argv, name);
    return kAGRefusedToStart;
  }
  // One application per user: a later start brings the first one's window forward and ends.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  auto instance = AGSingleInstance::claim(runtime ? runtime : "");
  if (!instance->isFirst()) return 0;
  if (!services) services = std::make_shared<AGAppServices>();
  // Read while the channel, the daemon link and the application are made; the window's first text
  // takes it.
  services->prepareFonts();
  auto events = std::make_shared<AGHeldEvents>([](int64_t eventId) { DornAddFeatureAndReport(eventId); });
  startChannel(*services, events);

  // The daemon link, built once (the manager connects to the daemon) and installed for the pages
  // and the senders; it stays installed until the process ends.
  const AGAppLink link = AGAppLink::make();
  link.install();
  link.manager->connectToDaemonHelper();
  link.manager->connectToDaemon();
  // While the daemon cannot be reached the link is tried again in the background (the helper is
  // asked once per outage to bring the daemon's job up).
  std::weak_ptr<AGAppServices> weakServices = services;
  std::weak_ptr<AGMainXpcManager> weakManager = link.manager;
  link.daemonLink->setHelperPoke([weakManager] {
    if (auto manager = weakManager.lock()) manager->connectToDaemonHelper();
  });
  link.daemonLink->setTester([weakServices] {
    auto s = weakServices.lock();
    return s && s->runConnectionTest();
  });
  if (!AGAppRunningUtil::sharedInstance().userHomeDir()) AGAppRunningUtil::sharedInstance().setUserHomeDir(getUserHomePath());

  std::vector<std::string> args(argv, argv + argc);
  for (int i = 0; i < argc; ++i) AG_LOG("args[%d] %s", i, argv[i]);
  if (auto word = AGStartParamFromArguments(args)) AGAppRunningParams::sharedInstance().setStartParamStr(*word);

  QApplication app(argc, argv);
  QApplication::setApplicationName("Aegiron");
  QApplication::setQuitOnLastWindowClosed(false);  // closing the main window quits, nothing else
  // The menu bar may ask the session bus (see below): connected while the window is built.
  platform::app::connectSessionBusAhead();
  platform::app::FirstPaintMarker::installIfAsked();  // start-up timing, when asked for
  platform::app::QtMainQueue::install();
  platform::app::QtLifecycle::install(app);

  auto delegate = std::make_unique<AppDelegate>(services);
  delegate->lookForMonitorAhead();
  QObject::connect(&app, &QCoreApplication::aboutToQuit, delegate.get(), [&] { delegate->applicationWillTerminate(); });

  platform::app::postLifecycleNotification(platform::app::LifecycleEvent::WillFinishLaunching);
  delegate->applicationWillFinishLaunching();
  // The menu is made in the look just set (made before, it would be laid out once in the default
  // style and font and again in these), once the bus it may ask is connected: when the main window
  // is made. Where the desktop has no menu bar of its own, it goes in that window before the
  // window shows, so the window is shown at its final size.
  std::unique_ptr<QMenuBar> menu;
  auto makeMenu = [&] {
    platform::app::waitForSessionBusAhead();
    menu.reset(AGMainMenu::build(delegate.get()));
  };
  delegate->whenMainWindowMade([&](AGMainWindowController& main) {
    makeMenu();
    if (!menu->isNativeMenuBar()) main.adoptMenuBar(menu.release());
  });
  delegate->applicationDidFinishLaunching();
  if (!menu && !delegate->mainWindowController()) makeMenu();  // no main window: the menu alone
  platform::app::postLifecycleNotification(platform::app::LifecycleEvent::DidFinishLaunching);
  // What the start allocated and freed goes back to the system once the start has gone quiet.
  platform::memory::FreeMemoryReturner freeMemory;
  delegate->whenLaunchFinished([events, &freeMemory] {
    platform::memory::endHeapAhead();
    // From then on a large block (a back end's answer of megabytes, its decoded message) has a
    // mapping of its own, given back when it is freed, instead of staying in the heap for good.
    platform::memory::returnLargeBlocks();
    events->open();
    freeMemory.noteWork();
  });
#ifdef AEGIRON_TEST_WORDS
  crashIfAsked(args, *delegate);
#endif

  instance->listen([&delegate] {
    if (AGMainWindowController* main = delegate ? delegate->mainWindowController() : nullptr) agMakeKeyAndFront(main->window());
  });

  int result = app.exec();
  instance.reset();
  link.daemonLink->setTester(nullptr);
  menu.reset();
  delegate.reset();
  platform::app::QtMainQueue::uninstall();
  return result;
}

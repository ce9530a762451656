// The parental-control window of the running application, on a display of the test's own with a
// window manager (offscreen only where no X server starts), under a temporary root: the
// signed application (with its test driver) opens the window from its header bar, asks the test back
// end for the bind page's code over its channel, and asks the monitor stand-in, through the real
// daemon, to poll the binding; the monitor asks the back end, where the test binds the device; the
// permission guide follows (in the window on newer systems, in a window of its own on older ones),
// its filter step goes to the monitor, its Automation step (Linux has none) opens nothing, and the mode's page
// ends it. A binding that does not come in time closes the code window after its toast.
#include <algorithm>
#include <thread>
#include <gtest/gtest.h>
#include "aegiron_build_paths.h"

#include <QBuffer>
#include <QImage>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "App/Testing/ChannelSettings.h"
#include "frameworks/AGCommon/AGPCMCommonManager.h"
#include "frameworks/AGCommon/Client/AGDateHelpers.h"
#include "frameworks/AGCommon/Client/AGStringHelpers.h"
#include "peers/AGMonitor/support/PeerSupport.h"
#include "peers/backend/testing/BackendServer.h"
#include "platform/fs/FileSystem.h"
#include "platform/testing/TempFolder.h"
#include "platform/testing/Testing.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/plist/Plist.h"
#include "tests/integration/DaemonFixture.h"
#include "tests/integration/x/XWindows.h"

namespace fs = std::filesystem;
using integration::DaemonFixture;
using platform::Dictionary;
using platform::Value;

namespace {

constexpr const char* kGUID = "GUID-PCM-WINDOW-1";
constexpr const char* kBindPage = "page-bind/bind/index";
const QRgb kCodeColour = qRgb(20, 40, 200);

std::string screenshots() {
  const char* dir = std::getenv("AEGIRON_SCREENSHOT_DIR");
  std::string folder = dir && *dir ? dir : std::string(AEGIRON_BINARY_DIR) + "/screenshots";
  fs::create_directories(folder);
  return folder;
}

// A code of one colour, so that the window's picture can be told apart from any other.
std::string seededCode() {
  QImage image(116, 116, QImage::Format_RGB32);
  image.fill(kCodeColour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toBase64().toStdString();
}

class PCMWindowDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = backend::BackendServer::start(backend::buildOptions(serverDir.path()));
    ASSERT_TRUE(started) << started.error().description();
    server = std::move(started.value());
    // The device's GUID is known before the application registers, and the bind page's code is ours.
    ASSERT_EQ(server->post("/seed", std::string(R"({"nextGuids":[")") + kGUID + R"("],"qr":[{"guid":")" + kGUID +
                                        R"(","page":")" + kBindPage + R"(","png":")" + seededCode() + R"("}]})")
                  .status,
              200);
    ASSERT_TRUE(fx.startDaemon());
    display = std::make_unique<integration::TestDisplay>(fx.path("/var/display"));
    fs::create_directories(fx.path("/Users/demo/Library"));
    fs::create_directories(fx.path("/Library/Application Support/Aegiron"));
    ASSERT_TRUE(platform::plist::writeFile(
        fx.path("/Library/Application Support/Aegiron/AGSharedState.plist"),
        Value(Dictionary{{"Update", Value(Dictionary{{"versionQueryUrl", "http://127.0.0.1:1/version"}})}}),
        platform::plist::Format::Xml));
    ASSERT_NO_THROW(fx.installBundle("/Applications/Aegiron.app/Contents/Library/LoginItems/AGMonitor.app",
                                     "com.veltrano.Aegiron.monitor", "AGMonitor", AG_MONITOR_EXECUTABLE));
    // The desktop's opener records what it is asked to open.
    fs::create_directories(fx.path("/testbin"));
    std::ofstream(fx.path("/testbin/xdg-open")) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened() << "'\n";
    fs::permissions(fx.path("/testbin/xdg-open"), fs::perms::owner_all);
  }
  void TearDown() override {
    if (app) app->stop();
    integration::LogWatcher monitorRecord(peer::recordPathFor("AGMonitor"));
    if (fs::exists(peer::recordPathFor("AGMonitor"))) {
      (void)platform::notify::DistributedNotificationCenter::defaultCenter().post(
          peer::commandNotificationFor("AGMonitor"), {}, Dictionary{{"command", "exit"}});
      monitorRecord.waitFor([](const std::vector<std::string>& lines) { return !lines.empty() && lines.back() == "exit"; });
    }
  }
  std::string opened() const { return fx.path("/testbin/opened.txt"); }
  // What the monitor stand-in received and answered, for a failure's message.
  static std::string monitorRecord() {
    std::ifstream in(peer::recordPathFor("AGMonitor"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A test command to the monitor stand-in, done once the monitor recorded it.
  void monitorCommand(const Dictionary& info) {
    integration::LogWatcher record(peer::recordPathFor("AGMonitor"));
    size_t before = record.messages().size();
    std::string name = *info["command"].asString();
    ASSERT_TRUE(platform::notify::DistributedNotificationCenter::defaultCenter().post(peer::commandNotificationFor("AGMonitor"),
                                                                                        {}, info));
    ASSERT_TRUE(record.waitFor([&](const std::vector<std::string>& lines) {
      for (size_t i = before; i < lines.size(); ++i)
        if (lines[i] == "command " + name) return true;
      return false;
    }));
  }

  // The monitor polls the back end for the device every 0.1 s and gives up after timeout seconds.
  void pollScript(double timeout) {
    ASSERT_TRUE(peer::writeScript("AGMonitor", Dictionary{{"bindPoll", Value(Dictionary{{"backend", server->controlAddress()},
                                                                                        {"guid", kGUID},
                                                                                        {"interval", 0.1},
                                                                                        {"timeout", timeout}})}}));
  }
  // Starts the signed application with its driver, its channel pointing at the back end, on the
  // given system version; waits until the channel registered the device.
  void startApp(const std::string& osVersion) {
    std::string resources = fx.path("/Applications/Aegiron.app/Contents/Resources");
    fs::create_directories(resources);
    ASSERT_TRUE(platform::plist::writeFile(resources + "/channel.plist", Value(channelSettingsFor(*server)),
                                           platform::plist::Format::Xml));
    int since = server->journalLast();
    std::string exe;
    ASSERT_NO_THROW(exe = fx.installBundle("/Applications/Aegiron.app", "com.veltrano.Aegiron", "Aegiron",
                                           AG_APP_PROBE_EXECUTABLE));
    platform::proc::SpawnOptions options;
    options.path = exe;
    options.argv = {exe};
    options.environment = std::vector<std::string>{"AEGIRON_ROOT=" + fx.root(), "AEGIRON_CONSOLE_USER=demo", "XDG_RUNTIME_DIR=" + fx.path("/var/run"),
                                                   "PATH=" + fx.path("/testbin") + ":/usr/bin:/bin",
                                                   "HOME=" + fx.path("/Users/demo"), "AEGIRON_OS_VERSION=" + osVersion};
    options.environment->insert(options.environment->end(), display->environment().begin(), display->environment().end());
    options.stdinMode = platform::proc::Stdio::Pipe;
    options.stdoutMode = platform::proc::Stdio::Pipe;
    auto child = platform::proc::Child::spawn(std::move(options));
    ASSERT_TRUE(child);
    app = std::make_unique<integration::ClientProcess>(child.value(), exe);
    ASSERT_TRUE(app->waitForLine("ready"));
    ASSERT_FALSE(server->waitJournal("kind=item&cmd=3", 1, integration::kWait, since).empty()) << "no registration";
    // The monitor the application launched is connected to the daemon, as the one started at login is
    // by the time a user opens the window; the daemon keeps no message for a node not connected.
    integration::LogWatcher record(peer::recordPathFor("AGMonitor"));
    ASSERT_TRUE(record.waitFor([](const std::vector<std::string>& lines) {
      return std::find(lines.begin(), lines.end(), "daemon OK") != lines.end();
    })) << monitorRecord();
  }
  std::string ui(const std::string& command) {
    auto line = app->ask(command, "ui");
    if (!line) return "no answer";
    return line->rfind("ui ", 0) == 0 ? line->substr(3) : *line;
  }
  ::testing::AssertionResult uiUntil(const std::string& command, const std::string& expected) {
    std::string last;
    if (platform::testing::eventually([&] { return (last = ui(command)) == expected; }, integration::kWait))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the last answer: " << last;
  }
  // The mode on, bound to the guardian U-7 for the child 小明, and the application started.
  void startBound() {
    AGPCMBindInfo info;
    info.unionID = "U-7";
    info.childName = "小明";
    info.nickName = "妈妈";
    ASSERT_TRUE(AGPCMCommonManager().setState(true, info));
    startApp("12.0");
  }
  ::testing::AssertionResult shown(const std::string& path, const std::string& parent = {}) {
    return display->shown([this](const std::string& command) { return ui(command); }, path, parent);
  }
  // The whole screen as the display shows it, into the screenshots.
  void screen(const std::string& name) {
    std::string file = screenshots() + "/" + name + ".png";
    EXPECT_EQ(ui("screen " + file), "grabbed " + file);
  }
  // Until the widget is hidden or gone.
  bool goneUntil(const std::string& path) {
    return platform::testing::eventually([&] {
      std::string answer = ui("visible " + path);
      return answer == "visible 0" || answer == "ui-error no widget " + path;
    }, integration::kWait);
  }
  void grab(const std::string& path, const std::string& name) {
    std::string file = screenshots() + "/" + name + ".png";
    EXPECT_EQ(ui("grab " + path + " " + file), "grabbed " + file);
  }
  // A window's frame and flags: {x, y, w, h, modality, movable}.
  std::vector<int> geometry(const std::string& path) {
    std::istringstream in(ui("geometry " + path));
    std::string word;
    in >> word;
    std::vector<int> out;
    for (int v; in >> v;) out.push_back(v);
    return out;
  }
  static std::pair<int, int> centreOf(const std::vector<int>& g) {
    return g.size() >= 4 ? std::pair{g[0] + g[2] / 2, g[1] + g[3] / 2} : std::pair{-1, -1};
  }
  // From the header's item to the QR window with the back end's code on it.
  void openCodeWindow() {
    ASSERT_TRUE(uiUntil("visible pcmHeaderView", "visible 1"));
    ASSERT_EQ(ui("click pcmHeaderView"), "clicked");
    ASSERT_TRUE(uiUntil("visible AGPCMWindowController", "visible 1"));
    EXPECT_TRUE(shown("AGPCMWindowController"));
    EXPECT_EQ(ui("text AGPCMGuideView/titleLabel"), "text 全方位守护孩子健康成长");
    grab("AGPCMWindowController", "app-pcm-introduction");

    // Without the agreement: its toast on the window, and no code window.
    ASSERT_EQ(ui("click AGPCMGuideView/enableButton"), "clicked");
    auto pcm = geometry("AGPCMWindowController");
    auto [cx, cy] = centreOf(pcm);
    EXPECT_EQ(ui("lasttoast"), "lasttoast 0 " + std::to_string(cx) + " " + std::to_string(cy) +
                                   " AGPCMWindowController 请先同意《使用协议》，《隐私保护指引》和《儿童隐私保护声明》");
    EXPECT_EQ(ui("visible AGPCMQRCodeViewController"), "ui-error no widget AGPCMQRCodeViewController");

    // With it: the code window, 350 by 350 on the window's centre, modal and fixed, with the code.
    ASSERT_EQ(ui("click AGPCMGuideView/checkbox"), "clicked");
    ASSERT_EQ(ui("click AGPCMGuideView/enableButton"), "clicked");
    ASSERT_TRUE(uiUntil("visible AGPCMQRCodeViewController/imageView", "visible 1"));
    EXPECT_TRUE(shown("AGPCMQRCodeViewController", "AGPCMWindowController"));
    screen("screen-pcm-bind-code");
    auto code = geometry("AGPCMQRCodeViewController");
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(code[2], 350);
    EXPECT_EQ(code[3], 350);
    EXPECT_EQ(centreOf(code), centreOf(pcm));
    EXPECT_EQ(code[4], int(Qt::WindowModal));
    EXPECT_EQ(code[5], 0) << "the code window can be moved";
    EXPECT_EQ(ui("text AGPCMQRCodeViewController/titleLabel"), "text 请家长使用Natter扫码开启功能");
    // One file per test: the tests that open the code window run side by side.
    std::string file = screenshots() + "/app-pcm-qrcode-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png";
    ASSERT_EQ(ui("grab AGPCMQRCodeViewController " + file), "grabbed " + file);
    QImage shown(QString::fromStdString(file));
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown.pixel(175, 350 - 68 - 85), kCodeColour) << "the back end's code is not the one shown";
    auto asked = server->journal("kind=item&cmd=4840");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find(kBindPage), std::string::npos);
    EXPECT_NE(asked[0].find(kGUID), std::string::npos);
  }
  // The guardian binds the device at the back end.
  void bind() {
    ASSERT_EQ(server->post("/seed", std::string(R"({"unions":[{"unionId":"U-7","nickName":"妈妈","childName":"小明"}],)") +
                                        R"("bindings":[{"guid":")" + kGUID + R"(","unionId":"U-7"}]})")
                  .status,
              200);
  }
  // The addresses the desktop was asked to open, once there are at least `expected` (the opener
  // runs apart from the application) or the wait is over.
  std::vector<std::string> openedAddresses(size_t expected = 1) const {
    std::vector<std::string> out;
    platform::testing::eventually(
        [&] {
          out.clear();
          std::ifstream in(opened());
          for (std::string line; std::getline(in, line);) out.push_back(line);
          return out.size() >= expected;
        },
        integration::kWait);
    return out;
  }
  bool logged(const std::string& text) {
    return integration::LogWatcher(fx.path("/Library/Logs/Aegiron/Aegiron.log")).waitForLine(text);
  }

  platform::testing::TempDir serverDir;
  std::unique_ptr<backend::BackendServer> server;
  DaemonFixture fx;
  std::unique_ptr<integration::TestDisplay> display;
  std::unique_ptr<integration::ClientProcess> app;
};

}  // namespace

TEST_F(PCMWindowDaemonTest, OnANewerSystemTheBindingLeadsThroughTheGuideInTheWindowToTheModesPage) {
  pollScript(60);
  startApp("12.0");
  openCodeWindow();
  bind();
  // The monitor saw the binding: the guide takes the introduction's place in the window.
  ASSERT_TRUE(uiUntil("visible AGPCMWindowController/AGPCMPermissionView", "visible 1"));
  EXPECT_NE(ui("visible AGPCMQRCodeViewController"), "visible 1") << "the code window stays";
  EXPECT_TRUE(AGPCMCommonManager().isEnabled());
  EXPECT_EQ(ui("text AGPCMPermissionView/titleLabel"), "text 仅需1步，开启您的守护之旅");
  // The child sees the guide in the window that stays on screen.
  EXPECT_TRUE(shown("AGPCMWindowController"));
  screen("screen-pcm-guide-after-binding");
  grab("AGPCMWindowController", "app-pcm-newer-guide-step1");

  // The filter step: the monitor switches the filter on; the steps jump to the fourth.
  ASSERT_EQ(ui("click AGPCMPermissionView/enableButton"), "clicked");
  ASSERT_TRUE(uiUntil("visible AGPCMPermissionView/stepIndexView3/imageView", "visible 1"));
  EXPECT_EQ(ui("visible AGPCMPermissionView/stepIndexView4/imageView"), "visible 0");
  grab("AGPCMWindowController", "app-pcm-newer-guide-step4");

  // The Automation step, which Linux has not: done without handing anything to the desktop.
  ASSERT_EQ(ui("click AGPCMPermissionView/enableButton"), "clicked");
  ASSERT_TRUE(uiUntil("text AGPCMPermissionView/titleLabel", "text 青少年守护开启成功"));
  EXPECT_TRUE(openedAddresses().empty());
  EXPECT_EQ(ui("text AGPCMPermissionView/enableButton"), "text 好的");
  grab("AGPCMWindowController", "app-pcm-newer-guide-success");

  // "好的": the mode is on, so the window shows the mode's page.
  ASSERT_EQ(ui("click AGPCMPermissionView/enableButton"), "clicked");
  ASSERT_TRUE(uiUntil("visible AGPCMWindowController/AGPCMMainViewController", "visible 1"));
  grab("AGPCMWindowController", "app-pcm-main");
  for (int event : {3004, 3002, 3003, 3010, 3011, 3012, 3024})
    EXPECT_TRUE(logged("usage report: event " + std::to_string(event))) << event;
}

TEST_F(PCMWindowDaemonTest, OnAnOlderSystemTheGuideHasAWindowOfItsOwnInFrontOfTheIntroduction) {
  pollScript(60);
  startApp("10.15.7");
  openCodeWindow();
  bind();
  ASSERT_TRUE(uiUntil("visible AGCommonTipsWindow/AGPCMAutomanticPermissionView", "visible 1"));
  EXPECT_EQ(ui("visible AGPCMWindowController/AGPCMGuideView"), "visible 1");
  EXPECT_TRUE(shown("AGCommonTipsWindow", "AGPCMWindowController"));
  auto tips = geometry("AGPCMAutomanticPermissionView");
  ASSERT_EQ(tips.size(), 6u);
  EXPECT_EQ(tips[2], 435);
  EXPECT_EQ(tips[3], 342);
  EXPECT_EQ(centreOf(tips), centreOf(geometry("AGPCMWindowController")));
  EXPECT_EQ(ui("text AGPCMAutomanticPermissionView/titleLabel"), "text Linux无自动化权限，网页访问时长由监控程序统计，无需授权");
  grab("AGPCMAutomanticPermissionView", "app-pcm-older-guide-automation");

  ASSERT_EQ(ui("click AGPCMAutomanticPermissionView/enableButton"), "clicked");
  ASSERT_TRUE(uiUntil("text AGPCMAutomanticPermissionView/titleLabel", "text 青少年守护开启成功"));
  EXPECT_TRUE(openedAddresses().empty());  // no settings pane to open here
  grab("AGPCMAutomanticPermissionView", "app-pcm-older-guide-success");

  // "好的" ends the guide: its window closes and the parental-control window shows the mode's page.
  ASSERT_EQ(ui("click AGPCMAutomanticPermissionView/enableButton"), "clicked");
  ASSERT_TRUE(uiUntil("visible AGPCMWindowController/AGPCMMainViewController", "visible 1"));
  EXPECT_NE(ui("visible AGCommonTipsWindow"), "visible 1");
}

TEST_F(PCMWindowDaemonTest, ABindingThatDoesNotComeInTimeToastsAndClosesTheCodeWindow) {
  pollScript(3);
  startApp("12.0");
  openCodeWindow();
  // The monitor gives up: the toast, then the code window closes; the introduction stays.
  ASSERT_TRUE(uiUntil("toasts", "toasts 2 2 绑定Natter超时，请重试")) << monitorRecord();
  ASSERT_TRUE(uiUntil("visible AGPCMQRCodeViewController", "visible 0"));
  EXPECT_EQ(ui("visible AGPCMWindowController/AGPCMGuideView"), "visible 1");
  // The parental-control window takes input again, and is on screen.
  EXPECT_TRUE(uiUntil("modal", "modal -"));
  EXPECT_TRUE(shown("AGPCMWindowController"));
  EXPECT_FALSE(AGPCMCommonManager().isEnabled());
}

TEST_F(PCMWindowDaemonTest, TheMainPageShowsTheMonitorsWeekCountAndReminderAndClosesWhenTheModeEnds) {
  // The mode is on with a binding; the monitor has counted this week's days before today.
  startBound();
  ASSERT_TRUE(integration::LogWatcher(peer::recordPathFor("AGMonitor")).waitFor([](const std::vector<std::string>& lines) {
    for (auto& l : lines)
      if (l.rfind("launch", 0) == 0) return true;
    return false;
  })) << "the application did not launch the monitor";
  platform::Date now = platform::Date::now();
  int today = agdate::dornDayOfWeek(now);
  platform::Date first = agdate::dornFirstDateOfWeek(now);
  const int64_t earlier[] = {1800, 0, 5400, 3600, 600, 7200};
  int64_t sum = 0, days = 0;
  for (int i = 0; i < today; ++i) {
    int64_t seconds = earlier[i];
    if (seconds > 0) {
      monitorCommand(Dictionary{{"command", "usage"}, {"seconds", seconds}, {"day", agdate::dornDateString3(agdate::dornDateByAddingDays(first, i))}});
      sum += seconds;
      ++days;
    }
  }
  monitorCommand(Dictionary{{"command", "usage"}, {"seconds", int64_t(2 * 3600 + 5 * 60)}});
  monitorCommand(Dictionary{{"command", "filtered"}, {"count", uint64_t(1234)}});
  monitorCommand(Dictionary{{"command", "restInterval"}, {"seconds", int64_t(2700)}});

  ASSERT_TRUE(uiUntil("visible pcmHeaderView", "visible 1"));
  ASSERT_EQ(ui("click pcmHeaderView"), "clicked");
  const std::string page = "AGPCMWindowController/AGPCMMainViewController";
  ASSERT_TRUE(uiUntil("visible " + page, "visible 1"));
  EXPECT_EQ(ui("text " + page + "/headerView/childNameLabel"), "text 小明");
  EXPECT_EQ(ui("text " + page + "/headerView/familyNameLabel"), "text 妈妈在关注这台设备");

  // The week with today selected; today's time and the average of the earlier days with usage.
  const std::string card = page + "/timeUsagedCardView";
  ASSERT_TRUE(uiUntil("text " + card + "/titleLabel", "text 今日使用时长"));
  ASSERT_TRUE(uiUntil("text " + card + "/monthLabel", "text " + agdate::dornReadableDateStringWithFormat(now, "yyyy年MM月")));
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(ui("text " + card + "/dayLabel" + std::to_string(i)),
              "text " + agdate::dornReadableDateStringWithFormat(agdate::dornDateByAddingDays(first, i), "dd"));
  // Today's usage grows while the monitor counts; it was 2 h 5 min when the test set it.
  std::string thatDay;
  EXPECT_TRUE(platform::testing::eventually(
      [&] { return (thatDay = ui("text " + card + "/thatDayTimeUsagedLabel")).rfind("text 2小时", 0) == 0; },
      integration::kWait))
      << thatDay;
  int64_t average = days ? sum / days : 0;
  std::string averageText = average == 0 ? "" : average < 3600 ? "本周平均：" + std::to_string(average / 60) + "分钟"
                                                                : "本周平均：" + std::to_string(average / 3600) + "小时" +
                                                                      std::to_string(average % 3600 / 60) + "分钟";
  if (days) EXPECT_EQ(ui("text " + card + "/averageTimeUsagedLabel"), "text " + averageText);
  else EXPECT_EQ(ui("text " + card + "/averageTimeUsagedLabel").rfind("text 本周平均：2小时", 0), 0u);

  // The reminder; the filter not yet authorised, its link; authorising it shows "999+".
  const std::string filter = page + "/urlFilterCardView";
  ASSERT_TRUE(uiUntil("text " + page + "/restRemindCardView/countLabel", "text 45分钟提醒一次"));
  EXPECT_EQ(ui("text " + page + "/restRemindCardView/detailLabel"), "text 已开启");
  ASSERT_TRUE(uiUntil("text " + filter + "/detailLabel", "text 需授权后使用"));
  EXPECT_EQ(ui("visible " + filter + "/toEnabledLabel"), "visible 1");
  grab("AGPCMWindowController", "app-pcm-main-filter-disabled");
  ASSERT_EQ(ui("click " + filter + "/toEnabledLabel"), "clicked");
  ASSERT_TRUE(uiUntil("visible AGCommonTipsWindow/AGPCMPermissionView", "visible 1"));
  EXPECT_TRUE(shown("AGCommonTipsWindow", "AGPCMWindowController"));
  ASSERT_EQ(ui("click AGCommonTipsWindow/AGPCMPermissionView/enableButton"), "clicked");
  ASSERT_TRUE(uiUntil("text " + filter + "/detailLabel", "text 已拦截"));
  EXPECT_EQ(ui("text " + filter + "/countLabel"), "text 999+次");
  EXPECT_EQ(ui("visible " + filter + "/toEnabledLabel"), "visible 0");
  ASSERT_EQ(ui("click AGCommonTipsWindow/AGPCMPermissionView/skipButton"), "clicked");
  ASSERT_TRUE(uiUntil("visible AGCommonTipsWindow", "ui-error no widget AGCommonTipsWindow"));
  grab("AGPCMWindowController", "app-pcm-main-with-data");

  // The reminder's "设置": its code window over the page, drawn; closed, the page takes input again.
  ASSERT_EQ(ui("click " + page + "/restRemindCardView/setttingLabel"), "clicked");
  ASSERT_TRUE(uiUntil("visible AGPCMQRCodeViewController/titleLabel", "visible 1"));
  EXPECT_TRUE(shown("AGPCMQRCodeViewController", "AGPCMWindowController"));
  EXPECT_NE(ui("modal"), "modal -") << "the code is not modal to the page";
  ASSERT_EQ(ui("close AGPCMQRCodeViewController"), "closed");
  EXPECT_TRUE(uiUntil("modal", "modal -"));
  EXPECT_TRUE(logged("usage report: event 3005"));

  // The guardian unbinds: the monitor ends the mode and the window closes.
  monitorCommand(Dictionary{{"command", "unbind"}});
  ASSERT_TRUE(goneUntil("AGPCMWindowController"));
}

namespace {

// The regular files below a folder that are not programs, whose bytes contain one of the needles.
std::vector<std::string> filesHolding(const std::string& folder, const std::vector<std::string>& needles) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.rfind("\x7f" "ELF", 0) == 0) continue;
    for (auto& n : needles)
      if (bytes.find(n) != std::string::npos) out.push_back(it->path().string() + " holds " + n);
  }
  return out;
}

}  // namespace

TEST_F(PCMWindowDaemonTest, TheLetterAndLeavingTheModeByTheGuardiansPassword) {
  const std::string right = "924613", wrong = "572038";
  ASSERT_EQ(server->post("/seed", std::string(R"({"unions":[{"unionId":"U-7","nickName":"妈妈","childName":"小明",)") +
                                      R"("letter":"宝贝：\\n好好学习","password":")" + right + R"("}],)" +
                                      R"("bindings":[{"guid":")" + kGUID + R"(","unionId":"U-7"}]})")
                .status,
            200);
  startBound();
  ASSERT_TRUE(uiUntil("visible pcmHeaderView", "visible 1"));
  ASSERT_EQ(ui("click pcmHeaderView"), "clicked");
  const std::string page = "AGPCMWindowController/AGPCMMainViewController";
  ASSERT_TRUE(uiUntil("visible " + page, "visible 1"));

  // The guardian's letter, once fetched; the page dimmed behind it.
  ASSERT_TRUE(logged("preloadLetterContent error=<null>"));
  ASSERT_EQ(ui("click " + page + "/headerView/letterImageView"), "clicked");
  ASSERT_TRUE(uiUntil("visible AGPCMLetterViewController", "visible 1"));
  EXPECT_TRUE(shown("AGPCMLetterViewController", "AGPCMWindowController"));
  EXPECT_EQ(ui("text AGPCMLetterViewController/contentLabel"), "text 宝贝：\\n好好学习");
  EXPECT_EQ(ui("text AGPCMLetterViewController/nameLabel"), "text 来自妈妈");
  EXPECT_EQ(ui("visible " + page + "/letterMaskView"), "visible 1");
  grab("AGPCMLetterViewController", "app-pcm-letter");
  ASSERT_EQ(ui("close AGPCMLetterViewController"), "closed");
  EXPECT_TRUE(goneUntil(page + "/letterMaskView"));
  EXPECT_TRUE(logged("usage report: event 3017"));

  // An empty letter: the window opened again shows the built-in one.
  ASSERT_EQ(server->post("/seed", R"({"unions":[{"unionId":"U-7","letter":""}]})").status, 200);
  ASSERT_EQ(ui("close AGPCMWindowController"), "closed");
  ASSERT_TRUE(goneUntil("AGPCMWindowController"));
  integration::LogWatcher appLog(fx.path("/Library/Logs/Aegiron/Aegiron.log"));
  size_t fetches = 0;
  for (auto& l : appLog.messages()) fetches += l.find("preloadLetterContent error=<null>") != std::string::npos;
  ASSERT_EQ(ui("click pcmHeaderView"), "clicked");
  ASSERT_TRUE(uiUntil("visible " + page, "visible 1"));
  ASSERT_TRUE(appLog.waitFor([&](const std::vector<std::string>& lines) {
    size_t n = 0;
    for (auto& l : lines) n += l.find("preloadLetterContent error=<null>") != std::string::npos;
    return n > fetches;
  }));
  ASSERT_EQ(ui("click " + page + "/headerView/letterImageView"), "clicked");
  ASSERT_TRUE(uiUntil("visible AGPCMLetterViewController", "visible 1"));
  EXPECT_EQ(ui("text AGPCMLetterViewController/contentLabel").rfind("text 亲爱的宝贝，爸爸妈妈想要更好地了解你", 0), 0u);
  grab("AGPCMLetterViewController", "app-pcm-letter-built-in");
  ASSERT_EQ(ui("close AGPCMLetterViewController"), "closed");

  // The way out: the unbind code offers the password.
  ASSERT_EQ(ui("click " + page + "/exitEntranceView"), "clicked");
  ASSERT_TRUE(uiUntil("visible AGPCMUnbindCodeViewController/passwordButton", "visible 1"));
  EXPECT_EQ(ui("text AGPCMUnbindCodeViewController/passwordButton"), "text 使用家长密码进行验证 >");
  EXPECT_EQ(ui("text AGPCMUnbindCodeViewController/titleLabel"), "text 退出青少年守护需要爸爸妈妈扫码关闭");
  EXPECT_TRUE(shown("AGPCMUnbindCodeViewController", "AGPCMWindowController"));
  screen("screen-pcm-unbind-code");
  grab("AGPCMUnbindCodeViewController", "app-pcm-unbind-code");
  ASSERT_EQ(ui("click AGPCMUnbindCodeViewController/passwordButton"), "clicked");
  ASSERT_TRUE(uiUntil("visible AGPCMUnbindPasswordViewController", "visible 1"));
  EXPECT_NE(ui("visible AGPCMUnbindCodeViewController"), "visible 1");
  EXPECT_TRUE(shown("AGPCMUnbindPasswordViewController", "AGPCMWindowController"));
  screen("screen-pcm-unbind-password");
  grab("AGPCMUnbindPasswordViewController", "app-pcm-unbind-password");

  // A wrong password, and a keystroke too many: its toast, the mode stays, the entry is empty.
  int since = server->journalLast();
  ASSERT_EQ(ui("keys AGPCMUnbindPasswordViewController/inputView/pinField0 " + wrong + "7"), "typed");
  ASSERT_TRUE(uiUntil("toasts", "toasts 1 2 解绑密码错误，请重试"));
  EXPECT_TRUE(AGPCMCommonManager().isEnabled());
  EXPECT_EQ(ui("visible AGPCMUnbindPasswordViewController"), "visible 1");
  EXPECT_EQ(ui("text AGPCMUnbindPasswordViewController/inputView/pinField0"), "text ");

  // The right one: the back end unbinds, the mode ends, the window closes; opened again it introduces.
  ASSERT_EQ(ui("keys AGPCMUnbindPasswordViewController/inputView/pinField0 " + right), "typed");
  ASSERT_FALSE(server->waitJournal("kind=item&cmd=4843&unbound=" + std::string(kGUID), 1, integration::kWait, since).empty())
      << "the back end did not unbind";
  ASSERT_TRUE(goneUntil("AGPCMWindowController"));
  EXPECT_FALSE(AGPCMCommonManager().isEnabled());
  ASSERT_EQ(ui("click pcmHeaderView"), "clicked");
  ASSERT_TRUE(uiUntil("visible AGPCMWindowController/AGPCMGuideView", "visible 1"));
  EXPECT_TRUE(logged("usage report: event 3006"));

  // Neither password nor its digest is in a log, a file under the root or a breadcrumb.
  app->stop();
  app.reset();
  EXPECT_EQ(filesHolding(fx.root(), {right, wrong, md5String(right), md5String(wrong)}), std::vector<std::string>{});
  EXPECT_FALSE(filesHolding(fx.root(), {"will unbind natter device"}).empty()) << "the search misses the application's log";
}

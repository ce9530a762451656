// The quarantine window's rows and batches, and the version panel's markers, without a display.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "App/AntiVirus/Session/AGQuarantineList.h"
#include "App/AntiVirus/Session/AGVersionPanel.h"
#include "App/Testing/TestRoot.h"
#include "frameworks/AGCommon/Client/AGSharedState.h"
#include "frameworks/AGCommon/Client/AGUpdateManager.h"
#include "platform/fs/FileSystem.h"
#include "platform/plist/Plist.h"
#include "platform/root/Root.h"

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

// Two calls with one path give separate objects with equal path, md5 text and add time. The tests
// rely on that: a list or an answer has to match the rows by content, since the pointers differ.
std::shared_ptr<AGQuarantineFileMessage> file(const std::string& path) {
  auto f = std::make_shared<AGQuarantineFileMessage>();
  f->origPath = path;
  f->origMd5 = "md5-of-" + path;
  f->addTime = platform::Date::fromUnix(1700000000);
  return f;
}

// The daemon's list: fresh objects each time, as a decoded 250 brings them.
Array list(const std::vector<std::string>& paths) {
  Array out;
  for (auto& p : paths) out.emplace_back(Value(file(p)));
  return out;
}

// The message carries a file object of its own, so handleResult has to find the row by comparing.
// 100 is the code of a file that was dealt with; 101, in the cases below, of one that was not.
AGHandleQuarantineFileMessage answer(const std::string& path, int64_t code) {
  AGHandleQuarantineFileMessage m;
  m.quarantineFile = file(path);
  m.errorCode = code;
  return m;
}

}  // namespace

// The selection shows whether the rows were rebuilt. Row 1 is unticked first, so a count of 1
// after an equal list means the rows were kept; a rebuild would have ticked it again and given 2.
TEST(QuarantineList, AnEqualListKeepsRowsAndSelectionAndAnyOtherRebuildsThemAllSelected) {
  AGQuarantineList q;
  EXPECT_TRUE(q.setList(list({"/a", "/b"})));
  q.setRowSelected(1, false);
  EXPECT_EQ(q.selectedCount(), 1);

  EXPECT_FALSE(q.setList(list({"/a", "/b"}))) << "same files, same order";
  EXPECT_FALSE(q.recordData()[1].selected);
  EXPECT_EQ(q.selectedCount(), 1);

  EXPECT_TRUE(q.setList(list({"/b", "/a"}))) << "another order is another list";
  EXPECT_EQ(q.selectedCount(), 2);
  EXPECT_TRUE(q.setList(list({"/b", "/a", "/c"})));
  EXPECT_EQ(q.selectedCount(), 3);
  for (auto& row : q.recordData()) EXPECT_TRUE(row.selected);
  EXPECT_EQ(q.recordData()[2].quarantineFile->origPath, "/c");
}

TEST(QuarantineList, SelectAllIsTriStateAndRowCountsStayWithinTheRows) {
  AGQuarantineList q;
  EXPECT_EQ(q.selectAllState(), AGQuarantineList::kOff) << "no rows";
  q.setList(list({"/a", "/b", "/c"}));
  EXPECT_EQ(q.selectAllState(), AGQuarantineList::kOn);
  q.setRowSelected(0, false);
  EXPECT_EQ(q.selectAllState(), AGQuarantineList::kMixed);
  EXPECT_TRUE(q.buttonsEnabled());

  q.selectAll(AGQuarantineList::kOff);
  EXPECT_EQ(q.selectedCount(), 0);
  EXPECT_FALSE(q.buttonsEnabled());
  EXPECT_EQ(q.selectAllState(), AGQuarantineList::kOff);
  // The row is already off, so a count that went down by one for each off click would reach -1
  // here.
  q.setRowSelected(2, false);
  EXPECT_EQ(q.selectedCount(), 0) << "an off click at 0 stays at 0";
  EXPECT_FALSE(q.takeSelectedFiles()) << "nothing selected sends nothing";

  q.selectAll(AGQuarantineList::kMixed);
  EXPECT_EQ(q.selectedCount(), 3) << "any state but off selects";
  // The upper bound in the same way: row 1 is already on, and counting the click would give 4 for
  // three rows.
  q.setRowSelected(1, true);
  EXPECT_EQ(q.selectedCount(), 3) << "clamped to the rows";
}

// Each case runs one whole batch: takeSelectedFiles starts it, handleResult takes the answers and
// finishBatch compares what was handled with what was sent. In the second case three files go out
// and 100, 101, 100 come back, so two rows leave, one stays selected and the toast is the partial
// one.
TEST(QuarantineList, BatchEndsAndTheirToasts) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::vector<int64_t> answers;  // per row, in row order
    // The verb becomes part of the toast: 已 stands before it when every file went through, 失败
    // after it when none did, and 部分文件 in front as well when some did.
    std::string verb;
    std::string tips;
    int type;
    int64_t selectedAfter;
    size_t rowsAfter;
  } cases[] = {
      {"all deleted", {"/a", "/b"}, {100, 100}, "删除", "已删除", 1, 0, 0},
      {"one of three fails", {"/a", "/b", "/c"}, {100, 101, 100}, "删除", "部分文件删除失败", 2, 1, 1},
      {"every restore fails", {"/a", "/b"}, {101, 101}, "恢复", "恢复失败", 2, 2, 2},
      {"all restored", {"/a"}, {100}, "恢复", "已恢复", 1, 0, 0},
      {"no answers at all", {"/a"}, {}, "删除", "删除失败", 2, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AGQuarantineList q;
    q.setList(list(c.rows));
    auto files = q.takeSelectedFiles();
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), c.rows.size());
    // The loop runs over the answers, not the rows, so a case may leave answers out; the last one
    // has none and still ends as a failure with its row kept. More answers than rows would read
    // past the end of c.rows.
    for (size_t i = 0; i < c.answers.size(); ++i) q.handleResult(answer(c.rows[i], c.answers[i]));
    auto toast = q.finishBatch(c.verb);
    EXPECT_EQ(toast.tips, c.tips);
    EXPECT_EQ(toast.type, c.type);
    EXPECT_EQ(q.selectedCount(), c.selectedAfter);
    EXPECT_EQ(q.recordData().size(), c.rowsAfter);
    EXPECT_EQ(q.handledCount(), 0);
  }
}

// The batch holds two files. The first answer for /b removes its row and the second finds none, so
// one of two is handled and the toast is the partial one. Counting the repeat would make it 2 of
// 2, a full success.
TEST(QuarantineList, OnlyASuccessForARowShownCountsAndRemovesTheFirstEqualRow) {
  AGQuarantineList q;
  q.setList(list({"/a", "/b"}));
  q.takeSelectedFiles();
  q.handleResult(answer("/elsewhere", 100));
  q.handleResult(answer("/b", 100));
  q.handleResult(answer("/b", 100));  // a repeated answer finds no row any more
  EXPECT_EQ(q.handledCount(), 1);
  ASSERT_EQ(q.recordData().size(), 1u);
  EXPECT_EQ(q.recordData()[0].quarantineFile->origPath, "/a");
  EXPECT_EQ(q.finishBatch("删除").tips, "部分文件删除失败");
}

// The size of the batch is fixed when takeSelectedFiles runs. The late tick raises the selected
// count from 2 to 3, and comparing the 2 handled files with that 3 would report a partial failure.
TEST(QuarantineList, TheToastComparesWithTheFilesTheBatchWasSentWith) {
  AGQuarantineList q;
  q.setList(list({"/a", "/b", "/c"}));
  q.setRowSelected(2, false);
  auto files = q.takeSelectedFiles();
  ASSERT_EQ(files->size(), 2u);
  q.setRowSelected(2, true);  // the user ticks the third row while the batch runs
  q.handleResult(answer("/a", 100));
  q.handleResult(answer("/b", 100));
  auto toast = q.finishBatch("删除");
  EXPECT_EQ(toast.tips, "已删除") << "both files sent were deleted";
  EXPECT_EQ(q.selectedCount(), 1);
}

// --- version panel ----------------------------------------------------------------------------

namespace {

// Takes the window's place. A test sets updaterRunning to choose the branch a marker click takes,
// and the separate sent and launched lists show that one branch ran and the other did not.
struct PanelRecorder : AGVersionPanelDelegate {
  void versionPanelDidChange() override { ++changes; }
  bool isUpdaterRunning() override { return updaterRunning; }
  void sendToUpdater(const std::string& word) override { sent.push_back(word); }
  void launchUpdater(const std::string& word) override { launched.push_back(word); }
  int changes = 0;
  bool updaterRunning = false;
  std::vector<std::string> sent, launched;
};

// Only the version varies. The address and the description are constants that
// RepliesAreStoredAndUnusableOnesChangeNothing compares literally, so they have to change in both
// places together.
Dictionary appReply(const std::string& version) {
  return Dictionary{{Value("data"), Value(Dictionary{{Value("MacVersionInfo"),
                                                      Value(Dictionary{{Value("StableVersionString"), Value(version)},
                                                                       {Value("StableVersionDownloadUrl"), Value("https://dl/app.pkg")},
                                                                       {Value("StableDescription"), Value("fixes")}})}})}};
}

Dictionary sorvReply(const std::string& version) {
  return Dictionary{{Value("data"), Value(Dictionary{{Value("VirVersionInfo"),
                                                      Value(Dictionary{{Value("VirVersion"), Value(version)},
                                                                       {Value("VirDownloadUrl"), Value("https://dl/sorv.zip")}})}})}};
}

class VersionPanelTest : public ::testing::Test {
 protected:
  // The installed versions have to be on disk before the panel is built, as initVersionLabels
  // takes the label texts from them. The update managers are shared by the whole process, so
  // whatever an earlier test stored there is reset first.
  VersionPanelTest() {
    // Installed: the application 2.1.0, the engine 5.0.3.
    auto info = platform::plist::encodeXml(Value(Dictionary{{Value("CFBundleShortVersionString"), Value("2.1.0")}}));
    std::string contents = platform::root::under(env.path(), "/Applications/Aegiron.app/Contents");
    EXPECT_TRUE(platform::fs::createDirectories(contents));
    EXPECT_TRUE(platform::fs::writeFileAtomically(contents + "/Info.plist", info.value()));
    setInstalledEngine("5.0.3");
    AGUpdateManager::sharedManager().setUpgradeStatus(0);
    AGUpdateManager::sharedManager().setStrNewVersion("");
    AGSorvUpdateManager::sharedManager().setStrNewVersion("");
    queue.sync([&] {
      panel = std::make_unique<AGVersionPanel>(&rec, queue, "AGAntiVirusViewController");
      panel->initVersionLabels();
    });
  }
  // The panel is destroyed on the queue it was created on, and before rec and queue, which it was
  // given, go away.
  ~VersionPanelTest() override {
    queue.sync([&] { panel.reset(); });
    AGUpdateManager::sharedManager().setUpgradeStatus(0);
  }
  // Returns void because ASSERT_TRUE leaves the function with a plain return. The Update entry is
  // replaced as a whole and afterwards holds sorvVersion alone.
  static void setInstalledEngine(const std::string& v) {
    ASSERT_TRUE(agstate::update(agstate::deviceStatePath(), [&](Dictionary& state) {
      state.set(Value("Update"), Value(Dictionary{{Value("sorvVersion"), Value(v)}}));
    }));
  }
  void run(const std::function<void(AGVersionPanel&)>& fn) {
    queue.sync([&] { fn(*panel); });
  }
  // The order app, sorv, upgrading is the order of the braces in the expectations. Comparing the
  // three flags together also catches an event that touches a marker it should leave alone.
  struct Markers {
    bool app, sorv, upgrading;
    bool operator==(const Markers&) const = default;
  };
  Markers markers() {
    Markers m{};
    run([&](AGVersionPanel& p) { m = {p.appUpdateShown(), p.sorvUpdateShown(), p.upgradingShown()}; });
    return m;
  }

  TestRoot env;
  platform::dispatch::Queue queue = platform::dispatch::Queue::serial("version-panel-test");
  PanelRecorder rec;
  std::unique_ptr<AGVersionPanel> panel;
};

}  // namespace

TEST_F(VersionPanelTest, TheLabelsShowTheInstalledVersionsAndTheMarkersStartHidden) {
  run([](AGVersionPanel& p) {
    EXPECT_EQ(p.appVersionText(), "2.1.0");
    EXPECT_EQ(p.sorvVersionText(), "5.0.3");
  });
  EXPECT_EQ(markers(), (Markers{false, false, false}));
}

// With 2.1.0 and 5.0.3 installed, the replies 2.2.0 and 5.1.0 are newer. The steps run in order on
// a fresh panel and the markers are compared once, after the last. Order matters: a newer
// application shows its marker when idle, but not once an upgrade has begun.
TEST_F(VersionPanelTest, MarkersByEvent) {
  using Step = std::function<void(AGVersionPanel&)>;
  Step upgrading = [](AGVersionPanel& p) { p.receivedAppUpgradingNotification(); };
  Step failed = [](AGVersionPanel& p) { p.receivedAppUpdateFailedNotification(); };
  Step monitorExit = [](AGVersionPanel& p) { p.receivedMonitorExitNotification(); };
  Step newerApp = [](AGVersionPanel& p) { p.appVersionReply(appReply("2.2.0"), std::nullopt); };
  Step sameApp = [](AGVersionPanel& p) { p.appVersionReply(appReply("2.1.0"), std::nullopt); };
  Step newerSorv = [](AGVersionPanel& p) { p.sorvVersionReply(sorvReply("5.1.0"), std::nullopt); };
  Step sameSorv = [](AGVersionPanel& p) { p.sorvVersionReply(sorvReply("5.0.3"), std::nullopt); };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Markers after;
    // The upgrading event sets the status to 1, and it is still 1 after a failure or a monitor
    // exit, although the upgrading marker is hidden by then.
    int64_t upgradeStatus;
  } cases[] = {
      {"a newer application", {newerApp}, {true, false, false}, 0},
      {"the installed application", {sameApp}, {false, false, false}, 0},
      {"a newer application during an upgrade", {upgrading, newerApp}, {false, false, true}, 1},
      {"upgrading", {newerApp, upgrading}, {false, false, true}, 1},
      {"the upgrade failed", {upgrading, failed}, {true, false, false}, 1},
      {"the monitor exits while nothing upgrades", {monitorExit}, {false, false, false}, 0},
      {"the monitor exits during an upgrade", {upgrading, monitorExit}, {true, false, false}, 1},
      {"a newer engine", {newerSorv}, {false, true, false}, 0},
      {"the engine marker goes both ways", {newerSorv, sameSorv}, {false, false, false}, 0},
      {"the application marker only ever shows by its query", {newerApp, sameApp}, {true, false, false}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The status lives in the shared manager, so a new panel alone would not undo the previous
    // case's upgrade.
    AGUpdateManager::sharedManager().setUpgradeStatus(0);
    queue.sync([&] {
      panel = std::make_unique<AGVersionPanel>(&rec, queue, "AGAntiVirusViewController");
      panel->initVersionLabels();
    });
    for (auto& step : c.steps) run(step);
    EXPECT_EQ(markers(), c.after);
    EXPECT_EQ(AGUpdateManager::sharedManager().upgradeStatus(), c.upgradeStatus);
  }
}

// The unusable replies are an error without a body, a data entry of the wrong type and a body
// without data. They come first, while the stored version is still the empty string set by the
// fixture, so anything they stored would show.
TEST_F(VersionPanelTest, RepliesAreStoredAndUnusableOnesChangeNothing) {
  run([](AGVersionPanel& p) {
    p.appVersionReply(std::nullopt, platform::Error("AGHttpRequestErrorDomain", 500));
    p.appVersionReply(Dictionary{{Value("data"), Value("not a dictionary")}}, std::nullopt);
    p.sorvVersionReply(Dictionary{{Value("code"), Value(int64_t(0))}}, std::nullopt);
  });
  EXPECT_EQ(markers(), (Markers{false, false, false}));
  EXPECT_EQ(AGUpdateManager::sharedManager().strNewVersion(), "");

  run([](AGVersionPanel& p) {
    p.appVersionReply(appReply("2.2.0"), std::nullopt);
    p.sorvVersionReply(sorvReply("5.1.0"), std::nullopt);
  });
  auto& app = AGUpdateManager::sharedManager();
  EXPECT_EQ(app.strNewVersion(), "2.2.0");
  EXPECT_EQ(app.packageUrl(), "https://dl/app.pkg");
  EXPECT_EQ(app.versionInfo(), "fixes");
  EXPECT_EQ(AGSorvUpdateManager::sharedManager().strNewVersion(), "5.1.0");
  EXPECT_EQ(AGSorvUpdateManager::sharedManager().sorvUrl(), "https://dl/sorv.zip");
}

TEST_F(VersionPanelTest, AFinishedEngineUpgradeShowsTheNewlyInstalledVersion) {
  run([](AGVersionPanel& p) { p.sorvVersionReply(sorvReply("5.1.0"), std::nullopt); });
  // The new version is written before the notification, because the handler compares the installed
  // engine with the published one. Both are 5.1.0 now, so the marker goes and the label moves on.
  setInstalledEngine("5.1.0");
  run([](AGVersionPanel& p) { p.upgradeSorvFinishedNotification(); });
  queue.sync([] {});  // the handler's own turn on the queue
  EXPECT_EQ(markers(), (Markers{false, false, false}));
  run([](AGVersionPanel& p) { EXPECT_EQ(p.sorvVersionText(), "5.1.0"); });

  // Still behind the published one: the marker stays and so does the label.
  run([](AGVersionPanel& p) { p.sorvVersionReply(sorvReply("5.2.0"), std::nullopt); });
  // 5.1.5 is newer than the label's 5.1.0 but older than the published 5.2.0. The comparison is
  // with the published version, so this does not count as finished and the label is not refreshed.
  setInstalledEngine("5.1.5");
  run([](AGVersionPanel& p) { p.upgradeSorvFinishedNotification(); });
  queue.sync([] {});
  EXPECT_EQ(markers(), (Markers{false, true, false}));
  run([](AGVersionPanel& p) { EXPECT_EQ(p.sorvVersionText(), "5.1.0"); });
}

TEST_F(VersionPanelTest, AMarkerSendsToARunningUpdaterOrLaunchesIt) {
  rec.updaterRunning = true;
  run([](AGVersionPanel& p) { p.appUpdateViewOnClick(); });
  EXPECT_EQ(rec.sent, std::vector<std::string>{kAGUpdateAppRuningAppUpgrade});
  EXPECT_TRUE(rec.launched.empty());
  rec.updaterRunning = false;
  run([](AGVersionPanel& p) { p.sorvUpdateViewOnClick(); });
  EXPECT_EQ(rec.launched, std::vector<std::string>{kAGUpdateAppRuningSorvUpgrade});
  // The count is still 1 from the first click, so launching did not send the word as well.
  EXPECT_EQ(rec.sent.size(), 1u);
}

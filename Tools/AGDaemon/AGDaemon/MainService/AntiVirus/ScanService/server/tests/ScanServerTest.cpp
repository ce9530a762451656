#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/AGScanServer.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/Util/CloudMd5Calculator.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/server/tests/ScanTestSupport.h"
#include "frameworks/AGCommon/AGMessageEnvelope.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGScanCriticalError.h"
#include "frameworks/AGCommon/AGScanFolderMessage.h"
#include "frameworks/AGCommon/AGScanningFileMessage.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"
#include "platform/testing/ExpectEachFieldRequired.h"

using namespace scanservertest;
using platform::Value;

namespace {

std::shared_ptr<AGTrojanScanTask> task(int64_t type, std::vector<std::string> paths = {}, bool background = false,
                                       bool needDelete = false) {
  auto t = std::make_shared<AGTrojanScanTask>();
  t->scanType = type;
  t->scanPaths = std::move(paths);
  t->background = background;
  t->needDelete = needDelete;
  return t;
}

struct Quarantined {
  std::string path;
  std::string virusName;
};

// A server on fakes: recording sender, content engine (optionally gated per path text), recorded
// quarantine and detections.
struct Fixture {
  TempDir dir;
  RecordingSender sender;
  std::mutex m;
  std::vector<Quarantined> quarantined;
  std::vector<std::pair<std::string, std::string>> detections;
  std::map<std::string, Gate*> gates;  // path text -> gate for files whose path contains it
  std::atomic<int> enginesMade{0};
  std::vector<std::string> started;  // files the engines began, in order
  bool engineFails = false;
  AGScanEnvironment env;
  std::unique_ptr<AGScanServer> server;

  explicit Fixture(size_t everyFileLimit = 32, platform::clock::Duration interval = std::chrono::hours(1),
                   platform::clock::Duration progressHold = AGScanEnvironment{}.progressHold) {
    env.sender = &sender;
    env.progressHold = progressHold;
    env.usersDir = platform::root::under(dir.path(), "/Users");
    env.dataVolumeDir = dir.path() + "/System/Volumes/Data";
    env.folderMessageEveryFileLimit = everyFileLimit;
    env.folderMessageInterval = interval;
    env.coalesceFolderMessages = false;  // every 165 counted; coalescing has a test of its own
    env.scanEngines = 1;  // one engine per task; several have a test of their own
    env.mountTable = &platform::fs::mountTable;
    env.engineSlots = std::make_shared<ScanEngineSlots>(64);  // never the limit here
    env.engineFactory = [this](int64_t id) -> EngineRef {
      if (id != kEngineIdSorv || engineFails) return nullptr;
      ++enginesMade;
      return std::make_shared<ContentEngine>(nullptr, [this](const std::string& path) {
        Gate* g = nullptr;
        {
          std::lock_guard lock(m);
          started.push_back(path);
          for (auto& [text, gate] : gates) {
            if (path.find(text) != std::string::npos) g = gate;
          }
        }
        if (g) g->pass();
      });
    };
    env.quarantine = [this](const std::string& path, const VirusInfo& info, const std::string&) {
      std::lock_guard lock(m);
      quarantined.push_back({path, info.virusName});
      return true;
    };
    env.recordDetection = [this](const std::string& path, const std::string& md5) {
      std::lock_guard lock(m);
      detections.emplace_back(path, md5);
    };
    server = std::make_unique<AGScanServer>(env);
  }

  void scan(const std::shared_ptr<AGTrojanScanTask>& t, uint64_t from = kAGNodeApp) {
    server->didReceiveScanMessage(Value(std::shared_ptr<const AGTrojanScanTask>(t)), from, nullptr);
  }
  bool startedMatching(const std::string& text) {
    std::lock_guard lock(m);
    for (auto& p : started) {
      if (p.find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool idle() { return server->waitUntilIdle(std::chrono::duration_cast<std::chrono::milliseconds>(kWait)); }
};

std::vector<std::shared_ptr<const AGScanFolder>> folders(const Sent& s) {
  auto m = s.payload.objectAs<AGScanFolderMessage>();
  return m ? m->folderData : std::vector<std::shared_ptr<const AGScanFolder>>{};
}

}  // namespace

TEST(ScanTask, RootsOfEachTaskType) {
  Fixture fx;
  auto handler = AGScanTaskHandler::create(fx.env, nullptr);
  AGScanTaskHandler& h = *handler;
  const std::string homes = platform::root::under("/", "/Users").substr(1);  // below the root
  fx.dir.dir(homes + "/ann/Documents");
  fx.dir.dir(homes + "/ann/Desktop");
  fx.dir.file(homes + "/ann/Downloads", "a file, not a folder");
  fx.dir.dir(homes + "/bob/Downloads");
  fx.dir.file(homes + "/.localized", "");
  // Carl's desktop names his folders in Chinese: those are the ones walked.
  fx.dir.dir(homes + "/carl/下载");
  fx.dir.dir(homes + "/carl/Downloads");
  fx.dir.file(homes + "/carl/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
  const std::string u = platform::root::under(fx.dir.path(), "/Users");
  struct Case {
    std::shared_ptr<AGTrojanScanTask> task;
    std::set<std::string> roots;
  } cases[] = {
      {task(2, {"/"}), {fx.env.dataVolumeDir}},
      {task(2, {"/", "/tmp/x"}), {"/", "/tmp/x"}},
      {task(2, {"/a", "/b"}), {"/a", "/b"}},
      {task(1, {"/ignored"}), {fx.env.dataVolumeDir}},
      {task(0, {"/ignored"}), {u + "/ann/Documents", u + "/ann/Desktop", u + "/bob/Downloads", u + "/carl/下载"}},
      {task(5), {}},
  };
  for (const auto& c : cases) {
    auto roots = h.getScanPathsOfTask(c.task.get());
    EXPECT_EQ(std::set<std::string>(roots.begin(), roots.end()), c.roots) << c.task->description();
  }
  EXPECT_TRUE(h.getScanPathsOfTask(nullptr).empty());
  // Within a user the order is Documents, Downloads, Desktop.
  auto dirs = h.getScanDirs();
  auto doc = std::find(dirs.begin(), dirs.end(), u + "/ann/Documents");
  auto desk = std::find(dirs.begin(), dirs.end(), u + "/ann/Desktop");
  EXPECT_LT(doc, desk);
}

TEST(ScanTask, OnlyTheFirstHundredEntriesOfUsersAreLookedAt) {
  Fixture fx;
  const std::string homes = platform::root::under("/", "/Users").substr(1);  // below the root
  for (int i = 0; i < 105; ++i) fx.dir.dir(homes + "/u" + std::to_string(i) + "/Downloads");
  auto h = AGScanTaskHandler::create(fx.env, nullptr);
  EXPECT_EQ(h->getScanDirs().size(), 100u);
}

TEST(ScanTask, EmptyRootsSendTheWholeSequence) {
  struct Case {
    std::vector<std::string> roots;  // relative to the temp dir
    std::vector<std::string> folderNames;
  } cases[] = {
      {{"a", "b"}, {"a", "b", "其它文件"}},      // several roots: the roots and the catch-all
      {{"one"}, {"one/x", "其它文件"}},          // one root: its subfolders and the catch-all
  };
  for (const auto& c : cases) {
    Fixture fx;
    std::vector<std::string> roots;
    for (auto& r : c.roots) roots.push_back(fx.dir.dir(r));
    fx.dir.dir("one/x");
    fx.scan(task(2, roots), 7);
    ASSERT_TRUE(fx.sender.waitFor(kAGMsgScanTaskFinished));
    ASSERT_TRUE(fx.idle());
    EXPECT_EQ(fx.sender.ids(), (std::vector<uint64_t>{kAGMsgScanTaskAccepted, kAGMsgScanEnumStarted,
                                                      kAGMsgScanFolders, kAGMsgScanTaskVirusList,
                                                      kAGMsgScanTaskFinished}));
    auto sent = fx.sender.sent();
    EXPECT_EQ(sent[0].to, 7u);  // the requester's node
    EXPECT_EQ(sent[1].to, 7u);
    EXPECT_EQ(sent[2].to, kAGNodeApp);  // the folder list always goes to the application
    EXPECT_EQ(sent[3].to, kAGNodeMonitor);
    ASSERT_NE(sent[3].payload.asArray(), nullptr);
    EXPECT_TRUE(sent[3].payload.asArray()->empty());
    EXPECT_EQ(sent[4].to, 7u);
    std::vector<std::string> names;
    for (auto& f : folders(sent[2])) {
      names.push_back(f->path == "其它文件" ? f->path : f->path.substr(fx.dir.path().size() + 1));
      EXPECT_EQ(f->status, AGScanFolder::kWaiting);
    }
    EXPECT_EQ(names, c.folderNames);
  }
}

// A full scan walks the root file system: everything below the root but the kernel's pseudo file
// systems and the mount points of what is not a local disk, as the mount table says.
TEST(ScanTask, AFullScanWalksTheRootFileSystem) {
  Fixture fx;
  const std::string r = fx.dir.path();
  fx.env.dataVolumeDir = r;
  fx.env.mountTable = [r] {
    return std::vector<platform::fs::MountEntry>{
        {"/", "ext4", "/dev/sda1"},
        {r + "/mnt/share", "nfs4", "server:/export"},
        {r + "/home/ann/remote", "fuse.sshfs", "ann@host:"},
        {r + "/media/usb", "vfat", "/dev/sdb1"},
        {r + "/tmp", "tmpfs", "tmpfs"},
        {r + "/var/cache/ram", "tmpfs", "tmpfs"},
        {"/elsewhere/nfs", "nfs", "other:/x"},  // not below the root
    };
  };
  fx.server = std::make_unique<AGScanServer>(fx.env);
  std::set<std::string> expected;
  for (const char* walked : {"usr/bin/evil", "home/ann/Downloads/evil.com", "media/usb/evil", "tmp/evil",
                             "var/cache/ram/evil", "etc/evil.conf"})
    expected.insert(fx.dir.file(walked, "EVIL"));
  for (const char* passed : {"proc/1/evil", "sys/kernel/evil", "dev/evil", "run/user/1000/evil", "mnt/share/evil",
                             "home/ann/remote/evil"})
    fx.dir.file(passed, "EVIL");
  fx.dir.file("usr/share/doc/readme", "plain");
  fx.scan(task(1));
  ASSERT_TRUE(fx.sender.waitFor(kAGMsgScanTaskFinished));
  ASSERT_TRUE(fx.idle());
  std::set<std::string> found;
  for (const auto& s : fx.sender.withId(kAGMsgFoundVirus)) found.insert(s.payload.objectAs<AGFoundVirusMessage>()->virusFilePath);
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(fx.sender.withId(kAGMsgScanTaskFinished).back().payload.objectAs<AGTrojanScanTask>());
  // The pseudo file systems are not among the first-level folders either.
  std::set<std::string> names;
  for (auto& f : folders(fx.sender.withId(kAGMsgScanFolders).front())) names.insert(f->path);
  for (const char* listed : {"/usr", "/home", "/media", "/tmp", "/var", "/etc", "/mnt"}) EXPECT_TRUE(names.count(r + listed)) << listed;
  for (const char* hidden : {"/proc", "/sys", "/dev", "/run"}) EXPECT_FALSE(names.count(r + hidden)) << hidden;
}

// A root that is missing or cannot be read ends the task as failed, naming it; never as clean.
TEST(ScanTask, AnUnreadableRootFailsTheTask) {
  struct Case {
    const char* name;
    int64_t type;
    bool makeRoot;
    mode_t mode;
  } cases[] = {
      {"full scan of a missing volume", 1, false, 0},
      {"a chosen path that is gone", 2, false, 0},
      {"a chosen folder that cannot be listed", 2, true, 0},
  };
  for (const auto& c : cases) {
    Fixture fx;
    const std::string root = fx.dir.path() + "/volume";
    fx.env.dataVolumeDir = root;
    fx.env.mountTable = [] { return std::vector<platform::fs::MountEntry>{}; };
    fx.server = std::make_unique<AGScanServer>(fx.env);
    if (c.makeRoot) {
      fx.dir.file("volume/evil", "EVIL");
      ::chmod(root.c_str(), c.mode);
    }
    if (c.makeRoot && ::geteuid() == 0) continue;  // root lists any folder
    fx.scan(c.type == 1 ? task(1) : task(2, {root}));
    ASSERT_TRUE(fx.sender.waitFor(kAGMsgScanTaskFinished)) << c.name;
    ASSERT_TRUE(fx.idle());
    auto end = fx.sender.withId(kAGMsgScanTaskFinished).back().payload.objectAs<AGScanCriticalError>();
    ASSERT_TRUE(end && end->criticalError) << c.name;
    EXPECT_EQ(end->criticalError->code, AGScanTaskHandler::kErrorRootUnavailable) << c.name;
    EXPECT_NE(end->criticalError->description().find(root), std::string::npos) << end->criticalError->description();
    EXPECT_TRUE(fx.sender.withId(kAGMsgScanTaskVirusList).empty()) << c.name;
    if (c.makeRoot) ::chmod(root.c_str(), 0755);
  }
}

TEST(ScanTask, BackgroundTaskSendsOnlyTheMonitorMessages) {
  for (bool needDelete : {false, true}) {
    Fixture fx;
    fx.dir.file("r/evil.bin", "xxEVILxx");
    fx.dir.file("r/clean.txt", "hello");
    fx.scan(task(2, {fx.dir.path() + "/r"}, true, needDelete));
    ASSERT_TRUE(fx.sender.waitFor(kAGMsgScanTaskVirusList));
    ASSERT_TRUE(fx.idle());
    std::vector<uint64_t> expected{kAGMsgScanTaskVirusList};
    if (needDelete) expected.push_back(kAGMsgVirusQuarantined);
    EXPECT_EQ(fx.sender.ids(), expected);
    auto sent = fx.sender.sent();
    auto list = sent[0].payload.asArray();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->size(), 1u);
    EXPECT_EQ(fx.quarantined.size(), needDelete ? 1u : 0u);
    EXPECT_EQ(fx.detections.size(), 1u);  // recorded for a later clean all the same
  }
}

TEST(ScanTask, DetectionsProgressFoldersAndQuarantine) {
  Fixture fx;
  std::string evil1 = fx.dir.file("root/A/evil1.bin", "..EVIL..");
  fx.dir.file("root/A/clean.txt", "clean");
  std::string evil2 = fx.dir.file("root/B/deep/evil2.bin", "EVIL");
  fx.dir.file("root/f.txt", "outside the folders");
  fx.dir.file("root/B/empty", "");  // zero-length: not a file to scan
  Gate first(false);
  {
    std::lock_guard lock(fx.m);
    fx.gates["/"] = &first;  // holds the first file until enumeration has finished
  }
  fx.scan(task(2, {fx.dir.path() + "/root"}, false, true));
  auto handlers = fx.server->taskHandlers();
  ASSERT_EQ(handlers.size(), 1u);
  auto h = handlers[0];
  ASSERT_TRUE(eventually([&] { return h->enumeratorState() == FileEnumerator::kFinished; }));
  EXPECT_EQ(h->fileEnumedCount(), 4u);
  EXPECT_EQ(h->filteredCount(), 1);
  first.open();
  ASSERT_TRUE(fx.sender.waitFor(kAGMsgScanTaskFinished));
  ASSERT_TRUE(fx.idle());

  // 155 for every file, the fraction scanned/enumerated once enumeration had finished.
  auto scanning = fx.sender.withId(kAGMsgScanningFile);
  ASSERT_EQ(scanning.size(), 4u);
  for (size_t i = 0; i < scanning.size(); ++i) {
    auto m = scanning[i].payload.objectAs<AGScanningFileMessage>();
    ASSERT_TRUE(m);
    EXPECT_FLOAT_EQ(m->progressValue, float(i) / 4.0f);
    EXPECT_TRUE(m->scanTask);
  }
  // 156 for each detection with the file's cloud MD5.
  auto found = fx.sender.withId(kAGMsgFoundVirus);
  ASSERT_EQ(found.size(), 2u);
  std::set<std::string> foundPaths;
  for (auto& f : found) {
    auto v = f.payload.objectAs<AGFoundVirusMessage>();
    ASSERT_TRUE(v);
    foundPaths.insert(v->virusFilePath);
    EXPECT_EQ(v->virusFileMd5, CloudMd5Calculator::getFileCloudMd5(v->virusFilePath).value_or("?"));
    EXPECT_EQ(v->scanModule, kAGScanModuleDisk);
    EXPECT_FALSE(v->handleSuc);
    ASSERT_TRUE(v->virusInfo);
    EXPECT_EQ(v->virusInfo->virusName, "Test.Evil");
  }
  EXPECT_EQ(foundPaths, (std::set<std::string>{evil1, evil2}));
  EXPECT_EQ(fx.detections.size(), 2u);

  // 165: the list once, then after every file; the last one counts every file.
  auto folderMsgs = fx.sender.withId(kAGMsgScanFolders);
  ASSERT_EQ(folderMsgs.size(), 1u + 4u);
  auto last = folders(folderMsgs.back());
  ASSERT_EQ(last.size(), 3u);
  std::map<std::string, int64_t> counts;
  for (auto& f : last) counts[f->path] = f->scanCount;
  EXPECT_EQ(counts[fx.dir.path() + "/root/A"], 2);
  EXPECT_EQ(counts[fx.dir.path() + "/root/B"], 1);
  EXPECT_EQ(counts["其它文件"], 1);

  // The end: 166 with both detections, the quarantine, 167, then 157.
  auto ids = fx.sender.ids();
  auto pos = [&](uint64_t id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  EXPECT_LT(pos(kAGMsgScanTaskVirusList), pos(kAGMsgVirusQuarantined));
  EXPECT_LT(pos(kAGMsgVirusQuarantined), pos(kAGMsgScanTaskFinished));
  EXPECT_EQ(fx.sender.withId(kAGMsgScanTaskVirusList)[0].payload.asArray()->size(), 2u);
  EXPECT_EQ(fx.quarantined.size(), 2u);
  EXPECT_EQ(ids.back(), kAGMsgScanTaskFinished);
}

TEST(ScanTask, FolderStatusesFollowTheScan) {
  // Files scanned in the order A, C, A(2nd), other, B: the catch-all never moves the marker.
  Fixture fx;
  AGScanEnvironment env = fx.env;
  auto h = AGScanTaskHandler::create(env, nullptr);
  for (auto p : {"/r/A", "/r/B", "/r/C"}) h->addFirstLevelFolder(p);
  h->addFirstLevelFolder("其它文件");
  struct Step {
    const char* file;
    std::vector<int64_t> status;
    std::vector<int64_t> count;
  } steps[] = {
      {"/r/A/1", {2, 1, 1, 1}, {1, 0, 0, 0}},
      {"/r/C/1", {3, 3, 2, 1}, {1, 0, 1, 0}},
      {"/r/A/2", {2, 3, 3, 1}, {2, 0, 1, 0}},  // before the marker: only the marked folder is done
      {"/elsewhere", {2, 3, 3, 2}, {2, 0, 1, 1}},
      {"/r/B/x/y", {3, 2, 3, 2}, {2, 1, 1, 1}},
  };
  for (const auto& step : steps) {
    auto file = std::make_shared<ScanningFile>(step.file);
    ContentEngine engine;
    h->engineScanFileFinished(engine, file, kEngineVerdictNone, nullptr);
    auto list = h->scanFolderArray();
    std::vector<int64_t> status, count;
    for (auto& f : list) {
      status.push_back(f->status);
      count.push_back(f->scanCount);
    }
    EXPECT_EQ(status, step.status) << step.file;
    EXPECT_EQ(count, step.count) << step.file;
  }
  h->waitForReplies();  // the sender belongs to the fixture
  EXPECT_EQ(fx.sender.withId(kAGMsgScanFolders).size(), 5u);
}

// While the scanner has files waiting, a file's folder list goes out together with the next file's
// name: one write for the two.
TEST(ScanTask, AFilesFolderListGoesOutWithTheNextFilesName) {
  Fixture fx;
  for (int i = 0; i < 5; ++i) fx.dir.file("System/Volumes/Data/d1/f" + std::to_string(i), "clean");
  Gate hold(false);
  fx.gates["/d1/f"] = &hold;  // the first file waits until every file is queued
  fx.scan(task(1));
  ASSERT_TRUE(eventually([&] { return fx.startedMatching("/d1/f"); }));
  auto handlers = fx.server->taskHandlers();
  ASSERT_EQ(handlers.size(), 1u);
  auto h = handlers[0];
  ASSERT_TRUE(eventually([&] { return h->enumeratorState() == FileEnumerator::kFinished; }));
  EXPECT_EQ(h->fileEnumedCount(), 5u);
  hold.open();
  ASSERT_TRUE(fx.sender.waitFor(kAGMsgScanTaskFinished));
  auto sent = fx.sender.sent();
  size_t names = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].id != kAGMsgScanningFile || names++ == 0) continue;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(sent[i - 1].id, kAGMsgScanFolders) << "before file " << names;
    EXPECT_EQ(sent[i - 1].batch, sent[i].batch) << "file " << names;
  }
  EXPECT_EQ(names, 5u);
  EXPECT_EQ(fx.sender.withId(kAGMsgScanFolders).size(), 1u + 5u);  // the list, then after each file
}

std::string scannedName(const Sent& s) {
  auto m = s.payload.objectAs<AGScanningFileMessage>();
  return m ? m->scanningFilePath : std::string();
}

// Four files, each held by a gate of its own in the engine until the test lets it go; started
// gives the files in the order the engine began them.
struct GatedFiles {
  Fixture fx;
  std::vector<std::unique_ptr<Gate>> gates;
  std::shared_ptr<AGScanTaskHandler> handler;

  explicit GatedFiles(platform::clock::Duration hold) : fx(32, std::chrono::hours(1), hold) {
    for (int i = 0; i < 4; ++i) {
      fx.dir.file("System/Volumes/Data/d1/f" + std::to_string(i), "clean");
      gates.push_back(std::make_unique<Gate>(false));
      fx.gates["/d1/f" + std::to_string(i)] = gates.back().get();
    }
    fx.scan(task(1));
    EXPECT_TRUE(eventually([&] { return fx.startedMatching("/d1/f"); }));
    auto handlers = fx.server->taskHandlers();
    EXPECT_EQ(handlers.size(), 1u);
    if (handlers.size() == 1) handler = handlers[0];
    EXPECT_TRUE(handler && eventually([&] { return handler->enumeratorState() == FileEnumerator::kFinished; }));
  }
  ~GatedFiles() {
    for (auto& g : gates) g->open();
  }
  std::string started(size_t n) {
    std::lock_guard lock(fx.m);
    return fx.started.size() > n ? fx.started[n] : std::string();
  }
  // Lets the n-th file go and waits until the engine began the next one.
  bool finish(size_t n) {
    gates[size_t(started(n).back() - '0')]->open();
    return n + 1 == gates.size() || eventually([&] { return !started(n + 1).empty(); });
  }
  // The batch the name of the n-th file left in, if it left.
  std::optional<uint64_t> nameBatch(size_t n) {
    const std::string path = started(n);
    for (const auto& s : fx.sender.withId(kAGMsgScanningFile)) {
      auto m = s.payload.objectAs<AGScanningFileMessage>();
      if (m && m->scanningFilePath == path) return s.batch;
    }
    return std::nullopt;
  }
};

// While files wait for the scanner, their names (and the folder lists) wait up to the hold for
// the next files' and leave together, at the latest with the last file's; without a hold each
// leaves at once.
TEST(ScanTask, ProgressMessagesOfWaitingFilesLeaveTogether) {
  for (bool held : {true, false}) {
    GatedFiles g(held ? platform::clock::Duration(std::chrono::hours(1)) : platform::clock::Duration::zero());
    ASSERT_TRUE(g.handler);
    ASSERT_TRUE(g.finish(0));
    ASSERT_TRUE(g.finish(1));  // the third file is the engine's now, one waits behind it
    if (held) {
      EXPECT_FALSE(g.nameBatch(1)) << "the second file's name waits";
      EXPECT_FALSE(g.nameBatch(2)) << "the third file's name waits";
    } else {
      EXPECT_TRUE(eventually([&] { return g.nameBatch(1) && g.nameBatch(2); }));
    }
    ASSERT_TRUE(g.finish(2));  // the last file begins: nothing waits behind it
    ASSERT_TRUE(eventually([&] { return g.nameBatch(3).has_value(); }));
    if (held) {
      EXPECT_EQ(g.nameBatch(1), g.nameBatch(3));
      EXPECT_EQ(g.nameBatch(2), g.nameBatch(3));
    }
    ASSERT_TRUE(g.finish(3));
    ASSERT_TRUE(g.fx.sender.waitFor(kAGMsgScanTaskFinished));
    // Every name in the engine's order, the last folder list before the end.
    std::vector<std::string> names, started;
    for (const auto& s : g.fx.sender.withId(kAGMsgScanningFile)) names.push_back(s.payload.objectAs<AGScanningFileMessage>()->scanningFilePath);
    for (size_t i = 0; i < 4; ++i) started.push_back(g.started(i));
    EXPECT_EQ(names, started) << held;
    auto ids = g.fx.sender.ids();
    auto last165 = std::find(ids.rbegin(), ids.rend(), kAGMsgScanFolders);
    auto end = std::find(ids.rbegin(), ids.rend(), kAGMsgScanTaskFinished);
    EXPECT_TRUE(last165 != ids.rend() && last165 > end) << held;
  }
}

// A held name leaves when the hold is over, though the engine is still on that file.
TEST(ScanTask, AHeldNameLeavesAfterTheHold) {
  GatedFiles g(std::chrono::milliseconds(20));
  ASSERT_TRUE(g.handler);
  ASSERT_TRUE(g.finish(0));
  EXPECT_TRUE(eventually([&] { return g.nameBatch(1).has_value(); }));
  for (size_t i = 1; i < 4; ++i) ASSERT_TRUE(g.finish(i));
  ASSERT_TRUE(g.fx.sender.waitFor(kAGMsgScanTaskFinished));
  EXPECT_EQ(g.fx.sender.withId(kAGMsgScanningFile).size(), 4u);
}

TEST(ScanTask, ManyFoldersRateLimitTheFolderMessage) {
  struct Case {
    size_t everyFileLimit;
    platform::clock::Duration interval;
    size_t expected165;  // for 40 roots with one file each
  } cases[] = {
      {64, std::chrono::hours(1), 1 + 40},  // few enough folders: after every file
      {32, std::chrono::hours(1), 1 + 1},   // too many: the list and the final state
      {32, platform::clock::Duration::zero(), 1 + 40},
  };
  for (const auto& c : cases) {
    Fixture fx(c.everyFileLimit, c.interval);
    std::vector<std::string> roots;
    for (int i = 0; i < 40; ++i) {
      roots.push_back(fx.dir.dir("p" + std::to_string(i)));
      fx.dir.file("p" + std::to_string(i) + "/f", "data");
    }
    fx.scan(task(2, roots));
    ASSERT_TRUE(fx.sender.waitFor(kAGMsgScanTaskFinished));
    ASSERT_TRUE(fx.idle());
    auto msgs = fx.sender.withId(kAGMsgScanFolders);
    EXPECT_EQ(msgs.size(), c.expected165);
    auto last = folders(msgs.back());
    ASSERT_EQ(last.size(), 41u);
    for (size_t i = 0; i < 40; ++i) EXPECT_EQ(last[i]->scanCount, 1) << i;
    // The final state goes out before the end messages.
    auto ids = fx.sender.ids();
    auto lastFolder = std::find(ids.rbegin(), ids.rend(), kAGMsgScanFolders);
    auto monitor = std::find(ids.rbegin(), ids.rend(), kAGMsgScanTaskVirusList);
    EXPECT_GT(lastFolder - ids.rbegin(), monitor - ids.rbegin());
  }
}

TEST(ScanServer, CancelStopsEqualTasksOnly) {
  Fixture fx;
  fx.dir.file("x/1", "one");
  fx.dir.file("x/2", "two");
  fx.dir.file("y/1", "one");
  Gate gx(false), gy(false);
  {
    std::lock_guard lock(fx.m);
    fx.gates["/x/"] = &gx;
    fx.gates["/y/"] = &gy;
  }
  auto tx = task(2, {fx.dir.path() + "/x"});
  auto ty = task(2, {fx.dir.path() + "/y"});
  fx.scan(tx);
  fx.scan(ty);
  ASSERT_EQ(fx.server->taskHandlers().size(), 2u);
  EXPECT_EQ(fx.enginesMade.load(), 2);  // each task has its own engine
  // A cancel for a task that is not running changes nothing.
  fx.server->didReceiveCancelScanMessage(Value(task(2, {"/nowhere"})), kAGNodeApp);
  EXPECT_EQ(fx.server->taskHandlers().size(), 2u);
  // Cancel x while its first file is held; the cancel waits for that file, so let it go.
  ASSERT_TRUE(eventually([&] { return fx.startedMatching("/x/") && fx.startedMatching("/y/"); }));
  auto hx = fx.server->taskHandlers()[0];
  std::thread releaser([&] {
    EXPECT_TRUE(eventually([&] { return hx->cancelled(); }));
    gx.open();
  });
  fx.server->didReceiveCancelScanMessage(Value(task(2, {fx.dir.path() + "/x"})), kAGNodeApp);
  releaser.join();
  ASSERT_TRUE(eventually([&] { return fx.server->taskHandlers().size() == 1; }));
  gy.open();
  ASSERT_TRUE(fx.sender.waitFor(kAGMsgScanTaskFinished));
  ASSERT_TRUE(fx.idle());
  // One 157 and one 166, both of y.
  auto finished = fx.sender.withId(kAGMsgScanTaskFinished);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(finished[0].payload.objectAs<AGTrojanScanTask>()->isEqualToTrojanScanTask(*ty));
  EXPECT_EQ(fx.sender.withId(kAGMsgScanTaskVirusList).size(), 1u);
}

TEST(ScanServer, WrongPayloadsAndTasksThatCannotStart) {
  platform::log::Capture log;
  {
    Fixture fx;
    fx.server->didReceiveScanMessage(Value("not a task"), kAGNodeApp, nullptr);
    fx.server->didReceiveCancelScanMessage(Value(int64_t(3)), kAGNodeApp);
    fx.server->didReceiveMessageId(kAGMsgScanLogSave, Value(task(0)), kAGNodeApp, AGPeerIdentity::ofUser(0, 0));  // not ours
    EXPECT_TRUE(fx.sender.sent().empty());
    EXPECT_TRUE(fx.server->taskHandlers().empty());
  }
  EXPECT_TRUE(log.contains("messageData is wrong"));
  struct Case {
    int64_t type;
    bool engineFails;
    const char* logText;
  } cases[] = {
      {7, false, "unknown scan type"},
      {0, true, "所有引擎都初始化失败，无法进行扫描"},
  };
  for (const auto& c : cases) {
    Fixture fx;
    fx.engineFails = c.engineFails;
    log.clear();
    fx.scan(task(c.type, {}));
    ASSERT_TRUE(fx.idle());
    EXPECT_TRUE(fx.server->taskHandlers().empty());
    EXPECT_TRUE(log.contains(c.logText));
    if (!c.engineFails) {
      // An unknown type: the requester has its 150 and nothing more; the handler is not kept.
      EXPECT_EQ(fx.sender.ids(), std::vector<uint64_t>{kAGMsgScanTaskAccepted});
      continue;
    }
    // Without an engine the task ends at once, as failed: its 157 says why, and the monitor gets
    // no 166 that would look like a clean result.
    EXPECT_EQ(fx.sender.ids(), (std::vector<uint64_t>{kAGMsgScanTaskAccepted, kAGMsgScanTaskFinished}));
    auto error = fx.sender.withId(kAGMsgScanTaskFinished)[0].payload.objectAs<AGScanCriticalError>();
    ASSERT_TRUE(error && error->criticalError && error->scanTask);
    EXPECT_EQ(error->criticalError->domain, AGScanTaskHandler::kErrorDomain);
    EXPECT_EQ(error->criticalError->code, AGScanTaskHandler::kErrorEngineNotStarted);
  }
}

// An engine that fails on every file the way a dead or silent engine does.
class FailingEngine : public EngineBase {
 public:
  explicit FailingEngine(unsigned verdict) : verdict_(verdict) {}
  int64_t engineId() const override { return kEngineIdSorv; }
  void scanFile(const ScanningFileRef& file) override {
    auto d = delegate();
    platform::Error e(kEngineErrorDomain, verdict_ == kEngineVerdictTimeout ? kEngineErrorTimeout : kEngineErrorNoAnswer);
    if (d) d->engineFoundError(*this, &e);
    if (d) d->engineScanFileFinished(*this, file, verdict_, nullptr);
  }

 private:
  unsigned verdict_;
};

TEST(ScanTask, AnEngineFailingOnFileAfterFileEndsTheTaskAsFailed) {
  for (unsigned verdict : {unsigned(kEngineVerdictError), unsigned(kEngineVerdictTimeout)}) {
    SCOPED_TRACE(verdict);
    for (bool background : {false, true}) {
      Fixture fx;
      for (int i = 0; i < 10; ++i) fx.dir.file("d/f" + std::to_string(i), "content");
      fx.env.engineFactory = [verdict](int64_t) -> EngineRef { return std::make_shared<FailingEngine>(verdict); };
      fx.server = std::make_unique<AGScanServer>(fx.env);
      fx.scan(task(2, {fx.dir.path() + "/d"}, background));
      ASSERT_TRUE(fx.idle());
      EXPECT_TRUE(fx.sender.withId(kAGMsgScanTaskVirusList).empty());
      auto finished = fx.sender.withId(kAGMsgScanTaskFinished);
      if (background) {
        EXPECT_TRUE(finished.empty());
        continue;
      }
      ASSERT_EQ(finished.size(), 1u);
      auto error = finished[0].payload.objectAs<AGScanCriticalError>();
      ASSERT_TRUE(error && error->criticalError);
      EXPECT_EQ(error->criticalError->code, AGScanTaskHandler::kErrorEngineFailing);
      // It stopped after the failures in a row, not after every file.
      EXPECT_LE(fx.sender.withId(kAGMsgScanningFile).size(), size_t(AGScanTaskHandler::kMaxEngineFailuresInARow) + 1);
    }
  }
}

// An engine that dies on the files whose path contains a text (each time, or only the first time it
// is asked), and judges the others clean.
class DyingOnEngine : public EngineBase {
 public:
  DyingOnEngine(std::string text, bool everyTime) : text_(std::move(text)), everyTime_(everyTime) {}
  int64_t engineId() const override { return kEngineIdSorv; }
  void scanFile(const ScanningFileRef& file) override {
    auto d = delegate();
    if (!d) return;
    if (file->filePath().find(text_) != std::string::npos && (everyTime_ || !died_)) {
      died_ = true;
      platform::Error e(kEngineErrorDomain, kEngineErrorNoAnswer);
      d->engineFoundError(*this, &e);
      d->engineScanFileFinished(*this, file, kEngineVerdictError, nullptr);
      return;
    }
    d->engineScanFileFinished(*this, file, kEngineVerdictNone, nullptr);
  }

 private:
  std::string text_;
  bool everyTime_;
  bool died_ = false;
};

// The attack: an engine that crashes on one file of four. The file is asked once more of the
// restarted engine; when that fails too, the task still ends, but its 157 names the file the
// engine could not judge instead of calling the scan clean.
TEST(ScanTask, AFileTheEngineDiesOnIsRetriedOnceAndNeverPassesForClean) {
  for (auto [everyTime, engines] : {std::pair{true, 1}, {false, 1}, {true, 4}, {false, 4}}) {
    SCOPED_TRACE(std::to_string(everyTime) + " on " + std::to_string(engines) + " engines");
    Fixture fx;
    fx.env.scanEngines = size_t(engines);  // the file goes back to the engine that failed on it
    for (const char* f : {"d/a", "d/b-crash", "d/c", "d/e"}) fx.dir.file(f, "content");
    fx.env.engineFactory = [everyTime = everyTime](int64_t) -> EngineRef { return std::make_shared<DyingOnEngine>("crash", everyTime); };
    fx.server = std::make_unique<AGScanServer>(fx.env);
    platform::log::Capture log;
    fx.scan(task(2, {fx.dir.path() + "/d"}));
    ASSERT_TRUE(fx.idle());
    // The detections (none) still reach the monitor, and each file was shown once.
    EXPECT_EQ(fx.sender.withId(kAGMsgScanTaskVirusList).size(), 1u);
    EXPECT_EQ(fx.sender.withId(kAGMsgScanningFile).size(), 4u);
    EXPECT_TRUE(log.contains("it is scanned once more"));
    auto finished = fx.sender.withId(kAGMsgScanTaskFinished);
    ASSERT_EQ(finished.size(), 1u);
    if (!everyTime) {
      EXPECT_TRUE(finished[0].payload.objectAs<AGTrojanScanTask>()) << "judged on the second try";
      continue;
    }
    auto error = finished[0].payload.objectAs<AGScanCriticalError>();
    ASSERT_TRUE(error && error->criticalError && error->scanTask);
    EXPECT_EQ(error->criticalError->code, AGScanTaskHandler::kErrorFilesUnjudged);
    EXPECT_EQ(error->criticalError->userInfo[AGScanTaskHandler::kUnjudgedCountKey].int64Value(), 1);
    const platform::Array* paths = error->criticalError->userInfo[AGScanTaskHandler::kUnjudgedFilesKey].asArray();
    ASSERT_TRUE(paths && paths->size() == 1);
    EXPECT_EQ(*paths->at(0).asString(), fx.dir.path() + "/d/b-crash");
    EXPECT_TRUE(log.contains("ended with 1 files the engine could not judge"));
    // The application gets all of it through the envelope.
    auto archived = AGArchiveEnvelope(kAGMsgScanTaskFinished, finished[0].payload, kAGNodeApp);
    ASSERT_TRUE(archived.ok());
    auto back = AGUnarchiveEnvelope(archived.value());
    ASSERT_TRUE(back.ok());
    auto received = back->msgData.objectAs<AGScanCriticalError>();
    ASSERT_TRUE(received && received->criticalError);
    EXPECT_EQ(received->criticalError->userInfo[AGScanTaskHandler::kUnjudgedCountKey].int64Value(), 1);
  }
}

TEST(ScanTask, FilesTheEngineCouldNotTakeDoNotFailTheTask) {
  // Verdict 2 without an engine error (a path the protocol cannot carry) is no engine failure: the
  // task runs to its end and reports its detections. The files were not judged, though: the end
  // names them instead of calling the scan clean.
  Fixture fx;
  for (int i = 0; i < 5; ++i) fx.dir.file("d/f" + std::to_string(i), "content");
  fx.env.engineFactory = [](int64_t) -> EngineRef {
    auto e = std::make_shared<scantest::FakeEngine>();
    e->verdict = kEngineVerdictError;
    return e;
  };
  fx.server = std::make_unique<AGScanServer>(fx.env);
  fx.scan(task(2, {fx.dir.path() + "/d"}));
  ASSERT_TRUE(fx.idle());
  auto finished = fx.sender.withId(kAGMsgScanTaskFinished);
  ASSERT_EQ(finished.size(), 1u);
  auto error = finished[0].payload.objectAs<AGScanCriticalError>();
  ASSERT_TRUE(error && error->criticalError);
  EXPECT_EQ(error->criticalError->code, AGScanTaskHandler::kErrorFilesUnjudged);
  EXPECT_EQ(error->criticalError->userInfo[AGScanTaskHandler::kUnjudgedCountKey].int64Value(), 5);
  EXPECT_EQ(fx.sender.withId(kAGMsgScanTaskVirusList).size(), 1u);
}

TEST(ScanServer, ACancelWhileTheEngineStartsEndsTheTask) {
  // The cancel arrives (from another connection) while the task's engine is being started.
  Fixture fx;
  fx.dir.file("d/f", "EVIL");
  auto t = task(2, {fx.dir.path() + "/d"});
  fx.env.engineFactory = [&](int64_t) -> EngineRef {
    auto e = std::make_shared<scantest::FakeEngine>();
    fx.server->didReceiveCancelScanMessage(Value(std::shared_ptr<const AGTrojanScanTask>(t)), kAGNodeApp);
    return e;
  };
  fx.server = std::make_unique<AGScanServer>(fx.env);
  fx.scan(t);
  ASSERT_TRUE(fx.idle());
  EXPECT_EQ(fx.sender.ids(), std::vector<uint64_t>{kAGMsgScanTaskAccepted});
}

TEST(ScanServer, AClientRunsAFewTasksAtOnceAndTheRestWait) {
  Fixture fx;
  Gate hold(false);
  {
    std::lock_guard lock(fx.m);
    fx.gates["/held/"] = &hold;
  }
  fx.dir.file("held/f", "x");
  AGPeerIdentity alice, bob;
  alice.token.val[1] = 0;  // both root: only the count is bounded here
  bob.token.val[1] = 4242;
  const size_t n = AGScanServer::kMaxRunningTasksPerClient + 2;
  for (size_t i = 0; i < n; ++i) fx.dir.file("task" + std::to_string(i), "x");  // makes each task its own
  for (size_t i = 0; i < n; ++i) {
    auto t = task(2, {fx.dir.path() + "/held", fx.dir.path() + "/task" + std::to_string(i)});
    fx.server->didReceiveScanMessage(Value(std::shared_ptr<const AGTrojanScanTask>(t)), kAGNodeApp, &alice);
  }
  EXPECT_EQ(fx.server->taskHandlers().size(), AGScanServer::kMaxRunningTasksPerClient);
  EXPECT_EQ(fx.server->waitingTaskCount(), 2u);
  EXPECT_EQ(fx.enginesMade.load(), int(AGScanServer::kMaxRunningTasksPerClient));
  // Another client is not held up by the first one's tasks.
  fx.server->didReceiveScanMessage(Value(std::shared_ptr<const AGTrojanScanTask>(task(2, {"/nowhere"}))), kAGNodeApp,
                                   &bob);
  // A cancel removes an equal waiting task; the others start as running ones end.
  auto last = task(2, {fx.dir.path() + "/held", fx.dir.path() + "/task" + std::to_string(n - 1)});
  fx.server->didReceiveCancelScanMessage(Value(std::shared_ptr<const AGTrojanScanTask>(last)), kAGNodeApp);
  EXPECT_EQ(fx.server->waitingTaskCount(), 1u);
  hold.open();
  ASSERT_TRUE(fx.idle());
  EXPECT_EQ(fx.sender.withId(kAGMsgScanTaskFinished).size(), n - 1 + 1);
  EXPECT_EQ(fx.enginesMade.load(), int(n - 1 + 1));
}

// A chosen root the requesting user may not reach, or that is gone, ends the task as failed with
// its reason, before anything is walked: never an empty scan that passes for a clean one. Whether a
// root exists is said only where the user could see it.
TEST(ScanServer, AChosenRootTheRequesterCannotReachFailsTheTask) {
  if (::geteuid() == 4242) GTEST_SKIP();
  struct Case {
    const char* name;
    std::vector<std::string> roots;  // below the fixture's folder
    std::string reason;              // the failing root and why
  } cases[] = {
      {"a folder only its owner may read", {"/root-only"}, "/root-only: Permission denied"},
      {"a readable root beside it", {"/mine", "/root-only"}, "/root-only: Permission denied"},
      {"a path that is gone", {"/gone"}, "/gone: No such file or directory"},
      {"a path gone below a folder the user may not search", {"/root-only/gone"}, "/root-only/gone: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.dir.file("mine/open.txt", "EVIL");
    fx.dir.file("root-only/hidden.txt", "EVIL");
    ::chmod((fx.dir.path() + "/root-only").c_str(), 0700);
    ::chmod(fx.dir.path().c_str(), 0755);
    AGPeerIdentity user;
    user.token.val[1] = 4242;  // another user than the files' owner
    user.token.val[2] = 4242;
    std::vector<std::string> roots;
    for (const auto& r : c.roots) roots.push_back(fx.dir.path() + r);
    fx.server->didReceiveScanMessage(Value(std::shared_ptr<const AGTrojanScanTask>(task(2, roots))), kAGNodeApp, &user);
    ASSERT_TRUE(fx.sender.waitFor(kAGMsgScanTaskFinished));
    ASSERT_TRUE(fx.idle());
    auto end = fx.sender.withId(kAGMsgScanTaskFinished).back().payload.objectAs<AGScanCriticalError>();
    ASSERT_TRUE(end && end->criticalError);
    EXPECT_EQ(end->criticalError->code, AGScanTaskHandler::kErrorRootUnavailable);
    const std::string* description = end->criticalError->userInfo[platform::kLocalizedDescriptionKey].asString();
    ASSERT_TRUE(description);
    EXPECT_NE(description->find(fx.dir.path() + c.reason), std::string::npos) << *description;
    EXPECT_TRUE(fx.sender.withId(kAGMsgScanningFile).empty());
    EXPECT_TRUE(fx.sender.withId(kAGMsgScanTaskVirusList).empty());
  }
}

// Inside a readable root the walk goes only where the requesting user may read; the folders it
// could not enter are named at the end, as the system names them, and the task is not a clean
// one. With files also left unjudged, the end names both.
TEST(ScanServer, ChosenPathsAreWalkedWithTheRequestersAccessAndUnreadableFoldersAreNamed) {
  if (::geteuid() == 4242) GTEST_SKIP();
  for (bool withUnjudged : {false, true}) {
    SCOPED_TRACE(withUnjudged ? "with a file left unjudged" : "folders only");
    Fixture fx;
    fx.dir.file("mine/open.txt", "EVIL");
    fx.dir.file("mine/private/secret.txt", "EVIL");
    fx.dir.file("mine/deeper/locked/secret.txt", "EVIL");
    fx.dir.file("mine/unreadable.txt", "EVIL");
    if (withUnjudged) fx.dir.file("mine/b-crash", "content");
    ::chmod((fx.dir.path() + "/mine/private").c_str(), 0700);
    ::chmod((fx.dir.path() + "/mine/deeper/locked").c_str(), 0711);  // searchable, not readable
    ::chmod((fx.dir.path() + "/mine/unreadable.txt").c_str(), 0600);
    if (withUnjudged) {
      ::chmod((fx.dir.path() + "/mine/b-crash").c_str(), 0644);
      fx.env.engineFactory = [](int64_t) -> EngineRef { return std::make_shared<DyingOnEngine>("crash", true); };
      fx.server = std::make_unique<AGScanServer>(fx.env);
    }
    ::chmod(fx.dir.path().c_str(), 0755);
    AGPeerIdentity user;
    user.token.val[1] = 4242;
    user.token.val[2] = 4242;
    platform::log::Capture log;
    fx.server->didReceiveScanMessage(Value(std::shared_ptr<const AGTrojanScanTask>(task(2, {fx.dir.path() + "/mine"}))),
                                     kAGNodeApp, &user);
    ASSERT_TRUE(fx.idle());
    std::set<std::string> scanned;
    for (auto& m : fx.sender.withId(kAGMsgScanningFile))
      scanned.insert(m.payload.objectAs<AGScanningFileMessage>()->scanningFilePath);
    std::set<std::string> expectedScanned{fx.dir.path() + "/mine/open.txt"};
    if (withUnjudged) expectedScanned.insert(fx.dir.path() + "/mine/b-crash");
    EXPECT_EQ(scanned, expectedScanned);
    auto finished = fx.sender.withId(kAGMsgScanTaskFinished);
    ASSERT_EQ(finished.size(), 1u);
    auto error = finished[0].payload.objectAs<AGScanCriticalError>();
    ASSERT_TRUE(error && error->criticalError) << "a walk that left folders out is not a clean scan";
    const platform::Dictionary& info = error->criticalError->userInfo;
    EXPECT_EQ(error->criticalError->code,
              withUnjudged ? AGScanTaskHandler::kErrorFilesUnjudged : AGScanTaskHandler::kErrorFoldersNotScanned);
    EXPECT_EQ(info[AGScanTaskHandler::kUnreadableCountKey].int64Value(), 2);
    std::set<std::string> folders;
    if (const platform::Array* paths = info[AGScanTaskHandler::kUnreadableFoldersKey].asArray())
      for (const auto& p : *paths) folders.insert(*p.asString());
    EXPECT_EQ(folders, (std::set<std::string>{platform::root::systemPath(fx.dir.path() + "/mine/private"),
                                              platform::root::systemPath(fx.dir.path() + "/mine/deeper/locked")}));
    EXPECT_EQ(info[AGScanTaskHandler::kUnjudgedCountKey].int64Value(), withUnjudged ? 1 : 0);
    EXPECT_EQ(info[AGScanTaskHandler::kUnjudgedFilesKey].asArray() != nullptr, withUnjudged);
    EXPECT_TRUE(log.contains("ended with 2 folders that could not be read"));
    // The detection the user could reach is reported as usual (the dying engine judges all clean).
    EXPECT_EQ(fx.sender.withId(kAGMsgFoundVirus).size(), withUnjudged ? 0u : 1u);
  }
}

// Only the first folders are named, all are counted.
TEST(ScanServer, UnreadableFoldersAreCountedAndTheFirstOnesNamed) {
  if (::geteuid() == 4242) GTEST_SKIP();
  Fixture fx;
  const size_t n = AGScanTaskHandler::kMaxUnreadablePathsReported + 5;
  for (size_t i = 0; i < n; ++i) {
    fx.dir.file("many/d" + std::to_string(i) + "/f", "x");
    ::chmod((fx.dir.path() + "/many/d" + std::to_string(i)).c_str(), 0700);
  }
  ::chmod(fx.dir.path().c_str(), 0755);
  AGPeerIdentity user;
  user.token.val[1] = 4242;
  user.token.val[2] = 4242;
  fx.server->didReceiveScanMessage(Value(std::shared_ptr<const AGTrojanScanTask>(task(2, {fx.dir.path() + "/many"}))),
                                   kAGNodeApp, &user);
  ASSERT_TRUE(fx.idle());
  auto error = fx.sender.withId(kAGMsgScanTaskFinished).back().payload.objectAs<AGScanCriticalError>();
  ASSERT_TRUE(error && error->criticalError);
  EXPECT_EQ(error->criticalError->code, AGScanTaskHandler::kErrorFoldersNotScanned);
  EXPECT_EQ(error->criticalError->userInfo[AGScanTaskHandler::kUnreadableCountKey].int64Value(), int64_t(n));
  const platform::Array* paths = error->criticalError->userInfo[AGScanTaskHandler::kUnreadableFoldersKey].asArray();
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->size(), AGScanTaskHandler::kMaxUnreadablePathsReported);
}

TEST(ScanServer, StartRegistersWithTheXpcService) {
  Fixture fx;
  {
    // Without one it registers nowhere, and says so: no shared service is reached for it.
    platform::log::Capture log;
    AGScanServer alone(fx.env);
    alone.start();
    EXPECT_TRUE(log.contains("the scan server has no XPC service to register with"));
    EXPECT_EQ(AGXpcService::sharedInstance().handlerCount(), 0u);
  }
  AGXpcService xpc;
  AGScanServer server(fx.env, &xpc);
  server.start();
  EXPECT_EQ(xpc.handlerCount(), 1u);
  server.sendMsgToMainAppStartFastScan();
  auto sent = fx.sender.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, kAGMsgFastScan);
  EXPECT_EQ(sent[0].to, kAGNodeApp);
  EXPECT_EQ(*sent[0].payload.asString(), "xpc_empty_message");
}

namespace {

// A sender whose first folder message blocks until the test lets it go.
class HeldSender : public RecordingSender {
 public:
  void sendMessageData(const Value& payload, uint64_t messageId, uint64_t toClient) override {
    if (messageId == kAGMsgScanFolders && !held_.exchange(true)) {
      entered.open();
      release.pass();
    }
    RecordingSender::sendMessageData(payload, messageId, toClient);
  }
  Gate entered{false}, release{false};

 private:
  std::atomic<bool> held_{false};
};

}  // namespace

TEST(ScanTask, ObsoleteFolderMessagesAreDroppedWhenSendsFallBehind) {
  HeldSender sender;
  AGScanEnvironment env = completeScanEnvironment(&sender);
  auto h = AGScanTaskHandler::create(env, nullptr);
  h->addFirstLevelFolder("/r/A");
  h->addFirstLevelFolder("其它文件");
  h->addFirstLevelFolderFinished();  // the list: its send is held
  sender.entered.pass();
  ContentEngine engine;
  for (int i = 0; i < 5; ++i) {
    h->engineScanFileFinished(engine, std::make_shared<ScanningFile>("/r/A/f" + std::to_string(i)),
                              kEngineVerdictNone, nullptr);
  }
  sender.release.open();
  h->waitForReplies();
  // The held list, then only the newest of the five states queued behind it.
  auto msgs = sender.withId(kAGMsgScanFolders);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(folders(msgs[1])[0]->scanCount, 5);
}

namespace {

// The task a reply of a scan task is about (none for a 165, which carries no task).
AGTrojanScanTaskRef taskOf(const Sent& s) {
  if (auto t = s.payload.objectAs<AGTrojanScanTask>()) return t;
  if (auto f = s.payload.objectAs<AGScanningFileMessage>()) return f->scanTask;
  if (auto v = s.payload.objectAs<AGFoundVirusMessage>()) return v->scanTask;
  return nullptr;
}

AGPeerIdentity onConnection(uid_t uid, uint64_t connectionId) {
  auto peer = AGPeerIdentity::ofUser(uid, uid);
  peer.connectionId = connectionId;
  return peer;
}

}  // namespace

// Two applications of one user scan at once: each connection hears its own task's messages only,
// and the monitor's (166, 167) go to the node.
TEST(ScanServer, EveryReplyGoesBackOnTheConnectionThatAsked) {
  Fixture fx;
  fx.dir.file("a/1", "EVIL");
  fx.dir.file("a/2", "two");
  fx.dir.file("b/1", "EVIL");
  std::map<uint64_t, AGTrojanScanTaskRef> tasks{{7, task(2, {fx.dir.path() + "/a"}, false, true)},
                                                {8, task(2, {fx.dir.path() + "/b"})}};
  for (auto& [connection, t] : tasks)
    fx.server->didReceiveMessageId(kAGMsgScanTask, Value(t), kAGNodeApp, onConnection(::geteuid(), connection));
  ASSERT_TRUE(fx.idle());
  std::map<uint64_t, std::multiset<uint64_t>> heard;
  for (const auto& s : fx.sender.sent()) {
    SCOPED_TRACE(s.id);
    heard[s.connection].insert(s.id);
    if (s.id == kAGMsgScanTaskVirusList || s.id == kAGMsgVirusQuarantined) {
      EXPECT_EQ(s.connection, 0u);
      EXPECT_EQ(s.to, kAGNodeMonitor);
      continue;
    }
    ASSERT_TRUE(tasks.count(s.connection)) << s.connection;
    if (auto t = taskOf(s)) { EXPECT_TRUE(t->isEqualToTrojanScanTask(*tasks.at(s.connection))); }
  }
  for (uint64_t connection : {7, 8}) {
    SCOPED_TRACE(connection);
    for (uint64_t id : {kAGMsgScanTaskAccepted, kAGMsgScanEnumStarted, kAGMsgFoundVirus, kAGMsgScanTaskFinished})
      EXPECT_EQ(heard[connection].count(id), 1u) << id;
    EXPECT_GE(heard[connection].count(kAGMsgScanFolders), 1u);
  }
  EXPECT_EQ(heard[7].count(kAGMsgScanningFile), 2u);
  EXPECT_EQ(heard[8].count(kAGMsgScanningFile), 1u);
  EXPECT_EQ(heard[0], (std::multiset<uint64_t>{kAGMsgScanTaskVirusList, kAGMsgScanTaskVirusList,
                                               kAGMsgVirusQuarantined}));
}

// A task whose asking connection has gone is cancelled: its messages reach nobody, and its end
// (157, 166) is never sent.
TEST(ScanServer, ATaskWhoseAskerHasGoneIsCancelled) {
  Fixture fx;
  fx.dir.file("x/f1", "EVIL");
  fx.dir.file("x/f2", "two");
  fx.dir.file("x/f3", "three");
  Gate g1(false), g2(false);
  {
    std::lock_guard lock(fx.m);
    fx.gates["/f1"] = &g1;
    fx.gates["/f2"] = &g2;
  }
  platform::log::Capture log;
  // Roots that are files are scanned in their order.
  const auto x = fx.dir.path() + "/x/";
  fx.server->didReceiveMessageId(kAGMsgScanTask, Value(task(2, {x + "f1", x + "f2", x + "f3"})), kAGNodeApp,
                                 onConnection(::geteuid(), 9));
  ASSERT_TRUE(eventually([&] { return fx.startedMatching("/f1"); }));
  fx.sender.close(9);
  auto handler = fx.server->taskHandlers().at(0);
  std::thread releaser([&] {
    EXPECT_TRUE(eventually([&] { return handler->cancelled(); }));
    g2.open();
  });
  g1.open();
  releaser.join();
  ASSERT_TRUE(fx.idle());
  EXPECT_TRUE(log.contains("the connection that asked for task"));
  EXPECT_FALSE(fx.startedMatching("/f3"));
  for (uint64_t id : {kAGMsgScanTaskFinished, kAGMsgScanTaskVirusList, kAGMsgFoundVirus})
    EXPECT_TRUE(fx.sender.withId(id).empty()) << id;
}

// A user's cancel stops only her own tasks: Bob's 101 equal to Alice's running task leaves it
// running, Alice's own stops it.
TEST(ScanServer, ACancelStopsOnlyTheSendersOwnTasks) {
  Fixture fx;
  fx.dir.file("x/1", "one");
  ::chmod(fx.dir.path().c_str(), 0755);
  Gate held(false);
  {
    std::lock_guard lock(fx.m);
    fx.gates["/x/"] = &held;
  }
  const Value x(std::shared_ptr<const AGTrojanScanTask>(task(2, {fx.dir.path() + "/x"})));
  fx.server->didReceiveMessageId(kAGMsgScanTask, x, kAGNodeApp, onConnection(4343, 1));
  ASSERT_TRUE(eventually([&] { return fx.startedMatching("/x/"); }));
  auto handler = fx.server->taskHandlers().at(0);
  // Were Bob's cancel to reach the task, it would wait for the held file: let that go then.
  std::atomic<bool> bobsDone{false};
  std::thread guard([&] {
    eventually([&] { return bobsDone || handler->cancelled(); });
    if (!bobsDone) held.open();
  });
  fx.server->didReceiveMessageId(kAGMsgCancelScanTask, x, kAGNodeApp, onConnection(4242, 2));
  bobsDone = true;
  guard.join();
  EXPECT_FALSE(handler->cancelled());
  std::thread releaser([&] {
    EXPECT_TRUE(eventually([&] { return handler->cancelled(); }));
    held.open();
  });
  fx.server->didReceiveMessageId(kAGMsgCancelScanTask, x, kAGNodeApp, onConnection(4343, 3));
  releaser.join();
  ASSERT_TRUE(fx.idle());
  EXPECT_TRUE(fx.sender.withId(kAGMsgScanTaskFinished).empty());
}

// A task refused for the client's many waiting ones is answered on the connection that asked.
TEST(ScanServer, ARefusedTaskIsAnsweredOnTheConnectionThatAsked) {
  Fixture fx;
  ::chmod(fx.dir.path().c_str(), 0755);
  fx.dir.file("held/f", "x");
  Gate hold(false);
  {
    std::lock_guard lock(fx.m);
    fx.gates["/held/"] = &hold;
  }
  const size_t n = AGScanServer::kMaxRunningTasksPerClient + AGScanServer::kMaxWaitingTasksPerClient;
  for (size_t i = 0; i <= n; ++i) fx.dir.file("task" + std::to_string(i), "x");  // makes each task its own
  for (size_t i = 0; i <= n; ++i) {
    auto t = task(2, {fx.dir.path() + "/held", fx.dir.path() + "/task" + std::to_string(i)});
    fx.server->didReceiveMessageId(kAGMsgScanTask, Value(std::shared_ptr<const AGTrojanScanTask>(t)), kAGNodeApp,
                                   onConnection(4343, i == n ? 6 : 5));
  }
  auto refused = fx.sender.withId(kAGMsgScanTaskFinished);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].connection, 6u);
  auto error = refused[0].payload.objectAs<AGScanCriticalError>();
  ASSERT_TRUE(error && error->criticalError);
  EXPECT_EQ(error->criticalError->code, AGScanTaskHandler::kErrorTooManyTasks);
  hold.open();
  ASSERT_TRUE(fx.idle());
}

// A collaborator left out is refused when the server or a task is built, naming it, instead of the
// task quietly doing without (sending nothing, quarantining nothing, reading the kernel's mounts).
TEST(ScanServer, AnEnvironmentWithoutACollaboratorIsRefused) {
  RecordingSender sender;
  const std::vector<std::pair<const char*, std::function<void(AGScanEnvironment&)>>> cases = {
      {"sender", [](AGScanEnvironment& e) { e.sender = nullptr; }},
      {"engineFactory", [](AGScanEnvironment& e) { e.engineFactory = nullptr; }},
      {"quarantine", [](AGScanEnvironment& e) { e.quarantine = nullptr; }},
      {"recordDetection", [](AGScanEnvironment& e) { e.recordDetection = nullptr; }},
      {"usersDir", [](AGScanEnvironment& e) { e.usersDir.clear(); }},
      {"dataVolumeDir", [](AGScanEnvironment& e) { e.dataVolumeDir.clear(); }},
      {"mountTable", [](AGScanEnvironment& e) { e.mountTable = nullptr; }},
      {"engineSlots", [](AGScanEnvironment& e) { e.engineSlots = nullptr; }},
  };
  EXPECT_NO_THROW(AGScanServer(completeScanEnvironment(&sender)));
  platform::testing::expectEachFieldRequired<AGScanServer>(completeScanEnvironment(&sender), cases);
  platform::testing::expectEachFieldRequired<AGScanEnvironment>(
      completeScanEnvironment(&sender), cases, [](AGScanEnvironment env) { AGScanTaskHandler::create(env, nullptr); });
}

#include <signal.h>
// The quarantine across processes: the real daemon under a temporary root, the application's test
// client sending 102, 200, 202, 203 and 204, and the stored files and rows on disk.
//
// A client can only have quarantined what the daemon itself detected: one test runs a scan and then
// cleans its detections, another shows that a 102 naming other paths is refused. The test of list,
// restore, delete and restore-all fills the store before the daemon starts through
// quarantine_crashprobe (the store's own code in a separate program).
#include <gtest/gtest.h>
#include "aegiron_build_paths.h"
#include <openssl/evp.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "frameworks/AGCommon/AGFoundVirusMessage.h"
#include "frameworks/AGCommon/AGHandleQuarantineFileMessage.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGQuarantineFileMessage.h"
#include "frameworks/AGCommon/AGTrojanScanTask.h"
#include "tests/integration/DaemonFixture.h"
#include "platform/testing/Testing.h"

extern char** environ;

using integration::ClientSpec;
using integration::DaemonFixture;
using platform::Value;
namespace fsys = std::filesystem;

namespace {

using platform::testing::readFile;
using platform::testing::writeFile;

// The MD5 of a file's content as lower-case hex (the digest the store names its rows by).
std::string md5Of(const std::string& path) {
  std::string data = readFile(path);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += digits[md[i] >> 4], hex += digits[md[i] & 15];
  return hex;
}

// Quarantines file into the store of the support folder with the store's code, in a child.
bool quarantineWithProbe(const std::string& support, const std::string& file) {
  std::string probe = std::string(AEGIRON_BINARY_DIR) + "/bin/quarantine_crashprobe";
  char* argv[] = {probe.data(), const_cast<char*>(support.c_str()), const_cast<char*>(file.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, probe.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The stored copies of a store folder (named by their content's digest).
std::set<std::string> storedCopyNames(const std::string& support) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(support + "/Quarantine", ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() == 32 && name.find_first_not_of("0123456789abcdef") == std::string::npos) out.insert(name);
  }
  return out;
}

Value quarantineFile(const std::string& path, const std::string& md5) {
  auto m = std::make_shared<AGQuarantineFileMessage>();
  m->origPath = path;
  m->origMd5 = md5;
  return Value(std::shared_ptr<const AGQuarantineFileMessage>(m));
}

int64_t errorCodeOf(const testclient::ReceivedMessage& m) {
  auto h = m.msgData.objectAs<AGHandleQuarantineFileMessage>();
  return h ? h->errorCode : -1;
}

class QuarantineIntegrationTest : public ::testing::Test {
 protected:
  std::string support() const { return fx_.path("/Library/Application Support/Aegiron"); }
  std::string userFile(const std::string& name) const { return fx_.path("/Users/u/Downloads/" + name); }
  static std::string content(const std::string& tag) {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += "MALWARE-" + tag + "-" + std::to_string(i) + ";";
    return s;
  }
  DaemonFixture fx_;
};

TEST_F(QuarantineIntegrationTest, CleanJudgesPathsTheDaemonDidNotDetectAgain) {
  // The daemon has no detection of these paths (it restarted since the scan, or a client made
  // them up): the engine judges each again, and only what it still finds is quarantined.
  ASSERT_TRUE(fx_.startDaemon());
  auto app = fx_.startClient(ClientSpec::app());
  auto monitor = fx_.startClient(ClientSpec::monitor());
  ASSERT_EQ(app->test(), "OK");
  ASSERT_EQ(monitor->test(), "OK");

  const std::string testString = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  std::string a = userFile("a.com"), b = fx_.path("/etc/important.conf");
  writeFile(a, testString);
  writeFile(b, "do not touch");
  platform::Array batch;
  for (const auto& p : {a, b}) {
    auto m = std::make_shared<AGFoundVirusMessage>();
    m->virusFilePath = p;
    m->virusInfo = std::make_shared<VirusInfo>();
    batch.emplace_back(std::shared_ptr<const AGFoundVirusMessage>(std::move(m)));
  }
  app->send(kAGMsgCleanVirus, Value(batch));
  auto progress = app->waitForMessage(kAGMsgCleanProgress);
  ASSERT_TRUE(progress);
  EXPECT_EQ(*progress->msgData["filePath"].asString(), a);
  EXPECT_FLOAT_EQ(float(progress->msgData["progressValue"].doubleValue()), 0.5f);
  ASSERT_TRUE(app->waitForMessage(kAGMsgCleanFinished));
  auto quarantined = monitor->waitForMessage(kAGMsgVirusQuarantined);
  ASSERT_TRUE(quarantined);
  ASSERT_EQ(quarantined->msgData.asArray()->size(), 1u);
  EXPECT_EQ((*quarantined->msgData.asArray())[0].objectAs<AGFoundVirusMessage>()->virusFilePath, a);
  EXPECT_TRUE(fx_.daemonLog().waitForLine("refused to quarantine a path that is not a detection of this daemon: " + b));
  EXPECT_FALSE(fsys::exists(a));
  EXPECT_EQ(readFile(b), "do not touch");
  EXPECT_EQ(app->messages().size(), 2u);  // the one 161 and the 162
}

TEST_F(QuarantineIntegrationTest, CleanQuarantinesTheDetectionsOfAScan) {
  ASSERT_TRUE(fx_.startDaemon());
  auto app = fx_.startClient(ClientSpec::app());
  auto monitor = fx_.startClient(ClientSpec::monitor());
  ASSERT_EQ(app->test(), "OK");
  ASSERT_EQ(monitor->test(), "OK");

  // Two files the engine detects (the standard test string), one clean file beside them.
  const std::string testString = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  const std::string folder = fx_.path("/Users/u/Downloads/scan");
  const std::string a = folder + "/one.com", b = folder + "/two.com", clean = folder + "/clean.txt";
  writeFile(a, testString + "\n");
  writeFile(b, testString + "\r\n");
  writeFile(clean, "nothing to see");
  const std::string bytesA = readFile(a), bytesB = readFile(b);

  auto task = std::make_shared<AGTrojanScanTask>();
  task->scanType = 2;
  task->scanPaths = {folder};
  app->send(kAGMsgScanTask, Value(std::shared_ptr<const AGTrojanScanTask>(task)));
  ASSERT_TRUE(app->waitForMessage(kAGMsgScanTaskFinished)) << "the scan did not finish";
  platform::Array detections;
  for (const auto& m : app->messages())
    if (m.msgId == kAGMsgFoundVirus) detections.push_back(m.msgData);
  ASSERT_EQ(detections.size(), 2u);

  app->send(kAGMsgCleanVirus, Value(detections));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(app->waitForMessage(kAGMsgCleanProgress));
  ASSERT_TRUE(app->waitForMessage(kAGMsgCleanFinished));
  auto quarantined = monitor->waitForMessage(kAGMsgVirusQuarantined);
  ASSERT_TRUE(quarantined);
  EXPECT_TRUE(quarantined->msgData == Value(detections));
  EXPECT_FALSE(fsys::exists(a));
  EXPECT_FALSE(fsys::exists(b));
  EXPECT_EQ(readFile(clean), "nothing to see");
  size_t storedFiles = 0;
  for (const auto& name : storedCopyNames(support())) {
    ++storedFiles;
    EXPECT_EQ(readFile(support() + "/Quarantine/" + name).find("EICAR-STANDARD"), std::string::npos);
    // What restores it is beside it, for root alone.
    size_t records = 0;
    for (const auto& r : fsys::directory_iterator(support() + "/Quarantine")) {
      const std::string file = r.path().filename().string();
      if (file.rfind(name + "-", 0) != 0 || file.find(".record") == std::string::npos) continue;
      ++records;
      struct stat st {};
      ASSERT_EQ(::stat(r.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(st.st_uid, 0u);
    }
    EXPECT_EQ(records, 1u) << name;
  }
  EXPECT_EQ(storedFiles, 2u);

  // The list shows both; a restore brings one back byte for byte.
  app->send(kAGMsgQuarantineList, Value(std::string(kAGEmptyMessage)));
  auto list = app->waitForMessage(kAGMsgQuarantineListReply);
  ASSERT_TRUE(list && list->msgData.asArray());
  ASSERT_EQ(list->msgData.asArray()->size(), 2u);
  platform::Array one;
  for (const auto& v : *list->msgData.asArray())
    if (v.objectAs<AGQuarantineFileMessage>()->origPath == a) one.push_back(v);
  ASSERT_EQ(one.size(), 1u);
  app->send(kAGMsgQuarantineRestore, Value(one));
  auto restored = app->waitForMessage(kAGMsgQuarantineRestoreResult);
  ASSERT_TRUE(restored);
  EXPECT_EQ(errorCodeOf(*restored), 100);
  ASSERT_TRUE(app->waitForMessage(kAGMsgQuarantineRestoreFinished));
  EXPECT_EQ(readFile(a), bytesA);

  // The supervisor's stop (SIGTERM) closes the database: what is left is in the database file,
  // with no -wal file beside it, and the daemon still ends by the signal.
  const pid_t daemon = fx_.daemonPid();
  ::kill(daemon, SIGTERM);
  auto ended = fx_.waitForDaemonExit();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->signaled() && ended->status == SIGTERM);
  EXPECT_TRUE(fx_.daemonLog().waitForLine("quarantine database closed"));
  EXPECT_FALSE(fsys::exists(support() + "/AGQuarantineManager.db-wal"));
  std::string db = readFile(support() + "/AGQuarantineManager.db");
  EXPECT_NE(db.find("CREATE TABLE"), std::string::npos) << "the table is in the database file";
  EXPECT_NE(db.find(b), std::string::npos) << "and so is the remaining row";
}

TEST_F(QuarantineIntegrationTest, ListRestoreDeleteAndRestoreAll) {
  // Four quarantined files: one to restore, one to delete, one whose stored copy is damaged, and
  // one left for the restore of all.
  const std::vector<std::string> names = {"restore.exe", "delete.exe", "damaged.exe", "later.exe"};
  std::vector<std::string> paths, md5s;
  for (const auto& n : names) {
    std::string p = userFile(n);
    writeFile(p, content(n));
    ASSERT_EQ(::chown(p.c_str(), 501, 20), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1577836800, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    md5s.push_back(md5Of(p));
    paths.push_back(p);
  }
  for (const auto& p : paths) ASSERT_TRUE(quarantineWithProbe(support(), p)) << p;
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_FALSE(fsys::exists(paths[i]));
    std::string stored = readFile(support() + "/Quarantine/" + md5s[i]);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.find("MALWARE-"), std::string::npos) << "plain bytes in the stored file of " << names[i];
  }
  writeFile(support() + "/Quarantine/" + md5s[2], "damaged by hand");

  ASSERT_TRUE(fx_.startDaemon());
  auto app = fx_.startClient(ClientSpec::app());
  ASSERT_EQ(app->test(), "OK");

  // 200 -> 250 with the four rows, newest first.
  app->send(kAGMsgQuarantineList, Value(std::string(kAGEmptyMessage)));
  auto list = app->waitForMessage(kAGMsgQuarantineListReply);
  ASSERT_TRUE(list);
  ASSERT_TRUE(list->msgData.asArray());
  ASSERT_EQ(list->msgData.asArray()->size(), 4u);
  auto newest = list->msgData.at(0).objectAs<AGQuarantineFileMessage>();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->origPath, paths[3]);
  EXPECT_EQ(newest->origMd5, md5s[3]);
  EXPECT_EQ(newest->virusName, "Test.Crash");

  // 203: the first comes back byte for byte with its attributes; the damaged one is reported.
  app->send(kAGMsgQuarantineRestore,
            Value(platform::Array{quarantineFile(paths[0], md5s[0]), quarantineFile(paths[2], md5s[2])}));
  auto r1 = app->waitForMessage(kAGMsgQuarantineRestoreResult);
  auto r2 = app->waitForMessage(kAGMsgQuarantineRestoreResult);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(errorCodeOf(*r1), 100);
  EXPECT_EQ(errorCodeOf(*r2), 101);
  ASSERT_TRUE(app->waitForMessage(kAGMsgQuarantineRestoreFinished));
  EXPECT_EQ(readFile(paths[0]), content(names[0]));
  struct stat st {};
  ASSERT_EQ(::stat(paths[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 501u);
  EXPECT_EQ(st.st_gid, 20u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1577836800);
  EXPECT_FALSE(fsys::exists(paths[2]));
  EXPECT_TRUE(fx_.daemonLog().waitForLine("隔离区文件md5与数据库记录不匹配，无法进行恢复操作!"));

  // 202 deletes the second for good.
  app->send(kAGMsgQuarantineDelete, Value(platform::Array{quarantineFile(paths[1], md5s[1])}));
  auto d = app->waitForMessage(kAGMsgQuarantineDeleteResult);
  ASSERT_TRUE(d);
  EXPECT_EQ(errorCodeOf(*d), 100);
  ASSERT_TRUE(app->waitForMessage(kAGMsgQuarantineDeleteFinished));
  EXPECT_FALSE(fsys::exists(paths[1]));
  EXPECT_FALSE(fsys::exists(support() + "/Quarantine/" + md5s[1]));

  // 204 restores what can be restored; the damaged row stays.
  app->send(kAGMsgQuarantineRestoreAll, Value(std::string(kAGEmptyMessage)));
  EXPECT_TRUE(fx_.daemonLog().waitForLine("restore all finished: 1 of 2 restored"));
  EXPECT_EQ(readFile(paths[3]), content(names[3]));
  EXPECT_EQ(readFile(paths[0]), content(names[0]));  // nothing else disturbed

  app->send(kAGMsgQuarantineList, Value(std::string(kAGEmptyMessage)));
  auto last = app->waitForMessage(kAGMsgQuarantineListReply);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->msgData.asArray()->size(), 1u);
  EXPECT_EQ(last->msgData.at(0).objectAs<AGQuarantineFileMessage>()->origPath, paths[2]);
}

// The daemon killed (SIGKILL) at points along a clean of many detections: after the next start
// every file is in its place byte for byte or listed and restored byte for byte, and every stored
// copy left has a row (a copy whose row never committed was finished or removed at start). The
// files lie outside the folders real-time protection watches, so that only the clean takes them.
// The kill points are spread over the time one clean takes on this machine, measured first.
class QuarantineKillLoop : public ::testing::Test {
 protected:
  static constexpr int kFiles = 150;
  struct Round {
    DaemonFixture fx;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    platform::Array batch;
    std::string support() const { return fx.path("/Library/Application Support/Aegiron"); }
    Round() {
      const std::string testString =
          std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
      for (int i = 0; i < kFiles; ++i) {
        const std::string path = fx.path("/srv/samples/kill/" + std::to_string(i) + ".com");
        const std::string bytes = testString + (i % 2 ? "\r\n" : "\n") + std::string(size_t(i % 5), '\n');
        writeFile(path, bytes);
        files.emplace_back(path, bytes);
        auto m = std::make_shared<AGFoundVirusMessage>();
        m->virusFilePath = path;
        m->virusInfo = std::make_shared<VirusInfo>();
        batch.emplace_back(std::shared_ptr<const AGFoundVirusMessage>(std::move(m)));
      }
    }
  };
};

TEST_F(QuarantineKillLoop, EveryFileIsInPlaceOrRestorableAfterAKillAtAnyPoint) {
  std::chrono::microseconds whole{};
  {
    Round r;
    ASSERT_TRUE(r.fx.startDaemon());
    auto app = r.fx.startClient(ClientSpec::app());
    ASSERT_EQ(app->test(), "OK");
    const auto begun = std::chrono::steady_clock::now();
    app->send(kAGMsgCleanVirus, Value(r.batch));
    ASSERT_TRUE(app->waitForMessage(kAGMsgCleanFinished));
    whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun);
  }
  size_t partial = 0;
  // Most of a clean's first part is the engine judging the files again; the kill points lie in the
  // rest.
  for (int tenth : {0, 3, 4, 5, 6, 7, 8, 9, 10}) {
    const auto delay = whole * tenth / 10;
    SCOPED_TRACE("killed " + std::to_string(delay.count()) + " us after the clean was asked for");
    Round r;
    ASSERT_TRUE(r.fx.startDaemon());
    {
      auto app = r.fx.startClient(ClientSpec::app());
      ASSERT_EQ(app->test(), "OK");
      app->send(kAGMsgCleanVirus, Value(r.batch));
      std::this_thread::sleep_for(delay);  // the kill point, not a wait for anything
      ASSERT_EQ(::kill(r.fx.daemonPid(), SIGKILL), 0);
      ASSERT_TRUE(r.fx.waitForDaemonExit());
    }

    ASSERT_TRUE(r.fx.startDaemon());
    auto app = r.fx.startClient(ClientSpec::app());
    ASSERT_EQ(app->test(), "OK");
    app->send(kAGMsgQuarantineList, Value(std::string(kAGEmptyMessage)));
    auto list = app->waitForMessage(kAGMsgQuarantineListReply);
    ASSERT_TRUE(list && list->msgData.asArray());
    std::map<std::string, std::string> listed;  // path -> md5
    std::set<std::string> listedMd5s;
    for (const auto& v : *list->msgData.asArray()) {
      auto f = v.objectAs<AGQuarantineFileMessage>();
      ASSERT_TRUE(f);
      listed[f->origPath] = f->origMd5;
      listedMd5s.insert(f->origMd5);
    }
    for (const auto& name : storedCopyNames(r.support()))
      EXPECT_TRUE(listedMd5s.count(name)) << "a copy without a row: " << name;
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(r.support() + "/Quarantine", ec))
      EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << "a temporary left: " << e.path();
    platform::Array toRestore;
    for (const auto& [path, bytes] : r.files) {
      if (fsys::exists(path)) {
        EXPECT_EQ(readFile(path), bytes) << path;
        continue;
      }
      auto it = listed.find(path);
      ASSERT_NE(it, listed.end()) << "neither in place nor in the store: " << path;
      toRestore.push_back(quarantineFile(path, it->second));
    }
    const size_t inStore = toRestore.size();
    if (inStore) {
      app->send(kAGMsgQuarantineRestore, Value(toRestore));
      for (size_t i = 0; i < inStore; ++i) {
        auto restored = app->waitForMessage(kAGMsgQuarantineRestoreResult);
        ASSERT_TRUE(restored);
        EXPECT_EQ(errorCodeOf(*restored), 100);
      }
      ASSERT_TRUE(app->waitForMessage(kAGMsgQuarantineRestoreFinished));
      for (const auto& [path, bytes] : r.files) EXPECT_EQ(readFile(path), bytes) << path;
    }
    partial += inStore > 0 && inStore < size_t(kFiles);
    std::printf("killed after %lld us: %zu of %d files in the store\n", (long long)delay.count(), inStore, kFiles);
  }
  // Not asserted (the kill points depend on the machine's pace): how many rounds ended mid-clean.
  std::printf("%zu rounds were killed part-way through the clean\n", partial);
}

}  // namespace

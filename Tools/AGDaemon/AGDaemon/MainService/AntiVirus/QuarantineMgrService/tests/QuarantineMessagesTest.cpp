// The quarantine's messages driven in-process through didReceiveMessageId with a recording sender.
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/FileDigest.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/tests/QuarantineTestSupport.h"
#include "frameworks/AGCommon/AGFoundVirusMessage.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGQuarantineFileMessage.h"
#include "platform/log/Log.h"

namespace {

using namespace quartest;
using platform::Value;
namespace fsys = std::filesystem;

class QuarantineMessagesTest : public StoreFixture {
 protected:
  Value detection(const std::string& path, bool record = true) {
    auto info = std::make_shared<VirusInfo>();
    info->virusName = "Trojan.Test";
    info->virusType = 7;
    info->detectEngine = 2;
    auto m = std::make_shared<AGFoundVirusMessage>();
    m->virusInfo = info;
    m->virusFilePath = path;
    m->virusFileMd5 = FileDigest::ofFile(path).value_or("");
    m->scanModule = kAGScanModuleDisk;
    if (record) manager_->recordDetection(path, m->virusFileMd5);
    return Value(std::shared_ptr<const AGFoundVirusMessage>(m));
  }
  static Value quarantineFile(const std::string& path, const std::string& md5) {
    auto m = std::make_shared<AGQuarantineFileMessage>();
    m->origPath = path;
    m->origMd5 = md5;
    return Value(std::shared_ptr<const AGQuarantineFileMessage>(m));
  }
  std::vector<uint64_t> ids() const {
    std::vector<uint64_t> out;
    for (auto& s : sender_.sent()) out.push_back(s.id);
    return out;
  }
  platform::Array listReply() {
    sender_.clear();
    manager_->didReceiveMessageId(kAGMsgQuarantineList, Value(std::string(kAGEmptyMessage)), kAGNodeApp);
    EXPECT_TRUE(sender_.waitFor(kAGMsgQuarantineListReply));
    auto sent = sender_.withId(kAGMsgQuarantineListReply);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].node, kAGNodeApp);
    return sent.empty() || !sent[0].payload.asArray() ? platform::Array{} : *sent[0].payload.asArray();
  }
  static int64_t errorCodeOf(const Sent& s) {
    auto h = s.payload.objectAs<AGHandleQuarantineFileMessage>();
    return h ? h->errorCode : -1;
  }
};

TEST_F(QuarantineMessagesTest, CleanReportsProgressThenFinishedThenTheMonitor) {
  std::string a = file("a.exe", "virus a"), b = file("b.exe", "virus b"), c = file("c.exe", "virus c");
  platform::Array batch = {detection(a), detection(b), detection(c)};
  manager_->didReceiveMessageId(kAGMsgCleanVirus, Value(batch), kAGNodeApp);

  EXPECT_EQ(ids(), (std::vector<uint64_t>{161, 161, 161, 162, 167}));
  auto progress = sender_.withId(kAGMsgCleanProgress);
  const float expected[] = {1.0f / 3, 2.0f / 3, 1.0f};
  const std::string paths[] = {a, b, c};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(progress[i].node, kAGNodeApp);
    EXPECT_EQ(progress[i].payload["progressValue"].kind(), Value::Kind::Float);
    EXPECT_FLOAT_EQ(float(progress[i].payload["progressValue"].doubleValue()), expected[i]);
    EXPECT_EQ(*progress[i].payload["filePath"].asString(), paths[i]);
  }
  auto finished = sender_.withId(kAGMsgCleanFinished);
  EXPECT_EQ(*finished[0].payload.asString(), kAGEmptyMessage);
  auto monitor = sender_.withId(kAGMsgVirusQuarantined);
  EXPECT_EQ(monitor[0].node, kAGNodeMonitor);
  EXPECT_TRUE(monitor[0].payload == Value(batch));
  for (auto& p : paths) EXPECT_FALSE(fsys::exists(p));
  EXPECT_EQ(manager_->countOfRecords(), 3u);
}

TEST_F(QuarantineMessagesTest, CleanRefusesPathsThatAreNotDetections) {
  std::string reported = file("reported.exe", "bad");
  std::string other = root_ + "/etc/shadow";
  writeFile(other, "root:secret");
  // A detection whose digest the client altered is refused too.
  std::string altered = file("altered.exe", "detected content");
  Value alteredDetection = detection(altered);
  auto copy = std::make_shared<AGFoundVirusMessage>(*alteredDetection.objectAs<AGFoundVirusMessage>());
  copy->virusFileMd5 = std::string(32, '0');

  platform::log::Capture logs;
  manager_->didReceiveMessageId(kAGMsgCleanVirus, Value(platform::Array{detection(reported), detection(other, false), Value(std::shared_ptr<const AGFoundVirusMessage>(copy))}),
                                kAGNodeApp);
  EXPECT_FALSE(fsys::exists(reported));
  EXPECT_EQ(readFile(other), "root:secret");
  EXPECT_EQ(readFile(altered), "detected content");
  EXPECT_TRUE(logs.contains("refused to quarantine a path that is not a detection of this daemon"));
  EXPECT_EQ(manager_->countOfRecords(), 1u);
  EXPECT_EQ(sender_.withId(kAGMsgCleanProgress).size(), 3u);
  EXPECT_EQ(sender_.withId(kAGMsgCleanFinished).size(), 1u);
}

TEST_F(QuarantineMessagesTest, WrongPayloadsSendNothingOrOnlyTheEndMessage) {
  for (uint64_t id : {kAGMsgCleanVirus, kAGMsgQuarantineDelete, kAGMsgQuarantineRestore}) {
    platform::log::Capture logs;
    manager_->didReceiveMessageId(id, Value(std::string(kAGEmptyMessage)), kAGNodeApp);
    EXPECT_TRUE(logs.contains("messageData is wrong"));
  }
  EXPECT_TRUE(sender_.sent().empty());

  struct Case {
    uint64_t id, perFile, end;
  };
  for (auto c : {Case{kAGMsgQuarantineDelete, kAGMsgQuarantineDeleteResult, kAGMsgQuarantineDeleteFinished},
                 Case{kAGMsgQuarantineRestore, kAGMsgQuarantineRestoreResult, kAGMsgQuarantineRestoreFinished}}) {
    sender_.clear();
    manager_->didReceiveMessageId(c.id, Value(platform::Array{}), kAGNodeApp);
    EXPECT_EQ(ids(), (std::vector<uint64_t>{c.end}));
    sender_.clear();
    manager_->didReceiveMessageId(c.id, Value(platform::Array{Value("a string"), Value(int64_t(3))}), kAGNodeApp);
    EXPECT_EQ(ids(), (std::vector<uint64_t>{c.end}));
  }
}

TEST_F(QuarantineMessagesTest, ListDeleteRestoreAndRestoreAll) {
  EXPECT_TRUE(listReply().empty());

  std::string a = file("a.bin", "first"), b = file("b.bin", "second"), c = file("c.bin", "third");
  const std::string ma = FileDigest::ofFile(a).value(), mb = FileDigest::ofFile(b).value(),
                    mc = FileDigest::ofFile(c).value();
  for (auto& p : {a, b, c}) ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(p, info("Name")));

  auto list = listReply();
  ASSERT_EQ(list.size(), 3u);
  auto newest = list[0].objectAs<AGQuarantineFileMessage>();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->origPath, c);  // newest first
  EXPECT_EQ(newest->origMd5, mc);
  EXPECT_EQ(newest->virusName, "Name");
  EXPECT_EQ(newest->virusType, 3);
  EXPECT_EQ(newest->detectEngine, 2);
  EXPECT_TRUE(newest->addTime.has_value());

  // 203: one good element, one unknown row.
  sender_.clear();
  manager_->didReceiveMessageId(kAGMsgQuarantineRestore,
                                Value(platform::Array{quarantineFile(a, ma), quarantineFile(a, "nope")}), kAGNodeApp);
  EXPECT_EQ(ids(), (std::vector<uint64_t>{253, 253, 254}));
  auto restored = sender_.withId(kAGMsgQuarantineRestoreResult);
  EXPECT_EQ(errorCodeOf(restored[0]), 100);
  EXPECT_EQ(errorCodeOf(restored[1]), 101);
  EXPECT_EQ(restored[0].payload.objectAs<AGHandleQuarantineFileMessage>()->quarantineFile->origPath, a);
  EXPECT_EQ(readFile(a), "first");

  // 202 deletes b for good.
  sender_.clear();
  manager_->didReceiveMessageId(kAGMsgQuarantineDelete, Value(platform::Array{quarantineFile(b, mb)}), kAGNodeApp);
  EXPECT_EQ(ids(), (std::vector<uint64_t>{251, 252}));
  EXPECT_EQ(errorCodeOf(sender_.withId(kAGMsgQuarantineDeleteResult)[0]), 100);
  EXPECT_FALSE(fsys::exists(b));
  EXPECT_FALSE(fsys::exists(storedPathOf(mb)));

  // 204 restores the rest; the manager's destruction waits for the work on the global queue.
  manager_->didReceiveMessageId(kAGMsgQuarantineRestoreAll, Value(std::string(kAGEmptyMessage)), kAGNodeApp);
  manager_.reset();
  EXPECT_EQ(readFile(c), "third");
  manager_ = std::make_unique<AGQuarantineManager>(sender_, support_);
  manager_->start();
  EXPECT_EQ(manager_->countOfRecords(), 0u);
  EXPECT_FALSE(manager_->restoringFile());
}

TEST_F(QuarantineMessagesTest, AsyncCountAndRecords) {
  std::string a = file("a.bin", "one");
  ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(a, info()));
  std::mutex m;
  std::condition_variable cv;
  std::optional<uint64_t> count;
  std::optional<size_t> records;
  manager_->asyncGetCountOfAllRecordsWithCompleteBlock([&](uint64_t n) {
    std::lock_guard l(m);
    count = n;
    cv.notify_all();
  });
  manager_->asyncGetAllRecordsWithCompleteBlock([&](std::vector<QuaranFileRecord> r) {
    std::lock_guard l(m);
    records = r.size();
    cv.notify_all();
  });
  std::unique_lock l(m);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return count && records; }));
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(*records, 1u);
}

TEST(QuarantineSharedManager, InstalledInstanceIsReturned) {
  RecordingSender sender;
  EXPECT_THROW(AGQuarantineManager::sharedManager(), std::logic_error);
  {
    AGQuarantineManager manager(sender, "/tmp/unused-quarantine-support");
    AGQuarantineManager::setSharedManager(&manager);
    EXPECT_EQ(&AGQuarantineManager::sharedManager(), &manager);
  }
  EXPECT_EQ(AGQuarantineManager::sharedManagerIfInstalled(), nullptr);  // cleared by the destructor
}

}  // namespace

// Whose the quarantine's rows are: the owner of the original file for a new row, the owner of the
// home folder for a row of a database written before owners were kept, and the scopes that keep a
// user to her own rows.
#include <sys/stat.h>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/FileDigest.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/tests/QuarantineTestSupport.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGQuarantineFileMessage.h"
#include "frameworks/Lodestore/Lodestore.h"
#include "platform/root/Root.h"

namespace {

using namespace quartest;
namespace fsys = std::filesystem;

constexpr uid_t kAlice = 1234, kBob = 1235;

class QuarantineOwnersTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    scoped_ = std::make_unique<platform::root::ScopedRoot>(root_);
    for (auto [name, uid] : {std::pair{"alice", kAlice}, std::pair{"bob", kBob}}) {
      fsys::create_directories(platform::root::under(root_, "/Users") + "/" + name + "/Downloads");
      ASSERT_EQ(::chown((platform::root::under(root_, "/Users") + "/" + name).c_str(), uid, uid), 0);
    }
  }
  void TearDown() override {
    scoped_.reset();
    StoreFixture::TearDown();
  }
  // Quarantines a new file owned by owner; returns its MD5.
  std::string quarantine(const std::string& path, uid_t owner) {
    writeFile(path, "MZ payload of " + path);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    std::string md5 = FileDigest::ofFile(path).value_or("");
    EXPECT_TRUE(manager_->moveToQuarantineWithFilePath(path, info())) << path;
    return md5;
  }
  std::vector<std::string> pathsIn(const AGQuarantineScope& scope) {
    std::vector<std::string> out;
    for (const auto& r : manager_->allRecords(scope).value_or(std::vector<QuaranFileRecord>{})) out.push_back(r.origPath);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The 250 answering a 200 from uid (its rows only unless uid is root).
  std::vector<std::shared_ptr<const AGQuarantineFileMessage>> listFor(uid_t uid) {
    sender_.clear();
    manager_->didReceiveMessageId(kAGMsgQuarantineList, platform::Value(std::string(kAGEmptyMessage)), kAGNodeApp,
                                  AGPeerIdentity::ofUser(uid, uid));
    EXPECT_TRUE(sender_.waitFor(kAGMsgQuarantineListReply));
    std::vector<std::shared_ptr<const AGQuarantineFileMessage>> out;
    auto sent = sender_.withId(kAGMsgQuarantineListReply);
    if (sent.size() != 1 || !sent[0].payload.asArray()) return out;
    for (const auto& v : *sent[0].payload.asArray()) out.push_back(v.objectAs<AGQuarantineFileMessage>());
    return out;
  }
  std::unique_ptr<platform::root::ScopedRoot> scoped_;
};

// The list a user is sent holds her rows, newest first, each with the fields of its record; root's
// holds everyone's, and a row that lost its owner counts as root's.
TEST_F(QuarantineOwnersTest, TheListOfEachUserHoldsHerRowsNewestFirst) {
  const std::string a1 = platform::root::under(root_, "/Users/alice/Downloads/a1.exe"), a2 = platform::root::under(root_, "/Users/alice/Downloads/a2.exe");
  const std::string b = platform::root::under(root_, "/Users/bob/Downloads/b.exe"), lost = root_ + "/opt/lost.exe";
  const std::string lostMd5 = quarantine(lost, kBob);
  quarantine(a1, kAlice);
  quarantine(b, kBob);
  quarantine(a2, kAlice);
  {
    auto database = lode::Database::open(manager_->databasePath());
    ASSERT_TRUE(database);
    auto owners = database->table(AGQuarantineOwners::kTableName, AGQuarantineOwners::schema());
    ASSERT_TRUE(owners && owners->deleteWhere({{"origPath", lost}, {"origMd5", lostMd5}}));
  }
  struct Case {
    uid_t sender;
    AGQuarantineScope scope;
    size_t rows;
  } cases[] = {{kAlice, kAlice, 2}, {kBob, kBob, 1}, {0, std::nullopt, 4}, {4321, uid_t(4321), 0}};
  for (const auto& c : cases) {
    auto listed = listFor(c.sender);
    auto records = manager_->allRecords(c.scope).value_or(std::vector<QuaranFileRecord>{});
    ASSERT_EQ(listed.size(), c.rows) << c.sender;
    ASSERT_EQ(records.size(), c.rows) << c.sender;
    for (size_t i = 0; i < listed.size(); ++i) {
      ASSERT_TRUE(listed[i]) << c.sender;
      EXPECT_EQ(listed[i]->origPath, records[i].origPath) << c.sender << " row " << i;
      EXPECT_EQ(listed[i]->origMd5, records[i].origMd5);
      EXPECT_EQ(listed[i]->virusName, records[i].virusName);
      EXPECT_EQ(listed[i]->detectEngine, records[i].detectEngine);
      EXPECT_EQ(listed[i]->virusType, records[i].virusType);
      ASSERT_TRUE(listed[i]->addTime);
      EXPECT_EQ(listed[i]->addTime->unixSeconds(), records[i].addTime.unixSeconds());
    }
  }
  auto alices = listFor(kAlice);
  ASSERT_EQ(alices.size(), 2u);
  EXPECT_EQ(alices[0]->origPath, a2);  // the newest first
  EXPECT_EQ(alices[1]->origPath, a1);
  auto everyone = listFor(0);
  ASSERT_EQ(everyone.size(), 4u);
  EXPECT_EQ(everyone[3]->origPath, lost);
}

TEST_F(QuarantineOwnersTest, RowsBelongToTheFilesOwnerAndOlderRowsToTheirHomesOwner) {
  const std::string a = platform::root::under(root_, "/Users/alice/Downloads/a.exe");
  const std::string planted = platform::root::under(root_, "/Users/alice/Downloads/planted.exe");  // Bob's file in her home
  const std::string b = platform::root::under(root_, "/Users/bob/Downloads/b.exe");
  const std::string outside = root_ + "/opt/c.exe";
  std::map<std::string, std::string> md5;
  md5[a] = quarantine(a, kAlice);
  md5[planted] = quarantine(planted, kBob);
  md5[b] = quarantine(b, kBob);
  md5[outside] = quarantine(outside, kAlice);
  struct Case {
    std::string path;
    uid_t now;     // the original file's owner
    uid_t before;  // a row written before owners were kept: its home's owner, else root
  } cases[] = {{a, kAlice, kAlice}, {planted, kBob, kAlice}, {b, kBob, kBob}, {outside, kAlice, 0}};
  for (const auto& c : cases) EXPECT_EQ(manager_->ownerOfRecord(c.path, md5[c.path]), c.now) << c.path;
  EXPECT_EQ(pathsIn(kAlice), (std::vector<std::string>{a, outside}));
  EXPECT_EQ(pathsIn(std::nullopt).size(), 4u);

  // The database as an earlier version left it: rows, and no owners.
  const std::string db = manager_->databasePath();
  manager_.reset();
  {
    auto database = lode::Database::open(db);
    ASSERT_TRUE(database);
    auto owners = database->table(AGQuarantineOwners::kTableName, AGQuarantineOwners::schema());
    ASSERT_TRUE(owners);
    ASSERT_TRUE(owners->deleteWhere({}));
  }
  manager_ = std::make_unique<AGQuarantineManager>(sender_, support_);
  ASSERT_TRUE(manager_->start().ok());
  ASSERT_TRUE(manager_->started());
  for (const auto& c : cases) EXPECT_EQ(manager_->ownerOfRecord(c.path, md5[c.path]), c.before) << c.path;
  EXPECT_EQ(pathsIn(kBob), std::vector<std::string>{b});

  // A scope keeps its user off the others' rows; everyone's scope reaches them.
  EXPECT_FALSE(manager_->restoreQuarantineFile(b, md5[b], kAlice));
  EXPECT_FALSE(manager_->deleteQuarantineFile(b, md5[b], kAlice));
  EXPECT_FALSE(fsys::exists(b));
  manager_->restoreAllQuarantineFilesNow(kBob);
  EXPECT_TRUE(fsys::exists(b));
  EXPECT_FALSE(fsys::exists(a));
  EXPECT_TRUE(manager_->deleteQuarantineFile(a, md5[a], kAlice));
  EXPECT_TRUE(manager_->restoreQuarantineFile(outside, md5[outside], std::nullopt));
  EXPECT_EQ(pathsIn(std::nullopt), std::vector<std::string>{planted});
}

}  // namespace

// Rows keep the path they were quarantined from: one stored while the homes were "<R>/Users/<name>"
// still finds its home's owner, as a row of a home in the homes folder does.
TEST_F(QuarantineOwnersTest, TheOwnerOfARowIsFoundInTheHomesAndInTheOldHomesFolder) {
  const std::string oldHome = root_ + "/Users/carol";
  fsys::create_directories(oldHome + "/Downloads");
  ASSERT_EQ(::chown(oldHome.c_str(), 1236, 1236), 0);
  struct Case {
    std::string path;
    uid_t owner;
  } cases[] = {
      {platform::root::homeOf("alice") + "/Downloads/a.exe", kAlice},
      {oldHome + "/Downloads/c.exe", 1236},
      {root_ + "/opt/lost.exe", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(AGQuarantineOwners::ownerOfHomeContaining(c.path), c.owner) << c.path;
}

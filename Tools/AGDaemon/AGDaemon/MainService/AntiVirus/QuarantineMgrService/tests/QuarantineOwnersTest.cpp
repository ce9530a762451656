// Whose the quarantine's rows are: the owner of the original file for a new row, the owner of the
// home folder for a row of a database written before owners were kept, and the scopes that keep a
// user to her own rows.
#include <sys/stat.h>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/FileDigest.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/tests/QuarantineTestSupport.h"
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
      fsys::create_directories(root_ + "/Users/" + name + "/Downloads");
      ASSERT_EQ(::chown((root_ + "/Users/" + name).c_str(), uid, uid), 0);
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
  std::unique_ptr<platform::root::ScopedRoot> scoped_;
};

TEST_F(QuarantineOwnersTest, RowsBelongToTheFilesOwnerAndOlderRowsToTheirHomesOwner) {
  const std::string a = root_ + "/Users/alice/Downloads/a.exe";
  const std::string planted = root_ + "/Users/alice/Downloads/planted.exe";  // Bob's file in her home
  const std::string b = root_ + "/Users/bob/Downloads/b.exe";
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

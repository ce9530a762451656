/*
 * Keeps the uid behind each quarantined row in a table keyed by path and MD5, and works one out
 * from the home folders for rows that have none. open() has to bind the table first: until then
 * lookups answer 0 or an empty map, and writes return false. The fill in open() takes one snapshot
 * through all(), then writes through set(), which replaces a row by deleting and inserting.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/QuarantineOwners.h"

#include <pwd.h>
#include <sys/stat.h>

#include <vector>

#include "platform/log/Log.h"
#include "platform/root/Root.h"

namespace {

// Whether path lies below folder (whole components), and folder is not "/".
bool liesIn(const std::string& path, std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // A user database entry may have "/" as its home; accepting it would make that user the owner of
  // every path no other home holds.
  if (folder.size() <= 1) return false;
  // The separator check stops partial names: for folder "/Users/al" the path "/Users/alice/x"
  // shares the prefix, but its character 9 is 'i', not '/'. The folder itself is not inside
  // itself.
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::optional<uid_t> ownerOfFolder(const std::string& folder) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link standing where a home should be is no
  // directory and yields no owner.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return st.st_uid;
}

}  // namespace

const lode::Schema& AGQuarantineOwners::schema() {
  static const lode::Schema s{{{"origPath", lode::ColumnType::Text},
                               {"origMd5", lode::ColumnType::Text},
                               {"ownerUid", lode::ColumnType::Integer}},
                              {{"origPath", "origMd5"}, {"ownerUid"}}};
  return s;
}

uid_t AGQuarantineOwners::ownerOfHomeContaining(const std::string& path) {
  // The homes, and "<R>/Users" where rows stored before the homes moved to the root's home folder lie.
  for (const std::string& folder : {platform::root::usersFolder(), platform::root::directory() + "/Users"}) {
    if (!liesIn(path, folder)) continue;
    // For "/Users/bob/x" under "/Users" the search starts at 7 and stops at 10, giving
    // "/Users/bob". A file directly in the users folder has no further slash and is passed over.
    size_t end = path.find('/', folder.size() + 1);
    if (end == std::string::npos) continue;
    if (auto owner = ownerOfFolder(path.substr(0, end))) return *owner;
  }
  // The homes of the user database, the longest that holds the path.
  std::string best;
  uid_t owner = 0;
  ::setpwent();
  // getpwent moves a process-wide cursor and may reuse its storage at each call, so the home and
  // uid are copied out before the next one.
  while (passwd* pw = ::getpwent()) {
    if (!pw->pw_dir) continue;
    std::string home = platform::root::path(pw->pw_dir);
    // With homes "/srv" and "/srv/bob", the path "/srv/bob/f" goes to the second in whichever
    // order they come.
    if (home.size() > best.size() && liesIn(path, home)) {
      best = home;
      owner = pw->pw_uid;
    }
  }
  ::endpwent();
  if (best.empty()) return 0;
  // The owner of the folder on disk wins over the uid of the user database, which counts only when
  // the folder is missing or no directory.
  return ownerOfFolder(best).value_or(owner);
}

bool AGQuarantineOwners::open(lode::Database& database, lode::Table& quarantine) {
  table_.reset();
  if (!database.createTable(kTableName, schema())) return false;
  auto table = database.table(kTableName, schema());
  if (!table) return false;
  // The table has to be bound before the fill below, since all() and set() work through table_.
  table_ = std::move(table);
  auto rows = quarantine.where({});
  if (!rows) return false;
  auto owners = all();
  size_t given = 0;
  for (const auto& row : *rows) {
    const std::string* path = row["origPath"].asString();
    const std::string* md5 = row["origMd5"].asString();
    if (!path || !md5 || owners.count({*path, *md5})) continue;
    uid_t owner = ownerOfHomeContaining(*path);
    if (!set(*path, *md5, owner)) return false;
    // Recording the pair keeps a second row with the same path and MD5 from being given an owner
    // again.
    owners[{*path, *md5}] = owner;
    ++given;
  }
  if (given) AG_LOG("quarantine rows given their owners: %lu", (unsigned long)given);
  return true;
}

uid_t AGQuarantineOwners::ownerOf(const std::string& origPath, const std::string& origMd5) {
  if (!table_) return 0;
  auto rows = table_->where({{"origPath", origPath}, {"origMd5", origMd5}});
  // A failed query counts as a missing row. Both answer root, so inScope keeps such a row from the
  // scope of any other user.
  if (!rows || rows->empty()) return 0;
  return uid_t((*rows)[0]["ownerUid"].int64Value());
}

std::map<std::pair<std::string, std::string>, uid_t> AGQuarantineOwners::all() {
  std::map<std::pair<std::string, std::string>, uid_t> out;
  if (!table_) return out;
  auto rows = table_->where({});
  if (!rows) return out;
  for (const auto& row : *rows) {
    const std::string* path = row["origPath"].asString();
    const std::string* md5 = row["origMd5"].asString();
    if (path && md5) out[{*path, *md5}] = uid_t(row["ownerUid"].int64Value());
  }
  return out;
}

bool AGQuarantineOwners::set(const std::string& origPath, const std::string& origMd5, uid_t owner) {
  // Deleting first keeps one row per pair. In between the pair has no owner, so the two writes
  // form one change only inside the caller's transaction.
  if (!table_ || !remove(origPath, origMd5)) return false;
  platform::Dictionary row;
  row.set("origPath", platform::Value(origPath));
  row.set("origMd5", platform::Value(origMd5));
  row.set("ownerUid", platform::Value(int64_t(owner)));
  return table_->insert(row);
}

bool AGQuarantineOwners::remove(const std::string& origPath, const std::string& origMd5) {
  return table_ && table_->deleteWhere({{"origPath", origPath}, {"origMd5", origMd5}});
}

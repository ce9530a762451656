/*
 * Finds the engine executable to start and readies a newly delivered one. The lookup and the
 * deploy step both list the folder through candidates(), which parses version numbers out of file
 * names and sorts them newest first, and both judge files with check(), which reads type, owner
 * and mode. Nothing is cached, so each call sees the folder as it is on disk. deployNewSorv() may
 * add execute bits, then asks getNewestSorvExecutablePath() whether the newest file is now the one
 * chosen.
 */
#include "frameworks/AGCommon/SorvLibMgr.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/log/Log.h"
#include "platform/root/Root.h"

namespace {

// "Sorv" -> {} ; "Sorv-1.2.10" -> {1, 2, 10}; anything else -> none.
std::optional<std::vector<unsigned long>> versionOf(const std::string& name) {
  const std::string base = SorvLibMgr::kExecutableName;
  if (name == base) return std::vector<unsigned long>{};
  if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '-') {
    return std::nullopt;
  }
  std::vector<unsigned long> parts;
  const char* p = name.c_str() + base.size() + 1;
  for (;;) {
    // strtoul would accept leading spaces and signs, so a digit is demanded first; this also
    // rejects an empty part, as in "Sorv-1." or "Sorv-1..2".
    if (*p < '0' || *p > '9') return std::nullopt;
    char* end = nullptr;
    parts.push_back(std::strtoul(p, &end, 10));
    p = end;
    if (*p == '\0') break;
    if (*p != '.') return std::nullopt;
    ++p;
  }
  return parts;
}

bool trustedOwner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// Not changeable by anyone but its owner (who is root or us). A missing folder is not logged.
bool safeFolder(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (!trustedOwner(st) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    AG_LOG("engine folder %@ is writable by other users, not using it", folder);
    return false;
  }
  return true;
}

enum class Candidate { Usable, NotExecutable, Unsafe, Missing };

Candidate check(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails S_ISREG and counts as Missing.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Candidate::Missing;
  // Tested before the execute bit, so that deployNewSorv() does not chmod a file that others can
  // write to.
  if (!trustedOwner(st) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Candidate::Unsafe;
  if ((st.st_mode & S_IXUSR) == 0) return Candidate::NotExecutable;
  return Candidate::Usable;
}

// The candidates by name, newest first.
std::vector<std::string> candidates(const std::string& folder) {
  std::vector<std::pair<std::vector<unsigned long>, std::string>> found;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      if (auto v = versionOf(e->d_name)) found.emplace_back(std::move(*v), e->d_name);
    }
    ::closedir(dir);
  }
  // Vectors compare number by number, so {1, 10} beats {1, 9}, which text order would reverse. A
  // prefix is smaller, so {1, 2} beats {1}, and the empty vector of plain "Sorv" comes last.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(folder + "/" + f.second);
  return out;
}

}  // namespace

std::string SorvLibMgr::sorvFolder() {
  return platform::root::path("/Library/Application Support/Aegiron") + "/sorv";
}

std::optional<std::string> SorvLibMgr::getNewestSorvExecutablePath() {
  const std::string folder = sorvFolder();
  // The support folder too: whoever may rename entries in it may swap the whole engine folder.
  if (!safeFolder(platform::root::path("/Library/Application Support/Aegiron")) || !safeFolder(folder)) {
    return std::nullopt;
  }
  for (const std::string& path : candidates(folder)) {
    switch (check(path)) {
      case Candidate::Usable:
        return path;
      case Candidate::Unsafe:
        AG_LOG("engine %@ is writable by other users or owned by another user, not using it", path);
        break;
      case Candidate::NotExecutable:
      case Candidate::Missing:
        break;
    }
  }
  return std::nullopt;
}

bool SorvLibMgr::deployNewSorv() {
  const std::string folder = sorvFolder();
  if (!safeFolder(folder)) return false;
  auto all = candidates(folder);
  if (all.empty()) {
    AG_LOG("no engine in %@", folder);
    return false;
  }
  const std::string& newest = all.front();
  if (check(newest) == Candidate::NotExecutable && ::chmod(newest.c_str(), 0755) != 0) {
    AG_LOG("making %@ executable failed: %s", newest, std::strerror(errno));
    return false;
  }
  // Also false when the newest is refused: with a group-writable Sorv-1.3 beside a usable
  // Sorv-1.2, the lookup returns 1.2. The support folder, not tested above, is covered by this
  // call too.
  return getNewestSorvExecutablePath() == newest;
}

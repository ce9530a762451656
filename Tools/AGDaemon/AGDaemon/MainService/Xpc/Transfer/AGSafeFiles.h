// File work of the system actions (on the file layer's held folders, platform/fs/HeldItem.h), done through descriptors so that what was checked is what is
// acted on: folders are opened without following any link on the way, items are named by (folder
// descriptor, name), and what is created is created exclusively (O_EXCL, O_NOFOLLOW), so a link
// planted while the work runs makes it fail instead of redirecting it.
//
// Thread-safety: plain functions, safe from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/Fd.h"
#include "platform/value/Value.h"

namespace ag_safe {

// The folder relative below base (a path; links in base itself are followed, none below).
platform::Result<platform::fs::UniqueFd> openFolder(const std::string& base, const std::string& relative);
platform::Result<platform::fs::UniqueFd> openFolderIn(int baseFd, const std::string& relative);

// Opens (creating what is missing, mode 0755, each new folder given to owner) the folder relative
// below baseFd; an existing component that is not a folder, or is a link, fails.
platform::Result<platform::fs::UniqueFd> makeFolders(int baseFd, const std::string& relative, uid_t owner,
                                                     gid_t group, mode_t mode = 0755);

// The names in an opened folder, without "." and "..".
platform::Result<std::vector<std::string>> namesIn(int folderFd);

// lstat of name in the folder; none when it does not exist.
std::optional<struct stat> statIn(int folderFd, const std::string& name);

// Removes name (a file, a link, or a folder with its contents, never following a link) from the
// folder; description names it in errors.
platform::Status removeIn(int folderFd, const std::string& name, const std::string& description);

// Copies the item name of srcFolder to dstName in dstFolder, which must not exist: files with their
// bytes, folders with their contents, links as links, nothing else (fifos, sockets, devices are
// left out). What is created belongs to owner/group and keeps the source's permissions without
// the group and others' write bits. accept(st) decides for every source item (the top one too)
// whether it may be copied; a refused item is left out (the top one fails the copy).
struct CopyOptions {
  uid_t owner = 0;
  gid_t group = 0;
  std::function<bool(const struct stat&)> accept;
  int maxDepth = 32;
};
platform::Status copyIn(int srcFolder, const std::string& name, int dstFolder, const std::string& dstName,
                        const CopyOptions& options);

// Writes data to a new file dstName of dstFolder (O_EXCL) owned by owner/group with mode.
platform::Status writeNewFile(int dstFolder, const std::string& dstName, std::string_view data, uid_t owner,
                              gid_t group, mode_t mode = 0644);

// Reads a regular file opened from the folder without following a link; at most maxSize bytes.
platform::Result<std::string> readIn(int folderFd, const std::string& name, size_t maxSize = 1 << 20);

}  // namespace ag_safe

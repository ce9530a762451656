// Acting on what was checked: a privileged program that checks an item and then acts on it must
// act on that very item, not on whatever its path names by then. The primitives here are the ones
// every service uses for that:
//   - the folder of a path opened with no symbolic link anywhere on the way, so the name inside it
//     can be checked and acted on through the held folder (openParentNoFollow);
//   - a path that reaches a name through a held folder, for the functions that take paths
//     (pathInHeldFolder; the kernel resolves it from the folder the descriptor holds);
//   - the same-item check: an item is the one that was checked when its device and its inode are
//     both the same (isSameItem, identityOf).
//
// Thread-safety: plain functions, safe from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/fs/Fd.h"
#include "platform/value/Value.h"

namespace platform::fs {

// What names one item on this machine: its file system (device) and its inode there.
struct ItemIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const ItemIdentity&) const = default;
};

inline ItemIdentity identityOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }
// Whether a and b describe the same item: the same device and the same inode.
inline bool isSameItem(const struct stat& a, const struct stat& b) { return identityOf(a) == identityOf(b); }
// The identity of the item at path itself (a link is not followed); none when nothing is there.
std::optional<ItemIdentity> identityAt(const std::string& path);
// The identity of name inside the held folder (not followed); none when nothing is there.
std::optional<ItemIdentity> identityIn(int folderFd, const std::string& name);

// The folder of an absolute path, held open, and the last component of the path.
struct HeldParent {
  UniqueFd folder;
  std::string parent;  // the folder's path, "." and ".." collapsed ("/" for an item of the root)
  std::string name;    // a plain name: not empty, not "." or "..", without '/'
};
// Opens the folder of absolutePath with no symbolic link on the way (ELOOP when there is one, or
// when a component is not a folder). A relative path, or one whose last component is not a plain
// name ("/", "/a/..") is EINVAL. Nothing at the last component is fine: it is only named.
Result<HeldParent> openParentNoFollow(const std::string& absolutePath);

// "/proc/self/fd/<fd>": the item the descriptor holds, as a path.
std::string pathOfHeld(int fd);
// "/proc/self/fd/<folderFd>/<name>": name inside the held folder, for functions that take a path
// (their walk starts at the folder the descriptor holds, whatever its path names by then).
std::string pathInHeldFolder(int folderFd, const std::string& name);

}  // namespace platform::fs

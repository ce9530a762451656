// File operations of the system: the Linux side of the platform's file manager.
//
// Paths are plain absolute or relative strings, resolved by the kernel as usual, except where a
// function says it does not follow symbolic links. Failures are returned as an Error in the domain
// kPosixErrorDomain whose code is the errno and whose userInfo carries a description
// (kLocalizedDescriptionKey) and the path (kFilePathKey).
//
// Guarantees that callers acting as root rely on:
// - removeItem never follows a symbolic link found inside the tree it removes (the link itself is
//   removed), and walks the tree through descriptors so a folder swapped for a link while it runs
//   cannot redirect it.
// - copyItem copies links as links; it never reads through them. copyItemAsOwn refuses them.
// - moveItem and replaceItem never lose the source: when a copy across file systems fails, the
//   partial copy is removed and the source stays where it was.
// - replaceItem is atomic for the destination: at every moment the destination path names either
//   the old item or the new one.
//
// Thread-safety: every function is safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/Fd.h"
#include "platform/value/Value.h"

namespace platform::fs {

inline constexpr std::string_view kPosixErrorDomain = "NSPOSIXErrorDomain";
inline constexpr std::string_view kFilePathKey = "NSFilePath";

// Attribute keys of attributes() and setAttributes().
inline constexpr std::string_view kFileType = "NSFileType";                  // string, below
inline constexpr std::string_view kFileSize = "NSFileSize";                  // uint64
inline constexpr std::string_view kFilePosixPermissions = "NSFilePosixPermissions";  // uint16 (mode & 07777)
inline constexpr std::string_view kFileOwnerAccountID = "NSFileOwnerAccountID";       // uint32
inline constexpr std::string_view kFileGroupOwnerAccountID = "NSFileGroupOwnerAccountID";  // uint32
inline constexpr std::string_view kFileOwnerAccountName = "NSFileOwnerAccountName";   // string, when known
inline constexpr std::string_view kFileGroupOwnerAccountName = "NSFileGroupOwnerAccountName";  // string
inline constexpr std::string_view kFileModificationDate = "NSFileModificationDate";   // date
inline constexpr std::string_view kFileCreationDate = "NSFileCreationDate";           // date, when known
inline constexpr std::string_view kFileReferenceCount = "NSFileReferenceCount";       // uint64
inline constexpr std::string_view kFileSystemNumber = "NSFileSystemNumber";           // uint64 (device)
inline constexpr std::string_view kFileSystemFileNumber = "NSFileSystemFileNumber";   // uint64 (inode)
inline constexpr std::string_view kFileDeviceIdentifier = "NSFileDeviceIdentifier";   // uint64, devices only

// Values of kFileType.
inline constexpr std::string_view kFileTypeRegular = "NSFileTypeRegular";
inline constexpr std::string_view kFileTypeDirectory = "NSFileTypeDirectory";
inline constexpr std::string_view kFileTypeSymbolicLink = "NSFileTypeSymbolicLink";
inline constexpr std::string_view kFileTypeCharacterSpecial = "NSFileTypeCharacterSpecial";
inline constexpr std::string_view kFileTypeBlockSpecial = "NSFileTypeBlockSpecial";
inline constexpr std::string_view kFileTypeSocket = "NSFileTypeSocket";
inline constexpr std::string_view kFileTypeUnknown = "NSFileTypeUnknown";  // FIFOs and anything else

// The error for errno err during operation (e.g. "remove") on path.
Error posixError(int err, std::string_view operation, const std::string& path);

// Whether something exists at path; the last component is not followed, so a dangling symbolic
// link exists.
bool exists(const std::string& path);
// Whether path is a folder (not followed: a link to a folder is not a folder).
bool isDir(const std::string& path);
// Whether path is a symbolic link.
bool isSymlink(const std::string& path);

// Creates path and its missing parents. Folders created get exactly mode (the umask is not
// applied); existing ones are left as they are. An existing folder is success; an existing
// non-folder is EEXIST / ENOTDIR.
Status createDirectories(const std::string& path, mode_t mode = 0755);

// Removes the item at path: a file, a link (never its target) or a folder with its contents.
// Nothing at path is ENOENT.
Status removeItem(const std::string& path);

// Copies the item at source to destination, which must not exist (EEXIST). Folders are copied
// with their contents; links are recreated as links; permissions and modification times are kept,
// ownership too when running as root. On failure the partial copy is removed.
Status copyItem(const std::string& source, const std::string& destination);

// Copies the item at source to destination as copyItem does, for a copy a privileged program
// takes from a place others may change, to check it and then act on it: no symbolic link is
// followed or recreated (a link anywhere in the tree, the source itself included, fails the copy
// with ELOOP), only folders and regular files are copied (anything else is EINVAL), and every item
// made belongs to this process's user and group, without write for group or others and without
// the set-id and sticky bits. File bytes are read from the descriptor of the file that was
// looked at. On failure the partial copy is removed.
Status copyItemAsOwn(const std::string& source, const std::string& destination);

// Moves the item at source to destination, which must not exist (EEXIST). Within a file system a
// rename; across file systems a copy into a temporary name beside destination, a rename into
// place and then the removal of the source. If the copy fails the source is untouched; if only
// the removal of the source fails, the error is returned and both copies remain.
Status moveItem(const std::string& source, const std::string& destination);

// Replaces the item at destination with the item at source (source is consumed; only the new
// item's metadata is kept; no backup is left). When destination does not exist this is a move.
// Files replace files by rename; a folder (or any change of kind) is exchanged atomically with
// renameat2(RENAME_EXCHANGE) and the old item removed afterwards. Across file systems the source
// is first copied beside destination. A missing source fails with ENOENT and leaves destination
// in place.
Status replaceItem(const std::string& destination, const std::string& source);

// Writes data to path atomically: a temporary file in the same folder is written, given mode,
// flushed to disk, renamed over path, and the folder is flushed. Readers see the old or the new
// content, never a mix; after success the content survives a power loss.
Status writeFileAtomically(const std::string& path, std::string_view data, mode_t mode = 0644);
// The whole content of the file at path.
Result<std::string> readFile(const std::string& path);

// Flushes a folder's entries (names created, renamed or removed in it) to disk.
Status syncDirectory(const std::string& path);

// The attributes of the item at path (not followed), with the keys above.
Result<Dictionary> attributes(const std::string& path);
// Applies the settable attributes in attrs to the item at path (not followed): owner and group
// (by id, or by name when no id is given), then permissions, then modification date. Other keys
// are ignored. A wrong value kind is EINVAL; an unknown user or group name is EINVAL. Permissions
// of a symbolic link are not applied (Linux links have none).
Status setAttributes(const std::string& path, const Dictionary& attrs);

// The names in the folder at path, in the order the file system lists them, without "." and "..".
Result<std::vector<std::string>> contents(const std::string& path);

// Opens relative below the folder base, refusing any symbolic link on the way (in the parents
// and in the last component) and any step out of base (".." or an absolute relative). flags and
// mode are those of open(2); O_CLOEXEC is always added. Refusals are ELOOP (a link) or EXDEV (an
// escape). Uses openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel has it, otherwise
// a walk of O_NOFOLLOW opens one component at a time.
Result<UniqueFd> openBeneath(const std::string& base, const std::string& relative, int flags,
                             mode_t mode = 0);

// The canonical absolute form of path. With followLinks, every symbolic link is resolved and the
// path must exist (like realpath). Without, the path is only made absolute (against the current
// folder) and "//", "." and ".." are collapsed textually; the file system is not consulted.
Result<std::string> canonicalPath(const std::string& path, bool followLinks = true);

// The last component of path ("a/b/" gives "b") and everything before it ("a"; "." when none).
std::string lastPathComponent(std::string_view path);
std::string deletingLastPathComponent(std::string_view path);
// a + "/" + b, without doubling slashes.
std::string appendingPathComponent(std::string_view a, std::string_view b);

}  // namespace platform::fs

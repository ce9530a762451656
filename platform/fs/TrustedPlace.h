// Places a privileged program keeps its state in (a support folder, its stores, its databases)
// must belong to it: another user who can write a folder on the way, or owns a file in it, could
// swap what the program later reads and acts on.
//
// A place is trusted when:
//   - every folder above it (followed as the kernel resolves it) is owned by root or the owner and
//     is not writable by group or others, unless it is sticky (then others cannot rename or remove
//     what root or the owner put there);
//   - the place itself is a real folder (or file), not a symbolic link, owned by root or the owner
//     and not writable by group or others.
// A place owned by the owner whose mode is looser is repaired (its group and other write bits are
// cleared): the program made it, under a careless umask. Anything else is refused with an error
// that names the place and why; it is left as it is.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/value/Value.h"

namespace platform::fs {

// The folder at path: created with mode (and its missing parents with parentMode) when missing,
// then checked as above.
Status ensureTrustedFolder(const std::string& path, uid_t owner, mode_t mode = 0755, mode_t parentMode = 0755);
// The file at path, when it exists (a missing file is fine: it will be created by the owner),
// checked as above; its folder is not checked here.
Status checkTrustedFile(const std::string& path, uid_t owner);

}  // namespace platform::fs

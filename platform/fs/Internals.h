// Building blocks of FileSystem.h exposed for the module's own tests: the kernel calls that
// differ between machines (a rename that can meet another file system, openat2 that an older
// kernel lacks) can be driven down each path here. Other modules use FileSystem.h.
#pragma once

#include <functional>
#include <string>

#include "platform/fs/FileSystem.h"

namespace platform::fs::detail {

// renameat2(AT_FDCWD, from, AT_FDCWD, to, flags) or a stand-in; returns 0 or -1 with errno set.
using RenameFn = std::function<int(const char* from, const char* to, unsigned flags)>;
// The system's renameat2.
int systemRename(const char* from, const char* to, unsigned flags);

// moveItem / replaceItem with the rename step supplied.
Status moveItem(const std::string& source, const std::string& destination, const RenameFn& rename);
Status replaceItem(const std::string& destination, const std::string& source, const RenameFn& rename);

// openBeneath's fallback: the component-by-component O_NOFOLLOW walk.
Result<UniqueFd> openBeneathByWalk(const std::string& base, const std::string& relative, int flags,
                                   mode_t mode);

}  // namespace platform::fs::detail

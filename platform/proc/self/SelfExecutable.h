// This process's own program, as the kernel knows it. A library of its own with no dependencies,
// so that the lowest layers (symbolication, the crash reporter's inspection) may use it too.
#pragma once

#include <optional>
#include <string>

namespace platform::proc {

// The path of the program this process runs; none when the kernel's link to it cannot be read. A
// program whose file was removed or replaced while it runs keeps the kernel's " (deleted)" suffix.
// Not for a signal handler (it allocates).
std::optional<std::string> selfExecutable();

// Runs this process's own program again, the very file it runs even when its path now names
// another, with argv (null-terminated). Returns only on failure, with errno set.
void execSelf(char* const argv[]);

}  // namespace platform::proc

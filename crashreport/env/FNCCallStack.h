// The calling thread's call stack as text lines of the form the SDK's reports use:
//   "<index padded to 4><module padded to 35> 0x<16 hex digits> <symbol> + <offset>"
// for example "2   Aegiron                             0x000055d0c8a1b2c3 main + 42". The module is
// the file name of the image holding the address (the executable's own name for the main program),
// so a module name always stands between blanks; the symbol is the demangled name of the function
// (the image's base address in hexadecimal when there is none) and the offset is counted from it.
//
// Thread-safety: reentrant; not async-signal-safe (it allocates and asks the loader).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fennic {

// Lines of the calling thread's stack, innermost first; line 0 is the caller of this function.
std::vector<std::string> FNCCallStackSymbols();

// One line in the form above.
std::string FNCFormatCallStackLine(int index, std::string_view module, uint64_t address, std::string_view symbol,
                                   uint64_t offset);

}  // namespace fennic

// The library under the URL-loading system (libcurl) is loaded when the first transfer or URL
// needs it, not with the program. A program that knows when it has time for the load (the
// application, once its window is painted) asks for it ahead, so that its first request does not
// wait for it.
//
// Thread-safety: both functions may be called from any thread.
#pragma once

namespace platform::net {

// Loads the library on a thread of its own unless it is loaded or being loaded; returns at once.
// A transfer or URL that needs the library before the load is done waits for it and then goes on.
void preloadTransferLibrary();
// Whether the library is loaded; never waits.
bool transferLibraryLoaded();

}  // namespace platform::net

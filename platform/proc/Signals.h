// Process-wide signal settings.
#pragma once

namespace platform::proc {

// Ignores SIGPIPE for the whole process, so a write to a closed pipe or socket fails with EPIPE
// instead of ending the program. Every program calls it first thing in main. Children spawned by
// Child::spawn start with every signal at its default again.
void ignoreSigpipe();

}  // namespace platform::proc

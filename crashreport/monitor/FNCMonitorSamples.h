// Stack samples of the running process for the stall monitor, taken by parking each thread in turn
// (crashreport/inspect) and resuming it as soon as its registers and frame addresses are read,
// before anything is symbolicated or allocated.
//
// The main thread is the one whose thread id is the process id. The park signal's handler is put
// in place at the first sample when the crash hooks have not done it.
//
// Thread-safety: every function may be called from any thread; samples are taken one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace fennic {

class FNCCrashReport;

// The main thread's return addresses, innermost first; nothing when called on the main thread,
// when it cannot be parked or when its walk gives no address.
std::optional<std::vector<uint64_t>> FNCSampleMainThreadReturnAddresses();

// Every thread (index = position, the calling thread highlighted, its name, its frames when it has
// any) and the images its frames name, in a report of its own taken now; null when the thread
// list cannot be read.
std::shared_ptr<FNCCrashReport> FNCSampleAllThreads();

}  // namespace fennic

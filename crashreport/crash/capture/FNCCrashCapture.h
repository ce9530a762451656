// The crash-scene capture: turns an incident into the live report (FNCCrashReport::sharedReport)
// and asks the crash module to send it. The first phase runs on the thread of the incident (for a
// fatal signal inside the handler, on the alternate stack), the second on a thread of its own.
//
// Before anything of the report is built, the first phase (RawDump.h) records the raw scene and
// writes it to disk with async-signal-safe code only; the report is then built from that scene
// (every thread was parked only while its registers and frames were read). Only the first
// incident of a process is captured: a repeated one on the same thread is dropped (an abort that
// follows a captured exception) or marks the report, and another thread that faults meanwhile
// is parked until the process ends.
#pragma once

#include <signal.h>

#include <cstdint>
#include <vector>

#include "crashreport/crash/capture/FNCCrashReport.h"
#include "crashreport/rawdump/MachineContext.h"
#include "platform/exception/Exception.h"

namespace fennic {

// exception: the uncaught exception (signal -1, info and context null), or null for a signal.
// The first phase runs on the calling thread; the second on the capture's own thread when it was
// started (FNCStartCrashSecondPhaseThread), the calling thread waiting for it at most 4 s.
void FNCCrashHandlerCallback(const platform::Exception* exception, int signal, siginfo_t* info, void* context);

// Starts the thread the second phase of a capture runs on (once); false when it cannot be had.
bool FNCStartCrashSecondPhaseThread();

// One frame per address (an address equal to 1 is skipped); empty for no addresses. A thread's
// frames start with its instruction pointer; an exception's (returnAddressesOnly) with the return
// address into the function that raised it.
FNCStackFrames FNCThreadBacktraceSymbolicate(const uint64_t* addresses, int count, bool returnAddressesOnly = false);
// The calling thread's own frames without the two innermost (this call and its caller), or empty
// when there are fewer than 3.
FNCStackFrames FNCThreadBacktraceSymbols();
// The loaded images whose names are among the modules, in load order, with their paths when
// withPath.
std::vector<FNCBinaryImageRef> FNCBinaryImagesOfModules(const std::set<std::string>& modules, bool withPath);
// The 21 registers of the context, named rax ... gs; empty for none.
std::vector<FNCRegisterInfoRef> FNCThreadRegisterDump(const fnc_mcontext64* context);

// A symbolication record of one address, however it was resolved.
struct FNCSymbolRecord {
  bool found = false;
  std::string imagePath;
  uint64_t imageBase = 0;
  std::optional<std::string> symbolName;
  uint64_t symbolAddress = 0;
};
// The frames of resolved addresses, by the rules of FNCThreadBacktraceSymbolicate.
FNCStackFrames FNCStackFramesFromRecords(const uint64_t* addresses, const FNCSymbolRecord* records, int count);

}  // namespace fennic

// The first phase of a crash capture: what runs inside the fatal-signal handler (and at the start
// of an exception's capture) before anything that allocates, locks, logs through a queue or
// talks to other parts of the program. It
//   1. claims the incident for the calling thread (one incident per process; a second thread that
//      faults meanwhile is parked for good, a repeated fault on the same thread is told so);
//   2. arms the watchdog, a thread started at install that ends the process when the capture has
//      not ended it within its limit;
//   3. records the scene into storage set aside at install: the head (kind, signal, code, fault
//      address, time, report id), every thread of the process with its name, registers and up
//      to 500 frame addresses (each other thread parked with the dump signal only while it is
//      read, with a time limit per thread and for all of them), and the loaded images (path,
//      base, size, machine, build-id) read from the loader's list with safe reads;
//   4. writes the scene as a raw dump, a text file of one record per line in the crash folder
//      that was opened at install: a temporary file, fsync, rename to
//      "fennic-data-RawCrash-<pid>", fsync of the folder.
// Only after that does the second phase (the report objects, the live upload) run; should it
// crash or hang, the dump is already on disk and becomes the report at the next start.
//
// The library holds only async-signal-safe code; a test checks its undefined symbols against an
// allow-list. Install-time work (memory, the watchdog thread, the folder, the loader's list) is
// done by the caller and handed over in FNCRawDumpSetup.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <ucontext.h>

#include "crashreport/rawdump/MachineContext.h"

inline constexpr int kFNCRawMaxThreads = 512;
inline constexpr int kFNCRawMaxImages = 512;
inline constexpr int kFNCRawTextCapacity = 1000;  // exception name and reason, with the zero
inline constexpr int kFNCRawNameCapacity = 64;
inline constexpr int kFNCRawPathCapacity = 512;
inline constexpr int kFNCRawBuildIdCapacity = 64;

// What became of a thread in the scene.
enum FNCRawThreadStatus : int32_t {
  FNCRawThreadCrashed = 1,     // the thread of the incident
  FNCRawThreadParked = 2,      // answered the dump signal and was read while parked
  FNCRawThreadFaulted = 3,     // faulted during the capture and was parked in its handler
  FNCRawThreadNoAnswer = 4,    // did not answer in time (or the budget was spent): no registers
  FNCRawThreadInternal = 5,    // the capture's own watchdog: not parked; its frames are those it
                               // walked itself before its wait
};

struct FNCRawThread {
  int32_t tid;
  int32_t status;
  char name[kFNCRawNameCapacity];
  int32_t hasContext;
  int32_t frameCount;
  fnc_mcontext64 context;
  uint64_t frames[kFNCFrameCapacity];
};

struct FNCRawImage {
  uint64_t base;
  uint64_t size;  // the executable part's extent minus 1
  uint32_t machine;
  uint32_t buildIdLength;
  uint8_t buildId[kFNCRawBuildIdCapacity];
  char path[kFNCRawPathCapacity];
};

enum FNCRawKind : int32_t { FNCRawKindException = 1, FNCRawKindSignal = 2 };

struct FNCRawScene {
  int32_t kind;
  int32_t signo;
  int32_t code;
  int32_t pid;
  uint64_t faultAddress;  // 0 unless the kernel made the fault
  int64_t timeMilliseconds;
  char identifier[kFNCRawNameCapacity];
  char name[kFNCRawTextCapacity];    // exceptions
  char reason[kFNCRawTextCapacity];  // exceptions
  int32_t exceptionFrameCount;
  uint64_t exceptionFrames[kFNCFrameCapacity];
  int32_t threadCount;
  int32_t crashedIndex;  // -1 when the crashed thread is not in the list
  int32_t imageCount;
  FNCRawThread threads[kFNCRawMaxThreads];
  FNCRawImage images[kFNCRawMaxImages];
};

// Handed over at install (all of it prepared outside any signal handler).
struct FNCRawDumpSetup {
  FNCRawScene* scene;            // zero-filled storage that stays mapped
  char* writeBuffer;             // the dump writer's buffer
  size_t writeBufferSize;
  int folderFd;                  // the crash folder, or -1 for no file
  const void* loaderDebug;       // the loader's r_debug, or null
  uint64_t mainProgramHeaders;   // the main program's program headers (AT_PHDR) and their count
  uint64_t mainProgramHeaderCount;
  char mainProgramPath[kFNCRawPathCapacity];  // the executable's path (its loader name is empty)
  char identifier[kFNCRawNameCapacity];       // the report id the dump carries
  int32_t watchdogTid;
  int64_t watchdogLimitNs;       // from the arming to the end of the process
  int64_t threadAnswerLimitNs;   // per thread
  int64_t threadBudgetNs;        // for all threads together
};

// The incident as the hook sees it.
struct FNCRawIncident {
  int32_t kind;
  int32_t signo;                  // signals; for exceptions the signal the process will end with
  const siginfo_t* info;          // signals, may be null
  const ucontext_t* context;      // the crashed thread's registers, may be null
  const char* name;               // exceptions
  const char* reason;             // exceptions
  const uint64_t* exceptionFrames;
  int32_t exceptionFrameCount;
};

enum FNCRawClaim : int32_t {
  FNCRawClaimFirst = 1,        // the calling thread owns the incident now
  FNCRawClaimSameThread = 2,   // the calling thread already owns it (a repeated incident)
  FNCRawClaimOtherThread = 3,  // another thread owns it
};

// Copies the setup (the watchdog and dump signal are set up by the caller). May be called again
// to change the folder or the identifier; the first incident freezes it.
void fnc_raw_configure(const FNCRawDumpSetup* setup);
bool fnc_raw_configured();
void fnc_raw_set_identifier(const char* identifier);

// Claims the incident for the calling thread. The first claim arms the watchdog.
FNCRawClaim fnc_raw_claim();
int32_t fnc_raw_owner_tid();
// Arms the watchdog (idempotent); the process ends with signo (or SIGABRT for 0) at the limit.
void fnc_raw_arm_watchdog(int signo);

// Records the scene and writes the dump; true when the dump is on disk (false also without a
// folder). Call after fnc_raw_claim returned FNCRawClaimFirst.
bool fnc_raw_capture(const FNCRawIncident* incident);
// The recorded scene, or null before a capture.
const FNCRawScene* fnc_raw_scene();

// Removes this process's dump (the report was accepted, or a filter dropped it).
void fnc_raw_discard();

// A thread that faults while another captures: its registers are left for the capture, and it
// waits until the process ends.
[[noreturn]] void fnc_raw_park_forever(const ucontext_t* context);

// Ends the process by the incident's signal (the one the watchdog was armed with), or by SIGABRT
// when there was no incident: its default action is put back and it is raised.
[[noreturn]] void fnc_raw_end_process();

// The body of the watchdog thread (started at install with every signal blocked).
void* fnc_raw_watchdog_main(void*);
// Whether the watchdog has recorded its own stack (its first act): install waits for it, so that a
// crash right after install still finds the watchdog's stack to report.
bool fnc_raw_watchdog_stack_recorded();

// Name of the dump file for a pid into buffer: "fennic-data-RawCrash-<pid>".
size_t fnc_raw_file_name(int32_t pid, char* buffer, size_t size);

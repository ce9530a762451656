// The end of a clean (162): "xpc_empty_message" when every file asked for went into the quarantine,
// otherwise an array with one dictionary for each file that did not:
//   {"filePath": the path, "errorCode": one of AGCleanFailure}
// in the order the files were asked for.
#pragma once

#include <cstdint>

enum AGCleanFailure : int64_t {
  kAGCleanFailureGone = 1,              // the file is no longer there
  kAGCleanFailureUnreadable = 2,        // it could not be opened or read
  kAGCleanFailureChanged = 3,           // it changed, or is not the file that was detected
  kAGCleanFailureNoSpace = 4,           // the disk is full
  kAGCleanFailureStoreUnavailable = 5,  // the quarantine could not take it
  kAGCleanFailureNotRemoved = 6,        // stored, but the file could not be removed from its place
  kAGCleanFailureNotDetected = 7,       // not a detection the daemon knows, nor found again
  kAGCleanFailureNotPermitted = 8,      // another user's file: only root or an administrator may
};

inline constexpr const char* kAGCleanFailurePathKey = "filePath";
inline constexpr const char* kAGCleanFailureCodeKey = "errorCode";

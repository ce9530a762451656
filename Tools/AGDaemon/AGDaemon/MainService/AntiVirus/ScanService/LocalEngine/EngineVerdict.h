// Verdicts that engines report for one file, and the engine ids.
//
// A verdict is a bit: scanners chain engines by masking verdicts (ScannerInfo::endScanMask).
#pragma once

#include <cstdint>

enum EngineVerdict : unsigned {
  kEngineVerdictError = 2,       // the file could not be judged
  kEngineVerdictNone = 4,        // scanned, nothing found
  kEngineVerdictTrusted = 8,
  kEngineVerdictMalicious = 32,
  kEngineVerdictMalicious2 = 64,
  kEngineVerdictTimeout = 128,   // the engine did not answer in time
};

// The two malicious verdicts: the end mask of the scanners the daemon builds.
inline constexpr unsigned kEngineMaliciousMask = kEngineVerdictMalicious | kEngineVerdictMalicious2;

enum EngineId : int64_t {
  kEngineIdNone = 0,
  kEngineIdSorv = 2,            // the external engine (SorvEngine)
  kEngineIdBlackWhiteList = 8,  // cloud MD5 only, no verdict (BlackWhiteListEngine)
};

// Errors an engine passes to engineFoundError when the engine itself failed (as opposed to a file
// it could not take, which comes with no error): it could not be started, died, stayed silent, or
// broke the protocol. Owners count these to tell a broken engine from a bad file.
inline constexpr const char* kEngineErrorDomain = "AGEngineErrorDomain";
enum EngineErrorCode : int64_t {
  kEngineErrorNotStarted = 1,  // no engine process could be started
  kEngineErrorNoAnswer = 2,    // the answer never completed (died, closed, garbled)
  kEngineErrorTimeout = 3,     // the engine did not answer, or take the request, in time
  kEngineErrorCannotWork = 4,  // the engine answered that it cannot do its work (what it needs is gone)
};

// Common definitions of the qel byte-string library: result codes, descriptor kinds and limits.
#pragma once

#include <cstdint>

// Result codes. Routines return 0 (or a length) on success and one of these on failure.
constexpr int KQelErrNone = 0;
constexpr int KQelErrGeneral = -1;        // output too small, malformed input, invalid format
constexpr int KQelErrNoMemory = -4;       // the compressor ran out of memory
constexpr int KQelErrNotSupported = -5;   // conversion not available (GBK)
constexpr int KQelErrArgument = -6;       // buffer too small for the source, or a length beyond KQelMaxLength
constexpr int KQelErrCorrupt = -20;       // damaged, truncated or oversized compressed data
constexpr int KQelErrEncryptRoom = -32226;  // cipher output too small
constexpr int KQelErrDecrypt = -32227;      // cipher input of a bad length, output too small, bad trailer

// The descriptor header word: kind in bits 28-31, length in bits 0-27.
constexpr int KQelKindShift = 28;
constexpr uint32_t KQelLengthMask = 0x0FFFFFFFu;
constexpr int KQelMaxLength = 0x0FFFFFFF;

// Descriptor kinds (the value of the top four bits of the header word).
enum QelKind : uint32_t {
  EQelBufC = 0,      // constant inline buffer: bytes follow the header word
  EQelPtrC = 1,      // constant view: bytes at the data pointer
  EQelPtr = 2,       // modifiable view of a buffer it does not own (also an empty string)
  EQelBuf = 3,       // modifiable inline buffer: bytes follow the capacity word
  EQelBufCPtr = 4,   // constant view whose bytes were copied to an owned heap buffer
  EQelBufPtr = 5,    // modifiable descriptor owning its heap buffer
  EQelInvalidFirst = 6,  // kinds 6 to 15 have no data
};

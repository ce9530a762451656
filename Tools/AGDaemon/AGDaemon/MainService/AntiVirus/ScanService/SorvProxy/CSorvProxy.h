// The parser of the engine's answer for one file.
//
// The engine answers each path with a result block:
//
//     <a line containing the path>
//     virus id: <up to 8 hex digits>      (a detection only)
//     virus name: <name>                  (a detection only)
//     scan error: <why>                   (the engine could not judge the file)
//     engine error: <why>                 (the engine cannot do its work at all)
//     ====================                (twenty '=': the block is complete)
//
// ParseSorvResult skips every line that does not contain the path (ASCII case-insensitive), which
// passes over late answers that an earlier file left in the pipe, then reads the block. The block
// also ends when the line reader gives no line (time-out, end of file, read error, a line of
// kBufferSize bytes or more); SorvParseInfo tells the caller which of these ended it, so that an answer that
// never completed is not mistaken for a clean verdict.
//
// The functions are static and keep no state between calls; they may run on any thread.
#pragma once

#include <cstdint>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/SorvProxy/CLineReader.h"

// One engine answer; zero-filled before every file.
struct tagSCAN_RESULT {
  char path[260];      // never filled
  uint32_t virusId;    // from the "virus id: " line
  uint32_t virusType;  // never filled (stays 0)
  char name[52];       // from the "virus name: " line; empty: nothing was detected
};

// How the block of one answer ended.
struct SorvParseInfo {
  bool pathLineFound = false;  // a line containing the path arrived
  bool complete = false;       // the end line of twenty '=' arrived after it
  bool nameShortened = false;  // the name was 50 bytes or more and was cut to fit the record
  bool scanError = false;      // the block says the engine could not judge the file
  bool engineError = false;    // the block says the engine cannot do its work (for any file)
  // Why the reader gave no more lines, when the block did not complete.
  deamonLineReader::CLineReader::Failure endReason = deamonLineReader::CLineReader::Failure::kNone;
};

class CSorvProxy {
 public:
  static constexpr const char* kVirusIdLabel = "virus id: ";
  static constexpr const char* kVirusNameLabel = "virus name: ";
  static constexpr const char* kScanErrorLabel = "scan error: ";
  static constexpr const char* kEngineErrorLabel = "engine error: ";
  static constexpr const char* kEndLine = "====================";
  // Names are kept when shorter than this; longer ones are cut to kMaxNameLength - 1 bytes.
  static constexpr unsigned kMaxNameLength = 50;

  // Reads the answer for path from fd into record. False only for a null path; true otherwise, also
  // when no line arrived (the record then stays as it was). info, when given, says how the block
  // ended. timeout bounds each wait for more bytes.
  static bool ParseSorvResult(int fd, const char* path, tagSCAN_RESULT& record, SorvParseInfo* info = nullptr,
                              platform::clock::Duration timeout = deamonLineReader::CLineReader::kDefaultTimeout);
  // The same with a reader that lives across answers: bytes of the following answer that were read
  // along with this one stay in it.
  static bool ParseSorvResult(deamonLineReader::CLineReader& reader, const char* path, tagSCAN_RESULT& record,
                              SorvParseInfo* info = nullptr);

  // text starts at the label. At least one byte must follow the label, else false; then up to 8
  // hex digits after the label become the record's virus id, and the answer is true.
  static bool GetVirusId(char* text, tagSCAN_RESULT& record);
  // text starts at the label. At least one byte must follow the label, else false. The rest of the
  // line becomes the record's name; a name of 50 bytes or more is cut to 49 bytes (at a UTF-8
  // character boundary), so a detection with a long name still counts as one. *shortened, when
  // given, is set when that happened. True.
  static bool GetVirusName(char* text, tagSCAN_RESULT& record, bool* shortened = nullptr);
};

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/SorvProxy/CSorvProxy.h"

#include <cstdio>
#include <cstring>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/crt/CUtilCrt.h"

using deamonLineReader::CLineReader;

bool CSorvProxy::ParseSorvResult(int fd, const char* path, tagSCAN_RESULT& record, SorvParseInfo* info,
                                 platform::clock::Duration timeout) {
  if (path == nullptr) {
    if (info) *info = SorvParseInfo{};
    return false;
  }
  // A new reader per answer: whatever an earlier read left over is gone with the earlier reader.
  CLineReader reader(fd, timeout);
  return ParseSorvResult(reader, path, record, info);
}

bool CSorvProxy::ParseSorvResult(CLineReader& reader, const char* path, tagSCAN_RESULT& record, SorvParseInfo* info) {
  SorvParseInfo local;
  SorvParseInfo& out = info ? *info : local;
  out = SorvParseInfo{};
  if (path == nullptr) return false;

  const char* line;
  // Search phase: everything before the line naming this file belongs to someone else.
  while ((line = reader.Next()) != nullptr) {
    if (CUtilCrt::StrStrI(line, path) != nullptr) {
      out.pathLineFound = true;
      break;
    }
    CUtilCrt::Print("IsNotCulFileRes:%s\n", path);
  }
  if (line != nullptr) {
    // Block phase.
    while ((line = reader.Next()) != nullptr) {
      // The reader's buffer is ours until the next call; the label functions read from the match.
      char* text = const_cast<char*>(line);
      if (char* id = CUtilCrt::StrStrI(text, kVirusIdLabel)) {
        GetVirusId(id, record);
      } else if (char* name = CUtilCrt::StrStrI(text, kVirusNameLabel)) {
        bool shortened = false;
        GetVirusName(name, record, &shortened);
        if (shortened) out.nameShortened = true;
      } else if (CUtilCrt::StrStrI(text, kScanErrorLabel) != nullptr) {
        out.scanError = true;
      } else if (CUtilCrt::StrStrI(text, kEngineErrorLabel) != nullptr) {
        out.engineError = true;
      } else if (CUtilCrt::StrStrI(text, kEndLine) != nullptr) {
        out.complete = true;
        break;
      }
    }
  }
  if (!out.complete) out.endReason = reader.LastFailure();
  return true;
}

bool CSorvProxy::GetVirusId(char* text, tagSCAN_RESULT& record) {
  if (text == nullptr) return false;
  const size_t label = std::strlen(kVirusIdLabel);
  if (std::strlen(text) < label + 1) return false;
  unsigned int id = 0;
  if (std::sscanf(text + label, "%8x", &id) == 1) record.virusId = id;
  return true;
}

bool CSorvProxy::GetVirusName(char* text, tagSCAN_RESULT& record, bool* shortened) {
  if (text == nullptr) return false;
  const size_t label = std::strlen(kVirusNameLabel);
  const size_t total = std::strlen(text);
  if (total < label + 1) return false;
  const char* name = text + label;
  size_t n = total - label;
  if (n >= kMaxNameLength) {
    n = kMaxNameLength - 1;
    // Do not cut a multi-byte character in two: back up over continuation bytes.
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    if (shortened) *shortened = true;
  }
  std::memcpy(record.name, name, n);
  record.name[n] = '\0';
  return true;
}

// The raw dumps that crashed runs left behind ("fennic-data-RawCrash-<pid>" in the crash folder),
// read back at the next start and turned into exception records: addresses are symbolised where
// the image with the same build-id is loaded in this process (by module and offset), and keep the
// address-only form (module, base and offset) otherwise. The records join the stored list under
// "com.veltrano.fennic.exceptions" (one per report id: a report the crashed run stored itself is
// not added twice), the list is written, and only then are the dumps deleted.
//
// The reader takes the file as untrusted text: every count, length and number is bounded, and a
// file that does not parse is removed with a log line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crashreport/crash/capture/FNCCrashReport.h"
#include "crashreport/model/FNCWireModel.h"

namespace fennic {

class FNCDataManager;

inline constexpr std::string_view FNCPersistentExceptionsKey = "com.veltrano.fennic.exceptions";

struct FNCRawDumpThread {
  int32_t tid = 0;
  int32_t status = 0;
  std::string name;
  std::optional<std::vector<uint64_t>> registers;  // 21 values
  std::vector<uint64_t> frames;
};

struct FNCRawDumpImage {
  uint64_t base = 0;
  uint64_t size = 0;
  uint32_t machine = 0;
  std::string buildId;  // raw bytes
  std::string path;
};

struct FNCRawDump {
  int32_t pid = 0;
  int64_t time = 0;
  std::string identifier;
  int32_t kind = 0;  // 1 exception, 2 signal
  int32_t signo = 0;
  int32_t code = 0;
  uint64_t faultAddress = 0;
  std::string name;
  std::string reason;
  std::vector<uint64_t> exceptionFrames;
  int32_t crashed = -1;
  std::vector<FNCRawDumpThread> threads;
  std::vector<FNCRawDumpImage> images;
};

// Parses a dump; nothing when it is malformed or incomplete.
std::optional<FNCRawDump> FNCParseRawDump(std::string_view text);

// The report of a dump. Addresses resolve through this process's images of the same build-id.
std::shared_ptr<FNCCrashReport> FNCReportFromRawDump(const FNCRawDump& dump);

class FNCRawCrashConverter {
 public:
  // Converts every dump of another process in the store's crash folder; returns how many records
  // were added to the stored list.
  static int convertPendingDumps(FNCDataManager& store, bool symbolicationOnDevice = true);
};

}  // namespace fennic

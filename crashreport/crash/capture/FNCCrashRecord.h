// The exception record of a crash report, as the report service takes it (FNCExceptionUpload):
// the head, every thread's lines under "<index><name>", the crashed thread and its call stack, the
// images with their end addresses ("A39") and the crashed thread's registers ("A35").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "crashreport/crash/capture/FNCCrashReport.h"
#include "crashreport/model/FNCWireModel.h"

namespace fennic {

// "lines" of a thread are its symbol lines when symbolicationOnDevice, its address lines
// otherwise.
std::shared_ptr<FNCExceptionUpload> FNCExceptionUploadFromReport(FNCCrashReport& report, bool symbolicationOnDevice);

// A thread's lines as a record holds them: joined by line feeds.
std::string FNCJoinedLines(const std::vector<std::string>& lines);

}  // namespace fennic

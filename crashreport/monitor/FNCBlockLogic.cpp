/*
 * Decides when a stall job may be uploaded and turns an all-thread sample into the record such a
 * job carries. The packaging step is static and needs no job: the caller builds a record with it
 * and hands that record to a new job. From then on the presence of the record steers the upload
 * decision, so a job made with a record and one made without take different paths through the same
 * class.
 */
#include "crashreport/monitor/FNCBlockLogic.h"

#include <cinttypes>
#include <cstdio>

#include "crashreport/crash/capture/FNCCrashRecord.h"
#include "crashreport/crash/capture/FNCCrashReport.h"
#include "crashreport/env/FNCDiagnostics.h"
#include "crashreport/env/FNCHelper.h"

namespace fennic {

// The manual tag is tested first, so it wins even for a job that carries a record.
bool FNCBlockLogic::shouldUpload() const {
  if (manualUploadTag) {
    FNC_LOG_DEBUG("[Fennic][Info] shouldUpload yes");
    return true;
  }
  if (record()) {
    FNC_LOG_DEBUG("[Fennic][Info] shouldUpload false");
    return false;
  }
  return true;
}

void FNCBlockLogic::persistentSuccessed(bool success) {
  if (success) FNC_LOG_DEBUG("[Fennic][Info] Persistent block info successed");
  else FNC_LOG_ALWAYS("[Fennic][Error] Persistent block info failed");
}

void FNCBlockLogic::reportSuccessed(bool success) {
  if (success) FNC_LOG_DEBUG("[Fennic][Info] Report block info successed");
  else FNC_LOG_ALWAYS("[Fennic][Error] Report block info failed");
}

std::shared_ptr<FNCExceptionUpload> FNCBlockLogic::packageModelFromCrashReport(const FNCCrashReport& sample,
                                                                              bool symbolicationOnDevice) {
  auto lines = [symbolicationOnDevice](const FNCThreadInfo& t) {
    return symbolicationOnDevice ? t.callStackSymbols() : t.callStack();
  };
  auto record = FNCExceptionUpload::object();
  record->type = std::string(FNCCrashTypeBlockNormal);
  record->crashTime = static_cast<int64_t>(sample.crashedTime);
  record->expName = std::string(FNCBlockExceptionName);
  record->expMessage = std::string(FNCBlockExceptionMessage);
  record->expAddr = std::string("0");  // not the bare literal: g++ 12 warns falsely (-Wrestrict) there
  record->expuid = FNCHelper::generateUUID();
  platform::Dictionary stacks;
  // Index and name apart: glued together, thread 1 "1x" and thread 11 "x" would share one key.
  for (const auto& t : sample.threads()) stacks.set(std::to_string(t->index) + " " + t->name, FNCJoinedLines(lines(*t)));
  // The count is taken before the move below, after which the dictionary's content can't be relied
  // on.
  FNC_LOG_ALWAYS("[Fennic][Error] vell_allStacks count: %d", int(stacks.size()));
  record->allStacks = std::move(stacks);
  // An empty sample leaves crashThread and callStack as the new record had them; front() on an
  // empty list would be undefined.
  if (!sample.threads().empty()) {
    const auto& first = *sample.threads().front();
    record->crashThread = std::to_string(first.index);
    // Symbol lines are used here whatever symbolicationOnDevice says; the flag only governs
    // allStacks.
    record->callStack = FNCJoinedLines(first.callStackSymbols());
  }
  platform::Array libs;
  for (const auto& image : sample.images()) {
    auto info = FNCAppInfo::object();
    info->name = image->name;
    info->UUID = image->uuid;
    info->arch = image->arch;
    char base[32];
    // The longest text is "0x" plus 16 digits and the terminator, 19 bytes, so 32 suffice. There
    // is no zero padding: base 4096 gives "0x1000".
    std::snprintf(base, sizeof base, "0x%" PRIx64, image->baseAddress);
    info->baseAddr = std::string(base);
    platform::Dictionary extra;
    extra.set("A39", FNCBinaryImage::formatAddress(image->endAddress));
    info->valueMap = std::move(extra);
    libs.emplace_back(platform::ObjectRef(info));
  }
  record->libInfos = std::move(libs);
  return record;
}

}  // namespace fennic

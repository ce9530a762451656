#include "crashreport/crash/capture/FNCCrashRecord.h"

namespace fennic {

std::string FNCJoinedLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::shared_ptr<FNCExceptionUpload> FNCExceptionUploadFromReport(FNCCrashReport& report, bool symbolicationOnDevice) {
  auto lines = [symbolicationOnDevice](const FNCThreadInfo& t) {
    return symbolicationOnDevice ? t.callStackSymbols() : t.callStack();
  };
  auto record = FNCExceptionUpload::object();
  record->type = report.crashCategory;
  record->crashTime = static_cast<int64_t>(report.crashedTime);
  record->expName = report.crashName;
  record->expMessage = report.crashReason;
  // An exception has no fault address: the empty text, the form the record has once stored and
  // read back, so the live upload and a later one carry the same.
  record->expAddr = report.faultAddress.value_or(std::string());
  if (!report.threads().empty()) {
    platform::Dictionary stacks;
    // "<index> <name>": without the blank, thread 1 "1x" and thread 11 "x" would share a key.
    for (const auto& t : report.threads()) stacks.set(std::to_string(t->index) + " " + t->name, FNCJoinedLines(lines(*t)));
    record->allStacks = std::move(stacks);
  }
  if (!report.images().empty()) {
    platform::Array libs;
    for (const auto& image : report.images()) {
      auto info = FNCAppInfo::object();
      info->name = image->name;
      info->arch = image->arch;
      info->UUID = image->uuid;
      info->baseAddr = FNCBinaryImage::formatAddress(image->baseAddress);
      platform::Dictionary extra;
      extra.set("A39", FNCBinaryImage::formatAddress(image->endAddress));
      info->valueMap = std::move(extra);
      libs.emplace_back(platform::ObjectRef(info));
    }
    record->libInfos = std::move(libs);
  }
  if (const auto& crashed = report.crashedThread) {
    record->crashThread = std::to_string(crashed->index) + " " + crashed->name;
    std::string stack;
    if (report.crashType == 1) stack = FNCJoinedLines(crashed->exceptionCallStackSymbols());
    if (stack.empty()) stack = FNCJoinedLines(lines(*crashed));
    record->callStack = stack;
  }
  record->expuid = report.identifier();
  platform::Dictionary values;
  values.set("A35", report.threadState());
  record->valueMap = std::move(values);
  return record;
}

}  // namespace fennic

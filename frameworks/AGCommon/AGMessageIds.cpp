#include "frameworks/AGCommon/AGMessageIds.h"

#include <algorithm>

namespace {

using Row = AGPayloadKind;
using Owner = AGMessageOwner;
using Rule = AGSenderRule;

constexpr AGMessageInfo kTable[] = {
    {100, kAGFromApp, Row::Object, "AGTrojanScanTask", "2>D", "AGTrojanScanTask", "scan server: start a scan task", Owner::ScanServer, Rule::AnyClient},
    {101, kAGFromApp, Row::Object, "AGTrojanScanTask", "2>D", "AGTrojanScanTask", "scan server: cancel every running task equal to this one", Owner::ScanServer, Rule::OwnScope},
    {102, kAGFromApp, Row::ArrayOf, "AGFoundVirusMessage", "2>D", "array of AGFoundVirusMessage", "quarantine manager: quarantine the detections", Owner::Quarantine, Rule::OwnScope},
    {150, kAGFromNobody, Row::Object, "AGTrojanScanTask", "D>requester", "AGTrojanScanTask", "antivirus page: task accepted", Owner::None, Rule::AnyClient},
    {151, kAGFromNobody, Row::Reserved, nullptr, "none", "none", "reserved: file paths are being gathered", Owner::None, Rule::AnyClient},
    {152, kAGFromNobody, Row::Reserved, nullptr, "none", "string", "reserved: show a file path", Owner::None, Rule::AnyClient},
    {154, kAGFromNobody, Row::Unchecked, nullptr, "D>requester", "empty", "antivirus page: enumeration started", Owner::None, Rule::AnyClient},
    {155, kAGFromNobody, Row::Object, "AGScanningFileMessage", "D>requester", "AGScanningFileMessage", "antivirus page: the file being scanned", Owner::None, Rule::AnyClient},
    {156, kAGFromNobody, Row::Object, "AGFoundVirusMessage", "D>requester", "AGFoundVirusMessage", "antivirus page: one detection", Owner::None, Rule::AnyClient},
    {157, kAGFromNobody, Row::Unchecked, nullptr, "D>requester", "AGTrojanScanTask, or AGScanCriticalError for a task that failed", "antivirus page: task finished", Owner::None, Rule::AnyClient},
    {161, kAGFromNobody, Row::Dictionary, nullptr, "D>2", "dictionary {filePath, progressValue}", "antivirus page: cleaning progress", Owner::None, Rule::AnyClient},
    {162, kAGFromNobody, Row::Unchecked, nullptr, "D>2", "empty", "antivirus page: cleaning finished", Owner::None, Rule::AnyClient},
    {165, kAGFromNobody, Row::Object, "AGScanFolderMessage", "D>2", "AGScanFolderMessage", "antivirus page: first-level folders and their progress", Owner::None, Rule::AnyClient},
    {166, kAGFromNobody, Row::ArrayOf, "AGFoundVirusMessage", "D>4", "array of AGFoundVirusMessage", "monitor: the task's detections at its end", Owner::None, Rule::AnyClient},
    {167, kAGFromNobody, Row::Unchecked, nullptr, "D>4", "array of AGFoundVirusMessage or empty", "monitor: files quarantined", Owner::None, Rule::AnyClient},
    {200, kAGFromApp, Row::Unchecked, nullptr, "2>D", "empty", "quarantine manager: send the quarantine list (250)", Owner::Quarantine, Rule::OwnScope},
    {202, kAGFromApp, Row::ArrayOf, "AGQuarantineFileMessage", "2>D", "array of AGQuarantineFileMessage", "quarantine manager: delete (251 each, 252)", Owner::Quarantine, Rule::OwnScope},
    {203, kAGFromApp, Row::ArrayOf, "AGQuarantineFileMessage", "2>D", "array of AGQuarantineFileMessage", "quarantine manager: restore (253 each, 254)", Owner::Quarantine, Rule::OwnScope},
    {204, kAGFromAnyClient, Row::Unchecked, nullptr, "any>D", "any", "quarantine manager: restore every quarantined file", Owner::Quarantine, Rule::OwnScope},
    {250, kAGFromNobody, Row::ArrayOf, "AGQuarantineFileMessage", "D>2", "array of AGQuarantineFileMessage", "the quarantine list", Owner::None, Rule::AnyClient},
    {251, kAGFromNobody, Row::Object, "AGHandleQuarantineFileMessage", "D>2", "AGHandleQuarantineFileMessage", "result for one deleted file", Owner::None, Rule::AnyClient},
    {252, kAGFromNobody, Row::Unchecked, nullptr, "D>2", "empty", "deletion batch finished", Owner::None, Rule::AnyClient},
    {253, kAGFromNobody, Row::Object, "AGHandleQuarantineFileMessage", "D>2", "AGHandleQuarantineFileMessage", "result for one restored file", Owner::None, Rule::AnyClient},
    {254, kAGFromNobody, Row::Unchecked, nullptr, "D>2", "empty", "restore batch finished", Owner::None, Rule::AnyClient},
    {300, kAGFromApp, Row::Unchecked, nullptr, "2>D", "empty", "scan log: send the history (301)", Owner::ScanLog, Rule::AnyClient},
    {301, kAGFromNobody, Row::ArrayOf, "AGVirusScanLogMessage", "D>3", "array of AGVirusScanLogMessage", "scan-history window: the newest 1000 rows", Owner::None, Rule::AnyClient},
    {302, kAGFromApp, Row::Object, "AGVirusScanLogMessage", "2>D", "AGVirusScanLogMessage", "scan log: store one scan's summary", Owner::ScanLog, Rule::AnyClient},
    {402, kAGFromNobody, Row::Object, "AGFoundVirusMessage", "D>4", "AGFoundVirusMessage", "monitor: real-time detection", Owner::None, Rule::AnyClient},
    {403, kAGFromMonitor, Row::Unchecked, nullptr, "4>D", "any", "real-time protection: liveness query (999)", Owner::RealTimeProtection, Rule::AnyClient},
    {404, kAGFromMonitor, Row::Object, "AGFoundVirusMessage", "4>D", "AGFoundVirusMessage", "real-time protection: restore this file", Owner::RealTimeProtection, Rule::OwnScope},
    {500, kAGFromAnyClient, Row::Unchecked, nullptr, "any>D>2", "empty", "relay, then antivirus page: quick scan", Owner::Relay, Rule::AnyClient},
    {501, kAGFromAnyClient, Row::Unchecked, nullptr, "any>D", "any", "relay: load the helper's job, unload the daemon's own", Owner::Relay, Rule::Administrator},
    {502, kAGFromApp, Row::String, nullptr, "2>D>5", "string", "relay, then updater: open the updater", Owner::Relay, Rule::AnyClient},
    {503, kAGFromAnyClient, Row::Unchecked, nullptr, "any>D>2", "empty", "relay, then antivirus page: full scan", Owner::Relay, Rule::AnyClient},
    {601, kAGFromAnyClient, Row::String, nullptr, "any>D", "string", "relay: move the bundle back from the trash", Owner::Relay, Rule::Administrator},
    {602, kAGFromAnyClient, Row::Unchecked, nullptr, "any>D", "any", "relay: uninstall the product and exit", Owner::Relay, Rule::Administrator},
    {603, kAGFromApp, Row::String, nullptr, "2>D", "string", "relay: collect logs into the user's cache folder", Owner::Relay, Rule::OwnScope},
    {604, kAGFromAnyClient, Row::Unchecked, nullptr, "any>D", "any", "relay: make the packet-capture devices readable", Owner::Relay, Rule::Administrator},
    {605, kAGFromAnyClient, Row::Unchecked, nullptr, "any>D", "any", "watchdog: stop watching the monitor", Owner::Watchdog, Rule::Administrator},
    {606, kAGFromAnyClient, Row::Unchecked, nullptr, "any>D", "any", "watchdog: start watching the monitor", Owner::Watchdog, Rule::Administrator},
    {610, kAGFromAnyClient, Row::Dictionary, nullptr, "any>D", "dictionary {path, label}", "relay: enable and load a launchd system job", Owner::Relay, Rule::Administrator},
    {611, kAGFromAnyClient, Row::Dictionary, nullptr, "any>D", "dictionary {path, label}", "relay: disable and unload a launchd system job", Owner::Relay, Rule::Administrator},
    {612, kAGFromAnyClient, Row::String, nullptr, "any>D", "string", "relay: unload a launchd job", Owner::Relay, Rule::Administrator},
    {613, kAGFromAnyClient, Row::String, nullptr, "any>D", "string", "relay: delete a file or folder", Owner::Relay, Rule::OwnScope},
    {614, kAGFromAnyClient, Row::String, nullptr, "any>D", "string", "relay: unload a kernel extension", Owner::Relay, Rule::Administrator},
    {615, kAGFromAnyClient, Row::String, nullptr, "any>D", "string", "relay: unload and delete a kernel extension", Owner::Relay, Rule::Administrator},
    {616, kAGFromAnyClient, Row::Dictionary, nullptr, "any>D", "dictionary {pid, path}", "relay: kill a process by name or path keyword", Owner::Relay, Rule::OwnScope},
    {620, kAGFromApp, Row::String, nullptr, "2>D", "string", "relay: remember the user's home folder", Owner::Relay, Rule::ConsoleUser},
    {621, kAGFromAnyClient, Row::Unchecked, nullptr, "any>D", "any", "watchdog: forget the team user", Owner::Watchdog, Rule::Administrator},
    {700, kAGFromApp | kAGFromMonitor, Row::Unchecked, nullptr, "2<>4", "number or error", "parental control: switch the network filter", Owner::Relay, Rule::ConsoleUser},
    {701, kAGFromApp | kAGFromMonitor, Row::Unchecked, nullptr, "2<>4", "empty or dictionary", "parental control: network-filter status", Owner::Relay, Rule::ConsoleUser},
    {702, kAGFromApp | kAGFromMonitor, Row::Unchecked, nullptr, "2<>4", "empty or dictionary", "parental control: daily computer time", Owner::Relay, Rule::ConsoleUser},
    {703, kAGFromApp | kAGFromMonitor, Row::Unchecked, nullptr, "2<>4", "empty or number", "parental control: rest-reminder interval", Owner::Relay, Rule::ConsoleUser},
    {704, kAGFromApp | kAGFromMonitor, Row::Unchecked, nullptr, "2<>4", "number", "parental control: binding poll", Owner::Relay, Rule::ConsoleUser},
    {999, kAGFromMonitor, Row::Unchecked, nullptr, "4<>D", "any or empty", "liveness: 403 and 999 answered with 999", Owner::RealTimeProtection, Rule::AnyClient},
};

}  // namespace

std::span<const AGMessageInfo> AGMessageTable() { return kTable; }

const AGMessageInfo* AGFindMessageInfo(uint64_t id) {
  auto it = std::lower_bound(std::begin(kTable), std::end(kTable), id,
                             [](const AGMessageInfo& s, uint64_t v) { return s.id < v; });
  return it != std::end(kTable) && it->id == id ? &*it : nullptr;
}

const char* AGMessageRefusal(uint64_t id, uint64_t fromNode, const platform::Value& payload, bool fromClient) {
  const AGMessageInfo* row = AGFindMessageInfo(id);
  if (!row) return "no such message";
  if (row->kind == AGPayloadKind::Reserved) return "the message is reserved";
  if (!fromClient) return nullptr;
  if (!(row->senders & agNodeBit(fromNode))) return "the node may not send it";
  switch (row->kind) {
    case AGPayloadKind::Reserved:
    case AGPayloadKind::Unchecked:
      return nullptr;
    case AGPayloadKind::Object: {
      const platform::ObjectRef* object = payload.asObject();
      return object && *object && (*object)->className() == row->payloadClass ? nullptr : "the payload is of another class";
    }
    case AGPayloadKind::ArrayOf:
      return payload.isArray() ? nullptr : "the payload is not an array";
    case AGPayloadKind::String:
      return payload.isString() ? nullptr : "the payload is not a string";
    case AGPayloadKind::Number:
      return payload.isNumber() ? nullptr : "the payload is not a number";
    case AGPayloadKind::Dictionary:
      return payload.isDictionary() ? nullptr : "the payload is not a dictionary";
  }
  return "the payload is of an unknown kind";
}

namespace {

// The update calls put a new application or engine in place, which the daemon then runs as root:
// only the updater asks for them.
constexpr AGCallInfo kCalls[] = {
    {"testConnectionWithReply:", AGSenderRule::AnyClient, nullptr},
    {"updateAppWithFilePath:fullVersion:callBack:", AGSenderRule::AnyClient, "com.veltrano.Aegiron.update"},
    {"updateSorvWithFilePath:callBack:", AGSenderRule::AnyClient, "com.veltrano.Aegiron.update"},
    {"getLaunchSystemStatusWithLabel:callBack:", AGSenderRule::AnyClient, nullptr},
};

}  // namespace

std::span<const AGCallInfo> AGCallTable() { return kCalls; }

const AGCallInfo* AGFindCallInfo(std::string_view selector) {
  for (const auto& c : kCalls)
    if (selector == c.selector) return &c;
  return nullptr;
}

const char* AGMessageOwnerName(AGMessageOwner owner) {
  switch (owner) {
    case AGMessageOwner::None: return "nobody";
    case AGMessageOwner::ScanServer: return "scan server";
    case AGMessageOwner::Quarantine: return "quarantine manager";
    case AGMessageOwner::ScanLog: return "scan log";
    case AGMessageOwner::RealTimeProtection: return "real-time protection";
    case AGMessageOwner::Relay: return "relay";
    case AGMessageOwner::Watchdog: return "watchdog";
  }
  return "nobody";
}

const char* AGSenderRuleName(AGSenderRule rule) {
  switch (rule) {
    case AGSenderRule::AnyClient: return "any admitted client";
    case AGSenderRule::OwnScope: return "any admitted client, on its own scope";
    case AGSenderRule::ConsoleUser: return "the console user or root";
    case AGSenderRule::Administrator: return "root or an administrator";
  }
  return "nobody";
}

#include "frameworks/AGCommon/AGMessageIds.h"

#include <algorithm>

namespace {

using Row = AGPayloadKind;

constexpr AGMessageInfo kTable[] = {
    {100, kAGFromApp, Row::Object, "AGTrojanScanTask", "2>D", "AGTrojanScanTask", "scan server: start a scan task"},
    {101, kAGFromApp, Row::Object, "AGTrojanScanTask", "2>D", "AGTrojanScanTask", "scan server: cancel every running task equal to this one"},
    {102, kAGFromApp, Row::ArrayOf, "AGFoundVirusMessage", "2>D", "array of AGFoundVirusMessage", "quarantine manager: quarantine the detections"},
    {150, kAGFromNobody, Row::Object, "AGTrojanScanTask", "D>requester", "AGTrojanScanTask", "antivirus page: task accepted"},
    {151, kAGFromNobody, Row::Reserved, nullptr, "none", "none", "reserved: file paths are being gathered"},
    {152, kAGFromNobody, Row::Reserved, nullptr, "none", "string", "reserved: show a file path"},
    {154, kAGFromNobody, Row::Unchecked, nullptr, "D>requester", "empty", "antivirus page: enumeration started"},
    {155, kAGFromNobody, Row::Object, "AGScanningFileMessage", "D>requester", "AGScanningFileMessage", "antivirus page: the file being scanned"},
    {156, kAGFromNobody, Row::Object, "AGFoundVirusMessage", "D>requester", "AGFoundVirusMessage", "antivirus page: one detection"},
    {157, kAGFromNobody, Row::Unchecked, nullptr, "D>requester", "AGTrojanScanTask, or AGScanCriticalError for a task that failed", "antivirus page: task finished"},
    {161, kAGFromNobody, Row::Dictionary, nullptr, "D>2", "dictionary {filePath, progressValue}", "antivirus page: cleaning progress"},
    {162, kAGFromNobody, Row::Unchecked, nullptr, "D>2", "empty", "antivirus page: cleaning finished"},
    {165, kAGFromNobody, Row::Object, "AGScanFolderMessage", "D>2", "AGScanFolderMessage", "antivirus page: first-level folders and their progress"},
    {166, kAGFromNobody, Row::ArrayOf, "AGFoundVirusMessage", "D>4", "array of AGFoundVirusMessage", "monitor: the task's detections at its end"},
    {167, kAGFromNobody, Row::Unchecked, nullptr, "D>4", "array of AGFoundVirusMessage or empty", "monitor: files quarantined"},
    {200, kAGFromApp, Row::Unchecked, nullptr, "2>D", "empty", "quarantine manager: send the quarantine list (250)"},
    {202, kAGFromApp, Row::ArrayOf, "AGQuarantineFileMessage", "2>D", "array of AGQuarantineFileMessage", "quarantine manager: delete (251 each, 252)"},
    {203, kAGFromApp, Row::ArrayOf, "AGQuarantineFileMessage", "2>D", "array of AGQuarantineFileMessage", "quarantine manager: restore (253 each, 254)"},
    {204, kAGFromAnyClient, Row::Unchecked, nullptr, "any>D", "any", "quarantine manager: restore every quarantined file"},
    {250, kAGFromNobody, Row::ArrayOf, "AGQuarantineFileMessage", "D>2", "array of AGQuarantineFileMessage", "the quarantine list"},
    {251, kAGFromNobody, Row::Object, "AGHandleQuarantineFileMessage", "D>2", "AGHandleQuarantineFileMessage", "result for one deleted file"},
    {252, kAGFromNobody, Row::Unchecked, nullptr, "D>2", "empty", "deletion batch finished"},
    {253, kAGFromNobody, Row::Object, "AGHandleQuarantineFileMessage", "D>2", "AGHandleQuarantineFileMessage", "result for one restored file"},
    {254, kAGFromNobody, Row::Unchecked, nullptr, "D>2", "empty", "restore batch finished"},
    {300, kAGFromApp, Row::Unchecked, nullptr, "2>D", "empty", "scan log: send the history (301)"},
    {301, kAGFromNobody, Row::ArrayOf, "AGVirusScanLogMessage", "D>3", "array of AGVirusScanLogMessage", "scan-history window: the newest 1000 rows"},
    {302, kAGFromApp, Row::Object, "AGVirusScanLogMessage", "2>D", "AGVirusScanLogMessage", "scan log: store one scan's summary"},
    {402, kAGFromNobody, Row::Object, "AGFoundVirusMessage", "D>4", "AGFoundVirusMessage", "monitor: real-time detection"},
    {403, kAGFromMonitor, Row::Unchecked, nullptr, "4>D", "any", "real-time protection: liveness query (999)"},
    {404, kAGFromMonitor, Row::Object, "AGFoundVirusMessage", "4>D", "AGFoundVirusMessage", "real-time protection: restore this file"},
    {500, kAGFromAnyClient, Row::Unchecked, nullptr, "any>D>2", "empty", "relay, then antivirus page: quick scan"},
    {501, kAGFromAnyClient, Row::Unchecked, nullptr, "any>D", "any", "relay: load the helper's job, unload the daemon's own"},
    {502, kAGFromApp, Row::String, nullptr, "2>D>5", "string", "relay, then updater: open the updater"},
    {503, kAGFromAnyClient, Row::Unchecked, nullptr, "any>D>2", "empty", "relay, then antivirus page: full scan"},
    {601, kAGFromAnyClient, Row::String, nullptr, "any>D", "string", "relay: move the bundle back from the trash"},
    {602, kAGFromAnyClient, Row::Unchecked, nullptr, "any>D", "any", "relay: uninstall the product and exit"},
    {603, kAGFromApp, Row::String, nullptr, "2>D", "string", "relay: collect logs into the user's cache folder"},
    {604, kAGFromAnyClient, Row::Unchecked, nullptr, "any>D", "any", "relay: make the packet-capture devices readable"},
    {605, kAGFromAnyClient, Row::Unchecked, nullptr, "any>D", "any", "watchdog: stop watching the monitor"},
    {606, kAGFromAnyClient, Row::Unchecked, nullptr, "any>D", "any", "watchdog: start watching the monitor"},
    {610, kAGFromAnyClient, Row::Dictionary, nullptr, "any>D", "dictionary {path, label}", "relay: enable and load a launchd system job"},
    {611, kAGFromAnyClient, Row::Dictionary, nullptr, "any>D", "dictionary {path, label}", "relay: disable and unload a launchd system job"},
    {612, kAGFromAnyClient, Row::String, nullptr, "any>D", "string", "relay: unload a launchd job"},
    {613, kAGFromAnyClient, Row::String, nullptr, "any>D", "string", "relay: delete a file or folder"},
    {614, kAGFromAnyClient, Row::String, nullptr, "any>D", "string", "relay: unload a kernel extension"},
    {615, kAGFromAnyClient, Row::String, nullptr, "any>D", "string", "relay: unload and delete a kernel extension"},
    {616, kAGFromAnyClient, Row::Dictionary, nullptr, "any>D", "dictionary {pid, path}", "relay: kill a process by name or path keyword"},
    {620, kAGFromApp, Row::String, nullptr, "2>D", "string", "relay: remember the user's home folder"},
    {621, kAGFromAnyClient, Row::Unchecked, nullptr, "any>D", "any", "watchdog: forget the team user"},
    {700, kAGFromApp | kAGFromMonitor, Row::Unchecked, nullptr, "2<>4", "number or error", "parental control: switch the network filter"},
    {701, kAGFromApp | kAGFromMonitor, Row::Unchecked, nullptr, "2<>4", "empty or dictionary", "parental control: network-filter status"},
    {702, kAGFromApp | kAGFromMonitor, Row::Unchecked, nullptr, "2<>4", "empty or dictionary", "parental control: daily computer time"},
    {703, kAGFromApp | kAGFromMonitor, Row::Unchecked, nullptr, "2<>4", "empty or number", "parental control: rest-reminder interval"},
    {704, kAGFromApp | kAGFromMonitor, Row::Unchecked, nullptr, "2<>4", "number", "parental control: binding poll"},
    {999, kAGFromMonitor, Row::Unchecked, nullptr, "4<>D", "any or empty", "liveness: 403 and 999 answered with 999"},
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

#include "frameworks/AGCommon/AGMessageIds.h"

#include <algorithm>
#include <array>

namespace {

constexpr AGMessageInfo kTable[] = {
    {100, "2>D", "AGTrojanScanTask", "scan server: start a scan task"},
    {101, "2>D", "AGTrojanScanTask", "scan server: cancel every running task equal to this one"},
    {102, "2>D", "array of AGFoundVirusMessage", "quarantine manager: quarantine the detections"},
    {150, "D>requester", "AGTrojanScanTask", "antivirus page: task accepted"},
    {151, "none", "none", "reserved: file paths are being gathered"},
    {152, "none", "string", "reserved: show a file path"},
    {154, "D>requester", "empty", "antivirus page: enumeration started"},
    {155, "D>requester", "AGScanningFileMessage", "antivirus page: the file being scanned"},
    {156, "D>requester", "AGFoundVirusMessage", "antivirus page: one detection"},
    {157, "D>requester", "AGTrojanScanTask", "antivirus page: task finished"},
    {161, "D>2", "dictionary {filePath, progressValue}", "antivirus page: cleaning progress"},
    {162, "D>2", "empty", "antivirus page: cleaning finished"},
    {165, "D>2", "AGScanFolderMessage", "antivirus page: first-level folders and their progress"},
    {166, "D>4", "array of AGFoundVirusMessage", "monitor: the task's detections at its end"},
    {167, "D>4", "array of AGFoundVirusMessage or empty", "monitor: files quarantined"},
    {200, "2>D", "empty", "quarantine manager: send the quarantine list (250)"},
    {202, "2>D", "array of AGQuarantineFileMessage", "quarantine manager: delete (251 each, 252)"},
    {203, "2>D", "array of AGQuarantineFileMessage", "quarantine manager: restore (253 each, 254)"},
    {204, "any>D", "any", "quarantine manager: restore every quarantined file"},
    {250, "D>2", "array of AGQuarantineFileMessage", "the quarantine list"},
    {251, "D>2", "AGHandleQuarantineFileMessage", "result for one deleted file"},
    {252, "D>2", "empty", "deletion batch finished"},
    {253, "D>2", "AGHandleQuarantineFileMessage", "result for one restored file"},
    {254, "D>2", "empty", "restore batch finished"},
    {300, "2>D", "empty", "scan log: send the history (301)"},
    {301, "D>3", "array of AGVirusScanLogMessage", "scan-history window: the newest 1000 rows"},
    {302, "2>D", "AGVirusScanLogMessage", "scan log: store one scan's summary"},
    {402, "D>4", "AGFoundVirusMessage", "monitor: real-time detection"},
    {403, "4>D", "any", "real-time protection: liveness query (999)"},
    {404, "4>D", "AGFoundVirusMessage", "real-time protection: restore this file"},
    {500, "any>D>2", "empty", "relay, then antivirus page: quick scan"},
    {501, "any>D", "any", "relay: load the helper's job, unload the daemon's own"},
    {502, "2>D>5", "string", "relay, then updater: open the updater"},
    {503, "any>D>2", "empty", "relay, then antivirus page: full scan"},
    {601, "any>D", "string", "relay: move the bundle back from the trash"},
    {602, "any>D", "any", "relay: uninstall the product and exit"},
    {603, "2>D", "string", "relay: collect logs into the user's cache folder"},
    {604, "any>D", "any", "relay: make the packet-capture devices readable"},
    {605, "any>D", "any", "watchdog: stop watching the monitor"},
    {606, "any>D", "any", "watchdog: start watching the monitor"},
    {610, "any>D", "dictionary {path, label}", "relay: enable and load a launchd system job"},
    {611, "any>D", "dictionary {path, label}", "relay: disable and unload a launchd system job"},
    {612, "any>D", "string", "relay: unload a launchd job"},
    {613, "any>D", "string", "relay: delete a file or folder"},
    {614, "any>D", "string", "relay: unload a kernel extension"},
    {615, "any>D", "string", "relay: unload and delete a kernel extension"},
    {616, "any>D", "dictionary {pid, path}", "relay: kill a process by name or path keyword"},
    {620, "2>D", "string", "relay: remember the user's home folder"},
    {621, "any>D", "any", "watchdog: forget the team user"},
    {700, "2<>4", "number or error", "parental control: switch the network filter"},
    {701, "2<>4", "empty or dictionary", "parental control: network-filter status"},
    {702, "2<>4", "empty or dictionary", "parental control: daily computer time"},
    {703, "2<>4", "empty or number", "parental control: rest-reminder interval"},
    {704, "2<>4", "number", "parental control: binding poll"},
    {999, "4<>D", "any or empty", "liveness: 403 and 999 answered with 999"},
};

}  // namespace

std::span<const AGMessageInfo> AGMessageTable() { return kTable; }

const AGMessageInfo* AGFindMessageInfo(uint64_t id) {
  auto it = std::lower_bound(std::begin(kTable), std::end(kTable), id,
                             [](const AGMessageInfo& s, uint64_t v) { return s.id < v; });
  return it != std::end(kTable) && it->id == id ? &*it : nullptr;
}

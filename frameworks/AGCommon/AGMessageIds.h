// The message contract between the application, the daemon, the monitor and the updater: node ids,
// every message id with its direction and payload, the empty payload, and the object classes an
// envelope may carry.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/value/Value.h"

#include "platform/archive/Archive.h"

// Nodes. A client writes its own node into "MsgFromNodeID"; the daemon writes the destination node.
inline constexpr uint64_t kAGNodeApp = 2;         // the application ("Aegiron")
inline constexpr uint64_t kAGNodeAppScanLog = 3;  // the application's scan-history window ("Aegiron")
inline constexpr uint64_t kAGNodeMonitor = 4;     // the monitor login item ("AGMonitor")
inline constexpr uint64_t kAGNodeUpdater = 5;     // the update login item ("AGUpdate")

// Process names the daemon routes by.
inline constexpr std::string_view kAGProcNameApp = "Aegiron";
inline constexpr std::string_view kAGProcNameMonitor = "AGMonitor";
inline constexpr std::string_view kAGProcNameUpdater = "AGUpdate";

// The payload of a message without data.
inline constexpr std::string_view kAGEmptyMessage = "xpc_empty_message";

// Message ids. 1xx scans and cleaning, 2xx quarantine, 3xx scan history, 4xx real-time protection
// with the monitor, 5xx forwarded requests (and 501), 6xx maintenance and system actions, 7xx
// parental control (relayed only), 999 liveness.
enum : uint64_t {
  kAGMsgScanTask = 100,                 // 2 -> D  AGTrojanScanTask: start a scan task
  kAGMsgCancelScanTask = 101,           // 2 -> D  AGTrojanScanTask: cancel the equal running tasks
  kAGMsgCleanVirus = 102,               // 2 -> D  [AGFoundVirusMessage]: quarantine these detections
  kAGMsgScanTaskAccepted = 150,         // D -> requester  AGTrojanScanTask
  kAGMsgScanGatheringPaths = 151,       // reserved, not sent
  kAGMsgScanShowPath = 152,             // reserved, not sent
  kAGMsgScanEnumStarted = 154,          // D -> requester  empty
  kAGMsgScanningFile = 155,             // D -> requester  AGScanningFileMessage
  kAGMsgFoundVirus = 156,               // D -> requester  AGFoundVirusMessage
  kAGMsgScanTaskFinished = 157,         // D -> requester  AGTrojanScanTask
  kAGMsgCleanProgress = 161,            // D -> 2  {"filePath", "progressValue"}
  kAGMsgCleanFinished = 162,            // D -> 2  empty, or the files not cleaned (AGCleanFailure.h)
  kAGMsgScanFolders = 165,              // D -> 2  AGScanFolderMessage
  kAGMsgScanTaskVirusList = 166,        // D -> 4  [AGFoundVirusMessage]
  kAGMsgVirusQuarantined = 167,         // D -> 4  [AGFoundVirusMessage] or empty
  kAGMsgQuarantineList = 200,           // 2 -> D  empty
  kAGMsgQuarantineDelete = 202,         // 2 -> D  [AGQuarantineFileMessage]
  kAGMsgQuarantineRestore = 203,        // 2 -> D  [AGQuarantineFileMessage]
  kAGMsgQuarantineRestoreAll = 204,     // any -> D  any
  kAGMsgQuarantineListReply = 250,      // D -> 2  [AGQuarantineFileMessage]
  kAGMsgQuarantineDeleteResult = 251,   // D -> 2  AGHandleQuarantineFileMessage
  kAGMsgQuarantineDeleteFinished = 252, // D -> 2  empty
  kAGMsgQuarantineRestoreResult = 253,  // D -> 2  AGHandleQuarantineFileMessage
  kAGMsgQuarantineRestoreFinished = 254,// D -> 2  empty
  kAGMsgScanLogList = 300,              // 2 -> D  empty
  kAGMsgScanLogListReply = 301,         // D -> 3  [AGVirusScanLogMessage]
  kAGMsgScanLogSave = 302,              // 2 -> D  AGVirusScanLogMessage
  kAGMsgMonitorFoundVirus = 402,        // D -> 4  AGFoundVirusMessage
  kAGMsgMonitorAliveQuery = 403,        // 4 -> D  any (reply 999)
  kAGMsgMonitorRestoreFile = 404,       // 4 -> D  AGFoundVirusMessage
  kAGMsgFastScan = 500,                 // any -> D, then D -> 2  empty
  kAGMsgUnloadDaemon = 501,             // any -> D  any
  kAGMsgOpenUpdater = 502,              // 2 -> D, then D -> 5  string
  kAGMsgFullScan = 503,                 // any -> D, then D -> 2  empty
  kAGMsgRestoreAppFromTrash = 601,      // any -> D  string
  kAGMsgUninstall = 602,                // any -> D  any
  kAGMsgCollectLogs = 603,              // 2 -> D  string (home folder)
  kAGMsgPacketCaptureReadable = 604,    // any -> D  any
  kAGMsgStopWatchMonitor = 605,         // any -> D  any
  kAGMsgStartWatchMonitor = 606,        // any -> D  any
  kAGMsgEnableLaunchJob = 610,          // any -> D  {"path", "label"}
  kAGMsgDisableLaunchJob = 611,         // any -> D  {"path", "label"}
  kAGMsgUnloadLaunchJob = 612,          // any -> D  string (plist path)
  kAGMsgDeletePath = 613,               // any -> D  string
  kAGMsgUnloadKext = 614,               // any -> D  string (bundle identifier)
  kAGMsgUninstallKext = 615,            // any -> D  string (path)
  kAGMsgKillProcess = 616,              // any -> D  {"pid", "path"}
  kAGMsgUserHomePath = 620,             // 2 -> D  string (home folder)
  kAGMsgDeviceDeleted = 621,            // any -> D  any
  kAGMsgPCFilterSwitch = 700,           // 2 <-> 4 via D
  kAGMsgPCFilterStatus = 701,           // 2 <-> 4 via D
  kAGMsgPCComputerTime = 702,           // 2 <-> 4 via D
  kAGMsgPCRestInterval = 703,           // 2 <-> 4 via D
  kAGMsgPCBindPoll = 704,               // 2 <-> 4 via D
  kAGMsgAlive = 999,                    // 4 <-> D
};

// The nodes a message may come from, one bit per node (1 << node).
using AGNodeSet = uint32_t;
inline constexpr AGNodeSet agNodeBit(uint64_t node) { return node < 32 ? AGNodeSet(1) << node : 0; }
inline constexpr AGNodeSet kAGFromNobody = 0;  // only the daemon sends it (or nobody: reserved)
inline constexpr AGNodeSet kAGFromApp = agNodeBit(kAGNodeApp) | agNodeBit(kAGNodeAppScanLog);
inline constexpr AGNodeSet kAGFromMonitor = agNodeBit(kAGNodeMonitor);
inline constexpr AGNodeSet kAGFromUpdater = agNodeBit(kAGNodeUpdater);
inline constexpr AGNodeSet kAGFromAnyClient = kAGFromApp | kAGFromMonitor | kAGFromUpdater;

// What a message carries, as its receiver judges it before any handler sees it.
enum class AGPayloadKind : uint8_t {
  Reserved,    // never sent: refused wherever it arrives
  Unchecked,   // the handlers do not read it ("xpc_empty_message", anything) or only pass it on
  Object,      // an object of payloadClass
  ArrayOf,     // an array; its elements (objects of payloadClass) are the handler's to take one by one
  String,
  Number,
  Dictionary,  // its keys are the handler's to read
};

// The daemon's service that acts on a message a client sends; the daemon delivers a message to its
// owner only. None: the daemon acts on no such message (it only sends it, or nobody does).
enum class AGMessageOwner : uint8_t {
  None,
  ScanServer,
  Quarantine,
  ScanLog,
  RealTimeProtection,
  Relay,
  Watchdog,
};

// Who may send a message to the daemon, judged by the sender's kernel identity before any handler
// sees it (see AGSenderPolicy in AGXpcService.h).
enum class AGSenderRule : uint8_t {
  AnyClient,      // every admitted client
  OwnScope,       // every admitted client; the owner acts only on what is the sender's own (root and
                  // administrators: on everyone's)
  ConsoleUser,    // the user of the active graphical session, or root
  Administrator,  // root or a member of the administrators' group
};

// One row of the message table.
struct AGMessageInfo {
  uint64_t id;
  AGNodeSet senders;          // the nodes that may send it to the daemon
  AGPayloadKind kind;         // judged when a client sends it to the daemon
  const char* payloadClass;   // Object and ArrayOf: the class name; otherwise null
  AGMessageOwner owner = AGMessageOwner::None;
  AGSenderRule rule = AGSenderRule::AnyClient;
};

// The calls of AGXpcInterface other than sendData:, and who may make them.
struct AGCallInfo {
  const char* selector;
  AGSenderRule rule;
  const char* signingIdentifier;  // when set, only a caller verified to carry it
};
std::span<const AGCallInfo> AGCallTable();
const AGCallInfo* AGFindCallInfo(std::string_view selector);

const char* AGMessageOwnerName(AGMessageOwner owner);
const char* AGSenderRuleName(AGSenderRule rule);

// Every message id, in ascending order.
std::span<const AGMessageInfo> AGMessageTable();
// The row of id, or null for an id that is not in the table.
const AGMessageInfo* AGFindMessageInfo(uint64_t id);

// Why the message may not be delivered, or null when it may. Everywhere: an id the table does not
// hold, or a reserved one. fromClient (the daemon receiving from a client, on a connection bound to
// its signer's nodes): also a sender node the row does not allow, or a payload that is not of the
// row's kind. A client judges what the daemon sends it by its own handlers: the daemon's payloads
// are its own doing, and the kinds of the rows it sends are for the reader.
const char* AGMessageRefusal(uint64_t id, uint64_t fromNode, const platform::Value& payload, bool fromClient);

// The object classes an envelope may carry: the registered payload classes and the error object;
// everything else in an envelope is property-list values. Registers the payload classes on first use.
const platform::archive::AllowedClasses& AGEnvelopeAllowedClasses();

// Registers the payload classes with the shared archive registry (idempotent; called by the
// envelope decoder, so a program that only receives needs no call of its own).
void AGRegisterPayloadClasses();

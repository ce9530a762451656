/*
 * Holds two fixed tables, one of messages and one of calls, and answers questions about them.
 * AGMessageRefusal() takes a message's id, sending node and payload, finds the row by binary
 * search and returns the first reason to refuse, or null. Calls are looked up by selector, and
 * acting on the rule and signing identifier of the row found is left to the caller. Both tables
 * are constexpr, so the functions only read them and need no lock.
 */
#include "frameworks/AGCommon/AGMessageIds.h"

#include <algorithm>

namespace {

using Row = AGPayloadKind;
using Owner = AGMessageOwner;
using Rule = AGSenderRule;

// What each message is for, in words, is its id's comment in AGMessageIds.h; the rows say what
// the daemon judges: the nodes that may send it, the payload's kind, its owner and sender rule.
constexpr AGMessageInfo kTable[] = {
    {100, kAGFromApp, Row::Object, "AGTrojanScanTask", Owner::ScanServer, Rule::AnyClient},
    {101, kAGFromApp, Row::Object, "AGTrojanScanTask", Owner::ScanServer, Rule::OwnScope},
    {102, kAGFromApp, Row::ArrayOf, "AGFoundVirusMessage", Owner::Quarantine, Rule::OwnScope},
    {150, kAGFromNobody, Row::Object, "AGTrojanScanTask", Owner::None, Rule::AnyClient},
    {151, kAGFromNobody, Row::Reserved, nullptr, Owner::None, Rule::AnyClient},
    {152, kAGFromNobody, Row::Reserved, nullptr, Owner::None, Rule::AnyClient},
    {154, kAGFromNobody, Row::Unchecked, nullptr, Owner::None, Rule::AnyClient},
    {155, kAGFromNobody, Row::Object, "AGScanningFileMessage", Owner::None, Rule::AnyClient},
    {156, kAGFromNobody, Row::Object, "AGFoundVirusMessage", Owner::None, Rule::AnyClient},
    {157, kAGFromNobody, Row::Unchecked, nullptr, Owner::None, Rule::AnyClient},
    {161, kAGFromNobody, Row::Dictionary, nullptr, Owner::None, Rule::AnyClient},
    {162, kAGFromNobody, Row::Unchecked, nullptr, Owner::None, Rule::AnyClient},
    {165, kAGFromNobody, Row::Object, "AGScanFolderMessage", Owner::None, Rule::AnyClient},
    {166, kAGFromNobody, Row::ArrayOf, "AGFoundVirusMessage", Owner::None, Rule::AnyClient},
    {167, kAGFromNobody, Row::Unchecked, nullptr, Owner::None, Rule::AnyClient},
    {200, kAGFromApp, Row::Unchecked, nullptr, Owner::Quarantine, Rule::OwnScope},
    {202, kAGFromApp, Row::ArrayOf, "AGQuarantineFileMessage", Owner::Quarantine, Rule::OwnScope},
    {203, kAGFromApp, Row::ArrayOf, "AGQuarantineFileMessage", Owner::Quarantine, Rule::OwnScope},
    {204, kAGFromAnyClient, Row::Unchecked, nullptr, Owner::Quarantine, Rule::OwnScope},
    {250, kAGFromNobody, Row::ArrayOf, "AGQuarantineFileMessage", Owner::None, Rule::AnyClient},
    {251, kAGFromNobody, Row::Object, "AGHandleQuarantineFileMessage", Owner::None, Rule::AnyClient},
    {252, kAGFromNobody, Row::Unchecked, nullptr, Owner::None, Rule::AnyClient},
    {253, kAGFromNobody, Row::Object, "AGHandleQuarantineFileMessage", Owner::None, Rule::AnyClient},
    {254, kAGFromNobody, Row::Unchecked, nullptr, Owner::None, Rule::AnyClient},
    {300, kAGFromApp, Row::Unchecked, nullptr, Owner::ScanLog, Rule::AnyClient},
    {301, kAGFromNobody, Row::ArrayOf, "AGVirusScanLogMessage", Owner::None, Rule::AnyClient},
    {302, kAGFromApp, Row::Object, "AGVirusScanLogMessage", Owner::ScanLog, Rule::AnyClient},
    {402, kAGFromNobody, Row::Object, "AGFoundVirusMessage", Owner::None, Rule::AnyClient},
    {403, kAGFromMonitor, Row::Unchecked, nullptr, Owner::RealTimeProtection, Rule::AnyClient},
    {404, kAGFromMonitor, Row::Object, "AGFoundVirusMessage", Owner::RealTimeProtection, Rule::OwnScope},
    {500, kAGFromAnyClient, Row::Unchecked, nullptr, Owner::Relay, Rule::AnyClient},
    {501, kAGFromAnyClient, Row::Unchecked, nullptr, Owner::Relay, Rule::Administrator},
    {502, kAGFromApp, Row::String, nullptr, Owner::Relay, Rule::AnyClient},
    {503, kAGFromAnyClient, Row::Unchecked, nullptr, Owner::Relay, Rule::AnyClient},
    {601, kAGFromAnyClient, Row::String, nullptr, Owner::Relay, Rule::Administrator},
    {602, kAGFromAnyClient, Row::Unchecked, nullptr, Owner::Relay, Rule::Administrator},
    {603, kAGFromApp, Row::String, nullptr, Owner::Relay, Rule::OwnScope},
    {604, kAGFromAnyClient, Row::Unchecked, nullptr, Owner::Relay, Rule::Administrator},
    {605, kAGFromAnyClient, Row::Unchecked, nullptr, Owner::Watchdog, Rule::Administrator},
    {606, kAGFromAnyClient, Row::Unchecked, nullptr, Owner::Watchdog, Rule::Administrator},
    {610, kAGFromAnyClient, Row::Dictionary, nullptr, Owner::Relay, Rule::Administrator},
    {611, kAGFromAnyClient, Row::Dictionary, nullptr, Owner::Relay, Rule::Administrator},
    {612, kAGFromAnyClient, Row::String, nullptr, Owner::Relay, Rule::Administrator},
    {613, kAGFromAnyClient, Row::String, nullptr, Owner::Relay, Rule::OwnScope},
    {614, kAGFromAnyClient, Row::String, nullptr, Owner::Relay, Rule::Administrator},
    {615, kAGFromAnyClient, Row::String, nullptr, Owner::Relay, Rule::Administrator},
    {616, kAGFromAnyClient, Row::Dictionary, nullptr, Owner::Relay, Rule::OwnScope},
    {620, kAGFromApp, Row::String, nullptr, Owner::Relay, Rule::ConsoleUser},
    {621, kAGFromAnyClient, Row::Unchecked, nullptr, Owner::Watchdog, Rule::Administrator},
    {700, kAGFromApp | kAGFromMonitor, Row::Unchecked, nullptr, Owner::Relay, Rule::ConsoleUser},
    {701, kAGFromApp | kAGFromMonitor, Row::Unchecked, nullptr, Owner::Relay, Rule::ConsoleUser},
    {702, kAGFromApp | kAGFromMonitor, Row::Unchecked, nullptr, Owner::Relay, Rule::ConsoleUser},
    {703, kAGFromApp | kAGFromMonitor, Row::Unchecked, nullptr, Owner::Relay, Rule::ConsoleUser},
    {704, kAGFromApp | kAGFromMonitor, Row::Unchecked, nullptr, Owner::Relay, Rule::ConsoleUser},
    {999, kAGFromMonitor, Row::Unchecked, nullptr, Owner::RealTimeProtection, Rule::AnyClient},
};

}  // namespace

// The span points into the static table itself, so the rows stay valid for the life of the program
// and nobody frees them.
std::span<const AGMessageInfo> AGMessageTable() { return kTable; }

const AGMessageInfo* AGFindMessageInfo(uint64_t id) {
  // The binary search needs kTable in ascending id order: a row added out of place could make
  // itself or its neighbours unfindable. Of two rows with one id, only the first would be
  // returned.
  auto it = std::lower_bound(std::begin(kTable), std::end(kTable), id,
                             [](const AGMessageInfo& s, uint64_t v) { return s.id < v; });
  // lower_bound gives the first row whose id is not below the one asked for, so the ids must still
  // be compared. For 153 it stops at row 154 and the answer is null; for 1000 it reaches the end,
  // which must be tested before reading a row.
  return it != std::end(kTable) && it->id == id ? &*it : nullptr;
}

// The first test that fails supplies the text, a string literal the caller must not free. The
// row's owner and sender rule play no part here, so a null answer does not mean that the rule is
// met.
const char* AGMessageRefusal(uint64_t id, uint64_t fromNode, const platform::Value& payload, bool fromClient) {
  const AGMessageInfo* row = AGFindMessageInfo(id);
  if (!row) return "no such message";
  // Comes before the fromClient test so that 151 and 152 are refused in both directions.
  if (row->kind == AGPayloadKind::Reserved) return "the message is reserved";
  // The senders test below must not see the daemon's own messages: it would refuse rows such as
  // 150, whose set of senders is empty.
  if (!fromClient) return nullptr;
  // Nodes 2 and 3 have the bits 4 and 8, so kAGFromApp is 12. Node 4 has the bit 16, and 12 & 16
  // is 0, so the monitor may not send message 100. A node of 32 or more has no bit and matches no
  // row.
  if (!(row->senders & agNodeBit(fromNode))) return "the node may not send it";
  switch (row->kind) {
    case AGPayloadKind::Reserved:
    case AGPayloadKind::Unchecked:
      return nullptr;
    case AGPayloadKind::Object: {
      const platform::ObjectRef* object = payload.asObject();
      // Refuses a payload that is no object, a null reference, and any difference in class name,
      // so a derived class with a name of its own fails too. An Object row must therefore name its
      // payloadClass.
      return object && *object && (*object)->className() == row->payloadClass ? nullptr : "the payload is of another class";
    }
    case AGPayloadKind::ArrayOf:
      // An empty array passes, and so does one whose elements are of another class: payloadClass
      // is not consulted here.
      return payload.isArray() ? nullptr : "the payload is not an array";
    case AGPayloadKind::String:
      return payload.isString() ? nullptr : "the payload is not a string";
    case AGPayloadKind::Number:
      return payload.isNumber() ? nullptr : "the payload is not a number";
    case AGPayloadKind::Dictionary:
      return payload.isDictionary() ? nullptr : "the payload is not a dictionary";
  }
  // Reached only when kind holds a value outside the enumeration; the message is then refused, not
  // let through.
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
  // The selector must match in full, colons included. The table is short and not sorted by
  // selector, so it is searched from the start.
  for (const auto& c : kCalls)
    if (selector == c.selector) return &c;
  // Null means that the call has no row, which differs from a row whose signingIdentifier is null.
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
  // Only a value outside the enumeration gets here; the text then names no one, not a wider group.
  return "nobody";
}

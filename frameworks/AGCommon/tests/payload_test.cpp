// The payload classes through the envelope archive, and the envelope's own checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "frameworks/AGCommon/AGFoundVirusMessage.h"
#include "frameworks/AGCommon/AGHandleQuarantineFileMessage.h"
#include "frameworks/AGCommon/AGMessageEnvelope.h"
#include "frameworks/AGCommon/AGPayload.h"
#include "frameworks/AGCommon/AGProgressEnvelope.h"
#include "frameworks/AGCommon/AGQuarantineFileMessage.h"
#include "frameworks/AGCommon/AGScanCriticalError.h"
#include "frameworks/AGCommon/AGScanFolderMessage.h"
#include "frameworks/AGCommon/AGScanningFileMessage.h"
#include "frameworks/AGCommon/AGVirusScanLogMessage.h"
#include "frameworks/AGCommon/tests/ScanMessages.h"
#include "platform/plist/Plist.h"

using platform::Array;
using platform::Date;
using platform::Dictionary;
using platform::Value;

namespace {

// Each call builds a new object, so a test can change one copy and compare it with another.
// needDelete is left at its default, which has to be false for the last entry of taskChanges() to
// make a difference, and the two paths must differ for its swap to show.
std::shared_ptr<AGTrojanScanTask> task() {
  auto t = std::make_shared<AGTrojanScanTask>();
  t->scanType = 2;
  t->scanPaths = {"/Users/a/Desktop", "/路径/with space"};
  t->background = true;
  return t;
}

// Builds the nested case: a message holding both a task and a virus record, so that archiving it
// has to go down through two inner objects. handleSuc is left at its default.
std::shared_ptr<AGFoundVirusMessage> found() {
  auto info = std::make_shared<VirusInfo>();
  info->virusName = "Test.Marker";
  // 4294967280 is above the largest signed 32-bit value, so a step that squeezed the id through an
  // int32 would bring it back negative and fail the comparisons.
  info->virusId = 0xFFFFFFF0u;
  info->virusType = 7;
  info->detectEngine = 2;
  auto f = std::make_shared<AGFoundVirusMessage>();
  f->scanTask = task();
  f->virusInfo = info;
  f->virusFilePath = "/Users/a/Downloads/x.exe";
  f->virusFileMd5 = "0123456789abcdef0123456789abcdef";
  f->scanModule = kAGScanModuleDisk;
  return f;
}

// A new object on each call, like task(). The quotes inside the path and the fractional part of
// the date are there to be lost if a step escapes text or rounds times.
std::shared_ptr<AGQuarantineFileMessage> quarantined() {
  auto q = std::make_shared<AGQuarantineFileMessage>();
  q->origPath = "/Users/a/x \"quoted\".exe";
  q->origMd5 = "ffffffffffffffffffffffffffffffff";
  q->virusName = "Test.Marker";
  q->addTime = Date{123456.5};
  q->detectEngine = 2;
  q->virusType = 3;
  return q;
}

// className has two uses besides the trace text: the round trip compares it with className() of an
// object payload, and the key-order test looks up its expected row by it. For a payload that is
// not an object it is just a label.
struct Sample {
  const char* className;
  // A function and not a stored value, so each use gets a payload of its own and no test sees
  // another's changes.
  std::function<Value()> make;
};

// The order matters: FieldsSurviveWithTheirValues takes the scan log by its index, 8. A row added
// before that one shifts it, and the test then stops at its check that the payload is a scan log.
const Sample kSamples[] = {
    {"AGTrojanScanTask", [] { return Value(task()); }},
    {"AGScanningFileMessage",
     [] {
       auto m = std::make_shared<AGScanningFileMessage>();
       m->scanTask = task();
       m->scanningFilePath = "/a/b";
       // A quarter is exact in binary, so the value survives widening to the archive's double and
       // narrowing back without rounding. The other samples use one half for the same effect.
       m->progressValue = 0.25f;
       return Value(m);
     }},
    {"AGFoundVirusMessage", [] { return Value(found()); }},
    {"VirusInfo", [] { return Value(found()->virusInfo); }},
    {"AGScanFolderMessage",
     [] {
       auto m = std::make_shared<AGScanFolderMessage>();
       // The first element names std::pair because the list's type is deduced from it; the second
       // can then be plain braces converted to that type.
       for (auto [p, s] : {std::pair{"/a", AGScanFolder::kDone}, {"其它文件", AGScanFolder::kScanning}}) {
         auto f = std::make_shared<AGScanFolder>();
         f->path = p;
         f->status = s;
         f->scanCount = 12;
         m->folderData.push_back(f);
       }
       return Value(m);
     }},
    {"AGScanCriticalError",
     [] {
       auto e = std::make_shared<AGScanCriticalError>();
       e->scanTask = task();
       e->criticalError = platform::Error("AGScan", 5);
       return Value(e);
     }},
    {"AGQuarantineFileMessage", [] { return Value(quarantined()); }},
    {"AGHandleQuarantineFileMessage",
     [] {
       auto h = std::make_shared<AGHandleQuarantineFileMessage>();
       h->quarantineFile = quarantined();
       h->errorCode = AGHandleQuarantineFileMessage::kFailure;
       return Value(h);
     }},
    {"AGVirusScanLogMessage",
     [] {
       auto l = std::make_shared<AGVirusScanLogMessage>();
       l->scanType = 3;
       l->scanBeginTime = Date{99.0};
       l->scanCostSeconds = 1.5;
       l->isCancled = true;
       l->scanFileNum = 10;
       l->foundVirusNum = 2;
       l->handleVirusSucNum = 1;
       // Two separate objects of equal content, so the list is checked for length as well as for
       // what its elements hold.
       l->virusData = {found(), found()};
       return Value(l);
     }},
    {"array of AGFoundVirusMessage", [] { return Value(Array{Value(found()), Value(found())}); }},
    {"dictionary of 161", [] {
       return Value(Dictionary{{Value("filePath"), Value("/a")}, {Value("progressValue"), Value(0.5f)}});
     }},
    {"empty", [] { return Value(kAGEmptyMessage); }},
    {"NSError", [] { return Value(std::make_shared<platform::ErrorObject>(platform::Error("NE", 3))); }},
};

}  // namespace

TEST(Envelope, EveryPayloadRoundTrips) {
  for (const Sample& s : kSamples) {
    SCOPED_TRACE(s.className);
    Value payload = s.make();
    // One id serves all samples, whatever their class: archiving does not tie an id to a payload
    // class. That match is judged by AGMessageRefusal.
    auto archive = AGArchiveEnvelope(156, payload, kAGNodeMonitor);
    // ASSERT and not EXPECT, because the lines below take value() and need a result to be there.
    ASSERT_TRUE(archive.ok()) << archive.error().description();
    auto back = AGUnarchiveEnvelope(archive.value());
    ASSERT_TRUE(back.ok()) << back.error().description();
    EXPECT_EQ(back->msgId, 156u);
    EXPECT_EQ(back->fromNode, kAGNodeMonitor);
    // The decoded objects are new ones, so this equality has to go by content, down through nested
    // objects and arrays, and not by address.
    EXPECT_EQ(back->msgData, payload);
    // Arrays, dictionaries and plain values have no class name to compare.
    if (payload.isObject()) {
      EXPECT_EQ((*back->msgData.asObject())->className(), s.className);
    }
  }
}

TEST(Envelope, FieldsSurviveWithTheirValues) {
  // Index 8 of the samples is the scan log, the deepest of them: log, then found virus, then its
  // task and virus record.
  auto archive = AGArchiveEnvelope(302, kSamples[8].make(), 2);
  ASSERT_TRUE(archive.ok());
  auto back = AGUnarchiveEnvelope(archive.value());
  ASSERT_TRUE(back.ok());
  auto log = back->msgData.objectAs<AGVirusScanLogMessage>();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->scanBeginTime, Date{99.0});
  EXPECT_TRUE(log->isCancled);
  ASSERT_EQ(log->virusData.size(), 2u);
  // Spot checks with literal values at the bottom of the nesting. Unlike the round trip above,
  // they do not lean on the payload's own equality, which could miss a field.
  EXPECT_EQ(log->virusData[0]->virusInfo->virusId, 0xFFFFFFF0u);
  EXPECT_EQ(log->virusData[0]->scanTask->scanPaths[1], "/路径/with space");
}

TEST(Envelope, ANewScanLogHasAnEmptyVirusListThatSurvivesTheArchive) {
  auto archive = AGArchiveEnvelope(302, Value(std::make_shared<AGVirusScanLogMessage>()), 2);
  ASSERT_TRUE(archive.ok());
  auto back = AGUnarchiveEnvelope(archive.value());
  ASSERT_TRUE(back.ok());
  auto log = back->msgData.objectAs<AGVirusScanLogMessage>();
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->virusData.empty());
  // A date that was never set comes back as unset, not as a date of zero; detailDescription()
  // prints a different text for a missing time.
  EXPECT_FALSE(log->scanBeginTime);
}

// Objects the envelope does not admit, and envelopes missing their parts, are refused whole.
class Foreign : public platform::archive::Archivable {
 public:
  std::string className() const override { return "ForeignThing"; }
  // Writes one plain integer, so the class encodes without trouble and the refusal below comes
  // when the envelope is read.
  void encodeWithCoder(platform::archive::Coder& c) const override { c.encode("x", Value(1)); }
  void initWithCoder(platform::archive::Decoder&) override {}
};
AG_ARCHIVABLE(Foreign)

TEST(Envelope, RefusesWhatIsNotAnEnvelope) {
  // Goes through the generic encoder, since AGArchiveEnvelope takes typed arguments and could not
  // produce most of these malformed envelopes.
  auto bytes = [](Value v) { return platform::archive::encode(v).value(); };
  // Each dictionary row spoils one part and keeps the other two well formed, so a refusal can only
  // be due to the part named. The last two rows are no dictionary, and no archive at all.
  const std::pair<const char*, platform::Data> cases[] = {
      {"a class outside the allowed set",
       bytes(Value(Dictionary{{Value("MsgId"), Value(uint64_t(1))},
                              {Value("MsgData"), Value(std::make_shared<Foreign>())},
                              {Value("MsgFromNodeID"), Value(uint64_t(2))}}))},
      {"no data", bytes(Value(Dictionary{{Value("MsgId"), Value(uint64_t(1))}, {Value("MsgFromNodeID"), Value(uint64_t(2))}}))},
      {"a negative id", bytes(Value(Dictionary{{Value("MsgId"), Value(int64_t(-1))},
                                                {Value("MsgData"), Value("x")},
                                                {Value("MsgFromNodeID"), Value(uint64_t(2))}}))},
      {"a string node", bytes(Value(Dictionary{{Value("MsgId"), Value(uint64_t(1))},
                                                {Value("MsgData"), Value("x")},
                                                {Value("MsgFromNodeID"), Value("2")}}))},
      {"an array", bytes(Value(Array{Value(1)}))},
      {"garbage", platform::Data{1, 2, 3}},
  };
  for (auto& [what, data] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(AGUnarchiveEnvelope(data).ok());
  }
  // The writer holds to the same rule as the reader: an envelope needs data, so a null payload is
  // an error and yields no bytes.
  EXPECT_FALSE(AGArchiveEnvelope(1, Value(), 2).ok());
}

// A relayed message keeps the envelope's three keys and adds the two of the client it is passed on
// for; a reader takes them only when both are there with their kinds.
TEST(Envelope, WhoARelayedMessageIsForTravelsInTwoKeysBesideTheEnvelopesOwn) {
  // The payload is false on purpose: a false value is still data and must not be confused with the
  // null payload refused further down.
  auto archived = AGArchiveEnvelope(700, Value(false), 4, AGRelayedSender{1234, true});
  ASSERT_TRUE(archived.ok());
  // Decoding without the envelope reader shows the raw keys, which AGUnarchiveEnvelope would
  // already have turned into fields.
  auto generic = platform::archive::decode(archived.value(), AGEnvelopeAllowedClasses());
  ASSERT_TRUE(generic.ok() && generic->isDictionary());
  EXPECT_EQ(*generic->asDictionary(), (Dictionary{{"MsgId", uint64_t(700)},
                                                  {"MsgData", false},
                                                  {"MsgFromNodeID", uint64_t(4)},
                                                  {"MsgSenderUID", uint64_t(1234)},
                                                  {"MsgSenderIsAdministrator", true}}));
  auto back = AGUnarchiveEnvelope(archived.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->msgId, 700u);
  EXPECT_EQ(back->msgData, Value(false));
  EXPECT_EQ(back->fromNode, 4u);
  EXPECT_EQ(back->relayedSender, (AGRelayedSender{1234, true}));
  // Without a sender given to the writer, the reader reports none; it does not fill in a default
  // one.
  EXPECT_FALSE(AGUnarchiveEnvelope(AGArchiveEnvelope(700, Value(false), 4).value())->relayedSender);
  // Naming a sender does not make up for missing data.
  EXPECT_FALSE(AGArchiveEnvelope(700, Value(), 4, AGRelayedSender{}).ok());

  // A null Value in either column means that the key is left out of the dictionary, not that a
  // null is written.
  struct Case {
    const char* what;
    Value uid, administrator;
  } cases[] = {
      {"no uid", Value(), Value(true)},
      {"no flag", Value(uint64_t(0)), Value()},
      {"a negative uid", Value(int64_t(-1)), Value(true)},
      {"a uid beyond 32 bits", Value(uint64_t(1) << 32), Value(true)},
      {"a string uid", Value("0"), Value(true)},
      {"a boolean uid", Value(false), Value(true)},
      {"a numeric flag", Value(uint64_t(0)), Value(int64_t(1))},
  };
  // Of the seven rows, two lack a key and five have one of the wrong kind or range. For example, 1
  // << 32 is 4294967296, one more than an unsigned 32-bit uid can hold, and the integer 1 is not
  // taken for true.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dictionary d{{"MsgId", uint64_t(700)}, {"MsgData", false}, {"MsgFromNodeID", uint64_t(4)}};
    if (!c.uid.isNull()) d.set(Value("MsgSenderUID"), c.uid);
    if (!c.administrator.isNull()) d.set(Value("MsgSenderIsAdministrator"), c.administrator);
    auto envelope = AGUnarchiveEnvelope(platform::archive::encode(Value(d)).value());
    // A bad pair costs only the sender: the message itself still opens, and relayedSender stays
    // unset even if the other key of the pair is good.
    ASSERT_TRUE(envelope.ok()) << "still an envelope";
    EXPECT_FALSE(envelope->relayedSender);
  }
}

// The two messages of every scanned file, the folder list (165) and the file being scanned (155),
// are archived straight from their fields; the bytes are those of the generic archive of the same
// envelope, whatever they hold.
TEST(Envelope, TheMessagesOfEachFileAreArchivedToTheBytesOfTheGenericArchive) {
  for (const ScanMessageCase& c : scanMessageCases()) {
    SCOPED_TRACE(c.what);
    auto fast = AGArchiveEnvelope(c.msgId, c.payload, c.node);
    ASSERT_TRUE(fast.ok()) << fast.error().description();
    // The keys stand in the order in which the envelope writes them. The order is part of the
    // bytes, so listing them differently here would break the comparison.
    auto generic = platform::archive::encode(Value(Dictionary{{Value("MsgId"), Value(c.msgId)},
                                                              {Value("MsgData"), c.payload},
                                                              {Value("MsgFromNodeID"), Value(c.node)}}));
    ASSERT_TRUE(generic.ok()) << generic.error().description();
    EXPECT_EQ(fast.value(), generic.value());
    auto back = AGUnarchiveEnvelope(fast.value());
    ASSERT_TRUE(back.ok()) << back.error().description();
    EXPECT_EQ(back->msgId, c.msgId);
    EXPECT_EQ(back->fromNode, c.node);
  }
  // A path holding NUL has no archive, on either path.
  std::string nul("/a\0b", 4);
  // The NUL is tried in each place a path can stand: a folder's path, the scanned file's path and
  // a root path inside the task.
  EXPECT_FALSE(AGArchiveEnvelope(165, scanFolderList({{nul, 1, 1}}), 2).ok());
  EXPECT_FALSE(AGArchiveEnvelope(155, scanningFileMessage(nul, 0, {"/"}), 2).ok());
  EXPECT_FALSE(AGArchiveEnvelope(155, scanningFileMessage("/a", 0, {nul}), 2).ok());
}

// A change of each field of task() (a new field of the task gets one here).
std::vector<std::function<void(AGTrojanScanTask&)>> taskChanges() {
  // Three entries change scanPaths or its order and the rest change one plain field each. Every
  // entry must turn task() into something unequal to it, so a change to the values set there has
  // to be checked against this list.
  return {
      [](AGTrojanScanTask& t) { t.scanType = 1; },
      [](AGTrojanScanTask& t) { t.scanPaths.pop_back(); },
      [](AGTrojanScanTask& t) { std::swap(t.scanPaths[0], t.scanPaths[1]); },
      [](AGTrojanScanTask& t) { t.background = false; },
      [](AGTrojanScanTask& t) { t.needDelete = true; },
  };
}

TEST(Payload, TaskEqualityComparesEveryField) {
  auto a = task();
  EXPECT_TRUE(a->isEqualToTrojanScanTask(*task()));
  for (auto& change : taskChanges()) {
    auto b = task();
    change(*b);
    EXPECT_FALSE(a->isEqualToTrojanScanTask(*b));
    // The typed comparison and the general isEqual have to agree, since Value equality and direct
    // callers may not use the same one.
    EXPECT_FALSE(a->isEqual(*b));
  }
  auto q = quarantined();
  auto r = quarantined();
  EXPECT_TRUE(q->isEqualTo(*r));
  // The quarantine record is checked by its date alone; its other fields are not varied here.
  r->addTime = Date{1};
  EXPECT_FALSE(q->isEqualTo(*r));
}

// Each field of the task, changed, reaches the archive of the file being scanned and comes back on
// every path: the writer of its envelope gives the generic archive's bytes, which differ from those
// of the unchanged task, and the in-place reader gives the changed task back.
TEST(Payload, EveryFieldOfTheTaskTravelsInTheEnvelopeOfTheFileBeingScanned) {
  // Wraps a task in a message whose other fields are fixed, so a difference in the bytes can come
  // from the task only.
  auto envelopeOf = [](std::shared_ptr<const AGTrojanScanTask> t) {
    auto m = std::make_shared<AGScanningFileMessage>();
    m->scanTask = std::move(t);
    m->scanningFilePath = "/Users/a/Desktop/f.txt";
    m->progressValue = 0.5f;
    return Value(m);
  };
  // The baseline, built with the same id and node as the changed envelopes below.
  const platform::Data unchanged = AGArchiveEnvelope(155, envelopeOf(task()), 2).value();
  size_t k = 0;
  for (auto& change : taskChanges()) {
    SCOPED_TRACE("change " + std::to_string(k++));
    auto t = task();
    change(*t);
    const Value payload = envelopeOf(t);
    auto bytes = AGArchiveEnvelope(155, payload, 2);
    ASSERT_TRUE(bytes.ok());
    auto generic = platform::archive::encode(
        Value(Dictionary{{Value("MsgId"), Value(uint64_t(155))}, {Value("MsgData"), payload},
                         {Value("MsgFromNodeID"), Value(uint64_t(2))}}));
    EXPECT_EQ(bytes.value(), generic.value());
    // Needed beside the comparison above: if both writers left out the same field, their bytes
    // would still agree, but they would then equal the unchanged task's too.
    EXPECT_NE(bytes.value(), unchanged);
    auto inPlace = AGReadProgressEnvelope(bytes->data(), bytes->size());
    // An empty result would mean that the in-place reader left the archive to the general one, and
    // the test would no longer cover it.
    ASSERT_TRUE(inPlace);
    auto back = AGPayloadAs<AGScanningFileMessage>(inPlace->msgData);
    ASSERT_TRUE(back && back->scanTask);
    EXPECT_TRUE(back->scanTask->isEqualToTrojanScanTask(*t));
    EXPECT_TRUE(back->scanTask->isEqual(*t));
  }
}

TEST(Payload, AWrongClassIsDroppedWithTheHandlersText) {
  platform::log::Capture capture;
  // The matching class comes first, while the capture is empty, to show that a successful cast
  // logs nothing.
  EXPECT_TRUE(AGPayloadAs<AGTrojanScanTask>(Value(task())));
  EXPECT_TRUE(capture.lines().empty());
  // An object of another class, the empty message, an array and a number. The array does hold a
  // task, but an array is not unwrapped for a caller that asks for one object.
  const Value wrong[] = {Value(found()), Value(kAGEmptyMessage), Value(Array{Value(task())}), Value(3)};
  for (const Value& v : wrong) EXPECT_FALSE(AGPayloadAs<AGTrojanScanTask>(v));
  EXPECT_FALSE(AGPayloadAs<AGQuarantineFileMessage>(Value(found()), "data is wrong"));
  EXPECT_FALSE(AGPayloadArray(Value(task())));
  auto lines = capture.lines();
  // One line for each failure: four from the loop, one with the caller's own text and one from the
  // array cast, six in all. That puts the custom text at index 4.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "messageData is wrong");
  EXPECT_EQ(lines[4], "data is wrong");
}

TEST(MessageTable, RowsAreFoundByIdAndTheirClassesAreTheEnvelopesOwn) {
  auto table = AGMessageTable();
  // Strictly rising ids also rule out duplicates, so a lookup by id has at most one row to find.
  for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].id, table[i].id);
  ASSERT_TRUE(AGFindMessageInfo(kAGMsgScanTask));
  EXPECT_EQ(AGFindMessageInfo(kAGMsgScanTask)->kind, AGPayloadKind::Object);
  EXPECT_STREQ(AGFindMessageInfo(kAGMsgScanTask)->payloadClass, "AGTrojanScanTask");
  EXPECT_FALSE(AGFindMessageInfo(153));
  // Every class a row names is one an envelope may carry, so no row asks for what secure decoding
  // would refuse; and a row that names no class is not of a class kind.
  for (const auto& row : table) {
    SCOPED_TRACE(row.id);
    const bool classKind = row.kind == AGPayloadKind::Object || row.kind == AGPayloadKind::ArrayOf;
    // Checked in both directions: a class kind must name a class, and any other kind must leave
    // the name null.
    EXPECT_EQ(classKind, row.payloadClass != nullptr);
    if (classKind) { EXPECT_TRUE(AGEnvelopeAllowedClasses().count(row.payloadClass)) << row.payloadClass; }
  }
  // The allowed classes are the registered payload classes and the error object: these, no more.
  const std::set<std::string> expected = {
      "AGTrojanScanTask",        "AGScanningFileMessage",         "VirusInfo",
      "AGFoundVirusMessage",     "AGScanFolder",                  "AGScanFolderMessage",
      "AGScanCriticalError",     "AGQuarantineFileMessage",       "AGHandleQuarantineFileMessage",
      "AGVirusScanLogMessage",   "NSError"};
  // Exact equality, so letting another class into an envelope fails here until it is added to the
  // list on purpose.
  EXPECT_EQ(std::set<std::string>(AGEnvelopeAllowedClasses().begin(), AGEnvelopeAllowedClasses().end()), expected);
  for (const auto& name : AGEnvelopeAllowedClasses())
    if (name != "NSError") { EXPECT_TRUE(platform::archive::ClassRegistry::shared().isRegistered(name)) << name; }
}

TEST(MessageTable, RefusesByIdSenderAndPayloadKind) {
  // Hides the task() function within this test: here the name is a ready Value holding a task with
  // default fields.
  const Value task(std::make_shared<AGTrojanScanTask>());
  struct Case {
    uint64_t id;
    uint64_t from;
    Value payload;
    // Tells which side is judging. With true, the sender and the payload's kind are checked: a
    // scan task from the monitor node is refused. With false, the same message passes, yet a
    // reserved or unknown id is refused all the same.
    bool fromClient;
    // Null means the message is accepted; otherwise it is the exact text expected.
    const char* refusal;
  } cases[] = {
      {kAGMsgScanTask, kAGNodeApp, task, true, nullptr},
      {kAGMsgScanTask, kAGNodeMonitor, task, true, "the node may not send it"},
      {kAGMsgScanTask, kAGNodeMonitor, task, false, nullptr},
      {kAGMsgScanTask, kAGNodeApp, Value(Array{task}), true, "the payload is of another class"},
      {kAGMsgScanTask, kAGNodeApp, Value(Array{task}), false, nullptr},  // at a client: its handlers judge
      {kAGMsgCleanVirus, kAGNodeApp, Value(Array{task}), true, nullptr},  // elements are the handler's
      {kAGMsgMonitorAliveQuery, kAGNodeMonitor, Value(), true, nullptr},  // not read: anything goes
      {kAGMsgPCFilterSwitch, kAGNodeMonitor, Value(true), true, nullptr},
      {kAGMsgPCFilterSwitch, kAGNodeUpdater, Value(true), true, "the node may not send it"},
      {kAGMsgKillProcess, kAGNodeUpdater, Value(platform::Dictionary{}), true, nullptr},
      {kAGMsgKillProcess, kAGNodeUpdater, Value("name"), true, "the payload is not a dictionary"},
      {kAGMsgScanGatheringPaths, kAGNodeApp, Value(), false, "the message is reserved"},
      {4242, kAGNodeApp, Value(), false, "no such message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const char* refusal = AGMessageRefusal(c.id, c.from, c.payload, c.fromClient);
    if (!c.refusal) {
      EXPECT_EQ(refusal, nullptr) << refusal;
    } else {
      ASSERT_NE(refusal, nullptr);
      // Compares the characters, since the two texts need not share an address.
      EXPECT_STREQ(refusal, c.refusal);
    }
  }
}

TEST(Payload, TheScanLogDetailListsTheFieldsAndEachThreat) {
  // The detail prints local time, so the zone is pinned to make the expected text the same on
  // every machine. The setting stays in force for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  auto threat = [](const std::string& path, const std::string& name, const std::string& md5) {
    auto v = std::make_shared<AGFoundVirusMessage>();
    v->virusFilePath = path;
    // An empty name leaves virusInfo null, not present with an empty name. The second threat uses
    // this and is listed as 未知类型; its empty MD5 drops that line altogether.
    if (!name.empty()) {
      auto info = std::make_shared<VirusInfo>();
      info->virusName = name;
      v->virusInfo = info;
    }
    v->virusFileMd5 = md5;
    return v;
  };
  AGVirusScanLogMessage scan;
  scan.scanType = 0;
  scan.scanBeginTime = platform::Date::fromUnix(1765000000);  // 2025-12-06 05:46:40 UTC
  scan.scanCostSeconds = 12.34;
  scan.isCancled = true;
  scan.scanFileNum = 120;
  // foundVirusNum is not set, yet the text below reports two files: the number comes from the
  // length of this list.
  scan.virusData = {threat("/home/demo/a.com", "Eicar-Signature", "44d88612fea8a8f36de82e1278abb02f"), threat("/tmp/b", "", "")};
  // Compared as a whole, so the order of lines, the blank line before each threat and the rounding
  // (12.34 becomes 12.3) are all fixed by this text.
  EXPECT_EQ(scan.detailDescription(),
            "扫描时间：2025/12/06 05:46:40\n"
            "扫描类型：闪电查杀\n"
            "扫描结果：有风险（扫描被取消）\n"
            "扫描耗时：12.3秒\n"
            "扫描文件数：120个\n"
            "发现风险文件：2个\n"
            "\n1. /home/demo/a.com\n"
            "    病毒名称：Eicar-Signature\n"
            "    文件MD5：44d88612fea8a8f36de82e1278abb02f\n"
            "\n2. /tmp/b\n"
            "    病毒名称：未知类型\n");

  AGVirusScanLogMessage realtime;  // a real-time row: no duration, nothing counted
  realtime.scanType = 3;
  // The unset time prints as 未知, and the lines for duration and scanned files are absent, while
  // the count of risky files is printed even at zero.
  EXPECT_EQ(realtime.detailDescription(), "扫描时间：未知\n扫描类型：实时防护\n扫描结果：无风险\n发现风险文件：0个\n");
}

// What every payload class puts on the wire: its keys in their order and the kind of each value,
// as a reader on the other side finds them in the archive's property list (which keeps integers'
// widths in the archive's own way, not as the property list's kinds).
TEST(Payload, EachClassArchivesItsKeysInOrderWithTheirKinds) {
  // Each row is the payload's entries as "key:kind", joined by single spaces in archive order.
  // Adding, moving or retyping a field of a class changes its row.
  const std::map<std::string, std::string> expected = {
      {"AGTrojanScanTask", "$class:string scanType:int64 scanPaths:array background:bool needDelete:bool"},
      {"AGScanningFileMessage", "$class:string scanTask:dictionary scanningFilePath:string progressValue:double"},
      {"AGFoundVirusMessage",
       "$class:string scanTask:dictionary virusInfo:dictionary virusFilePath:string virusFileMd5:string "
       "scanModule:string handleSuc:bool"},
      {"VirusInfo", "$class:string virusName:string virusId:int64 virusType:int64 detectEngine:int64"},
      {"AGScanFolderMessage", "$class:string folderData:array"},
      {"AGScanCriticalError", "$class:string scanTask:dictionary criticalError:dictionary"},
      {"AGQuarantineFileMessage",
       "$class:string origPath:string origMd5:string virusName:string addTime:date detectEngine:int64 "
       "virusType:int64"},
      {"AGHandleQuarantineFileMessage", "$class:string quarantineFile:dictionary errorCode:int64"},
      {"AGVirusScanLogMessage",
       "$class:string scanType:int64 scanBeginTime:date scanCostSeconds:double isCancled:bool scanFileNum:int64 "
       "foundVirusNum:int64 handleVirusSucNum:int64 virusData:array"},
  };
  for (const Sample& s : kSamples) {
    auto row = expected.find(s.className);
    // Samples without a row, such as the array and the dictionary, are passed over silently, so a
    // new payload class is checked only once it has both a sample and a row.
    if (row == expected.end()) continue;
    SCOPED_TRACE(s.className);
    auto archive = AGArchiveEnvelope(156, s.make(), kAGNodeMonitor);
    ASSERT_TRUE(archive.ok()) << archive.error().description();
    // Read as a bare property list, an object appears as a dictionary with "$class" first; the
    // archive's decoder would have turned it back into an object.
    auto tree = platform::plist::decode(archive.value());
    ASSERT_TRUE(tree.ok() && tree->isDictionary());
    // Points into tree, which has to stay alive while the entries are walked.
    const Dictionary* payload = (*tree->asDictionary())["MsgData"].asDictionary();
    ASSERT_TRUE(payload);
    std::string keys;
    for (const auto& [key, value] : *payload)
      keys += (keys.empty() ? "" : " ") + *key.asString() + ":" + platform::kindName(value.kind());
    // Fields nobody set are expected too, such as needDelete and handleSuc as bool, so a default
    // value is written and not skipped.
    EXPECT_EQ(keys, row->second);
  }
}

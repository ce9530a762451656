// The in-place reader of the two messages of every scanned file against the general unarchiver: the
// same envelope for every archive it reads, and every other archive left to the general one.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "frameworks/AGCommon/AGMessageEnvelope.h"
#include "frameworks/AGCommon/AGPayload.h"
#include "frameworks/AGCommon/AGProgressEnvelope.h"
#include "frameworks/AGCommon/AGScanFolderMessage.h"
#include "frameworks/AGCommon/AGScanningFileMessage.h"
#include "frameworks/AGCommon/tests/ProgressEnvelopeCheck.h"
#include "frameworks/AGCommon/tests/ScanMessages.h"
#include "platform/plist/Plist.h"

using platform::Array;
using platform::Data;
using platform::Dictionary;
using platform::Value;

namespace progress_envelope_test {

// The envelope as the generic archiver writes it, from a tree of "$class" dictionaries: any layout
// another writer could give.
Data listOf(const Value& tree) { return platform::plist::encodeBinary(tree).value(); }

Dictionary object(const char* cls, std::vector<std::pair<const char*, Value>> fields) {
  Dictionary d;
  d.add(Value("$class"), Value(cls));
  for (auto& [k, v] : fields) d.add(Value(k), std::move(v));
  return d;
}

Value envelopeTree(Value id, Value data, Value node) {
  Dictionary d;
  d.add(Value("MsgId"), std::move(id));
  d.add(Value("MsgData"), std::move(data));
  d.add(Value("MsgFromNodeID"), std::move(node));
  return Value(std::move(d));
}

Value folderTree(std::vector<std::pair<const char*, Value>> fields) {
  Array folders{Value(object("AGScanFolder", std::move(fields)))};
  return envelopeTree(Value(uint64_t(165)), Value(object("AGScanFolderMessage", {{"folderData", Value(folders)}})),
                      Value(uint64_t(2)));
}

Value scanningTree(std::vector<std::pair<const char*, Value>> fields) {
  return envelopeTree(Value(uint64_t(155)), Value(object("AGScanningFileMessage", std::move(fields))),
                      Value(uint64_t(2)));
}

// The file "/f" at one half, of a task of these fields.
Value taskTree(std::vector<std::pair<const char*, Value>> taskFields) {
  return scanningTree({{"scanTask", Value(object("AGTrojanScanTask", std::move(taskFields)))},
                       {"scanningFilePath", Value("/f")},
                       {"progressValue", Value(0.5f)}});
}

void expectAgreement(const Data& bytes, const char* what) {
  ProgressEnvelopeVerdict v = compareProgressEnvelope(bytes.data(), bytes.size());
  EXPECT_EQ(v.difference, "") << what;
  // What the client gets is the general unarchiver's result in every case.
  auto mine = AGUnarchiveEnvelope(bytes);
  auto general = AGUnarchiveEnvelopeInGeneral(bytes.data(), bytes.size());
  ASSERT_EQ(mine.ok(), general.ok()) << what;
  if (!mine.ok()) {
    EXPECT_EQ(mine.error().description(), general.error().description()) << what;
  }
}

}  // namespace progress_envelope_test

using namespace progress_envelope_test;

// Every envelope the daemon writes for the two messages is read in place, to what the general
// unarchiver gives.
TEST(ProgressEnvelope, TheDaemonsEnvelopesAreReadInPlaceAlike) {
  for (const ScanMessageCase& c : scanMessageCases()) {
    SCOPED_TRACE(c.what);
    Data bytes = AGArchiveEnvelope(c.msgId, c.payload, c.node).value();
    ProgressEnvelopeVerdict v = compareProgressEnvelope(bytes.data(), bytes.size());
    EXPECT_TRUE(v.inPlace);
    EXPECT_EQ(v.difference, "");
    auto envelope = AGUnarchiveEnvelope(bytes);
    ASSERT_TRUE(envelope.ok());
    EXPECT_EQ(envelope->msgId, c.msgId);
    EXPECT_EQ(envelope->fromNode, c.node);
    EXPECT_EQ(AGArchiveEnvelope(envelope->msgId, envelope->msgData, envelope->fromNode).value(), bytes);
  }
  // The folders of one message are held together: a folder kept alone outlives the message.
  Data bytes = AGArchiveEnvelope(165, scanFolderList(scanFolderRows(3, 0)), 2).value();
  std::shared_ptr<const AGScanFolder> kept;
  {
    auto envelope = AGUnarchiveEnvelope(bytes);
    kept = AGPayloadAs<AGScanFolderMessage>(envelope->msgData)->folderData[2];
  }
  EXPECT_EQ(kept->path, "/System/Volumes/Data/d2");
  EXPECT_EQ(kept->status, 3);
}

// Lists of another layout (an older or another writer, other kinds of values, keys in another
// order, extra or missing fields, classes not allowed) go to the general unarchiver, which decides.
TEST(ProgressEnvelope, OtherLayoutsAreLeftToTheGeneralUnarchiver) {
  const Value task = Value(object("AGTrojanScanTask", {{"scanType", Value(int64_t(1))},
                                                       {"scanPaths", Value(Array{Value("/")})},
                                                       {"background", Value(false)},
                                                       {"needDelete", Value(true)}}));
  struct Case {
    const char* what;
    Value tree;
    bool inPlace;
  } cases[] = {
      {"the generic archiver's own folder list",
       folderTree({{"path", Value("/a")}, {"status", Value(int64_t(2))}, {"scanCount", Value(int64_t(9))}}), true},
      {"the generic archiver's own file message",
       scanningTree({{"scanTask", task}, {"scanningFilePath", Value("/f")}, {"progressValue", Value(0.5f)}}), true},
      {"fields in another order",
       folderTree({{"status", Value(int64_t(2))}, {"path", Value("/a")}, {"scanCount", Value(int64_t(9))}}), false},
      {"a field more",
       folderTree({{"path", Value("/a")},
                   {"status", Value(int64_t(2))},
                   {"scanCount", Value(int64_t(9))},
                   {"size", Value(int64_t(1))}}),
       false},
      {"a field missing", folderTree({{"path", Value("/a")}, {"status", Value(int64_t(2))}}), false},
      {"a count past INT64_MAX",
       folderTree({{"path", Value("/a")}, {"status", Value(int64_t(2))}, {"scanCount", Value(UINT64_MAX)}}), false},
      {"a status as a real",
       folderTree({{"path", Value("/a")}, {"status", Value(2.0)}, {"scanCount", Value(int64_t(9))}}), false},
      {"a path as data",
       folderTree({{"path", Value(Data{'/', 'a'})}, {"status", Value(int64_t(2))}, {"scanCount", Value(int64_t(9))}}),
       false},
      {"a progress as an integer",
       scanningTree({{"scanningFilePath", Value("/f")}, {"progressValue", Value(int64_t(1))}}), false},
      {"a flag as an integer",
       taskTree({{"scanType", Value(int64_t(1))},
                 {"scanPaths", Value(Array{})},
                 {"background", Value(int64_t(1))},
                 {"needDelete", Value(true)}}),
       false},
      {"a root path that is not a string",
       taskTree({{"scanType", Value(int64_t(1))},
                 {"scanPaths", Value(Array{Value(int64_t(1))})},
                 {"background", Value(false)},
                 {"needDelete", Value(true)}}),
       false},
      {"a task without a flag",
       taskTree({{"scanType", Value(int64_t(1))}, {"scanPaths", Value(Array{})}, {"background", Value(false)}}), false},
      {"a task with a field more",
       taskTree({{"scanType", Value(int64_t(1))},
                 {"scanPaths", Value(Array{})},
                 {"background", Value(false)},
                 {"needDelete", Value(true)},
                 {"priority", Value(int64_t(1))}}),
       false},
      {"the task after the path", scanningTree({{"scanningFilePath", Value("/f")}, {"scanTask", task},
                                                {"progressValue", Value(0.5f)}}),
       false},
      {"a file message without its path", scanningTree({{"scanTask", task}, {"progressValue", Value(0.5f)}}), false},
      {"a task of a class not allowed",
       scanningTree({{"scanTask", Value(object("AGNoSuchTask", {}))},
                     {"scanningFilePath", Value("/f")},
                     {"progressValue", Value(0.5f)}}),
       false},
      {"a message of another class",
       envelopeTree(Value(uint64_t(155)), Value(object("AGScanCriticalError", {})), Value(uint64_t(2))), false},
      {"a negative id",
       envelopeTree(Value(int64_t(-1)), Value(object("AGScanFolderMessage", {{"folderData", Value(Array{})}})),
                    Value(uint64_t(2))),
       false},
      {"an id that is a flag",
       envelopeTree(Value(true), Value(object("AGScanFolderMessage", {{"folderData", Value(Array{})}})),
                    Value(uint64_t(2))),
       false},
      {"the envelope's keys in another order",
       Value(Dictionary{{Value("MsgData"), Value(object("AGScanFolderMessage", {{"folderData", Value(Array{})}}))},
                        {Value("MsgId"), Value(uint64_t(165))},
                        {Value("MsgFromNodeID"), Value(uint64_t(2))}}),
       false},
      {"an envelope with a key more",
       Value(Dictionary{{Value("MsgId"), Value(uint64_t(165))},
                        {Value("MsgData"), Value(object("AGScanFolderMessage", {{"folderData", Value(Array{})}}))},
                        {Value("MsgFromNodeID"), Value(uint64_t(2))},
                        {Value("Extra"), Value(uint64_t(2))}}),
       false},
      {"a folder list that is no array",
       envelopeTree(Value(uint64_t(165)), Value(object("AGScanFolderMessage", {{"folderData", Value("none")}})),
                    Value(uint64_t(2))),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Data bytes = listOf(c.tree);
    EXPECT_EQ(compareProgressEnvelope(bytes.data(), bytes.size()).inPlace, c.inPlace);
    expectAgreement(bytes, c.what);
  }
}

// Every prefix and every byte damaged in several ways, of envelopes of both messages: whatever the
// in-place reader still reads, the general unarchiver reads alike, and the client's result is the
// general one's.
TEST(ProgressEnvelope, TruncatedAndDamagedListsGiveTheGeneralResult) {
  const Data samples[] = {
      AGArchiveEnvelope(165, scanFolderList({{"/a", 1, 5}, {"/路径", 2, 300}, {"/c", 3, 70000}}), 2).value(),
      AGArchiveEnvelope(155, scanningFileMessage("/Users/a/文档/x.txt", 0.5f, {"/Users", "/tmp"}), 2).value(),
      AGArchiveEnvelope(155, scanningFileMessage("/x", 0.5f, {}, false), 3).value(),
  };
  size_t readInPlace = 0, cases = 0;
  for (const Data& sample : samples) {
    for (size_t n = 0; n < sample.size(); ++n) {
      Data prefix(sample.begin(), sample.begin() + long(n));
      expectAgreement(prefix, "a prefix");
      ++cases;
    }
    for (size_t i = 0; i < sample.size(); ++i) {
      // Bits flipped, and the byte cleared (a NUL in a string).
      for (int change : {0x01, 0x02, 0x10, 0x80, 0xFF, -1}) {
        Data damaged = sample;
        damaged[i] = change < 0 ? 0 : uint8_t(damaged[i] ^ change);
        ProgressEnvelopeVerdict v = compareProgressEnvelope(damaged.data(), damaged.size());
        ASSERT_EQ(v.difference, "") << "byte " << i << " changed by " << int(change);
        readInPlace += v.inPlace;
        expectAgreement(damaged, "a damaged byte");
        ++cases;
      }
    }
  }
  // Some damage keeps a readable list (another count, a path's byte), which is read in place too.
  EXPECT_GT(readInPlace, 0u);
  EXPECT_GT(cases, 1000u);
}

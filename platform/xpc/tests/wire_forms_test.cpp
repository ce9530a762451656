// The short form of data calls against the general writer and reader of frames: the same bytes
// out, the same frames in, and nothing read that the general reader would not read alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "platform/plist/Plist.h"
#include "platform/testing/Testing.h"
#include "platform/xpc/Wire.h"

namespace {

using platform::Array;
using platform::Data;
using platform::Dictionary;
using platform::Value;
using platform::xpc::Frame;
namespace wire = platform::xpc;

// Builds a call with one Data argument per entry in sizes, so an empty list gives a call without
// arguments. The frame's type keeps its default, which is what makes it a call.
Frame dataCall(std::string selector, uint64_t seq, std::vector<size_t> sizes) {
  Frame f;
  f.selector = std::move(selector);
  f.seq = seq;
  for (size_t i = 0; i < sizes.size(); ++i) {
    Data d(sizes[i]);
    // Byte k of argument i is k * 31 + i modulo 256: argument 0 starts 0, 31, 62 and argument 1
    // starts 1, 32, 63. Swapped, shifted or repeated arguments therefore compare unequal even when
    // their lengths match.
    for (size_t k = 0; k < d.size(); ++k) d[k] = uint8_t(k * 31 + i);
    f.args.emplace_back(std::move(d));
  }
  return f;
}

// The result starts with the four-byte length, which callers skip with + 4 to get the body. The
// writer is given a copy, so the caller can still compare its frame with what is read back.
Data generalBytes(const Frame& f, size_t max = wire::kMaxFrameSize) {
  Data out;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns Data.
  EXPECT_TRUE(wire::detail::appendFrameGeneral(out, Frame(f), max).ok());
  return out;
}

// What both readers make of a body: the short form may decline, but what it reads must be what the
// general reader reads, and it must read nothing the general reader refuses.
void expectSameReading(const uint8_t* body, size_t size, size_t max, const std::string& what) {
  auto direct = wire::detail::decodeDataCallFrame(body, size, max);
  auto general = wire::detail::decodeFrameBodyGeneral(body, size, max);
  // A decline ends the check, whatever the general reader made of the body. A caller that needs
  // the short form to read must check that separately.
  if (!direct) return;
  // Stops here on failure, since the comparisons below look into the general reader's frame.
  ASSERT_TRUE(general.ok()) << what << ": read by the short form only";
  EXPECT_EQ(direct->type, general->type) << what;
  EXPECT_EQ(direct->seq, general->seq) << what;
  EXPECT_EQ(direct->selector, general->selector) << what;
  EXPECT_EQ(direct->args, general->args) << what;
}

TEST(XpcWireForms, DataCallsAreWrittenAsTheGeneralWriterWritesThem) {
  // 2^63 - 1, the last value a signed 64-bit integer holds. The cases use it and the value one
  // above, which the short form still writes but no longer reads.
  const uint64_t bigSeq = uint64_t(std::numeric_limits<int64_t>::max());
  struct Case {
    const char* what;
    Frame frame;
    bool direct;  // written by the short form
    // Cases that leave this out expect a short read. It is a separate flag because writing and
    // reading differ: the UTF-16 selector is written short, yet left to the general reader.
    bool readShort = true;  // read by it
  } cases[] = {
      {"one envelope", dataCall("sendData:", 0, {379}), true},
      {"no arguments", dataCall("sendData:", 0, {}), true},
      {"empty data", dataCall("sendData:", 1, {0}), true},
      {"lengths around the marker's nibble", dataCall("sendData:", 255, {14, 15, 16}), true},
      {"lengths of two and four bytes", dataCall("sendData:", 256, {255, 256, 65535, 65536}), true},
      {"an offset table of four bytes", dataCall("sendData:", 65536, {70000}), true},
      {"sequences of four and eight bytes", dataCall("x", (uint64_t(1) << 32) - 1, {1}), true},
      {"a sequence of eight bytes", dataCall("x", uint64_t(1) << 32, {1}), true},
      {"the largest signed sequence", dataCall("x", bigSeq, {1}), true},
      {"a sequence of sixteen bytes", dataCall("x", bigSeq + 1, {1}), true, false},
      {"the largest sequence", dataCall("x", std::numeric_limits<uint64_t>::max(), {1}), true, false},
      {"a selector of fifteen bytes", dataCall("fifteen:bytes:x", 3, {2}), true},
      {"a selector in UTF-16", dataCall("发送数据:", 3, {2}), true, false},
      {"as many arguments as the short form takes", dataCall("many:", 9, std::vector<size_t>(200, 3)), true},
      {"more arguments", dataCall("many:", 9, std::vector<size_t>(201, 3)), false, false},
      {"more than 256 objects", dataCall("many:", 9, std::vector<size_t>(300, 1)), false, false},
  };
  for (auto& c : cases) {
    Data general = generalBytes(c.frame);
    Data direct;
    // The return value tells whether the short form took the frame; false is a decline, not an
    // error.
    EXPECT_EQ(wire::detail::appendDataCallFrame(direct, c.frame, wire::kMaxFrameSize), c.direct) << c.what;
    Data chosen;
    ASSERT_TRUE(wire::appendFrame(chosen, Frame(c.frame)).ok()) << c.what;
    // Holds whichever writer appendFrame picked, so the choice between them can't be seen in the
    // bytes.
    EXPECT_EQ(chosen, general) << c.what;
    if (c.direct) {
      EXPECT_EQ(direct, general) << c.what;
    }
    // Read back alike, by the short form where it wrote the frame.
    auto read = wire::detail::decodeDataCallFrame(general.data() + 4, general.size() - 4, wire::kMaxFrameSize);
    EXPECT_EQ(read.has_value(), c.readShort) << c.what;
    // Agreement between the two readers is not enough, as both could be wrong in the same way, so
    // the checks after this one compare with the frame the case started from.
    expectSameReading(general.data() + 4, general.size() - 4, wire::kMaxFrameSize, c.what);
    auto decoded = wire::decodeFrameBody(general.data() + 4, general.size() - 4);
    ASSERT_TRUE(decoded.ok()) << c.what;
    EXPECT_EQ(decoded->seq, c.frame.seq) << c.what;
    EXPECT_EQ(decoded->selector, c.frame.selector) << c.what;
    EXPECT_EQ(decoded->args, c.frame.args) << c.what;
  }
}

TEST(XpcWireForms, FramesOfOtherShapesAndLimitsGoTheGeneralWay) {
  Frame mixed = dataCall("sendData:", 4, {3});
  mixed.args.emplace_back("a string");
  // The explicit length of 10 keeps the zero byte and what follows it; built from the literal
  // alone, the string would end at "send".
  Frame nul = dataCall(std::string("send\0Data:", 10), 4, {3});
  Frame reply;
  reply.type = Frame::Type::Reply;
  reply.seq = 5;
  reply.args = {Value(Data{1, 2})};
  for (const Frame* f : {&mixed, &nul, &reply}) {
    // Starts with one byte already in it, so a writer that cleared the buffer or left part of a
    // frame before declining would be noticed.
    Data out{9};
    EXPECT_FALSE(wire::detail::appendDataCallFrame(out, *f, wire::kMaxFrameSize));
    EXPECT_EQ(out, Data{9});  // left as it was
  }
  Data general;
  // Declining is not refusing: of the three frames above, this one is also turned down by the
  // general writer, and so by appendFrame.
  EXPECT_FALSE(wire::detail::appendFrameGeneral(general, Frame(nul), wire::kMaxFrameSize).ok());
  EXPECT_FALSE(wire::appendFrame(general, Frame(nul)).ok());

  // Over the limit: refused by both, with the general writer's error.
  Frame big = dataCall("sendData:", 1, {1000});
  Data out;
  EXPECT_FALSE(wire::detail::appendDataCallFrame(out, big, 500));
  auto s = wire::appendFrame(out, Frame(big), 500);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().localizedDescription().find("over the limit"), std::string::npos);
  // A refused frame leaves nothing behind, not even its length prefix.
  EXPECT_TRUE(out.empty());
  Data fits = generalBytes(big);
  // The limit applies to the body without its prefix. With N framed bytes the body has N - 4, so a
  // limit of N - 5 is too small by exactly one byte.
  EXPECT_FALSE(wire::detail::decodeDataCallFrame(fits.data() + 4, fits.size() - 4, fits.size() - 5));
  EXPECT_FALSE(wire::decodeFrameBody(fits.data() + 4, fits.size() - 4, fits.size() - 5).ok());
}

Data plistOf(const Value& v) {
  auto bytes = platform::plist::encodeBinary(v);
  EXPECT_TRUE(bytes.ok());
  // An encoding failure is recorded above and yields an empty body, so the missing result is never
  // dereferenced.
  return bytes.ok() ? *bytes : Data();
}

TEST(XpcWireForms, OnlyTheGeneralWritersLayoutIsReadShort) {
  auto dict = [](std::vector<std::pair<const char*, Value>> entries) {
    Dictionary d;
    // Keys are set in the order listed, which the first case relies on to differ from the writer's
    // order.
    for (auto& [k, v] : entries) d.set(Value(k), std::move(v));
    return Value(std::move(d));
  };
  // A valid argument list shared by the cases, so that a body is turned down for the one thing its
  // case changes.
  const Value args(Array{Value(Data{1, 2, 3})});
  struct Case {
    const char* what;
    Data body;
    // True for bodies that are valid frames in a form the short reader leaves alone, false for
    // those that neither reader may accept.
    bool general;  // what the general reader makes of it
  } cases[] = {
      {"keys in another order", plistOf(dict({{"seq", Value(uint64_t(1))}, {"t", Value("call")}, {"sel", Value("s:")}, {"args", args}})), true},
      {"a fifth key", plistOf(dict({{"t", Value("call")}, {"seq", Value(uint64_t(1))}, {"sel", Value("s:")}, {"args", args}, {"x", Value(1)}})), true},
      {"a negative sequence", plistOf(dict({{"t", Value("call")}, {"seq", Value(int64_t(-1))}, {"sel", Value("s:")}, {"args", args}})), false},
      {"a sequence that is a string", plistOf(dict({{"t", Value("call")}, {"seq", Value("1")}, {"sel", Value("s:")}, {"args", args}})), false},
      {"an empty selector", plistOf(dict({{"t", Value("call")}, {"seq", Value(uint64_t(1))}, {"sel", Value("")}, {"args", args}})), false},
      {"a reply", plistOf(dict({{"t", Value("reply")}, {"seq", Value(uint64_t(1))}, {"sel", Value("s:")}, {"args", args}})), true},
      {"an argument that is an array", plistOf(dict({{"t", Value("call")}, {"seq", Value(uint64_t(1))}, {"sel", Value("s:")}, {"args", Value(Array{args})}})), true},
      {"arguments that are data", plistOf(dict({{"t", Value("call")}, {"seq", Value(uint64_t(1))}, {"sel", Value("s:")}, {"args", Value(Data{1})}})), false},
      {"not a dictionary", plistOf(args), false},
      {"too short", Data{'b', 'p', 'l', 'i', 's', 't', '0', '0'}, false},
  };
  for (auto& c : cases) {
    // These bodies come straight from the property-list encoder and carry no length prefix, hence
    // no + 4 here.
    EXPECT_FALSE(wire::detail::decodeDataCallFrame(c.body.data(), c.body.size(), wire::kMaxFrameSize)) << c.what;
    EXPECT_EQ(wire::decodeFrameBody(c.body.data(), c.body.size()).ok(), c.general) << c.what;
  }
}

TEST(XpcWireForms, EveryChangedByteIsReadAlikeOrLeftToTheGeneralReader) {
  // Each byte of a small data call and of one with longer lengths, set to values that move
  // markers, lengths, references and offsets.
  for (const Frame& f : {dataCall("sendData:", 7, {20, 0}), dataCall("sendData:", 300, {16, 300})}) {
    const Data framed = generalBytes(f);
    const Data body(framed.begin() + 4, framed.end());
    for (size_t i = 0; i < body.size(); ++i) {
      // The last two values depend on the byte itself: 0x51 becomes 0x50 and 0x59, and 0xFF + 8
      // wraps to 0x07. A value equal to the original byte just compares the unchanged body.
      for (uint8_t v : {uint8_t(0), uint8_t(1), uint8_t(0x0F), uint8_t(0x10), uint8_t(0x13), uint8_t(0x44),
                        uint8_t(0x80), uint8_t(0xD4), uint8_t(0xFF), uint8_t(body[i] ^ 1), uint8_t(body[i] + 8)}) {
        // A fresh copy each time, so that exactly one byte differs and a failure message names the
        // whole change.
        Data m = body;
        m[i] = v;
        expectSameReading(m.data(), m.size(), wire::kMaxFrameSize, "byte " + std::to_string(i) + " = " + std::to_string(v));
      }
    }
    // Runs from an empty body up to one byte short of the full one.
    for (size_t cut = 0; cut < body.size(); ++cut)
      expectSameReading(body.data(), cut, wire::kMaxFrameSize, "cut at " + std::to_string(cut));
  }
}

}  // namespace

namespace {

// The fuzz target's seeds start where the short form reads: each body is read by it, alike.
TEST(XpcWireForms, TheFuzzSeedsAreDataCalls) {
  const char* dir = std::getenv("AEGIRON_TEST_SOURCE_DIR");
  // Must stop the test here: building a std::string from a null pointer is undefined.
  ASSERT_NE(dir, nullptr);
  for (const char* name : {"call-envelope", "call-two-args", "call-long-seq"}) {
    const std::string body = platform::testing::readFile(std::string(dir) + "/fuzz/corpus/" + name);
    const auto* p = reinterpret_cast<const uint8_t*>(body.data());
    // Checked on its own because expectSameReading passes silently when the short form declines,
    // and a seed it declined would go unnoticed. The seed files hold bodies only, without the
    // length prefix.
    EXPECT_TRUE(wire::detail::decodeDataCallFrame(p, body.size(), wire::kMaxFrameSize)) << name;
    expectSameReading(p, body.size(), wire::kMaxFrameSize, name);
  }
}

}  // namespace

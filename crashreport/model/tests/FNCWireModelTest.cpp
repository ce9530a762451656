// The wire model: golden bytes of the structures, defaults of absent fields, the envelope and its
// attribute map.
#include "crashreport/model/FNCWireModel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "components/Uvex/tests/TestUtil.h"
#include "platform/archive/Archive.h"
#include "platform/clock/Clock.h"

using namespace fennic;
using platform::Data;
using platform::Value;
using uvextest::bytes;
using uvextest::conditionOf;
using uvextest::hex;

namespace {

// Runs f and returns the failed condition quoted in the codec exception's reason, or the empty
// text when nothing is raised, so a comparison with a condition also fails when f succeeds. An
// exception of another type passes through to the test framework.
template <class F>
std::string raisedCondition(F&& f) {
  try {
    f();
  } catch (const uvex::ObjectException& e) {
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    EXPECT_EQ(e.name(), "KezSerializableException");
    return conditionOf(e.reason());
  }
  return "";
}

std::string hexOf(const FNCVellObject& o) { return hex(*o.toData()); }
// Each byte takes two digits and a space, except that the last has no space, so 4 bytes are 4 * 3
// - 1 = 11 characters. The text must hold at least that many bytes, or the subtraction wraps and
// substr throws.
std::string tail(const std::string& h, size_t bytesCount) { return h.substr(h.size() - (bytesCount * 3 - 1)); }

// Pins the encoding byte by byte. A head byte holds the tag in its high half and the wire type in
// its low half: 16 is tag 1 with type 6, a short text, and the 09 after it is the length of
// "crash.log". Tags above 14 put F in the high half and the tag in a second byte, so F0 14 is tag
// 20 and F6 17 is tag 23.
TEST(FennicWireModel, GoldenBytes) {
  auto attachment = FNCAttachment::object();
  attachment->type = 11;
  attachment->fileName = "crash.log";
  attachment->data = Data{0x61, 0x62, 0x63};
  auto withReport = FNCExceptionUploadPackage::object();
  auto report = FNCExceptionUpload::object();
  // The report goes in with its initial values, so the two rows that encode this list see the
  // defaults between the structure's begin head 0A and its end head 0B.
  withReport->list = arrayOf(std::vector<std::shared_ptr<FNCExceptionUpload>>{report});

  struct Case {
    const char* what;
    std::function<std::string()> actual;
    std::string want;
  };
  // In the strategy row the heads jump from 46 to 7C: tags 5 and 6, the unset security and
  // valueMap, are left out, while an empty text still costs a head and a zero length. Type C
  // stands for a zero with no value bytes, as in 7C, AC and BC.
  const Case cases[] = {
      {"security with empty texts", [] { return hexOf(*FNCWexoSecurity::object()); }, "06 00 16 00"},
      {"attachment", [&] { return hexOf(*attachment); },
       "00 0B 16 09 63 72 61 73 68 2E 6C 6F 67 2D 00 00 03 61 62 63"},
      {"empty exception list", [] { return hexOf(*FNCExceptionUploadPackage::object()); }, "09 0C"},
      {"one report", [&] { return hexOf(*withReport).substr(0, 14); }, "09 00 01 0A 06"},
      {"one report ends its structure", [&] { return tail(hexOf(*withReport), 4); }, "F0 14 01 0B"},
      {"request idfv at tag 23", [] { return tail(hexOf(*FNCRequestPkg::object()), 3); }, "F6 17 00"},
      {"report coldStart at tag 20", [] { return tail(hexOf(*FNCExceptionUpload::object()), 3); }, "F0 14 01"},
      {"strategy defaults", [] { return hexOf(*FNCWexoStrategy::object()); },
       "00 01 10 01 20 01 36 00 46 00 7C 86 00 96 00 AC BC"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual(), c.want) << c.what;
}

TEST(FennicWireModel, AbsentFieldsKeepTheirDefaults) {
  // Holds tags 0 to 2 and then ends: text "100", a 64-bit integer under head 13, and text "SEG".
  // The fields after them must come out as a new object has them.
  auto report = FNCExceptionUpload::fromData(bytes("06 03 31 30 30 13 00 00 01 80 00 00 00 00 26 03 53 45 47"));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->type, "100");
  EXPECT_EQ(report->crashTime, int64_t(0x18000000000));
  EXPECT_EQ(report->expName, "SEG");
  EXPECT_EQ(report->expMessage, "");
  EXPECT_EQ(report->gatewayIp, "");
  EXPECT_EQ(report->coldStart, 1);
  // Maps, lists and nested structures have no initial value here, so an absent one reads as
  // nothing, not as an empty container.
  EXPECT_FALSE(report->allStacks);
  EXPECT_FALSE(report->session);
  EXPECT_FALSE(report->libInfos);

  // 2C is tag 2 with the zero type: enableQuery is present and 0, which must override its initial
  // 1. Absent and zero are different cases.
  auto strategy = FNCWexoStrategy::fromData(bytes("00 01 10 01 2C"));
  ASSERT_TRUE(strategy);
  EXPECT_EQ(strategy->enableQuery, 0);
  EXPECT_EQ(strategy->url, "");
  EXPECT_EQ(strategy->httpsExpUrl, "");
  EXPECT_EQ(strategy->strategylastUpdateTime, 0);
  EXPECT_EQ(strategy->eventRecordCount, 0);
  EXPECT_EQ(strategy->eventTimeInterval, 0);

  // 0C gives startTime 0 and 10 01 gives startType 1; coldStart is absent and keeps its 1.
  auto summary = FNCSummaryInfo::fromData(bytes("0C 10 01"));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->startType, 1);
  EXPECT_EQ(summary->coldStart, 1);
}

// Round trips are judged mainly by encoding the decoded object again and comparing bytes, which
// covers the encoded fields without an equality operator for each structure.
TEST(FennicWireModel, EveryStructureRoundTrips) {
  auto report = FNCExceptionUpload::object();
  report->type = std::string(FNCCrashTypeCatchedNormal);
  report->crashTime = 1700000000123;
  // With a single entry, the compared bytes cannot depend on the order in which a map is written.
  report->allStacks = platform::Dictionary{{Value("0"), Value("frames")}};
  report->session = FNCAppSession::object();
  report->session->events = platform::Array{Value("e")};
  report->appInfo = FNCAppInfo::object();
  report->appInfo->name = "Aegiron";
  auto lib = FNCAppInfo::object();
  lib->UUID = "abc";
  report->libInfos = arrayOf(std::vector<std::shared_ptr<FNCAppInfo>>{lib});
  auto att = FNCAttachment::object();
  att->data = Data{1};
  report->attaches = arrayOf(std::vector<std::shared_ptr<FNCAttachment>>{att});
  auto pkg = FNCExceptionUploadPackage::object();
  pkg->list = arrayOf(std::vector<std::shared_ptr<FNCExceptionUpload>>{report});
  auto back = FNCExceptionUploadPackage::fromData(*pkg->toData());
  ASSERT_TRUE(back);
  auto reports = objectsIn<FNCExceptionUpload>(back->list);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]->type, "102");
  EXPECT_EQ(reports[0]->session->events, report->session->events);
  EXPECT_EQ(objectsIn<FNCAppInfo>(reports[0]->libInfos)[0]->UUID, "abc");
  EXPECT_EQ(back->toData(), pkg->toData());

  auto users = FNCUserInfoPackage::object();
  auto s = FNCSummaryInfo::object();
  s->startTime = 5;
  s->valueMap = platform::Dictionary{{Value("k"), Value("v")}};
  users->list = arrayOf(std::vector<std::shared_ptr<FNCSummaryInfo>>{s});
  EXPECT_EQ(FNCUserInfoPackage::fromData(*users->toData())->toData(), users->toData());

  auto strategy = FNCWexoStrategy::object();
  strategy->security = FNCWexoSecurity::object();
  strategy->security->encKey = "12345678";
  strategy->valueMap = platform::Dictionary{{Value("B1"), Value("1")}};
  strategy->strategylastUpdateTime = 42;
  // Compares bytes, not isEqual, which would accept strategies that differ in everything but the
  // update time.
  EXPECT_EQ(FNCWexoStrategy::fromData(*strategy->toData())->toData(), strategy->toData());
  auto response = FNCResponsePkg::object();
  response->sBuffer = *strategy->toData();
  response->serverTime = 99;
  EXPECT_EQ(FNCResponsePkg::fromData(*response->toData())->toData(), response->toData());
  auto request = FNCRequestPkg::object();
  request->reserved = platform::Dictionary{{Value("A56"), Value("x")}};
  EXPECT_EQ(FNCRequestPkg::fromData(*request->toData())->toData(), request->toData());
  // The service's type name can be had from the class alone or from an instance; both ways are
  // checked.
  EXPECT_EQ(FNCRequestPkg::vellType(), "wexo.RequestPkg");
  EXPECT_EQ(report->instanceVellType(), "wexo.ExceptionUpload");
}

TEST(FennicWireModel, StrategiesAreEqualByUpdateTime) {
  auto a = FNCWexoStrategy::object(), b = FNCWexoStrategy::object();
  a->strategylastUpdateTime = b->strategylastUpdateTime = 7;
  // A different url must not matter, since equality and hash follow the update time alone.
  b->url = "other";
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  b->strategylastUpdateTime = 8;
  EXPECT_FALSE(a->isEqual(*b));
  EXPECT_TRUE(a->isEqual(*a));
  // Another class is unequal even though it shares the base class; isEqual has to check the class
  // before it compares times.
  EXPECT_FALSE(a->isEqual(*FNCWexoSecurity::object()));
}

TEST(FennicWireModel, KeyedArchiveNamesTheDeclaredClass) {
  auto request = FNCRequestPkg::object();
  request->prodId = "3c04be1f58";
  // The runtime name carries a prefix that the C++ type name lacks.
  EXPECT_EQ(runtimeClassName(*request), "VELLBaseObject_FNCRequestPkg");
  auto archived = platform::archive::encode(Value(platform::ObjectRef(request)));
  ASSERT_TRUE(archived.ok());
  auto names = messageClassNames();
  // Decoding is limited to the message class names, so the archived request must appear among them
  // under the name it was written with.
  auto back = platform::archive::decode(*archived, platform::archive::AllowedClasses(names.begin(), names.end()));
  ASSERT_TRUE(back.ok());
  auto obj = back->objectAs<FNCRequestPkg>();
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->instanceVellType(), "wexo.RequestPkg");
  EXPECT_EQ(obj->prodId, "3c04be1f58");
}

TEST(FennicWireModel, EnvelopeLayout) {
  auto vc = std::make_shared<platform::clock::VirtualClock>();
  platform::clock::ScopedClock clock(vc);
  // 978307200 is 2001-01-01 00:00:00 UTC in Unix seconds, the origin of requestIdNow, so the id
  // becomes 0. The clock must be set before the packet is created, because the id is taken at
  // construction.
  vc->setWallTime(std::chrono::system_clock::time_point(std::chrono::seconds(978307200)));
  auto packet = FNCUniPacket::packet();
  EXPECT_EQ(packet->iRequestId, 0);
  packet->sServantName = "WexoServer";
  packet->sFuncName = "sync";
  auto request = FNCRequestPkg::object();
  packet->putObjectAttr("detail", *request);
  Data bytesOut = *packet->toData();
  std::string h = hex(bytesOut);
  const uint32_t n = uint32_t(bytesOut.size());
  // The prefix counts its own four bytes: n is the size of the whole output.
  EXPECT_EQ(hex(bytesOut.data(), 4), hex(Data{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}));
  // Offset 12 skips the four prefix bytes at three characters each. The fields start at tag 1, not
  // 0.
  EXPECT_EQ(h.substr(12, 14), "10 02 2C 3C 4C");  // version 2, types 0, request id 0 as its zero head
  // Starts at byte 9 (27 / 3) and spans 12 bytes: head 56 for tag 5, length 0A, and the ten
  // letters of "WexoServer".
  EXPECT_EQ(h.substr(27, 35), "56 0A 57 65 78 6F 53 65 72 76 65 72");
  // Tag 8 is a zero timeout; 98 0C and A8 0C are the context and status maps at tags 9 and 10,
  // each with a count of zero.
  EXPECT_EQ(tail(h, 5), "8C 98 0C A8 0C");
  // The attribute map inside tag 7.
  Data attrs = packet->attributes->attributeData();
  std::string a = hex(attrs);
  // Takes the first 30 bytes: a map of one entry, key "detail", whose value at tag 1 is again a
  // map of one entry keyed by the type name. That name is 15 (0F) bytes long, so its final "g"
  // falls just outside the slice.
  EXPECT_EQ(a.substr(0, 3 * 30 - 1),
            "08 00 01 06 06 64 65 74 61 69 6C 18 00 01 06 0F 77 65 78 6F 2E 52 65 71 75 65 73 74 50 6B");
  EXPECT_NE(a.find("1D 00 00"), std::string::npos);  // the body as a byte list with an 8-bit length
  // The body is the last thing written, so the map's final byte is the end head of the request
  // structure.
  EXPECT_EQ(tail(a, 1), "0B");

  auto back = FNCUniPacket::fromData(bytesOut);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sServantName, "WexoServer");
  EXPECT_EQ(back->objectKeyWithName("detail"), "wexo.RequestPkg");
  auto detail = objectWithName<FNCRequestPkg>("detail", *back->attributes);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->toData(), request->toData());
  EXPECT_EQ(back->toData(), bytesOut);

  // A prefix that disagrees with the size refuses the whole packet.
  Data cut(bytesOut.begin(), bytesOut.end() - 1);
  EXPECT_EQ(raisedCondition([&] { FNCUniPacket::fromData(cut); }), "stream.streamSize == size");
}

TEST(FennicWireModel, AResponseAsTheServiceSendsIt) {
  const char* root = std::getenv("AEGIRON_TEST_SOURCE_DIR");
  // Stops here when the variable is unset, since building a std::string from a null pointer is
  // undefined.
  ASSERT_TRUE(root);
  std::ifstream in(std::string(root) + "/fuzz/corpus/response_packet.bin", std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), {});
  auto packet = FNCUniPacket::fromData(Data(b.begin(), b.end()));
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->iRequestId, 12345);
  auto response = objectWithName<FNCResponsePkg>("detail", *packet->attributes);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result, 0);
  EXPECT_EQ(response->cmd, 510);
  EXPECT_EQ(response->gatewayIp, "10.0.0.1");
  EXPECT_EQ(hex(*response->sBuffer), "00 01 10 01");
  // The strategy inside lacks its required tag 2: refused.
  EXPECT_EQ(raisedCondition([&] { FNCWexoStrategy::fromData(*response->sBuffer); }), "required == __objc_no");
}

TEST(FennicWireModel, AFullPacketsPrefixIsItsLength) {
  auto packet = FNCUniPacket::packet();
  packet->sServantName = "WexoServer";
  packet->sFuncName = "sync";
  // A fixed id keeps the packet's size independent of the clock, because small numbers are written
  // in fewer bytes.
  packet->iRequestId = 5;
  // An attribute sized so that the packet is 300 bytes (its length fields keep their width).
  packet->putDataAttr("pad", Data(200));
  Data out = *packet->toData();
  // The first packing measures the overhead; this replaces the pad with one longer by the missing
  // bytes. The first size must not exceed 300, or the unsigned difference wraps.
  packet->putDataAttr("pad", Data(200 + (300 - out.size())));
  out = *packet->toData();
  ASSERT_EQ(out.size(), 300u);
  // 300 is 0x012C, so two nonzero bytes show the big-endian order.
  EXPECT_EQ(hex(out.data(), 4), "00 00 01 2C");
}

TEST(FennicWireModel, AttributeRules) {
  FNCUniAttribute attrs;
  EXPECT_EQ(intValueWithName("n", attrs), 0);
  EXPECT_FALSE(stringWithName("s", attrs));
  EXPECT_FALSE(attrs.attrValueWithName("missing"));
  setStringInAttributes("hello", attrs, "s");
  EXPECT_EQ(stringWithName("s", attrs), "hello");
  // 70000 does not fit in 16 bits, so the value has to survive at full 32-bit width.
  setNumberInAttributes(Value(int32_t(70000)), attrs, "n");
  EXPECT_EQ(attrs.typeOfAttribute("n"), "i");
  // The number was stored under its type code "i", but intValueWithName asks for "int32"; the same
  // bytes are therefore put back under that name before reading.
  attrs.setAttrValue(*attrs.attrValueWithName("n"), std::string("n"), std::string("int32"));  // replaces whole
  EXPECT_EQ(intValueWithName("n", attrs), 70000);
  setLonglongInAttributes(1, attrs, "l");
  EXPECT_EQ(attrs.typeOfAttribute("l"), "int64");
  setDataInAttributes(Data{9}, attrs, "d");
  // Head 0D for a byte list at tag 0, element head 00, length 00 01, then the byte 09.
  EXPECT_EQ(hex(*attrs.attrValueWithName("d", std::string("list<char>"))), "0D 00 00 01 09");
  setArrayInAttributes(platform::Array{Value("x")}, attrs, "a", "list<string>");
  EXPECT_EQ(hex(*attrs.attrValueWithName("a")), "09 00 01 06 01 78");

  // A wrong type for a name that exists raises; only an absent name gives nothing.
  EXPECT_EQ(raisedCondition([&] { attrs.attrValueWithName("s", std::string("int32")); }),
            "(type == ((void *)0) || (attribute[type] == [[attribute allValues] lastObject]))");
  EXPECT_EQ(raisedCondition([&] { attrs.setAttrValue(Data{}, std::nullopt, std::string("t")); }),
            "name != ((void *)0) && type != ((void *)0)");
  // An entry holding two type names is refused, with or without a type.
  attrs.uniAttributes->set(Value("two"), Value(platform::Dictionary{{Value("a"), Value(Data{})}, {Value("b"), Value(Data{})}}));
  EXPECT_EQ(raisedCondition([&] { attrs.attrValueWithName("two"); }), "[attribute count] == 1");
  EXPECT_EQ(raisedCondition([&] { attrs.attrValueWithName("two", std::string("a")); }), "[attribute count] == 1");

  // The map still holds the entry with two types. Packing and reading the map accept it; the
  // one-type rule applies when the attribute is fetched.
  auto back = FNCUniAttribute::fromAttributeData(attrs.attributeData());
  EXPECT_EQ(back->attributeData(), attrs.attributeData());

  FNCUniPacket p;
  // The packet has no attribute "x", yet the class condition is raised: an unsuitable class is
  // refused even when there is nothing to decode.
  EXPECT_EQ(raisedCondition([&] { p.getObjectAttr("x", &vell::builtin::NSString()); }),
            "[theClass isSubclassOfClass:[FNCVellObject class]]");
}

}  // namespace

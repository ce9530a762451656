// The parental-control structures on the wire, against encodings written out by hand: their type
// names, tags in order, defaults, the values the commands set, the decoding of replies (missing
// optional and required fields, wrong types), and the QR buffer's tolerant Base64.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "App/ParentalControlMode/Request/Wire/AGPCMInfoStructures.h"
#include "App/ParentalControlMode/Request/Wire/AGPCMQRCodeBuffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A length-prefixed text field (type 6) at a tag below 15.
Bytes text(int tag, const std::string& s) {
  Bytes b{uint8_t((tag << 4) | 6), uint8_t(s.size())};
  for (char c : s) b.push_back(uint8_t(c));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string hex(const std::optional<platform::Data>& d) {
  if (!d) return "(none)";
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : *d) {
    s += digits[b >> 4];
    s += digits[b & 15];
    s += ' ';
  }
  return s;
}

// The default device record: every text empty, every number 0; tag 15 takes a two-byte head.
const Bytes kDefaultDeviceInfo = {0x06, 0x00, 0x16, 0x00, 0x26, 0x00, 0x36, 0x00, 0x4C, 0x5C, 0x66, 0x00, 0x7C, 0x8C,
                                  0x9C, 0xA6, 0x00, 0xB6, 0x00, 0xC6, 0x00, 0xD6, 0x00, 0xE6, 0x00, 0xF6, 0x0F, 0x00};

}  // namespace

TEST(PCMStructures, TypeNames) {
  EXPECT_EQ(AG_CreateQRCodeReq::vellType(), "ACCT_MGR.CreateQRCodeReq");
  EXPECT_EQ(AG_CreateQRCodeRsp::vellType(), "ACCT_MGR.CreateQRCodeRsp");
  EXPECT_EQ(AG_DeviceInfo::vellType(), "ACCT_MGR.DeviceInfo");
  EXPECT_EQ(AG_DeviceInfoReq::vellType(), "ACCT_MGR.DeviceInfoReq");
  EXPECT_EQ(AG_DeviceInfoRsp::vellType(), "ACCT_MGR.DeviceInfoRsp");
  EXPECT_EQ(AG_CommonRsp::vellType(), "ACCT_MGR.CommonRsp");
  EXPECT_EQ(AG_CheckPwdAndUnBindDeviceReq::vellType(), "ACCT_MGR.CheckPwdAndUnBindDeviceReq");
  EXPECT_EQ(AG_ExistsPasswordReq::vellType(), "ACCT_MGR.ExistsPasswordReq");
  EXPECT_EQ(AG_FamilyPasswordExistsRsp::vellType(), "ACCT_MGR.FamilyPasswordExistsRsp");
  EXPECT_EQ(AG_QueryUserLetterReq::vellType(), "ACCT_MGR.QueryUserLetterReq");
  EXPECT_EQ(AG_QueryUserLetterRsp::vellType(), "ACCT_MGR.QueryUserLetterRsp");
}

TEST(PCMStructures, NewStructuresEncodeTheirDefaults) {
  struct Case {
    const char* name;
    std::optional<platform::Data> encoded;
    Bytes expected;
  } cases[] = {
      // width 430 needs two bytes; the booleans and colours are 0.
      {"CreateQRCodeReq", AG_CreateQRCodeReq::object()->toData(),
       {0x06, 0x00, 0x16, 0x00, 0x21, 0x01, 0xAE, 0x3C, 0x4C, 0x5C, 0x6C, 0x7C}},
      {"CreateQRCodeRsp", AG_CreateQRCodeRsp::object()->toData(), {0x0C, 0x16, 0x00, 0x26, 0x00}},
      {"DeviceInfo", AG_DeviceInfo::object()->toData(), kDefaultDeviceInfo},
      // Tag 1 holds the nested record between a structure head and its end; there is no tag 0.
      {"DeviceInfoReq", AG_DeviceInfoReq::object()->toData(), cat({{0x1A}, kDefaultDeviceInfo, {0x0B}})},
      {"DeviceInfoRsp", AG_DeviceInfoRsp::object()->toData(), cat({{0x0C, 0x16, 0x00, 0x2A}, kDefaultDeviceInfo, {0x0B}})},
      {"CommonRsp", AG_CommonRsp::object()->toData(), {0x0C, 0x16, 0x00}},
      {"CheckPwdAndUnBindDeviceReq", AG_CheckPwdAndUnBindDeviceReq::object()->toData(),
       {0x06, 0x00, 0x16, 0x00, 0x26, 0x00}},
      {"ExistsPasswordReq", AG_ExistsPasswordReq::object()->toData(), {0x06, 0x00}},
      {"FamilyPasswordExistsRsp", AG_FamilyPasswordExistsRsp::object()->toData(), {0x0C, 0x16, 0x00, 0x2C}},
      {"QueryUserLetterReq", AG_QueryUserLetterReq::object()->toData(), {0x06, 0x00, 0x1C}},
      {"QueryUserLetterRsp", AG_QueryUserLetterRsp::object()->toData(), {0x0C, 0x16, 0x00, 0x26, 0x00}},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(c.encoded), hex(c.expected)) << c.name;
}

TEST(PCMStructures, TheValuesTheCommandsSet) {
  // The QR request as the command builds it: width 170 (two bytes), autoColor YES (one byte).
  auto qr = AG_CreateQRCodeReq::object();
  qr->guid = "G-1";
  qr->page = "page-bind/bind/index";
  qr->width = 170;
  qr->autoColor = true;
  EXPECT_EQ(hex(qr->toData()), hex(cat({text(0, "G-1"), text(1, "page-bind/bind/index"),
                                        {0x21, 0x00, 0xAA, 0x30, 0x01, 0x4C, 0x5C, 0x6C, 0x7C}})));

  // A device report: texts of several lengths, a 32-bit and a 64-bit timestamp, type 4.
  auto report = AG_DeviceInfoReq::object();
  report->deviceInfo->guid = "G";
  report->deviceInfo->deviceName = report->deviceInfo->deviceModel = "MateBook";
  report->deviceInfo->deviceType = 4;
  report->deviceInfo->bindTs = 1700000000;
  report->deviceInfo->os = "Debian GNU/Linux 12";
  report->deviceInfo->memory = "15.5GB";
  report->deviceInfo->serialNo = "S";
  EXPECT_EQ(hex(report->toData()),
            hex(cat({{0x1A}, text(0, "G"), text(1, "MateBook"), text(2, "MateBook"), {0x36, 0x00, 0x40, 0x04, 0x5C},
                     {0x66, 0x00, 0x7C, 0x82, 0x65, 0x53, 0xF1, 0x00, 0x9C, 0xA6, 0x00},
                     {0xB6, 19}, Bytes{'D', 'e', 'b', 'i', 'a', 'n', ' ', 'G', 'N', 'U', '/', 'L', 'i', 'n', 'u', 'x', ' ', '1', '2'},
                     text(12, "15.5GB"), {0xD6, 0x00, 0xE6, 0x00, 0xF6, 0x0F, 0x01, 'S', 0x0B}})));
  report->deviceInfo->bindTs = int64_t(1) << 40;
  auto wide = report->toData();
  ASSERT_TRUE(wide);
  const Bytes int64Field = {0x83, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_NE(std::search(wide->begin(), wide->end(), int64Field.begin(), int64Field.end()), wide->end()) << hex(wide);

  auto unbind = AG_CheckPwdAndUnBindDeviceReq::object();
  unbind->unionId = "U1";
  unbind->pwd = "e10adc3949ba59abbe56e057f20f883e";
  unbind->guid = "G";
  EXPECT_EQ(hex(unbind->toData()), hex(cat({text(0, "U1"), text(1, "e10adc3949ba59abbe56e057f20f883e"), text(2, "G")})));
  EXPECT_EQ(unbind->description().find("e10adc"), std::string::npos) << "the digest stays out of descriptions";

  auto letter = AG_QueryUserLetterReq::object();
  letter->unionId = "U1";
  letter->userRoleType = 1;
  EXPECT_EQ(hex(letter->toData()), hex(cat({text(0, "U1"), {0x10, 0x01}})));

  // A required text without a value cannot be encoded.
  auto missing = AG_ExistsPasswordReq::object();
  missing->unionId.reset();
  EXPECT_FALSE(missing->toData());
}

TEST(PCMStructures, RepliesDecode) {
  // Every field, a negative retCode, a 16-bit exists.
  auto exists = AG_FamilyPasswordExistsRsp::fromData(cat({{0x00, 0xFB}, text(1, "no"), {0x21, 0x01, 0x00}}));
  ASSERT_TRUE(exists);
  EXPECT_EQ(exists->retCode, -5);
  EXPECT_EQ(exists->msg, "no");
  EXPECT_EQ(exists->exists, 256);
  // The optional msg missing: its default stays.
  auto qr = AG_CreateQRCodeRsp::fromData(cat({{0x0C}, text(2, "QUJD")}));
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->msg, "");
  EXPECT_EQ(qr->buffer, "QUJD");
  auto letter = AG_QueryUserLetterRsp::fromData(cat({{0x0C}, text(1, "ok"), text(2, "好好学习")}));
  ASSERT_TRUE(letter);
  EXPECT_EQ(letter->content, "好好学习");
  auto device = AG_DeviceInfoRsp::fromData(cat({{0x0C, 0x2A}, text(0, "G"), {0x40, 0x04, 0x0B}}));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->deviceInfo->guid, "G");
  EXPECT_EQ(device->deviceInfo->deviceType, 4);

  // Undecodable: a required field missing, a field of the wrong type, a nested record cut short,
  // and no bytes at all.
  EXPECT_FALSE(AG_CreateQRCodeRsp::fromData(Bytes{0x0C}));
  EXPECT_FALSE(AG_CommonRsp::fromData(text(0, "0")));
  EXPECT_FALSE(AG_DeviceInfoRsp::fromData(cat({{0x0C, 0x2A}, text(0, "G")})));
  EXPECT_FALSE(AG_CommonRsp::fromData(Bytes{}));
}

TEST(PCMQRCodeBuffer, SkipsCharactersOutsideTheAlphabet) {
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  struct Case {
    const char* buffer;
    std::optional<Bytes> bytes;
  } cases[] = {
      {"aGVsbG8=", hello},
      {"aGVs\r\nbG8=\r\n", hello},             // line breaks
      {" aG Vs*bG8-= \t", hello},             // blanks and other characters anywhere
      {"aGVsbG8h", Bytes{'h', 'e', 'l', 'l', 'o', '!'}},
      {"", Bytes{}},
      {"\r\n", Bytes{}},
      {"aGVsbG8", std::nullopt},              // not a whole number of groups
      {"aGVs=bG8=", std::nullopt},            // padding before the end
      {"aGVsbG8===", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hex(AGPCMDataFromQRCodeBuffer(c.buffer)), hex(c.bytes)) << "\"" << c.buffer << "\"";
}

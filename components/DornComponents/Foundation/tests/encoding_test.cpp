/*
 * Tests the text encodings: base64, hexadecimal strings and hexadecimal colours. Encoders are
 * compared with known strings and with the openssl tool, and decoders must return the original
 * bytes. Much of the file is about refusal, because these decoders return an empty optional for
 * malformed text and do not skip or repair it.
 */
#include "components/DornComponents/Foundation/DornDataEncoding.h"

#include <gtest/gtest.h>

#include <random>

#include "components/DornComponents/Foundation/DornHexColor.h"
#include "platform/testing/TempFolder.h"
#include "platform/proc/Command.h"
#include "platform/testing/Testing.h"

namespace {

using platform::Data;

using platform::testing::bytes;

TEST(DornBase64, RfcVectorsBothWays) {
  struct Case {
    const char *plain, *encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(dornBase64EncodedString(bytes(c.plain)), c.encoded);
    EXPECT_EQ(initWithDornBase64EncodedString(c.encoded), bytes(c.plain)) << c.encoded;
  }
  // Covers each byte value once; 256 is 85 groups of three plus one byte, so the padded ending is
  // exercised as well.
  Data all(256);
  for (int i = 0; i < 256; ++i) all[size_t(i)] = uint8_t(i);
  EXPECT_EQ(initWithDornBase64EncodedString(dornBase64EncodedString(all)), all);
}

TEST(DornBase64, AgreesWithOpensslCommandLine) {
  // The fixed seed gives the same bytes on each run. 3001 is 1000 groups of three plus one, so the
  // text is 4004 characters long and ends in two padding signs.
  std::mt19937 rng(7);
  Data data(3001);
  for (auto& b : data) b = uint8_t(rng());
  platform::testing::TempDir tmp;
  std::string path = tmp / "blob";
  platform::testing::writeFile(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  // -A makes openssl print the text on one line; without it the line breaks would spoil the
  // comparison.
  auto r = platform::proc::runCommand({"openssl", "base64", "-A", "-in", path});
  ASSERT_TRUE(r && r->succeeded());
  std::string theirs = r->standardOutput;
  while (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
  EXPECT_EQ(dornBase64EncodedString(data), theirs);
  EXPECT_EQ(initWithDornBase64EncodedString(theirs), data);
}

TEST(DornBase64, StrictDecoderRefusesMalformedText) {
  // Covers missing, surplus and misplaced padding, line breaks and blanks, the URL-safe alphabet,
  // data after the padding and a byte outside ASCII.
  for (const char* bad : {"Zg", "Zg=", "Z===", "====", "Zg=A", "Z=g=", "Zm9v\n", "Zm 9v", " Zm9v", "Zm9v-_==",
                          "Zm9vYg==Zg==", "Zm9vYg===", "Zm9\x80", "Zm9v\r\n"}) {
    EXPECT_FALSE(initWithDornBase64EncodedString(bad)) << bad;
  }
  // The explicit length keeps the NUL inside the view; built from the bare literal, the view would
  // end after "Zm".
  EXPECT_FALSE(initWithDornBase64EncodedString(std::string_view("Zm\0v", 4)));
}

TEST(DornHexString, DecodesPairsOfHexDigitsOnly) {
  // With an odd number of digits the first one stands alone as a low nibble: "abc" gives 0x0a,
  // 0xbc and "7" gives 0x07.
  struct Case {
    const char* text;
    std::optional<Data> bytes;
  } cases[] = {
      {"abc", Data{0x0a, 0xbc}}, {"00ff", Data{0x00, 0xff}}, {"DEADbeef", Data{0xde, 0xad, 0xbe, 0xef}},
      {"", Data{}},              {"7", Data{0x07}},          {"zz", std::nullopt},
      // A sign, blanks and prefixes are not hexadecimal digits.
      {"-1", std::nullopt},      {"+f", std::nullopt},       {" f", std::nullopt},
      {"f ", std::nullopt},      {"0x12", std::nullopt},     {"12\n", std::nullopt},
      {"1g", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dornDataWithHexString(c.text), c.bytes) << '"' << c.text << '"';
  EXPECT_EQ(dornHexString(Data{0x00, 0xff}), "00ff");
  EXPECT_EQ(dornHexString(Data{}), "");
}

TEST(DornHexColor, ChannelsFromSixOrEightDigits) {
  // Eight digits carry alpha last, so the 80 in "#FF000080" is 128 / 255; six digits mean alpha 1.
  // One leading "#" or "0x" is accepted, but three or seven digits, or a second "#", are refused.
  struct Case {
    const char* text;
    std::optional<DornColor> colour;
  } cases[] = {
      {"#FF000080", DornColor{1, 0, 0, 128 / 255.0}},
      {"00ff00", DornColor{0, 1, 0, 1}},
      {"0x0000FF", DornColor{0, 0, 1, 1}},
      {"FFF", std::nullopt},
      {"#FF00001", std::nullopt},
      {"#GG0000", std::nullopt},
      {"#-10000", std::nullopt},
      {"##FF0000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hexColor(c.text), c.colour) << c.text;
}

}  // namespace

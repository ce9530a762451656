// DES and gzip against vectors made with other tools (OpenSSL's command line, Python's zlib) and
// the refusals that keep a hostile payload from reading past a key or inflating without end.
#include "crashreport/request/FNCDataCoding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "crashreport/store/FNCDataManager.h"

using namespace fennic;
using platform::Data;

namespace {

Data bytes(std::string_view s) { return Data(s.begin(), s.end()); }

Data hex(std::string_view h) {
  Data out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// A gzip member that inflates to n zero bytes.
Data zeros(size_t n) {
  Data plain(n, 0);
  auto z = dataByGZipCompressingWithError(plain);
  return z ? *z : Data();
}

constexpr std::string_view kKey = "R[#M$N#]";

TEST(FNCDataCoding, DesMatchesOpenSslAndRoundTrips) {
  // openssl enc -des-ede3-cbc -K <key x3> -iv <key> of "12345678": two blocks (a whole pad block).
  auto enc = dataByENCryptDESWithKey(bytes("12345678"), kKey);
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->size(), 16u);
  EXPECT_EQ(Data(enc->begin(), enc->begin() + 8), hex("28377257edc29aab"));
  for (std::string_view plain : {"", "a", "1234567", "12345678", "a longer text of several blocks"}) {
    auto e = dataByENCryptDESWithKey(bytes(plain), kKey);
    ASSERT_TRUE(e) << plain;
    EXPECT_EQ(e->size() % 8, 0u);
    EXPECT_EQ(dataByDECryptDESWithKey(*e, kKey), bytes(plain)) << plain;
  }
  // Only the first 8 bytes of the key count.
  EXPECT_EQ(dataByENCryptDESWithKey(bytes("x"), "R[#M$N#]-tail"), dataByENCryptDESWithKey(bytes("x"), kKey));
}

TEST(FNCDataCoding, DesFailuresCarryTheServiceStatus) {
  Data good = *dataByENCryptDESWithKey(bytes("payload"), kKey);
  Data badPad = good;
  badPad.back() ^= 0x5A;  // the last block no longer ends in a valid pad
  struct Case {
    const char* name;
    Data input;
    std::string key;
    bool encrypt;
    int64_t code;
  } cases[] = {
      {"short key", bytes("x"), "short", true, kFNCCryptParamError},
      {"short key decrypting", good, "1234567", false, kFNCCryptParamError},
      {"not whole blocks", Data(good.begin(), good.end() - 1), std::string(kKey), false, kFNCCryptAlignmentError},
      {"bad padding", badPad, std::string(kKey), false, kFNCCryptDecodeError},
      {"wrong key", good, "another!", false, kFNCCryptDecodeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<platform::Error> error;
    auto out = c.encrypt ? dataByENCryptDESWithKey(c.input, c.key, &error) : dataByDECryptDESWithKey(c.input, c.key, &error);
    EXPECT_FALSE(out);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, FennicErrorDomain);
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->localizedDescription(), c.encrypt ? "Failed ENCryptDES" : "Failed DECryptDES");
  }
  // Empty input is answered as it is, whatever the key.
  EXPECT_EQ(dataByDECryptDESWithKey(Data(), ""), Data());
}

TEST(FNCDataCoding, GzipWritesTheGzipFormatAtTheDefaultLevel) {
  Data plain = bytes(std::string(5000, 'a') + "tail");
  auto z = dataByGZipCompressingWithError(plain);
  ASSERT_TRUE(z);
  EXPECT_EQ(Data(z->begin(), z->begin() + 3), hex("1f8b08"));
  EXPECT_EQ((*z)[8], 0);  // XFL 0: neither the fastest nor the best level
  EXPECT_EQ(dataByGZipDecompressingDataWithError(*z), plain);
  // zlib's own gzip reader agrees.
  Data back(plain.size());
  z_stream s{};
  ASSERT_EQ(inflateInit2(&s, 31), Z_OK);
  s.next_in = z->data();
  s.avail_in = uInt(z->size());
  s.next_out = back.data();
  s.avail_out = uInt(back.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  inflateEnd(&s);
  EXPECT_EQ(back, plain);
  EXPECT_EQ(dataByGZipCompressingWithError(Data()), Data());
  EXPECT_EQ(dataByGZipDecompressingDataWithError(Data()), Data());
}

TEST(FNCDataCoding, InflationIsBoundedAndStrict) {
  Data member = *dataByGZipCompressingWithError(bytes("0123456789"));
  Data trailing = member;
  trailing.push_back(0);
  Data zlibFormat = hex("789c4b4c4a0600024d0127");  // "abc" as a zlib stream, not gzip
  struct Case {
    const char* name;
    Data input;
    size_t limit;
  } cases[] = {
      {"2 MiB bomb under the 1 MiB cap", zeros(2 << 20), FNCMaxInflatedLength},
      {"one byte over a limit", member, 9},
      {"cut off", Data(member.begin(), member.end() - 4), FNCMaxInflatedLength},
      {"bytes after the member", trailing, FNCMaxInflatedLength},
      {"zlib, not gzip", zlibFormat, FNCMaxInflatedLength},
      {"not compressed at all", bytes("plain text"), FNCMaxInflatedLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<platform::Error> error;
    EXPECT_FALSE(dataByGZipDecompressingDataWithError(c.input, &error, c.limit));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, FennicErrorDomain);
  }
  EXPECT_EQ(zeros(2 << 20).size() < 4096, true);
  EXPECT_EQ(dataByGZipDecompressingDataWithError(member, nullptr, 10), bytes("0123456789"));  // exactly the limit
  EXPECT_EQ(dataByGZipDecompressingDataWithError(zeros(FNCMaxInflatedLength))->size(), FNCMaxInflatedLength);
}

}  // namespace

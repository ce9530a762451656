/*
 * Exercises the zlib compressor in its two forms: one returns an optional and reports through an
 * optional error, the other writes into a caller's vector and returns a bool. The first test packs
 * a buffer, reads it back through zlib itself and through the matching decompressor, then repeats
 * the trip in the vector form. The second feeds damaged input to both forms and pins the error
 * domain and code.
 */
#include "components/DornComponents/Foundation/DornQelCompressor.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

using platform::Data;

TEST(DornQelCompressor, RoundTripIsAZlibStream) {
  Data plain;
  // The text has 13 characters, so i % 13 stays at 0 to 12 and never picks up the terminating NUL.
  for (int i = 0; i < 5000; ++i) plain.push_back(uint8_t("channel body "[i % 13]));
  std::optional<platform::Error> error = platform::Error("stale", 1);
  auto packed = DornQelCompressor::compressData(plain, &error);
  ASSERT_TRUE(packed);
  EXPECT_FALSE(error);  // success clears the error
  EXPECT_LT(packed->size(), plain.size());
  // zlib itself reads it back.
  Data out(plain.size());
  // uncompress reads outLen as the room available and overwrites it with the number of bytes
  // produced.
  uLongf outLen = out.size();
  ASSERT_EQ(uncompress(out.data(), &outLen, packed->data(), packed->size()), Z_OK);
  EXPECT_EQ(Data(out.begin(), out.begin() + long(outLen)), plain);
  EXPECT_EQ(DornQelCompressor::decompressData(*packed, &error), plain);

  std::vector<unsigned char> target{9, 9, 9};
  ASSERT_TRUE(DornQelCompressor::compressVector(plain, target));
  EXPECT_EQ(target, *packed);  // the output vector is replaced
  ASSERT_TRUE(DornQelCompressor::decompressVector(*packed, target));
  EXPECT_EQ(target, plain);
  EXPECT_EQ(DornQelCompressor::decompressData(*DornQelCompressor::compressData(Data{})), Data{});
}

TEST(DornQelCompressor, DamagedInputReportsTheLibraryResult) {
  auto packed = *DornQelCompressor::compressData(Data(1000, 'a'));
  // A zlib stream ends in a 4-byte Adler-32 checksum, so the first case has lost exactly that
  // trailer.
  struct Case {
    const char* name;
    Data input;
  } cases[] = {
      {"truncated", Data(packed.begin(), packed.end() - 4)},
      {"not zlib", Data{'h', 'e', 'l', 'l', 'o'}},
      {"empty", Data{}},
  };
  for (const auto& c : cases) {
    std::optional<platform::Error> error;
    EXPECT_FALSE(DornQelCompressor::decompressData(c.input, &error)) << c.name;
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->domain, DornQelCompressorErrorDomain);
    EXPECT_EQ(error->code, -20) << c.name;
    // Starts with one byte so that an empty vector afterwards shows the failed call cleared it.
    std::vector<unsigned char> out{1};
    EXPECT_FALSE(DornQelCompressor::decompressVector(c.input, out, nullptr));
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace

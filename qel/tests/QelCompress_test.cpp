/*
 * Checks that QelCompress::Compress and Decompress speak the zlib stream format, by round trips
 * and by handing streams to and from zlib itself. The helpers build plaintext and reference
 * streams as byte vectors; the tests pass them in through QelPtrC8, collect results in QelStr8 and
 * turn those back into vectors to compare. The later tests feed damaged, cut and oversized
 * streams, which must give KQelErrCorrupt while the output stays within a bound.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "qel/QelCompress.h"

namespace {

std::vector<unsigned char> ByteVector(const QelDesC8& d) {
  const unsigned char* p = d.Ptr();
  // A null Ptr() becomes an empty vector, so a descriptor without data compares equal to empty
  // plaintext.
  return p ? std::vector<unsigned char>(p, p + d.Length()) : std::vector<unsigned char>();
}

// Text-like data that compresses, or pseudo-random data that does not.
std::vector<unsigned char> TextOrNoise(size_t n, bool random) {
  std::vector<unsigned char> v(n);
  uint32_t s = 12345;
  for (size_t i = 0; i < n; ++i) {
    // The product wraps modulo 2^32. The low bits of such a generator repeat after short periods,
    // so the noise byte is taken from bits 16 to 23. The fixed seed gives the same data on every
    // run.
    s = s * 1103515245u + 12345u;
    v[i] = random ? static_cast<unsigned char>(s >> 16)
                  : static_cast<unsigned char>("the quick brown fox "[i % 20]);
  }
  return v;
}

std::vector<unsigned char> ZlibCompress(const std::vector<unsigned char>& in) {
  // compressBound is the worst case, so compress cannot run out of room. len goes in as the buffer
  // size and comes back as the stream size, hence the resize below.
  uLongf len = compressBound(in.size());
  std::vector<unsigned char> out(len);
  EXPECT_EQ(Z_OK, compress(out.data(), &len, in.data(), in.size()));
  out.resize(len);
  return out;
}

// A zlib stream of n zero bytes, made in pieces so the plaintext is never held whole.
std::vector<unsigned char> ZeroBomb(size_t n) {
  z_stream zs{};
  EXPECT_EQ(Z_OK, deflateInit(&zs, 9));
  std::vector<unsigned char> zeros(1 << 20, 0), out, chunk(1 << 16);
  size_t left = n;
  int z = Z_OK;
  do {
    const size_t take = left < zeros.size() ? left : zeros.size();
    zs.next_in = zeros.data();
    zs.avail_in = static_cast<uInt>(take);
    // left is reduced before deflate runs, so the last piece already sees 0 and is sent with
    // Z_FINISH. For n = 1048577 the first pass takes 1048576 bytes with Z_NO_FLUSH and the second
    // takes 1 byte with Z_FINISH.
    left -= take;
    // A completely filled chunk may mean that deflate holds more output, so it is called again
    // until it leaves room.
    do {
      zs.next_out = chunk.data();
      zs.avail_out = static_cast<uInt>(chunk.size());
      z = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - zs.avail_out));
    } while (zs.avail_out == 0);
  } while (left > 0);
  EXPECT_EQ(Z_STREAM_END, z);
  deflateEnd(&zs);
  return out;
}

}  // namespace

TEST(QelCompress, EmptyInput) {
  QelStr8 in, out, back;
  ASSERT_EQ(0, QelCompress::Compress(out, in));
  const std::vector<unsigned char> empty = {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(empty, ByteVector(out));
  EXPECT_EQ(516, out.Capacity());  // the first growth of an empty string
  ASSERT_EQ(0, QelCompress::Decompress(back, out));
  EXPECT_EQ(0, back.Length());
}

TEST(QelCompress, RoundTripsAndZlibInterop) {
  // The sizes from 511 to 517 straddle 516, the first capacity of an empty string as seen in
  // EmptyInput.
  const size_t sizes[] = {1, 100, 511, 512, 513, 515, 516, 517, 1031, 4096, 100000, 1000003};
  for (bool random : {false, true}) {
    for (size_t n : sizes) {
      SCOPED_TRACE(::testing::Message() << "n=" << n << " random=" << random);
      const std::vector<unsigned char> plain = TextOrNoise(n, random);
      QelPtrC8 in(plain.data(), static_cast<int>(n));
      QelStr8 packed, unpacked;
      ASSERT_EQ(0, QelCompress::Compress(packed, in));
      ASSERT_EQ(0, QelCompress::Decompress(unpacked, packed));
      EXPECT_EQ(plain, ByteVector(unpacked));
      // Strictly less: at least one byte must stay spare behind the data, even when n is exactly
      // 516.
      EXPECT_LT(unpacked.Length(), unpacked.Capacity());

      // Ours inflated by zlib.
      std::vector<unsigned char> viaZlib(n);
      // uncompress reads len as the room available and writes back the bytes produced. The buffer
      // is exactly n bytes, so a longer result would fail here.
      uLongf len = n;
      ASSERT_EQ(Z_OK, uncompress(viaZlib.data(), &len, packed.Ptr(), packed.Length()));
      EXPECT_EQ(n, len);
      EXPECT_EQ(plain, viaZlib);

      // zlib's compress() inflated by ours.
      const std::vector<unsigned char> z = ZlibCompress(plain);
      QelPtrC8 zin(z.data(), static_cast<int>(z.size()));
      QelStr8 fromZlib;
      ASSERT_EQ(0, QelCompress::Decompress(fromZlib, zin));
      EXPECT_EQ(plain, ByteVector(fromZlib));
    }
  }
}

TEST(QelCompress, ReplacesPreviousContentAndAcceptsItsOwnOutputAsInput) {
  const std::vector<unsigned char> plain = TextOrNoise(3000, false);
  QelStr8 s;
  ASSERT_EQ(0, s.Copy(plain.data(), static_cast<int>(plain.size())));
  // Source and target are the same object, so the input must not be lost before it has been read.
  ASSERT_EQ(0, QelCompress::Compress(s, s));
  EXPECT_LT(s.Length(), 3000);
  ASSERT_EQ(0, QelCompress::Decompress(s, s));
  EXPECT_EQ(plain, ByteVector(s));

  QelStr8 out;
  // If the old 13 bytes stayed in front of the new stream, the Decompress below would not find a
  // valid header.
  ASSERT_EQ(0, out.Copy("stale content", 13));
  QelPtrC8 in("x");
  ASSERT_EQ(0, QelCompress::Compress(out, in));
  QelStr8 back;
  ASSERT_EQ(0, QelCompress::Decompress(back, out));
  EXPECT_EQ(std::vector<unsigned char>{'x'}, ByteVector(back));
}

TEST(QelCompress, DamagedStreamsAreCorrupt) {
  const std::vector<unsigned char> plain = TextOrNoise(5000, true);
  const std::vector<unsigned char> z = ZlibCompress(plain);

  struct Case {
    const char* name;
    std::vector<unsigned char> data;
  };
  std::vector<Case> cases;
  cases.push_back({"cut in the middle", std::vector<unsigned char>(z.begin(), z.begin() + z.size() / 2)});
  // This removes two of the four checksum bytes. All the compressed data is still there, yet the
  // stream must not pass as complete.
  cases.push_back({"missing checksum", std::vector<unsigned char>(z.begin(), z.end() - 2)});
  std::vector<unsigned char> badHeader = z;
  // The two header bytes, read as a big-endian number, must be a multiple of 31. 0x789c is 30876 =
  // 31 * 996; flipping the lowest bit gives 30877, which is not.
  badHeader[1] ^= 0x01;
  cases.push_back({"bad header check", badHeader});
  std::vector<unsigned char> badSum = z;
  badSum.back() ^= 0x55;
  cases.push_back({"bad adler32", badSum});
  cases.push_back({"empty", {}});
  cases.push_back({"garbage", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}});
  // A stream that needs a preset dictionary.
  {
    z_stream zs{};
    ASSERT_EQ(Z_OK, deflateInit(&zs, Z_DEFAULT_COMPRESSION));
    const unsigned char dict[] = "dictionary";
    // The dictionary has to be set before the first deflate call. Decompress is given no
    // dictionary, so it cannot decode this stream.
    ASSERT_EQ(Z_OK, deflateSetDictionary(&zs, dict, sizeof dict));
    std::vector<unsigned char> out(256);
    zs.next_in = const_cast<unsigned char*>(dict);
    zs.avail_in = sizeof dict;
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    ASSERT_EQ(Z_STREAM_END, deflate(&zs, Z_FINISH));
    out.resize(zs.total_out);
    deflateEnd(&zs);
    cases.push_back({"needs dictionary", out});
  }
  for (const Case& c : cases) {
    QelPtrC8 in(c.data.data(), static_cast<int>(c.data.size()));
    QelStr8 out;
    EXPECT_EQ(KQelErrCorrupt, QelCompress::Decompress(out, in)) << c.name;
    EXPECT_LE(out.Length(), static_cast<int>(plain.size())) << c.name;
  }
}

TEST(QelCompress, TruncatedStreamKeepsWhatWasInflated) {
  const std::vector<unsigned char> rnd = TextOrNoise(20000, true);
  const std::vector<unsigned char> z = ZlibCompress(rnd);
  // Noise hardly shrinks, so three quarters of the stream still carries thousands of plaintext
  // bytes before the cut.
  QelPtrC8 cut(z.data(), static_cast<int>(z.size() * 3 / 4));
  QelStr8 out;
  ASSERT_EQ(KQelErrCorrupt, QelCompress::Decompress(out, cut));
  ASSERT_GT(out.Length(), 0);
  // Only the prefix property is checked, not how many bytes were recovered.
  EXPECT_EQ(0, std::memcmp(out.Ptr(), rnd.data(), static_cast<size_t>(out.Length())));
}

TEST(QelCompress, OutputLimit) {
  const std::vector<unsigned char> plain = TextOrNoise(5000, false);
  const std::vector<unsigned char> z = ZlibCompress(plain);
  QelPtrC8 in(z.data(), static_cast<int>(z.size()));
  struct Case {
    int limit;
    int result;
  };
  // The limit is inclusive: the plaintext is 5000 bytes, so 5000 passes and 4999 fails. A limit of
  // 0 means no output at all, not unlimited output.
  const Case cases[] = {{5000, 0}, {5001, 0}, {4999, KQelErrCorrupt}, {516, KQelErrCorrupt},
                        {0, KQelErrCorrupt}};
  for (const Case& c : cases) {
    QelStr8 out;
    EXPECT_EQ(c.result, QelCompress::Decompress(out, in, c.limit)) << c.limit;
    EXPECT_LE(out.Length(), c.limit);
    if (c.result == 0) {
      EXPECT_EQ(plain, ByteVector(out));
    }
  }
}

TEST(QelCompress, SmallBodyCannotExpandBeyondTheDefaultLimit) {
  // About 65 KB of compressed zeros that would inflate to one byte more than the limit.
  const std::vector<unsigned char> bomb = ZeroBomb(static_cast<size_t>(KQelDecompressMaxLength) + 1);
  ASSERT_LT(bomb.size(), 100000u);
  QelPtrC8 in(bomb.data(), static_cast<int>(bomb.size()));
  QelStr8 out;
  EXPECT_EQ(KQelErrCorrupt, QelCompress::Decompress(out, in));
  EXPECT_LE(out.Length(), KQelDecompressMaxLength);
  // The buffer itself is bounded too, with at most 4 bytes beyond the limit, so growth must not
  // overshoot on the way to the error.
  EXPECT_LE(out.Capacity(), KQelDecompressMaxLength + 4);
}

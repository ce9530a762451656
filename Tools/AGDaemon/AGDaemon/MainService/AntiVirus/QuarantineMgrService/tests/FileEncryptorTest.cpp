/*
 * Exercises FileEncryptor and FileDigest on real files in a temporary folder. The stored format is
 * parsed and decrypted here with OpenSSL directly, through splitChunks and decryptChunk, so a
 * mistake shared by the encryptor's own writer and reader still shows. The tests go from layouts
 * by source size through damaged files, keys and destinations to single blocks and digests. Inputs
 * come from seeded generators and are the same in each run; the keys made by encrpytFile are not.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/FileEncryptor.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/FileDigest.h"
#include "platform/fs/Fd.h"
#include "platform/testing/TempFolder.h"

namespace {

using Bytes = std::string;

// A file that cannot be opened reads as empty, so comparing with empty content does not prove that
// the file exists.
Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// Truncation matters because the tests reuse names such as "src" and "bad" for contents of
// different lengths.
void writeAll(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
}
Bytes randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n, '\0');
  for (auto& c : b) c = char(gen());
  return b;
}
// Each byte passes through uint8_t first, or a char above 0x7f could be sign-extended and spill
// into the higher bytes. The bytes 10 20 00 00 give 0x2010, which is 8208.
uint32_t le32(const Bytes& b, size_t off) {
  return uint32_t(uint8_t(b[off])) | uint32_t(uint8_t(b[off + 1])) << 8 | uint32_t(uint8_t(b[off + 2])) << 16 |
         uint32_t(uint8_t(b[off + 3])) << 24;
}

// Independent reading of the format: split into chunks and decrypt each with a fresh CBC chain.
struct Chunk {
  uint32_t n;
  Bytes cipher;
};
// A chunk is the complement of its length, the length, both little-endian, then that many bytes of
// ciphertext. Length 16 is stored as EF FF FF FF 10 00 00 00.
std::vector<Chunk> splitChunks(const Bytes& stored) {
  std::vector<Chunk> out;
  size_t off = 0;
  while (off < stored.size()) {
    // GoogleTest's ASSERT macros need a function returning void, so a bad header here is reported
    // but the loop goes on; substr cuts a chunk that runs past the end.
    EXPECT_LE(off + 8, stored.size());
    uint32_t inv = le32(stored, off), n = le32(stored, off + 4);
    EXPECT_EQ(inv, ~n);
    out.push_back({n, stored.substr(off + 8, n)});
    off += 8 + n;
  }
  return out;
}
// Each call starts a new chain from the same initialization vector, so a chunk decrypts without
// its neighbours. The key must hold at least 16 bytes, because OpenSSL reads that many from the
// raw pointer.
Bytes decryptChunk(const Bytes& cipher, const std::string& key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>("5318264791532864"));
  // One spare block, as OpenSSL asks for room beyond the input length while decrypting with
  // padding on.
  Bytes out(cipher.size() + 16, '\0');
  int l1 = 0, l2 = 0;
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &l1,
                    reinterpret_cast<const unsigned char*>(cipher.data()), int(cipher.size()));
  // The final step returns 1 only when the padding is well formed; l2 is then the number of data
  // bytes left in the last block.
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + l1, &l2), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(l1 + l2));
  return out;
}

// GoogleTest builds a new fixture for each test, so equal file names in different tests do not
// collide.
class FileEncryptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testing::makeTempFolder("fileencryptor");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string p(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(FileEncryptorTest, ChunkLayoutAndRoundTripBySourceSize) {
  struct Case {
    size_t size;
    std::vector<uint32_t> chunkLengths;
  };
  // Padding adds 1 to 16 bytes to each piece of up to 8192: 8191 becomes 8192, a full 8192 becomes
  // 8208, and 8193 splits into 8192 and 1, stored as 8208 and 16. An empty source has no chunks.
  const std::vector<Case> cases = {
      {0, {}},
      {1, {16}},
      {15, {16}},
      {16, {32}},
      {8191, {8192}},
      {8192, {8208}},
      {8193, {8208, 16}},
      {3 * 8192 + 100, {8208, 8208, 8208, 112}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes source = randomBytes(c.size, unsigned(c.size));
    writeAll(p("src"), source);
    auto r = FileEncryptor::encrpytFile(p("src"), p("stored"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->encryptSuc);
    EXPECT_EQ(r->encryptMethod, 2);
    // Fatal, because decryptChunk below reads 16 bytes of this key.
    ASSERT_EQ(r->encryptParam.size(), 16u);

    Bytes stored = readAll(p("stored"));
    auto chunks = splitChunks(stored);
    // Fatal as well: the loop indexes chunkLengths by the number of chunks found.
    ASSERT_EQ(chunks.size(), c.chunkLengths.size());
    size_t expectedSize = 0;
    Bytes plain;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].n, c.chunkLengths[i]);
      // Each chunk costs 8 header bytes more: a source of 8193 bytes is stored in 8216 + 24 =
      // 8240.
      expectedSize += 8 + c.chunkLengths[i];
      plain += decryptChunk(chunks[i].cipher, r->encryptParam);
    }
    EXPECT_EQ(stored.size(), expectedSize);
    EXPECT_EQ(plain, source);

    ASSERT_TRUE(FileEncryptor::decryptFile(p("stored"), p("back"), 2, r->encryptParam));
    EXPECT_EQ(readAll(p("back")), source);
  }
}

TEST_F(FileEncryptorTest, VerifiedEncryptionWritesTheFormatAndChecksItBySize) {
  // Sizes on both sides of the pipeline's threshold and of its 1 MiB blocks.
  const std::string key = "ABCDEFGHIJKLMNOP";
  // The last size ends in a partial block and a partial chunk: 12345 is 8192 + 4153.
  for (size_t size : {size_t(0), size_t(1), size_t(8192), size_t(1) << 20, (size_t(4) << 20) - 1, size_t(4) << 20,
                      (size_t(9) << 20) + 12345}) {
    SCOPED_TRACE(size);
    const Bytes plain = randomBytes(size, unsigned(size));
    writeAll(p("src"), plain);
    platform::fs::UniqueFd in(::open(p("src").c_str(), O_RDONLY | O_CLOEXEC));
    platform::fs::UniqueFd out(::open(p("dst").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto verified = FileEncryptor::AESEncryptVerified(in.get(), out.get(), key);
    ASSERT_TRUE(verified);
    out.reset();
    const Bytes stored = readAll(p("dst"));
    EXPECT_EQ(verified->plainMd5, FileDigest::ofFile(p("src")).value());
    EXPECT_EQ(verified->storedMd5, FileDigest::ofFile(p("dst")).value());
    Bytes back;
    for (const auto& chunk : splitChunks(stored)) back += decryptChunk(chunk.cipher, key);
    // EXPECT_EQ would print both strings on a mismatch, and these run to megabytes.
    EXPECT_TRUE(back == plain);

    // The stored copy checks out against its original, and not against another file.
    platform::fs::UniqueFd st(::open(p("dst").c_str(), O_RDONLY | O_CLOEXEC));
    // Nothing rewinds the descriptors between calls, so the check passes only if it does not
    // depend on the offset an earlier call left behind.
    auto again = FileEncryptor::AESVerifyStored(st.get(), in.get(), key);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->plainMd5, verified->plainMd5);
    EXPECT_EQ(again->storedMd5, verified->storedMd5);
    // One bit flipped in the middle keeps the length equal, so only comparing content can tell the
    // files apart. An empty source has no byte to flip and starts from "x".
    Bytes other = plain.empty() ? Bytes("x") : plain;
    other[other.size() / 2] ^= 1;
    writeAll(p("other"), other);
    platform::fs::UniqueFd o(::open(p("other").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(FileEncryptor::AESVerifyStored(st.get(), o.get(), key));
    // An empty stored file has no chunk a wrong key could fail on, so size 0 is exempt. The key
    // differs from the right one in its last letter only.
    EXPECT_FALSE(FileEncryptor::AESVerifyStored(st.get(), in.get(), "ABCDEFGHIJKLMNOQ") && size > 0);
  }
}

TEST_F(FileEncryptorTest, KeysAreFreshUpperCaseLettersAndIdenticalBlocksGiveIdenticalChunks) {
  Bytes block = randomBytes(8192, 7);
  // Two equal blocks of exactly 8192 bytes fill one chunk each, which makes their ciphertexts
  // comparable below.
  writeAll(p("src"), block + block);
  auto a = FileEncryptor::encrpytFile(p("src"), p("a"));
  auto b = FileEncryptor::encrpytFile(p("src"), p("b"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->encryptParam, b->encryptParam);
  EXPECT_NE(readAll(p("a")), readAll(p("b")));
  for (char ch : a->encryptParam) EXPECT_TRUE(ch >= 'A' && ch <= 'Z') << ch;
  auto chunks = splitChunks(readAll(p("a")));
  ASSERT_EQ(chunks.size(), 2u);
  // Equal because both chunks use the same key and restart from the same initialization vector;
  // chaining across chunks would make them differ and change the format.
  EXPECT_EQ(chunks[0].cipher, chunks[1].cipher);
}

TEST_F(FileEncryptorTest, DamagedStoredFilesFailToDecrypt) {
  writeAll(p("src"), randomBytes(3 * 8192, 3));
  auto r = FileEncryptor::encrpytFile(p("src"), p("stored"));
  ASSERT_TRUE(r);
  const Bytes good = readAll(p("stored"));
  const size_t second = 8 + 8208;  // offset of the second chunk header

  // Writes a matching complement along with the length, so the header agrees with itself and the
  // length rule has to do the refusing. For 8224 the bytes are DF DF FF FF 20 20 00 00.
  auto withLength = [&](uint32_t n) {
    Bytes b = good;
    for (int i = 0; i < 4; ++i) {
      b[second + i] = char(uint8_t(~n >> (8 * i)));
      b[second + 4 + i] = char(uint8_t(n >> (8 * i)));
    }
    return b;
  };
  struct Case {
    std::string name;
    Bytes stored;
  };
  std::vector<Case> cases;
  // Flips each bit of the complement word in turn, so a comparison that ignored part of the word
  // would be noticed.
  for (int bit = 0; bit < 32; ++bit) {
    Bytes b = good;
    b[second + bit / 8] = char(b[second + bit / 8] ^ (1 << (bit % 8)));
    cases.push_back({"complement bit " + std::to_string(bit), b});
  }
  // 8224 is a multiple of 16 but above the largest chunk, 8208; the next case, 8200, is below it
  // but leaves a remainder of 8. Each breaks one rule only.
  cases.push_back({"length over 8208", withLength(8224)});
  cases.push_back({"length not a multiple of 16", withLength(8200)});
  cases.push_back({"length 0", withLength(0)});
  cases.push_back({"huge length", withLength(0xfffffff0u)});
  cases.push_back({"chunk cut short", good.substr(0, good.size() - 1)});
  cases.push_back({"header cut short", good.substr(0, second + 5)});
  {
    Bytes b = good;
    // Byte 100 lies in the seventh of the chunk's 513 cipher blocks. CBC garbles that block and
    // flips one bit in the next, while the padding at the end stays intact, so decryption can
    // succeed with wrong data.
    b[second + 8 + 100] ^= 1;  // ciphertext damaged: the padding check of that chunk fails or the data differs
    cases.push_back({"last block of chunk damaged", b});
    Bytes c = good;
    // The last block of a full chunk is nothing but padding, so this damage touches no file data.
    c[second + 8 + 8208 - 1] ^= 0x5a;
    cases.push_back({"padding damaged", c});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(p("bad"), c.stored);
    bool ok = FileEncryptor::decryptFile(p("bad"), p("out"), 2, r->encryptParam);
    if (c.name == "last block of chunk damaged") {
      // CBC damage inside a chunk is only caught by the caller's digest check.
      EXPECT_TRUE(!ok || readAll(p("out")) != readAll(p("src")));
    } else {
      EXPECT_FALSE(ok);
    }
  }
  // A wrong key fails on the first chunk.
  std::string wrong = r->encryptParam;
  // Changing one letter to another keeps the key at 16 characters, so it passes the length check
  // and the failure has to come from decryption.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  writeAll(p("bad"), good);
  EXPECT_FALSE(FileEncryptor::decryptFile(p("bad"), p("out"), 2, wrong));
}

TEST_F(FileEncryptorTest, KeyLengthAndMethodChecks) {
  writeAll(p("src"), "hello");
  auto r = FileEncryptor::encrpytFile(p("src"), p("stored"));
  ASSERT_TRUE(r);
  // The length is counted in characters: eight two-byte letters are 16 bytes but 8 characters.
  for (const std::string& key : {r->encryptParam.substr(0, 15), r->encryptParam + "A", std::string(),
                                 std::string("\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84")}) {
    EXPECT_FALSE(FileEncryptor::decryptFile(p("stored"), p("never-created"), 2, key));
    // The key must be refused before the destination is created, or a bad key would leave an empty
    // file behind.
    EXPECT_FALSE(std::filesystem::exists(p("never-created")));
  }
  // -1 is also what QuaranFileRecord::fromRow gives for a row without a method.
  for (int64_t method : {1, 3, -1}) EXPECT_FALSE(FileEncryptor::decryptFile(p("stored"), p("out"), method, r->encryptParam));

  // Method 0 copies over an existing destination.
  writeAll(p("existing"), "old content that is longer");
  // The old content is longer on purpose: without truncation the file would read "hello" followed
  // by "ontent that is longer".
  ASSERT_TRUE(FileEncryptor::decryptFile(p("src"), p("existing"), 0, ""));
  EXPECT_EQ(readAll(p("existing")), "hello");
  auto copy = FileEncryptor::copyFile(p("src"), p("copy"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->encryptMethod, 0);
  EXPECT_EQ(copy->encryptParam, "");
  EXPECT_FALSE(FileEncryptor::copyFile(p("missing"), p("copy2")));
}

TEST_F(FileEncryptorTest, DestinationPreparation) {
  writeAll(p("src"), "x");
  std::filesystem::create_directory(p("adir"));
  // A folder at the destination makes the call fail, whereas missing parent folders, as in the
  // "new/parent" case below, are created.
  EXPECT_FALSE(FileEncryptor::encrpytFile(p("src"), p("adir")));
  EXPECT_FALSE(FileEncryptor::encrpytFile(p("src"), ""));
  EXPECT_FALSE(FileEncryptor::encrpytFile(p("missing"), p("out")));
  auto r = FileEncryptor::encrpytFile(p("src"), p("new/parent/stored"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::filesystem::is_regular_file(p("new/parent/stored")));
  struct stat st {};
  ASSERT_EQ(::stat(p("new/parent/stored").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // stored files are private
}

TEST_F(FileEncryptorTest, BlockOperationEdgeCases) {
  const uint8_t data[3] = {1, 2, 3};
  const std::string key = "ABCDEFGHIJKLMNOP";
  EXPECT_FALSE(FileEncryptor::AES128operation(0, nullptr, 3, key));
  EXPECT_FALSE(FileEncryptor::AES128operation(0, data, 0, key));
  EXPECT_FALSE(FileEncryptor::AES128operation(0, data, 3, "SHORT"));
  // Operation 0 encrypts and 1 decrypts. Three bytes are padded to one block of 16.
  auto enc = FileEncryptor::AES128operation(0, data, 3, key);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->size(), 16u);
  auto dec = FileEncryptor::AES128operation(1, enc->data(), enc->size(), key);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, (platform::Data{1, 2, 3}));
  // 16 characters in 17 bytes pass the length check; the cipher takes the first 16 bytes.
  auto wide = FileEncryptor::AES128operation(0, data, 3, "\xC3\x84" "BCDEFGHIJKLMNOP");
  ASSERT_TRUE(wide);
  // The two-byte letter and the 15 letters B to P make 17 bytes; leaving out the P gives the 16
  // bytes the cipher used.
  EXPECT_EQ(decryptChunk(Bytes(wide->begin(), wide->end()), "\xC3\x84" "BCDEFGHIJKLMNO"), Bytes("\x01\x02\x03", 3));
}

TEST_F(FileEncryptorTest, ResultDescriptionNeverShowsTheKey) {
  FileEncryptResult r{true, 2, "QWERTYUIOPASDFGH"};
  EXPECT_EQ(r.description().find("QWERTYUIOPASDFGH"), std::string::npos);
}

TEST_F(FileEncryptorTest, DigestMatchesKnownValue) {
  writeAll(p("abc"), "abc");
  // The published MD5 test value for "abc", which ties the digest to the standard and not just to
  // itself.
  EXPECT_EQ(FileDigest::ofFile(p("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_FALSE(FileDigest::ofFile(p("missing")));

  // The background digest gives the same result for input fed in uneven pieces.
  Bytes big = randomBytes((size_t(5) << 20) + 12345, 11);
  FileDigest inlineDigest, background(FileDigest::Mode::Background);
  // The pieces grow as 1, 4, 13, 40, 121 and wrap below 70002, so their borders fall at irregular
  // offsets. The offset advances by the old step before the new one is computed, and min trims the
  // last piece.
  for (size_t off = 0, step = 1; off < big.size(); off += step, step = step * 3 % 70001 + 1) {
    size_t n = std::min(step, big.size() - off);
    inlineDigest.update(big.data() + off, n);
    background.update(big.data() + off, n);
  }
  EXPECT_EQ(background.hexFinal(), inlineDigest.hexFinal());
  // Passes when the destructor can end the background work by itself, without a hang or a crash.
  FileDigest unused(FileDigest::Mode::Background);  // destroyed without a final
}

}  // namespace

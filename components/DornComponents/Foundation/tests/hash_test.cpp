/*
 * Checks the digest and HMAC helpers against independent answers: fixed vectors, OpenSSL's HMAC
 * function and the openssl command line. In-memory input is tested first, then keys that change
 * from call to call, then files read through a descriptor, whole or by offset and length. The file
 * tests share a fixture that writes one large file and keeps it open. Handles that cannot be read
 * or positioned must give an empty result.
 */
#include "components/DornComponents/Foundation/DornHashHelper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <string>

#include "components/DornComponents/Foundation/DornDataEncoding.h"
#include "platform/testing/TempFolder.h"
#include "platform/proc/Command.h"
#include "platform/testing/Testing.h"

namespace {

using platform::Data;

using platform::testing::bytes;
// Dereferences the optional unchecked, so the argument has to be valid hexadecimal; here it is
// given constants from the table below.
Data hex(std::string_view s) { return *dornDataWithHexString(s); }

// The digest that OpenSSL's command line prints for a file.
std::string opensslDigest(const std::string& algorithm, const std::string& path) {
  // With -r the digest comes first on the line, followed by a space and the file name, so the text
  // up to the first space is the digest.
  auto r = platform::proc::runCommand({"openssl", "dgst", "-" + algorithm, "-r", path});
  // This text can never equal a digest, so a failed run of the tool shows up as a mismatch in the
  // calling test.
  if (!r || !r->succeeded()) return "<openssl failed>";
  return r->standardOutput.substr(0, r->standardOutput.find(' '));
}

TEST(DornHashHelper, DigestsOfKnownInputs) {
  struct Case {
    std::string input;
    const char *md5, *sha1, *sha256;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DornHashHelper::MD5WithData(bytes(c.input)), c.md5) << c.input;
    EXPECT_EQ(DornHashHelper::SHA1WithData(bytes(c.input)), c.sha1) << c.input;
    EXPECT_EQ(DornHashHelper::SHA256WithData(bytes(c.input)), c.sha256) << c.input;
  }
}

TEST(DornHashHelper, HmacsOfPublishedVectors) {
  // RFC 2202 case 2 and RFC 4231 cases 1 and 2, plus an empty key and message.
  struct Case {
    Data key, data;
    const char *sha1, *sha256;
  } cases[] = {
      {bytes("Jefe"), bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Data(20, 0x0b), bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Data{}, Data{}, "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // The string forms must return lowercase hexadecimal and the data forms the same digest as raw
  // bytes, so one expected value serves both.
  for (const auto& c : cases) {
    EXPECT_EQ(DornHashHelper::HMACSHA1WithData(c.data, c.key), c.sha1);
    EXPECT_EQ(DornHashHelper::HMACSHA256WithData(c.data, c.key), c.sha256);
    EXPECT_EQ(DornHashHelper::HMACSHA1DataWithData(c.data, c.key), hex(c.sha1));
    EXPECT_EQ(DornHashHelper::HMACSHA256DataWithData(c.data, c.key), hex(c.sha256));
  }
}

// The thread keeps the last key of each digest's context: a run under one key, a change of key, a
// return to an earlier key, keys that share a prefix or differ only in length, and an empty key
// all give what a fresh one-shot HMAC gives.
TEST(DornHashHelper, HmacsFollowTheKeyFromCallToCall) {
  // Entries 0 and 1 repeat a key, 2 changes only its last character, 3 is one character shorter,
  // and 5 returns to the first key after the empty one. A context kept from an earlier key would
  // give a wrong digest at one of these steps.
  const std::vector<Data> keys = {bytes("session-key-0001"), bytes("session-key-0001"), bytes("session-key-0002"),
                                  bytes("session-key-000"),  Data{},                     bytes("session-key-0001"),
                                  Data(1, 0),                Data{},                     Data(16, 's')};
  const Data message = bytes("the sealed body of one envelope");
  for (size_t i = 0; i < keys.size(); ++i) {
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // data() of an empty vector may be null, so an empty key is passed as a real address with
    // length 0.
    static const unsigned char kNothing = 0;
    ASSERT_NE(HMAC(EVP_sha256(), keys[i].empty() ? &kNothing : keys[i].data(), int(keys[i].size()), message.data(),
                   message.size(), expected, &length),
              nullptr);
    EXPECT_EQ(DornHashHelper::HMACSHA256DataWithData(message, keys[i]), Data(expected, expected + length)) << i;
  }
}

// Gives each test its own file and an open read-only descriptor, closed again in TearDown.
class FileDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2.5 MiB: the digest crosses the 1 MiB chunks.
    std::string content;
    // The growing multiples of 7919 keep the text from repeating, so a chunk that is skipped, read
    // twice or out of order changes the digest.
    for (size_t i = 0; content.size() < 2621440; ++i) content += std::to_string(i * 7919) + ",";
    // The last number appended can overshoot; this trims the content to exactly 2.5 * 1048576
    // bytes.
    content.resize(2621440);
    platform::testing::writeFile(path, content);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override { ::close(fd); }
  platform::testing::TempDir tmp;
  // Built from tmp, so it has to be declared after it.
  std::string path = tmp / "data.bin";
  int fd = -1;
};

TEST_F(FileDigest, WholeFileMatchesOpensslFromAnyPosition) {
  ::lseek(fd, 12345, SEEK_SET);  // the whole-file forms start from 0 wherever the handle stands
  EXPECT_EQ(DornHashHelper::MD5WithFileHandle(fd), opensslDigest("md5", path));
  EXPECT_EQ(DornHashHelper::SHA1WithFileHandle(fd), opensslDigest("sha1", path));
  EXPECT_EQ(DornHashHelper::SHA256WithFileHandle(fd), opensslDigest("sha256", path));
}

TEST_F(FileDigest, OffsetAndLengthSelectTheBytes) {
  std::string content = platform::testing::readFile(path);
  // Works out the expected digest from the file's content in memory. The min matters for an offset
  // past the end, where substr would throw; clamped to the size, it yields an empty string.
  auto part = [&](size_t offset, size_t length) {
    std::string s = content.substr(std::min(offset, content.size()), length);
    return DornHashHelper::MD5WithData(bytes(s));
  };
  // The second range starts one byte before the 1 MiB mark and is 1 MiB + 2 bytes long, so it does
  // not fit in one chunk. A length of 0 means no bytes, not the rest of the file. The fourth range
  // has only 440 bytes left before the end and the fifth starts beyond it: both digest what is
  // there and do not fail.
  struct Case {
    uint64_t offset, length;
  } cases[] = {{0, content.size()}, {1048575, 1048578}, {100, 0}, {2621000, 1000000}, {5000000, 10}};
  for (const auto& c : cases) {
    EXPECT_EQ(DornHashHelper::MD5WithFileHandle(fd, c.offset, c.length), part(c.offset, c.length))
        << c.offset << "+" << c.length;
  }
}

TEST(DornHashHelper, UnreadableHandleGivesNothing) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_FALSE(DornHashHelper::SHA256WithFileHandle(pipeFds[0]));  // cannot seek
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  // An invalid descriptor gives an empty result in the whole-file form and in the ranged form.
  EXPECT_FALSE(DornHashHelper::MD5WithFileHandle(-1));
  EXPECT_FALSE(DornHashHelper::MD5WithFileHandle(-1, 0, 10));
}

}  // namespace

// The packet helper: network kind, zlib round trips and the per-item XXTEA path with its codes.
#include <gtest/gtest.h>

#include <optional>

#include "channel/Wire/PelagonHelper.h"
#include "channel/Wire/tests/WireTestUtil.h"
#include "qel/QelCompress.h"
#include "qel/QelStr8.h"

using ZULPelagon::PelagonHelper;
using Bytes = std::vector<uint8_t>;

namespace {

// Exercises the packet helper through its static functions, from single streams up to whole
// request and response bodies. The network provider is shared by the process, so the test that
// installs one also removes it. In the item test, the packed output of the client side becomes the
// input of the server side, which checks the two directions against each other.
TEST(PelagonHelper, NetworkKind) {
  EXPECT_EQ(PelagonHelper::GetCurrentApnType(), 0);  // no monitor installed
  // Only type 2 maps to 1; the neighbours 1 and 3 show that the test is for equality, not a range.
  for (auto [type, apn] : {std::pair{2, 1}, {0, 0}, {1, 0}, {3, 0}}) {
    // The init capture makes a copy named type, because a structured binding cannot be captured
    // directly before C++20.
    PelagonHelper::SetNetworkTypeProvider([type = type] { return type; });
    EXPECT_EQ(PelagonHelper::GetCurrentApnType(), apn) << type;
  }
  // Removing the provider brings back the default of 0 and keeps this lambda from reaching later
  // tests.
  PelagonHelper::SetNetworkTypeProvider(nullptr);
  EXPECT_EQ(PelagonHelper::GetCurrentNetType(), 0);
}

TEST(PelagonHelper, CompressRoundTripAndFailure) {
  Bytes text(5000, 'a'), packed, back;
  ASSERT_TRUE(PelagonHelper::Compress(text, packed));
  EXPECT_EQ(packed[0], 0x78);  // zlib stream header
  EXPECT_LT(packed.size(), text.size());
  ASSERT_TRUE(PelagonHelper::Decompress(packed, back));
  EXPECT_EQ(back, text);

  // emptyBack starts with one byte, so the check proves that old content is replaced even when the
  // result is empty.
  Bytes empty, emptyPacked, emptyBack{1};
  ASSERT_TRUE(PelagonHelper::Compress(empty, emptyPacked));
  ASSERT_TRUE(PelagonHelper::Decompress(emptyPacked, emptyBack));
  EXPECT_TRUE(emptyBack.empty());

  Bytes out{7, 7};
  EXPECT_FALSE(PelagonHelper::Decompress(Bytes{1, 2, 3, 4}, out));
  // Half a stream can inflate some bytes before it fails, so this checks that partial output never
  // reaches out.
  packed.resize(packed.size() / 2);
  EXPECT_FALSE(PelagonHelper::Decompress(packed, out));
  EXPECT_EQ(out, (Bytes{7, 7}));  // untouched on failure
}

// The streams are kept from one body to the next: every body still gives the bytes of a fresh
// stream (the base library's compressor), and a failed body leaves nothing behind for the next.
TEST(PelagonHelper, KeptStreamsGiveTheBytesOfFreshOnes) {
  // A failure becomes nullopt, which cannot compare equal to packed bytes, not even to an empty
  // body.
  auto qel = [](const Bytes& in, bool deflating) {
    QelStr8 out;
    QelPtrC8 src(in.data(), int(in.size()));
    int r = deflating ? QelCompress::Compress(out, src) : QelCompress::Decompress(out, src);
    return r == 0 ? std::optional<Bytes>(Bytes(out.Ptr(), out.Ptr() + out.Length())) : std::nullopt;
  };
  std::vector<Bytes> bodies = {Bytes(5000, 'a'), Bytes{1, 2, 3}, Bytes(), Bytes(70000, 'q')};
  // Multiplying modulo 2^32 and keeping the top byte gives varied but repeatable data: i = 0, 1, 2
  // yield 0, 158, 60. The last body grows to 90000 bytes that are not all one run.
  for (uint32_t i = 0; i < 20000; ++i) bodies.back().push_back(uint8_t((i * 2654435761u) >> 24));
  // The second round runs every body again after the large one and after failed inflations, where
  // leftover stream state would show.
  for (int round = 0; round < 2; ++round) {
    for (const Bytes& body : bodies) {
      Bytes packed, back;
      ASSERT_TRUE(PelagonHelper::Compress(body, packed));
      EXPECT_EQ(std::optional<Bytes>(packed), qel(body, true)) << body.size();
      ASSERT_TRUE(PelagonHelper::Decompress(packed, back));
      EXPECT_EQ(back, body);
      // Bytes after the end of the stream are not read; a stream cut short fails.
      Bytes trailing = packed;
      trailing.insert(trailing.end(), {9, 9, 9});
      ASSERT_TRUE(PelagonHelper::Decompress(trailing, back));
      EXPECT_EQ(back, body);
      // The last byte belongs to the Adler-32 checksum that ends a zlib stream, so all the data is
      // present and the call must still fail.
      Bytes cut(packed.begin(), packed.end() - 1);
      EXPECT_FALSE(PelagonHelper::Decompress(cut, back));
    }
  }
  // The inflated size is bounded: exactly the limit passes, one byte more fails.
  Bytes packed, back;
  ASSERT_TRUE(PelagonHelper::Compress(Bytes(5000, 'z'), packed));
  EXPECT_TRUE(PelagonHelper::Decompress(packed, back, 5000));
  EXPECT_EQ(back.size(), 5000u);
  EXPECT_FALSE(PelagonHelper::Decompress(packed, back, 4999));
  // A limit of 0 means no output is allowed, not that the size is unbounded.
  EXPECT_FALSE(PelagonHelper::Decompress(packed, back, 0));
}

TEST(PelagonHelper, ItemPackingCodes) {
  // XXTEA takes a 128-bit key, hence the 16 characters.
  const std::string key = "0123456789abcdef", empty;
  MZULPelagon::CSTessik item;
  item.cmd = 4840;
  item.body = Bytes(40, 'x');

  MZULPelagon::CSPelagon body;
  // A null key and an empty one give the same code, and neither call may append a half-made item.
  EXPECT_EQ(PelagonHelper::AddClientTessikToClientPelagon(body, item, nullptr), -3);
  EXPECT_EQ(PelagonHelper::AddClientTessikToClientPelagon(body, item, &empty), -3);
  EXPECT_TRUE(body.tessiks.empty());
  ASSERT_EQ(PelagonHelper::AddClientTessikToClientPelagon(body, item, &key), 0);
  MZULPelagon::CSTessik plain = item;
  // The command selects the packing: 152 succeeds without the key that 4840 needs.
  plain.cmd = 152;
  ASSERT_EQ(PelagonHelper::AddClientTessikToClientPelagon(body, plain, nullptr), 0);
  ASSERT_EQ(body.tessiks.size(), 2u);
  Bytes inflated;
  ASSERT_TRUE(PelagonHelper::Decompress(body.tessiks[1].body, inflated));  // 152: compressed only
  EXPECT_EQ(inflated, item.body);
  EXPECT_FALSE(PelagonHelper::Decompress(body.tessiks[0].body, inflated));  // others: enciphered

  // The server side of the same items: an answer carries the same packing.
  MZULPelagon::SCPelagon response;
  MZULPelagon::SCTessik answer;
  // The answers use the request's command plus 10000: 4840 becomes 14840 and 152 becomes 10152.
  answer.cmd = 14840;
  answer.body = body.tessiks[0].body;
  MZULPelagon::SCTessik plainAnswer;
  plainAnswer.cmd = 10152;
  plainAnswer.body = body.tessiks[1].body;
  // The plain answer goes first, so the lookup of 14840 below has to pass over an item that does
  // not match.
  response.tessiks = {plainAnswer, answer};

  auto itemOf = [](int32_t cmd, Bytes body) {
    MZULPelagon::SCTessik t;
    t.cmd = cmd;
    t.body = std::move(body);
    return t;
  };
  struct Case {
    const char* what;
    // A copy per case, because unpacking writes the result back into the item.
    MZULPelagon::SCTessik item;
    const std::string* key;
    int result;
  } cases[] = {
      {"enciphered answer", answer, &key, 0},
      {"plain answer needs no key", plainAnswer, nullptr, 0},
      {"empty body", itemOf(14840, {}), nullptr, 0},
      {"no key", answer, nullptr, -5},
      {"ciphertext of a bad length", itemOf(14840, {1, 2, 3}), &key, -6},
      {"plain body that does not inflate", itemOf(10152, {1, 2, 3, 4}), nullptr, -2},
  };
  for (Case& c : cases) {
    EXPECT_EQ(PelagonHelper::UnpackServerTessik(c.item, c.key), c.result) << c.what;
    // The empty body succeeds without a key and stays empty, so it is left out of the comparison
    // with the forty x bytes.
    if (c.result == 0 && !c.item.body.empty()) {
      EXPECT_EQ(c.item.body, item.body) << c.what;
    }
  }

  MZULPelagon::SCTessik found;
  EXPECT_EQ(PelagonHelper::GetServerTessikFromServerPelagon(found, response, 14840, &key), 0);
  EXPECT_EQ(found.body, item.body);
  // A response without the command and a response without items both give -7.
  EXPECT_EQ(PelagonHelper::GetServerTessikFromServerPelagon(found, response, 14841, &key), -7);
  EXPECT_EQ(PelagonHelper::GetServerTessikFromServerPelagon(found, MZULPelagon::SCPelagon{}, 14840, &key), -7);
  // The item is found here, so the code is the one unpacking gives for a missing key, not -7.
  EXPECT_EQ(PelagonHelper::GetServerTessikFromServerPelagon(found, response, 14840, nullptr), -5);
}

TEST(PelagonHelper, BodiesToAndFromData) {
  MZULPelagon::CSPelagon body;
  body.seqNo = 4;
  auto data = PelagonHelper::ClientPelagonToData(body);
  // ASSERT leaves the test on failure, so the dereference below is not reached without a value.
  ASSERT_TRUE(data);
  // Just the first two bytes are compared; the second is seqNo, and later fields can change
  // without breaking this.
  EXPECT_EQ(wiretest::hex(Bytes(data->begin(), data->begin() + 2)), "00 04");

  // 03 is the length of the text and the last three bytes spell tok; the other fields are absent,
  // and parsing still succeeds.
  auto parsed = PelagonHelper::DataToServerPelagon(wiretest::bytes("36 03 74 6F 6B"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->token, "tok");
  // Malformed input must give no result at all, not a partly filled body.
  EXPECT_FALSE(PelagonHelper::DataToServerPelagon(wiretest::bytes("29 00 05")));
}

}  // namespace

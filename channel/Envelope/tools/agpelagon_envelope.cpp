// Builds a request envelope as the client does and parses response envelopes with the client's
// response skin, so that a server written apart from this code can check both directions.
//
//   agpelagon_envelope build <server public key, 128 hex digits> <product key> <envelope file>
//       Writes one envelope (sequence number 7, GUID "GUID-1", build number "57", two items) and
//       prints what went into it as one JSON object: key, seqNo, nonce, token, timestamp, items.
//   agpelagon_envelope parse <session key, 32 hex digits> <response file>
//       Prints the parsed response as one JSON object (exit 1 when it does not parse).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "channel/Config/ZULPelagonCenterConfiguration.h"
#include "channel/Envelope/ZULCSPelagonSkin.h"
#include "channel/Envelope/ZULPelagonAntiReplayCenter.h"
#include "channel/Envelope/ZULPelagonCryptCenter.h"
#include "channel/Envelope/ZULSCPelagonSkin.h"
#include "channel/Envelope/testing/EnvelopeFixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

using envelopetest::hexOf;

Bytes bytesOfHex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// The texts here are printable ASCII; anything else is escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c > 0x7E) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

int build(const std::string& publicKey, const std::string& productKey, const std::string& path) {
  ZULPelagonCenterConfiguration config;
  config.setSM2PublicKey(publicKey);
  config.setProductKey(productKey);
  ZULPelagonCryptCenter crypt(config);
  ZULPelagonAntiReplayCenter antiReplay;
  auto skin = ZULCSPelagonSkin::pelagonSkin();
  skin->setSeqNo(7);
  skin->setBuildNumber("57");
  skin->setAccountID(config.accountID());
  skin->setGUID("GUID-1");
  if (!crypt.applyCryptInfoToCSPelagonSkin(*skin) || !antiReplay.applyAntiReplayInfoToCSPelagonSkin(*skin)) {
    std::cerr << "agpelagon_envelope: no key block can be built\n";
    return 1;
  }
  MZULPelagon::CSTessik first, second;
  first.cmd = 4840, first.seqNo = 21, first.body = {0x06, 0x04, 'G', 'U', 'I', 'D'};
  second.cmd = 156, second.seqNo = 22, second.body = {0x00, 0x07};
  second.push.pushID = 99;
  skin->addTessik(first);
  skin->addTessik(second);
  auto data = skin->toData();
  if (!data) {
    std::cerr << "agpelagon_envelope: the envelope cannot be built\n";
    return 1;
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data->data()), std::streamsize(data->size()));
  std::cout << "{\"key\": " << quoted(hexOf(skin->encodeKey())) << ", \"seqNo\": 7, \"guid\": \"GUID-1\", \"buildNumber\": 57"
            << ", \"nonce\": " << quoted(skin->nonce().value_or("")) << ", \"token\": " << quoted(skin->token().value_or(""))
            << ", \"timestamp\": " << skin->timestamp() << ", \"productKey\": " << quoted(productKey) << ", \"items\": [";
  const char* sep = "";
  for (const auto& t : skin->pelagon().tessiks) {
    std::cout << sep << "{\"cmd\": " << t.cmd << ", \"seqNo\": " << t.seqNo << ", \"body\": " << quoted(hexOf(t.body))
              << ", \"pushID\": " << t.push.pushID << "}";
    sep = ", ";
  }
  std::cout << "]}\n";
  return 0;
}

int parse(const std::string& keyHex, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto skin = ZULSCPelagonSkin::pelagonSkinWithEncodeKey(bytesOfHex(keyHex), data, true);
  if (!skin) {
    std::cout << "{\"parsed\": false}\n";
    return 1;
  }
  std::cout << "{\"parsed\": true, \"flags\": " << skin->flags() << ", \"retCode\": " << skin->retCode()
            << ", \"refSeqNo\": " << skin->refSeqNO() << ", \"token\": " << quoted(skin->updatedToken());
  if (const auto* s = skin->getSecret())
    std::cout << ", \"secret\": {\"sessionID\": " << quoted(s->sessionID) << ", \"validity\": " << s->validity << "}";
  std::cout << ", \"items\": [";
  const char* sep = "";
  skin->enumerateTessikesUsingBlock([&](const MZULPelagon::SCTessik& t, size_t, bool*) {
    std::cout << sep << "{\"cmd\": " << t.cmd << ", \"seqNo\": " << t.seqNo << ", \"accessCode\": " << t.accessCode
              << ", \"businessCode\": " << t.businessCode << ", \"body\": " << quoted(hexOf(t.body))
              << ", \"pushID\": " << t.push.pushID << "}";
    sep = ", ";
  });
  std::cout << "]}\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "build") return build(args[1], args[2], args[3]);
  if (args.size() == 3 && args[0] == "parse") return parse(args[1], args[2]);
  std::cerr << "usage: agpelagon_envelope build <public key hex> <product key> <file>\n"
               "       agpelagon_envelope parse <session key hex> <file>\n";
  return 2;
}

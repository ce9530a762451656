// The application's channel settings (the keys of "channel.plist", ZULPelagonInitialize.h) for a
// test back end: its two endpoints for both environments, its keys and a CA file for its
// certificate (the server's own test CA unless another is given).
#pragma once

#include <string>

#include "peers/backend/testing/BackendServer.h"
#include "platform/value/Value.h"

inline platform::Dictionary channelSettingsFor(const backend::BackendServer& server, const std::string& caFile = {}) {
  return platform::Dictionary{{"LCString", "LCCODE0123456789"},
                              {"productKey", server.productKey()},
                              {"SM2PublicKey", server.publicKeyHex()},
                              {"releaseHTTPURL", server.url("main")},
                              {"releaseHTTPURL_IPv4", server.url("ipv4")},
                              {"testHTTPURL", server.url("main")},
                              {"testHTTPURL_IPv4", server.url("ipv4")},
                              {"CAFile", caFile.empty() ? server.caFile() : caFile}};
}

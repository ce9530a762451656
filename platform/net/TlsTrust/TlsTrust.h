// The trust anchors that TLS clients of the process verify servers against (the URL-loading
// system and the TLS socket). Verification of the chain and of the host name is always on; what can
// be chosen is the CA file: empty means the system's store, a path means only the certificates in
// that PEM file (a test CA, a pinned private root).
//
// Thread-safety: both functions may be called from any thread; a change applies to connections
// that start after it.
#pragma once

#include <string>

namespace platform::net::tls {

void setDefaultCaFile(std::string path);
std::string defaultCaFile();

}  // namespace platform::net::tls

// Packets as any local program may send them: the reader must neither fault nor read outside.
#include <cstddef>
#include <cstdint>

#include "platform/netfilter/Packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = platform::netfilter::parseTcpPacket(data, size);
  if (p) {
    (void)p->sourceText();
    (void)p->destinationText();
    (void)p->isSyn();
  } else {
    (void)platform::netfilter::readAddresses(data, size).destinationText();
  }
  return 0;
}

// Route-netlink dump answers of any shape: the parser refuses or reads them, never past their end.
#include <cstddef>
#include <cstdint>

#include "platform/net/Reachability/NetlinkParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::reachability;
  NetworkState state;
  bool interrupted = false;
  // Sequence number 0 matches what a fuzzer most easily writes; also try 1.
  for (uint32_t seq : {0u, 1u}) (void)netlink::parseDump(data, size, seq, state, interrupted);
  netlink::normalise(state);
  (void)state.defaultRouteInterface();
  for (const auto& i : state.interfaces) {
    for (const auto& a : i.addresses) (void)a.text();
  }
  return 0;
}

// Reading the kernel's answers to route-netlink dump requests (links, addresses, routes).
//
// The bytes come from a netlink socket; every length and attribute is checked against what was
// received, so a short or damaged datagram is refused, never read past its end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/net/Reachability/NetworkState.h"

namespace platform::reachability::netlink {

enum class DumpStatus {
  More,         // the dump goes on in further datagrams
  Done,         // the end of the dump
  Interrupted,  // the end, but the kernel's tables changed while it ran: dump again
  Failed,       // an error answer or a malformed datagram
};

// Adds what one datagram of a dump answer (sequence number seq) holds to state: interfaces from
// RTM_NEWLINK, addresses from RTM_NEWADDR (to the interface already in state with that index),
// default routes of the main table from RTM_NEWROUTE. Messages of other sequence numbers are
// skipped. interrupted is set when a message carries the dump-interrupted flag.
DumpStatus parseDump(const uint8_t* data, size_t size, uint32_t seq, NetworkState& state, bool& interrupted);

// Puts interfaces, their addresses and the routes in a stable order (so two readings of the same
// network compare equal).
void normalise(NetworkState& state);

}  // namespace platform::reachability::netlink

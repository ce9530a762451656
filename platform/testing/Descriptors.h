// Handing a descriptor to another process in tests: one byte with one descriptor over a Unix
// socket. Both use system calls only, so a forked child may call them before it execs.
#pragma once

namespace platform::testing {

// Sends one byte carrying fd over the Unix socket over; false when it was not sent.
bool sendDescriptor(int over, int fd);

// One byte read from over, and the descriptor that came with it.
struct ReceivedDescriptor {
  bool read = false;  // a byte came
  int fd = -1;        // the descriptor it carried, -1 when it carried none
};
ReceivedDescriptor receiveDescriptor(int over);

}  // namespace platform::testing

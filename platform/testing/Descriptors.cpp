/*
 * Passes an open descriptor between processes as SCM_RIGHTS control data beside a single ordinary
 * byte; both directions share one prepared message layout.
 */
#include "platform/testing/Descriptors.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>

namespace platform::testing {

namespace {

// One byte with room for one descriptor, as sent and received.
struct ByteAndDescriptor {
  char byte = 'g';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  ByteAndDescriptor() {
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
  }
  // iov and m hold addresses of this object's own members, so a copy would still point into the
  // original.
  ByteAndDescriptor(const ByteAndDescriptor&) = delete;
};

}  // namespace

bool sendDescriptor(int over, int fd) {
  ByteAndDescriptor b;
  cmsghdr* h = CMSG_FIRSTHDR(&b.m);
  h->cmsg_level = SOL_SOCKET;
  h->cmsg_type = SCM_RIGHTS;
  h->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(h), &fd, sizeof fd);
  // MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE.
  return ::sendmsg(over, &b.m, MSG_NOSIGNAL) == 1;
}

ReceivedDescriptor receiveDescriptor(int over) {
  ByteAndDescriptor b;
  ReceivedDescriptor got;
  if (::recvmsg(over, &b.m, 0) != 1) return got;
  got.read = true;
  if (cmsghdr* h = CMSG_FIRSTHDR(&b.m); h && h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS)
    std::memcpy(&got.fd, CMSG_DATA(h), sizeof got.fd);
  return got;
}

}  // namespace platform::testing

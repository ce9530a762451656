// Unix-domain sockets of the services: the one routine that binds a listening socket at a path,
// the one that connects to it, and accepting when the process is out of descriptors.
//
// bindUnixSocket() creates the parent folders, refuses to take over a path where a process still
// listens (EADDRINUSE), replaces a leftover socket file that nobody listens on, and gives the
// socket file `mode` (0666: any local user may connect; who is admitted is the service's decision).
// Stream sockets listen with the given backlog. The descriptor is close-on-exec and non-blocking;
// with minFd it is moved to the lowest free number at or above it.
//
// acceptConnection() accepts one pending connection (close-on-exec, non-blocking). When the process
// is out of descriptors it closes a spare descriptor kept for the purpose, accepts the connection
// and closes it at once (so the client sees its connection end instead of waiting, and a
// level-triggered loop is not called again and again for the same pending connection), then takes
// the spare again; the first time it logs one line.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/fs/Fd.h"
#include "platform/value/Value.h"

namespace platform::fs {

struct BindOptions {
  int type = 1;  // SOCK_STREAM; SOCK_DGRAM for datagram sockets
  unsigned mode = 0666;
  int backlog = 128;
  bool replaceLive = false;  // take the path even when somebody listens there (a supervisor's own)
  int minFd = 0;
};

Result<UniqueFd> bindUnixSocket(const std::string& path, const BindOptions& options = {});

// A stream connection to the socket at path (close-on-exec; non-blocking when asked). Fails with
// the connect errno (ECONNREFUSED, ENOENT, EAGAIN when the listener's backlog is full).
Result<UniqueFd> connectUnixSocket(const std::string& path, bool nonBlocking = true);

// Receives what one read takes (recvmsg, non-blocking) with the kernel's word on who sent it:
// senderPid is set to the sending process (-1 when the socket does not pass credentials). Returns
// what recvmsg returns; truncated is set for a datagram longer than size.
ssize_t receiveWithSender(int fd, void* buf, size_t size, pid_t& senderPid, uid_t* senderUid = nullptr,
                          bool* truncated = nullptr);

// One accepted connection; -1 with errno EAGAIN when none is pending; -1 with errno EMFILE after a
// connection was shed for lack of descriptors.
int acceptConnection(int listenFd);

}  // namespace platform::fs

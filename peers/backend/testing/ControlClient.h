// A request to the test back end's control interface (plain HTTP/1.0 on loopback, JSON in and out),
// for programs that only know its address ("127.0.0.1:41003"): the tests' handle on the server
// (BackendServer) and the stand-ins of programs that ask the back end about a device.
//
// The request blocks for at most the timeout; a failed connection, a time-out or an answer that is
// no HTTP response gives status 0.
//
// Thread-safety: reentrant.
#pragma once

#include <chrono>
#include <string>

namespace backend {

struct ControlResponse {
  int status = 0;
  std::string body;
};

ControlResponse controlRequest(const std::string& address, const std::string& method, const std::string& path,
                               const std::string& body, std::chrono::milliseconds timeout);

// Waits until fd is ready for events (POLLIN, POLLOUT) or the deadline passes; whether it is.
bool waitForDescriptor(int fd, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace backend

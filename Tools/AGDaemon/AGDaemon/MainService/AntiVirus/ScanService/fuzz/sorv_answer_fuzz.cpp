// Arbitrary engine output through the line reader and the answer parser.
//
// Input: one byte n, then n bytes of the path asked for, then the bytes the engine "wrote". The
// output goes through a pipe whose writer is closed, so every read ends in data or end of file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/SorvProxy/CLineReader.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/SorvProxy/CSorvProxy.h"

namespace {

// A pipe holding data, its writer closed; -1 when the data does not fit the pipe.
int pipeWith(const uint8_t* data, size_t size) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  size_t done = 0;
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  while (done < size) {
    ssize_t n = write(fds[1], data + done, size - done);
    if (n <= 0) {
      close(fds[0]);
      close(fds[1]);
      return -1;
    }
    done += size_t(n);
  }
  close(fds[1]);
  return fds[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 256 * 1024) return 0;
  size_t n = data[0];
  if (1 + n > size) return 0;
  std::string path(reinterpret_cast<const char*>(data + 1), n);
  const uint8_t* out = data + 1 + n;
  const size_t outSize = size - 1 - n;

  int fd = pipeWith(out, outSize);
  if (fd < 0) return 0;
  tagSCAN_RESULT record;
  std::memset(&record, 0, sizeof record);
  SorvParseInfo info;
  CSorvProxy::ParseSorvResult(fd, path.c_str(), record, &info, std::chrono::milliseconds(10));
  if (strnlen(record.name, sizeof record.name) >= CSorvProxy::kMaxNameLength) std::abort();
  if (info.complete && !info.pathLineFound) std::abort();
  close(fd);

  // The reader alone: every line it hands out has no line end, and fits the buffer.
  fd = pipeWith(out, outSize);
  if (fd < 0) return 0;
  deamonLineReader::CLineReader reader(fd, std::chrono::milliseconds(10));
  while (const char* line = reader.Next()) {
    size_t len = strnlen(line, deamonLineReader::CLineReader::kBufferSize);
    if (len >= deamonLineReader::CLineReader::kBufferSize) std::abort();
    if (std::memchr(line, '\n', len) || std::memchr(line, '\r', len)) std::abort();
  }
  close(fd);
  return 0;
}

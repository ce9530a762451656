/*
 * Wraps one buffered stdio stream behind the file interface that the PE parser reads through. Open
 * turns flag bits into a stdio mode and keeps the path, and the other calls then work on that
 * stream and its single shared position. Results are 0 or -1, with byte counts passed back
 * separately, so a short read at end of file still counts as success.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/util/CSORVFileImpl.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

CSORVFileImpl::~CSORVFileImpl() {
  Close();
}

// The write bit is tested first, so it decides the mode even when the read bit is set too. Open
// flags of 32 contain neither 0x1 nor 0x10, which gives read access with disposition 3 and
// therefore "rb".
unsigned CSORVFileImpl::TransFileOpenAccessToStrMode(unsigned access, unsigned disposition, char* mode,
                                                     unsigned modeLen) {
  if (mode == nullptr || modeLen < 4) {
    return kModeBufferTooSmall;
  }
  const char* m = "";
  if (access & kAccessWrite) {
    m = disposition == 2 ? "wb+" : "ab+";
  } else if (access & kAccessRead) {
    m = disposition == 2 ? "ab+" : "rb";
  }
  std::strcpy(mode, m);
  return 0;
}

int CSORVFileImpl::Open(const char* path, unsigned flags) {
  if (path == nullptr) {
    return -1;
  }
  // Drops any earlier stream, so one object can be opened repeatedly. If the new open fails, path_
  // still names the new file and GetSize answers from that path.
  Close();
  path_ = path;
  const unsigned access = (flags & kOpenReadWrite) ? (kAccessRead | kAccessWrite) : kAccessRead;
  const unsigned disposition = (flags & kOpenCreate) ? 2 : 3;
  // Larger than the 4 bytes passed below, because "wb+" plus the appended "e" and the NUL takes 5.
  char mode[8] = {};
  if (TransFileOpenAccessToStrMode(access, disposition, mode, 4) != 0 || mode[0] == '\0') {
    return -1;
  }
  // Close-on-exec: the daemon starts engine processes, which must not inherit scanned files.
  std::strcat(mode, "e");
  stream_ = std::fopen(path, mode);
  if (stream_ == nullptr) {
    return -1;
  }
  // The comparison includes the "e" that was just appended.
  writable_ = std::strcmp(mode, "rbe") != 0;
  if (!writable_) {
    // Whole-file digests read front to back; tell the kernel to read ahead generously.
    (void)posix_fadvise(fileno(stream_), 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  return 0;
}

int CSORVFileImpl::Close() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  return 0;
}

int CSORVFileImpl::Seek(int64_t offset, unsigned whence, int64_t* newPosition) {
  // A negative offset is refused here only for an absolute seek; relative ones are left to fseeko.
  if (stream_ == nullptr || whence > 2 || (whence == 0 && offset < 0)) {
    return -1;
  }
  static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (fseeko(stream_, off_t(offset), kWhence[whence]) != 0) {
    return -1;
  }
  if (newPosition != nullptr) {
    const off_t at = ftello(stream_);
    if (at < 0) {
      return -1;
    }
    *newPosition = int64_t(at);
  }
  return 0;
}

int CSORVFileImpl::Read(void* bytes, unsigned length, unsigned* count) {
  if (count != nullptr) {
    *count = 0;
  }
  if (stream_ == nullptr || (bytes == nullptr && length != 0)) {
    return -1;
  }
  const size_t got = std::fread(bytes, 1, length, stream_);
  if (count != nullptr) {
    *count = unsigned(got);
  }
  // Reaching end of file is not an error, so callers needing an exact length must compare the
  // count. After a real error the flag is cleared, otherwise a later short read would be taken for
  // a failure.
  if (got < length && std::ferror(stream_)) {
    std::clearerr(stream_);
    return -1;
  }
  return 0;
}

int CSORVFileImpl::Write(const void* bytes, unsigned length, unsigned* count) {
  if (count != nullptr) {
    *count = 0;
  }
  if (stream_ == nullptr || (bytes == nullptr && length != 0)) {
    return -1;
  }
  const size_t put = std::fwrite(bytes, 1, length, stream_);
  if (count != nullptr) {
    *count = unsigned(put);
  }
  // Unlike Read, any shortfall is a failure, though the count still tells how many bytes the
  // stream accepted.
  if (put < length) {
    std::clearerr(stream_);
    return -1;
  }
  return 0;
}

int CSORVFileImpl::ReadFrom(int64_t offset, void* bytes, unsigned length, unsigned* count) {
  if (count != nullptr) {
    *count = 0;
  }
  // This moves the shared position, so a following Read continues right after the bytes returned
  // here.
  if (Seek(offset, 0, nullptr) != 0) {
    return -1;
  }
  return Read(bytes, length, count);
}

int CSORVFileImpl::GetSize(int64_t* size) {
  if (size == nullptr) {
    return -1;
  }
  struct stat st {};
  // The open stream's own status: the path may have been replaced since it was opened, and the
  // size must describe the bytes that are actually read.
  if (stream_ != nullptr) {
    if (writable_) {
      std::fflush(stream_);  // count bytes still held in the stream's buffer
    }
    if (::fstat(fileno(stream_), &st) != 0) {
      return -1;
    }
  } else if (path_.empty() || ::stat(path_.c_str(), &st) != 0) {
    return -1;
  }
  *size = int64_t(st.st_size);
  return 0;
}

/*
 * Judges files by their status or their first bytes. Symbolic links are followed throughout, and a
 * failed stat or open counts as "no" or as empty content, so callers cannot tell an unreadable
 * file from an unsuitable one.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/Util/FileTypeUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool FileTypeUtil::isNormalFileWithFilPath(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && isNormalFileStatus(st);
}

bool FileTypeUtil::isNormalFileStatus(const struct stat& st) {
  if (st.st_size == 0 || !S_ISREG(st.st_mode)) return false;
  // A size without blocks means no data is stored on disk, as with a file that is one large hole.
  if (st.st_size > 0 && st.st_blocks <= 0) return false;
  return true;
}

bool FileTypeUtil::isExecutableFileForSomeUser(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // 0x49 is octal 0111: the execute bits of owner, group and others.
  return st.st_size != 0 && (st.st_mode & 0x49) != 0;
}

std::string FileTypeUtil::readFile(const std::string& path, size_t length) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  // The full length is allocated before reading and cut to the bytes received afterwards, so a
  // large length costs memory even for a small file.
  out.resize(length);
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::read(fd, out.data() + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

bool FileTypeUtil::isMacOFile(const std::string& path) {
  std::string head = readFile(path, 4);
  if (head.size() != 4) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(head.data());
  // Built byte by byte, so the host's byte order does not matter: a file starting CF FA ED FE
  // gives 0xfeedfacf.
  const uint32_t v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return v == g_signature_MACOS32_LE || v == g_signature_MACOS32_BE || v == g_signature_MACOS64_LE ||
         v == g_signature_MACOS64_BE;
}

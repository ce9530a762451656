/*
 * Computes file digests, moves files and folders, and tests whether one path lies under another.
 * The functions share no state and do not depend on one another. Failures come back as none or
 * false, not as the underlying error code.
 */
#include "frameworks/AGCommon/CommonFunc.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/log/Log.h"

std::optional<std::string> CommonFunc::getFileMd5WithPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Checked on the open descriptor, so the file tested is the file read. Opening a folder
  // read-only succeeds, and this is what turns it away.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
  std::vector<unsigned char> buf(1 << 20);
  while (ok) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before any data arrived, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n)) == 1;
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // The high four bits come first: the byte 0xd4 gives "d4".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

bool CommonFunc::moveFileAtPath(const std::string& source, const std::string& destination, bool replaceExist) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // symlink_status looks at a link itself, so a link whose target is missing still counts as
  // present.
  if (!fs::exists(fs::symlink_status(source, ec))) return false;
  if (fs::exists(fs::symlink_status(destination, ec))) {
    if (!replaceExist) return false;
    // A file is replaced atomically by the rename below; a folder must go first.
    if (fs::is_directory(fs::symlink_status(destination, ec))) {
      fs::remove_all(destination, ec);
      if (ec) return false;
    }
  }
  fs::rename(source, destination, ec);
  if (!ec) return true;
  // A rename cannot cross file systems. That one error goes on to the copy below; others are
  // logged and end the move.
  if (ec != std::errc::cross_device_link) {
    AG_LOG("move %@ to %@ failed: %@", source, destination, ec.message());
    return false;
  }
  fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    fs::remove_all(destination, ec);
    return false;
  }
  fs::remove_all(source, ec);
  return true;
}

bool CommonFunc::isCriticalError(int64_t) { return false; }

bool isParentPath(const std::string& parent, const std::string& path) {
  // Trailing slashes are dropped down to a lone "/", so "/a/b/" behaves like "/a/b".
  std::string p = parent;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || path.size() <= p.size() || path.compare(0, p.size(), p) != 0) return false;
  // The root already ends in the separator: for "/a", path[1] is 'a', so "/" needs its own test.
  return p == "/" || path[p.size()] == '/';
}

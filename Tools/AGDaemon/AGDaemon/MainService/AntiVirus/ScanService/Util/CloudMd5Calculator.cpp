/*
 * Turns the calculator's digests and result codes into optional text. A path is always hashed from
 * the file, while an open descriptor reuses the whole-file MD5 its caller already has and reads
 * the file again only when it is larger than 3 MiB.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/Util/CloudMd5Calculator.h"

#include <sys/stat.h>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/CloudMd5/CMD5Calculator.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/crt/CUtilCrt.h"
#include "platform/fs/HeldItem.h"

std::optional<std::string> CloudMd5Calculator::getFileCloudMd5(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::string hex;
  if (CMD5Calculator().CalcFileCloudMd5(path, hex) != kCloudMd5Ok) return std::nullopt;
  return hex;
}

std::optional<std::string> CloudMd5Calculator::getOpenFileCloudMd5(int fd, const std::string& md5) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (uint64_t(st.st_size) <= CMD5Calculator::kSubMd5MinSize) return md5;
  // The descriptor's own entry: opening it reaches the open file, not whatever the path names.
  const std::string self = platform::fs::pathOfHeld(fd);
  uint8_t digest[CMD5Calculator::kDigestLength];
  const unsigned r = CMD5Calculator::CalPEFileSubMd5Val(self.c_str(), digest, sizeof digest);
  // The same fallback as in CalcFileCloudMd5, so both functions agree on a large file that is not
  // a PE image. Other failures give none instead of md5, which would be the wrong kind of digest
  // for a PE image.
  if (r == kCloudMd5NotPe) return md5;
  if (r != kCloudMd5Ok) return std::nullopt;
  std::string hex;
  CUtilCrt::HexToStr(hex, digest, int(sizeof digest));
  return hex;
}

// What the quarantine asks of the scanning side, which the daemon installs: the cloud MD5 of an
// open file (the digest every detection carries), and a fresh verdict of the engine for files a
// client asks to clean that this daemon has no detection of (after a restart, say).
//
// Thread-safety: called under the quarantine's lock, from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "frameworks/AGCommon/VirusInfo.h"

class AGDetectionVerifier {
 public:
  virtual ~AGDetectionVerifier() = default;

  // The cloud MD5 of the open regular file fd, whose whole-file MD5 is md5 (given because most
  // files' cloud MD5 is exactly that). None when it cannot be computed.
  virtual std::optional<std::string> cloudMd5OfOpenFile(int fd, const std::string& md5) = 0;

  struct Detection {
    VirusInfo virusInfo;
    std::string cloudMd5;
  };
  // Each path judged again by the engine, in order: its detection when the engine still finds it
  // malicious, none when it does not or cannot tell.
  virtual std::vector<std::optional<Detection>> rescan(const std::vector<std::string>& paths) = 0;
};

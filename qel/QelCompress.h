// The zlib wrapper: zlib stream format (RFC 1950) into a QelStr8.
#pragma once

#include "qel/QelStr8.h"

// The default limit on the inflated size of one Decompress call (64 MiB). Compressed bodies come from
// outside; a small body that would expand beyond this is refused instead of exhausting memory.
constexpr int KQelDecompressMaxLength = 64 * 1024 * 1024;

class QelCompress {
 public:
  // Replaces out's content with the zlib stream of in's content (deflate at zlib's default level).
  // Returns 0, KQelErrNoMemory (-4) when zlib reports a memory error, KQelErrCorrupt (-20) on any
  // other failure (including output beyond KQelMaxLength). On failure out keeps the bytes already
  // produced.
  static int Compress(QelStr8& out, const QelDesC8& in);
  // Replaces out's content with the inflated content of the zlib stream in in. Returns 0, -4, or -20
  // for a truncated or damaged stream, one that needs a preset dictionary, or one that inflates to
  // more than maxLength bytes (KQelDecompressMaxLength by default; at most KQelMaxLength).
  static int Decompress(QelStr8& out, const QelDesC8& in);
  static int Decompress(QelStr8& out, const QelDesC8& in, int maxLength);
};

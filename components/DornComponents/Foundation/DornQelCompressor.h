// Data to and from the zlib stream format through the base library's compressor (QelCompress).
//
// A nonzero result of the library gives nothing (or false) and, when error is given, an error in
// the domain DornQelCompressorErrorDomain whose code is the library's result (-4 out of memory,
// -20 damaged, truncated or oversized data, -6 an input beyond the library's length limit);
// success clears *error. Decompression stops at the library's limit on the inflated size.
//
// Thread-safety: every function is reentrant.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/value/Value.h"

inline constexpr std::string_view DornQelCompressorErrorDomain = "DornQelCompressorErrorDomain";

class DornQelCompressor {
 public:
  static std::optional<platform::Data> compressData(const platform::Data& data,
                                                    std::optional<platform::Error>* error = nullptr);
  static std::optional<platform::Data> decompressData(const platform::Data& data,
                                                      std::optional<platform::Error>* error = nullptr);
  // The same from one byte vector into another (out is replaced; left empty on failure).
  static bool compressVector(const std::vector<unsigned char>& in, std::vector<unsigned char>& out,
                             std::optional<platform::Error>* error = nullptr);
  static bool decompressVector(const std::vector<unsigned char>& in, std::vector<unsigned char>& out,
                               std::optional<platform::Error>* error = nullptr);
};

/*
 * Runs the library's compressor or decompressor over a whole byte vector held in memory. The four
 * public functions differ only in the direction they pick and in how they hand back the result;
 * all go through run, which checks the length, calls the library, copies its output and turns a
 * failure into an error. No state is kept between calls.
 */
#include "components/DornComponents/Foundation/DornQelCompressor.h"

#include "qel/QelCompress.h"
#include "qel/QelDefs.h"

namespace {

using Run = int (*)(QelStr8&, const QelDesC8&);

// in and out must be different vectors: out is cleared before in is read.
bool run(Run fn, const std::vector<unsigned char>& in, std::vector<unsigned char>& out,
         std::optional<platform::Error>* error) {
  out.clear();
  int result = KQelErrArgument;
  // Checked before the size is narrowed to int below; an oversized input skips the call and leaves
  // KQelErrArgument as the result.
  if (in.size() <= size_t(KQelMaxLength)) {
    QelPtrC8 source(in.data(), int(in.size()));
    QelStr8 target;
    result = fn(target, source);
    if (result == KQelErrNone) {
      const unsigned char* p = target.Ptr();
      // A null pointer with a good result means no bytes: out stays empty and the call still
      // succeeds.
      if (p) out.assign(p, p + target.Length());
    }
  }
  if (result != KQelErrNone) {
    out.clear();
    if (error) *error = platform::Error(std::string(DornQelCompressorErrorDomain), result);
    return false;
  }
  if (error) error->reset();
  return true;
}

// These two give both directions the Run signature, so run can take either as a pointer.
int compress(QelStr8& out, const QelDesC8& in) { return QelCompress::Compress(out, in); }
int decompress(QelStr8& out, const QelDesC8& in) { return QelCompress::Decompress(out, in); }

}  // namespace

std::optional<platform::Data> DornQelCompressor::compressData(const platform::Data& data,
                                                              std::optional<platform::Error>* error) {
  platform::Data out;
  if (!run(compress, data, out, error)) return std::nullopt;
  return out;
}

std::optional<platform::Data> DornQelCompressor::decompressData(const platform::Data& data,
                                                                std::optional<platform::Error>* error) {
  platform::Data out;
  if (!run(decompress, data, out, error)) return std::nullopt;
  return out;
}

bool DornQelCompressor::compressVector(const std::vector<unsigned char>& in, std::vector<unsigned char>& out,
                                       std::optional<platform::Error>* error) {
  return run(compress, in, out, error);
}

bool DornQelCompressor::decompressVector(const std::vector<unsigned char>& in, std::vector<unsigned char>& out,
                                         std::optional<platform::Error>* error) {
  return run(decompress, in, out, error);
}
